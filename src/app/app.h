#pragma once
// The App facade: the one object whose operations the front-end calls. It holds references to
// the components built in main.cpp; each operation is a thin delegation.
//
// Adding an area's operations: write src/app/<area>_operations.cpp with
//     void bind<Area>Operations(App& app, shell::Bindings& b) { b.bind("Name", [&app](...) {...}); }
// declare it below next to the others and add its one call in bindOperations (app.cpp). A new
// component is one line in its group (app/components.h) and is reached through the group.

#include <optional>

#include "app/components.h"
#include "core/context.h"
#include "jobs/events/publisher.h"
#include "service/audio_service.h"
#include "shell/bindings.h"
#include "shell/shell.h"
#include "system/environment.h"
#include "system/workspace.h"

namespace orvane {

struct App {
    Environment& env;
    shell::Shell& shell;  // dialogs, events, the default browser
    const Workspace& workspace;
    Stores& stores;
    JobMachinery& machinery;
    Services& services;
    // Emits job events through the shell; set as the publisher by the startup hook.
    jobs::FrontendPublisher& jobPublisher;

    // The lifecycle context; empty until the startup hook stores it.
    std::optional<Context> ctx;

    // The context bound operations run under: the lifecycle context once the startup hook has
    // stored it.
    Context context() const { return ctx ? *ctx : Context::background(); }
};

// Registers every bound operation of the facade.
void bindOperations(App& app, shell::Bindings& b);

// One per area (src/app/<area>_operations.cpp).
void bindShellOperations(App& app, shell::Bindings& b);
void bindJobOperations(App& app, shell::Bindings& b);
void bindProjectOperations(App& app, shell::Bindings& b);
void bindAudioOperations(App& app, shell::Bindings& b);
void bindStorylineOperations(App& app, shell::Bindings& b);
void bindBackupOperations(App& app, shell::Bindings& b);
void bindEngineOperations(App& app, shell::Bindings& b);
void bindSettingsOperations(App& app, shell::Bindings& b);
void bindSpeechOperations(App& app, shell::Bindings& b);
void bindQualityOperations(App& app, shell::Bindings& b);
void bindScriptOperations(App& app, shell::Bindings& b);
void bindAPIOperations(App& app, shell::Bindings& b);
void bindVoiceOperations(App& app, shell::Bindings& b);
void bindBookOperations(App& app, shell::Bindings& b);
void bindBookRenderOperations(App& app, shell::Bindings& b);

// Files dropped on the page in a browser, stored like UploadAudio stores a local file.
shell::UploadHook uploadHookFor(App& app);

// The save dialog the audio services ask for, answered by the shell's dialogs.
service::SaveDialog saveDialogFor(App& app);

}  // namespace orvane
