#pragma once
// Everything the entry builds between the workspace and the shell, in construction order. The
// members are declared in the order they must be built; the entry and the facade tests share it.

#include "client/qwen_client.h"
#include "client/whisper_client.h"
#include "db/database.h"
#include "http/media_handlers.h"
#include "jobs/engine.h"
#include "jobs/events/publisher.h"
#include "jobs/handlers/speech_handlers.h"
#include "jobs/job_context.h"
#include "jobs/job_control.h"
#include "jobs/locks/gpu_lock.h"
#include "jobs/scheduler.h"
#include "jobs/worker.h"
#include "repository/audio_repository.h"
#include "repository/generated_audio_repository.h"
#include "repository/job_log_repository.h"
#include "repository/job_repository.h"
#include "repository/plugin_repository.h"
#include "repository/project_repository.h"
#include "repository/settings_repository.h"
#include "repository/stats_repository.h"
#include "repository/storyline_repository.h"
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
#include "system/environment.h"
#include "system/workspace.h"

namespace orvane {

struct App;
namespace shell {
class Shell;
}

// The services' base addresses; ORVANE_QWEN_URL and ORVANE_WHISPER_URL replace them (tests run
// stand-in services on ephemeral ports).
std::string qwenBaseURL();
std::string whisperBaseURL();

// What tests change in the components; the entry uses the defaults.
struct ComponentOptions {
    service::EngineTimings engineTimings;
    // Handlers added to the registry beside the product's own.
    jobs::HandlerRegistry extraHandlers;
};

struct Components {
    // Builds everything from the project registry to the scheduler: project folders found on disk
    // are registered and jobs left running by an earlier process are failed on the way.
    Components(Environment& env, db::Database& db, const Workspace& workspace, ComponentOptions options = {});
    Components(const Components&) = delete;
    Components& operator=(const Components&) = delete;

    Environment& env;
    const Workspace& workspace;

    // Projects first: most later services look projects up.
    repository::Project projectRepo;
    service::Project projectService;
    // The job rows and what jobs produce.
    repository::Job jobRepo;
    repository::JobLog jobLogRepo;
    repository::GeneratedAudio generatedRepo;
    // Cancellation handles, shared by the queue and the worker.
    jobs::JobControl jobControl;
    service::GeneratedAudioService generatedService;
    // Plugins, settings and storylines: plain stores.
    repository::Plugin pluginRepo;
    repository::Settings settingsRepo;
    repository::StorylineRepository storylineRepo;
    // The engine owns the service processes; it stops them when it is destroyed.
    service::AIEngine aiEngine;
    // The queue stores jobs and cancels them through the control handles.
    service::Queue queueService;
    // Reference audio and the two media routes.
    repository::AudioRepository audioRepo;
    service::AudioService audioService;
    http::AudioHandler audioHandler;
    http::GeneratedAudioHandler generatedHandler;
    // The services behind the dashboard, backup, plugins, settings and storylines.
    repository::Stats statsRepo;
    service::Stats statsService;
    service::BackupService backupService;
    service::PluginService pluginService;
    service::Settings settingsService;
    service::StorylineService storylineService;
    // The context every handler runs in; the GPU lock keeps one generation at a time.
    jobs::GPULock gpuLock;
    jobs::JobContext jobContext;
    // The service clients and the speech handlers that call them.
    client::QwenClient qwenClient;
    jobs::handlers::Qwen qwenHandler;
    jobs::handlers::QwenDesign qwenDesignHandler;
    jobs::handlers::QwenCustom qwenCustomHandler;
    client::WhisperClient whisperClient;
    // The job machinery, last: it runs the handlers above.
    jobs::HandlerRegistry registry;
    jobs::Worker worker;
    jobs::Dispatcher dispatcher;
    jobs::Scheduler scheduler;
};

// The facade over the components, on the shell's operations and events. The job
// publisher emits through the shell and must live as long as the facade.
App makeApp(Components& c, shell::Shell& shell, jobs::FrontendPublisher& jobPublisher);

}  // namespace orvane
