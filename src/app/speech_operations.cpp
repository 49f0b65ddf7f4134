#include "app/app.h"
#include "service/transcription_source.h"

namespace orvane {

void bindSpeechOperations(App& app, shell::Bindings& b) {
    // Not a job: the caller waits for the text. It runs on the lifecycle context, so only the
    // application's end or the client's time-out stops it.
    b.bind("WhisperTranscribe", [&app](std::string audioPath, std::string language) -> Result<std::string> {
        auto ctx = app.ctx.value_or(Context::background());
        // Whichever engine transcribes, it reads only a recording of the user's: the remote one
        // sends the file to another machine.
        auto source = TRY(service::transcriptionSource(ctx,
                                                       {.projectsRoot = app.workspace.ProjectsRoot(),
                                                        .dataRoot = app.env.DataRoot,
                                                        .installRoot = app.env.InstallRoot},
                                                       audioPath));
        if (app.machinery.remoteEngine.IsRemote(service::ServiceKind::stt))
            return app.machinery.remoteEngine.Transcribe(ctx, source, language);
        return app.machinery.whisperClient.Transcribe(ctx, source, language);
    });
}

}  // namespace orvane
