#pragma once
// The App facade: the one object whose operations the front-end calls. It holds references to
// the components built in main.cpp; each operation is a thin delegation.
//
// Adding an area's operations: write src/app/<area>_operations.cpp with
//     void bind<Area>Operations(App& app, shell::Bindings& b) { b.bind("Name", [&app](...) {...}); }
// declare it below next to the others and add its one call in bindOperations (app.cpp). New
// references the operations need become fields of App, filled in main.cpp.

#include <optional>

#include "client/whisper_client.h"
#include "core/context.h"
#include "jobs/events/publisher.h"
#include "jobs/job_context.h"
#include "jobs/scheduler.h"
#include "repository/job_log_repository.h"
#include "repository/job_repository.h"
#include "service/ai_engine.h"
#include "service/audio_service.h"
#include "service/backup_service.h"
#include "service/generated_audio_service.h"
#include "service/plugin_service.h"
#include "service/project_service.h"
#include "service/queue.h"
#include "service/settings_service.h"
#include "service/stats_service.h"
#include "service/storyline_service.h"
#include "shell/bindings.h"
#include "shell/shell.h"
#include "system/environment.h"
#include "system/workspace.h"

namespace orvane {

struct App {
    Environment& env;
    shell::Shell& shell;  // dialogs, events, the default browser
    const Workspace& workspace;
    service::Queue& queueService;
    repository::Job& jobRepo;
    repository::JobLog& jobLogRepo;
    service::Project& projectService;
    service::AudioService& audioService;
    service::GeneratedAudioService& generatedService;
    service::BackupService& backupService;
    service::StorylineService& storylineService;
    service::Stats& statsService;
    service::AIEngine& aiEngine;
    service::PluginService& pluginService;
    service::Settings& settingsService;
    // The transcription client; absent when none was built. It is the one the AI engine holds.
    const client::WhisperClient* whisper;

    // What the lifecycle hooks wire and start.
    jobs::JobContext& jobContext;
    jobs::FrontendPublisher& jobPublisher;
    jobs::Scheduler& scheduler;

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

// Files dropped on the page in a browser, stored like UploadAudio stores a local file.
shell::UploadHook uploadHookFor(App& app);

// The save dialog the audio services ask for, answered by the shell's dialogs.
service::SaveDialog saveDialogFor(App& app);

}  // namespace orvane
