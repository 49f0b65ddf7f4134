#include "app/app.h"

namespace orvane {

void bindSpeechOperations(App& app, shell::Bindings& b) {
    // Not a job: the caller waits for the text. It runs on the lifecycle context, so only the
    // application's end or the client's time-out stops it.
    b.bind("WhisperTranscribe", [&app](std::string audioPath, std::string language) -> Result<std::string> {
        auto ctx = app.ctx.value_or(Context::background());
        if (app.machinery.remoteEngine.IsRemote("stt"))
            return app.machinery.remoteEngine.Transcribe(ctx, audioPath, language);
        return app.machinery.whisperClient.Transcribe(ctx, audioPath, language);
    });
}

}  // namespace orvane
