#include "app/app.h"

namespace orvane {

void bindSpeechOperations(App& app, shell::Bindings& b) {
    // Not a job: the caller waits for the text. It runs on the lifecycle context, so only the
    // application's end or the client's time-out stops it.
    b.bind("WhisperTranscribe", [&app](std::string audioPath, std::string language) -> Result<std::string> {
        return app.machinery.whisperClient.Transcribe(app.ctx.value_or(Context::background()), audioPath, language);
    });
}

}  // namespace orvane
