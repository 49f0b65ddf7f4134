// The facade operations that belong to the shell itself: the audio file picker, opening a URL
// in the browser and the update check.

#include <cstdlib>

#include "app/app.h"
#include "shell/update.h"

namespace orvane {

void bindShellOperations(App& app, shell::Bindings& b) {
    b.bind("OpenAudioFilesDialog", [&app]() -> Result<shell::NullableList<std::string>> {
        auto paths = app.shell.dialogs().openFiles({
            .title = "Select audio files",
            .defaultFilename = "",
            .filters = {{"Audio Files", "*.wav;*.mp3;*.flac;*.ogg;*.oga;*.opus;*.m4a;*.aac;*.webm"}},
        });
        if (!paths) {
            return std::unexpected(paths.error());
        }
        return shell::NullableList<std::string>{std::move(*paths)};
    });

    b.bind("CheckForUpdate", []() { return shell::checkForUpdate(); });

    // The URL comes from the page, which shows what the update server sent: only web
    // addresses reach the system opener.
    b.bind("OpenURL", [&app](std::string url) -> Status {
        TRY(shell::checkWebURL(url));
        app.shell.OpenURL(url);
        return {};
    });

    // Browser tests drive the front-end's event handling through this; never bound otherwise.
    if (const char* hooks = std::getenv("ORVANE_TEST_HOOKS"); hooks && *hooks == '1') {
        b.bind("TestEmitEvent",
               [&app](std::string channel, nlohmann::json payload) { app.shell.Emit(channel, payload); });
    }
}

}  // namespace orvane
