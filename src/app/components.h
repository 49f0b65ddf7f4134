#pragma once
// Everything the entry builds between the workspace and the shell, in three groups built in this
// order and torn down in the reverse one: the stores (SQL over the one database), the job
// machinery (the AI engine, the service clients, the handlers, the worker, the scheduler and the
// queue), and the services behind the bound operations. Each member is built from the members
// declared before it, so adding a component is one line in its group.

#include <memory>

#include "api/speech_api.h"
#include "client/qwen_client.h"
#include "client/whisper_client.h"
#include "db/database.h"
#include "http/book_media.h"
#include "http/media_handlers.h"
#include "jobs/events/publisher.h"
#include "jobs/handlers/speech_handlers.h"
#include "jobs/job_context.h"
#include "jobs/job_control.h"
#include "jobs/locks/gpu_lock.h"
#include "jobs/scheduler.h"
#include "jobs/worker.h"
#include "repository/audio_repository.h"
#include "repository/book_render_repository.h"
#include "repository/book_repository.h"
#include "repository/generated_audio_repository.h"
#include "repository/job_log_repository.h"
#include "repository/job_repository.h"
#include "repository/lexicon_repository.h"
#include "repository/plugin_repository.h"
#include "repository/project_repository.h"
#include "repository/quality_repository.h"
#include "repository/script_repository.h"
#include "repository/settings_repository.h"
#include "repository/stats_repository.h"
#include "repository/storyline_repository.h"
#include "repository/voice_repository.h"
#include "service/ai_engine.h"
#include "service/audio_service.h"
#include "service/backup_service.h"
#include "service/book_export.h"
#include "service/book_render.h"
#include "service/book_service.h"
#include "service/generated_audio_service.h"
#include "service/plugin_service.h"
#include "service/project_service.h"
#include "service/quality_hearing.h"
#include "service/quality_service.h"
#include "service/queue.h"
#include "service/remote_engine.h"
#include "service/remote_settings.h"
#include "service/script_service.h"
#include "service/settings_service.h"
#include "service/stats_service.h"
#include "service/storyline_service.h"
#include "service/voice_service.h"
#include "system/environment.h"
#include "system/workspace.h"

namespace orvane {

struct App;
namespace shell {
class Shell;
}

// A service's base address on loopback at the port its runtime manifest gives the plugin;
// the variable (ORVANE_QWEN_URL, ORVANE_WHISPER_URL) replaces it (tests run stand-in services on
// ephemeral ports).
std::string serviceBaseURL(const service::RuntimeInstallation& runtime, const char* plugin, const char* variable);

// What tests change in the components; the entry uses the defaults.
struct ComponentOptions {
    service::EngineTimings engineTimings;
    // Handlers added to the registry beside the product's own.
    jobs::HandlerRegistry extraHandlers;
    service::RemoteTimings remoteTimings;
};

struct Stores {
    explicit Stores(db::Database& database) : db(database) {}
    Stores(const Stores&) = delete;
    Stores& operator=(const Stores&) = delete;

    db::Database& db;
    repository::Project projectRepo{db};
    repository::Job jobRepo{db};
    repository::JobLog jobLogRepo{db};
    repository::GeneratedAudio generatedRepo{db};
    repository::Plugin pluginRepo{db};
    repository::Settings settingsRepo{db};
    repository::StorylineRepository storylineRepo{db};
    repository::AudioRepository audioRepo{db};
    repository::Stats statsRepo{db};
    repository::ScriptRepository scriptRepo{db};
    repository::VoiceRepository voiceRepo{db};
    repository::BookRepository bookRepo{db};
    repository::LexiconRepository lexiconRepo{db};
    repository::QualityRepository qualityRepo{db};
    repository::BookRenderRepository bookRenderRepo{db};
};

struct JobMachinery {
    JobMachinery(Environment& e, Stores& s, const Workspace& w, ComponentOptions o)
        : env(e), stores(s), workspace(w), options(std::move(o)) {
        scheduler.SetSlots(&slotPool);
        jobContext.Hearing = &qualityHearing;
        jobContext.QualityRepo = &stores.qualityRepo;
        jobContext.LexiconRepo = &stores.lexiconRepo;
    }
    JobMachinery(const JobMachinery&) = delete;
    JobMachinery& operator=(const JobMachinery&) = delete;

    Environment& env;
    Stores& stores;
    const Workspace& workspace;
    ComponentOptions options;

    // Cancellation handles, shared by the queue and the worker.
    jobs::JobControl jobControl;
    // The GPU lock keeps one generation at a time.
    jobs::GPULock gpuLock;
    // The engine owns the service processes; it stops them when it is destroyed. A restart for a
    // changed model waits for the running job through the GPU lock.
    service::AIEngine aiEngine{
        env, env.RepoAIRoot, env.InstallRoot, stores.pluginRepo, stores.settingsRepo, options.engineTimings, &gpuLock};
    // The GPU lock's one slot, and the slots of the remote servers when they take the jobs.
    jobs::SlotPool slotPool{gpuLock};
    // API keys of the remote servers, kept out of the database.
    service::RemoteKeyStore remoteKeys{env.DataRoot, stores.settingsRepo};
    service::RemoteEngine remoteEngine{stores.settingsRepo, aiEngine, slotPool, remoteKeys, options.remoteTimings};
    // What every handler reaches through its context.
    jobs::JobContext jobContext{.JobRepo = stores.jobRepo,
                                .JobLogRepo = stores.jobLogRepo,
                                .GeneratedRepo = stores.generatedRepo,
                                .Slots = slotPool,
                                .Remote = remoteEngine,
                                .Controls = jobControl,
                                .Workspace = workspace,
                                .SettingsRepo = stores.settingsRepo,
                                .ScratchRoot = joinPath(env.DataRoot, "scratch", "speech"),
                                .InstallRoot = env.InstallRoot,
                                .VoicesRoot = joinPath(env.DataRoot, "voices"),
                                .BooksRoot = joinPath(env.DataRoot, "books")};
    // The service clients and the speech handlers that call them.
    client::QwenClient qwenClient{serviceBaseURL(aiEngine.runtime(), "qwen", "ORVANE_QWEN_URL")};
    jobs::handlers::Qwen qwenHandler{aiEngine, qwenClient};
    jobs::handlers::QwenDesign qwenDesignHandler{aiEngine, qwenClient};
    jobs::handlers::QwenCustom qwenCustomHandler{aiEngine, qwenClient};
    client::WhisperClient whisperClient{serviceBaseURL(aiEngine.runtime(), "whisper", "ORVANE_WHISPER_URL")};
    // What hears generated chunks back for the quality check.
    service::QualityHearing qualityHearing{stores.pluginRepo, aiEngine, whisperClient, remoteEngine};
    jobs::HandlerRegistry registry{withExtras({{qwenHandler.Type(), &qwenHandler},
                                               {qwenDesignHandler.Type(), &qwenDesignHandler},
                                               {qwenCustomHandler.Type(), &qwenCustomHandler}},
                                              options.extraHandlers)};
    jobs::Worker worker{1, registry, jobContext};
    jobs::Dispatcher dispatcher{worker};
    jobs::Scheduler scheduler{stores.jobRepo, stores.jobLogRepo, dispatcher, jobs::kPollInterval};
    // Queuing a job wakes the scheduler, so an idle queue starts it at once.
    service::Queue queueService{stores.jobRepo, stores.jobLogRepo, jobControl, &scheduler};
    // What the worker publishes reaches the front-end and the back-end's listeners through it.
    jobs::JobEventFanout jobEvents;

private:
    // The product's handlers, and any a test adds beside them.
    static jobs::HandlerRegistry withExtras(jobs::HandlerRegistry handlers, const jobs::HandlerRegistry& extra);
};

struct Services {
    Services(Stores& s, JobMachinery& m, const Workspace& w) : stores(s), machinery(m), workspace(w) {}
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    Stores& stores;
    JobMachinery& machinery;
    const Workspace& workspace;

    service::Project projectService{stores.projectRepo, workspace};
    service::GeneratedAudioService generatedService{stores.generatedRepo};
    service::AudioService audioService{stores.audioRepo, workspace, machinery.env.InstallRoot};
    // The two media routes.
    http::AudioHandler audioHandler{stores.audioRepo};
    http::GeneratedAudioHandler generatedHandler{stores.generatedRepo};
    service::Stats statsService{stores.statsRepo};
    service::BackupService backupService{stores.db, joinPath(machinery.env.DataRoot, "books")};
    service::PluginService pluginService{stores.pluginRepo, stores.settingsRepo, machinery.env.RepoAIRoot,
                                         machinery.env.InstallRoot, machinery.aiEngine};
    service::Settings settingsService{stores.settingsRepo, stores.pluginRepo, machinery.aiEngine,
                                      &machinery.remoteEngine};
    service::StorylineService storylineService{stores.storylineRepo};
    service::QualityService qualityService{stores.qualityRepo,   stores.jobRepo,    stores.generatedRepo,
                                           stores.storylineRepo, stores.scriptRepo, machinery.queueService};
    service::VoiceService voiceService{
        {stores.db, stores.voiceRepo, stores.audioRepo, stores.generatedRepo, stores.jobRepo, stores.projectRepo},
        machinery.queueService,
        workspace,
        machinery.jobEvents,
        machinery.jobContext.VoicesRoot};
    http::VoiceMediaHandler voiceMediaHandler{stores.voiceRepo, machinery.jobContext.VoicesRoot};
    service::ScriptService scriptService{stores.scriptRepo,      stores.settingsRepo, storylineService,
                                         machinery.queueService, workspace,           machinery.jobEvents,
                                         &voiceService};
    http::BookMediaHandler bookMediaHandler{stores.bookRepo};
    service::BookService bookService{stores.bookRepo, stores.lexiconRepo, stores.settingsRepo, machinery.env.DataRoot,
                                     service::libraryVoices(voiceService)};
    // Hooks itself into the book service (chapter states, deletion) and the job events.
    service::BookRenderService bookRender{
        bookService,           stores.bookRepo,        stores.lexiconRepo, stores.settingsRepo, stores.jobRepo,
        stores.bookRenderRepo, machinery.queueService, workspace,          machinery.jobEvents};
    service::BookExportService bookExport{bookService, stores.bookRepo, machinery.env.InstallRoot};
    // The API other programs call; it listens once started (main.cpp), when the user turned it on.
    // After the services it calls, so that it stops listening before they end.
    api::SpeechAPI speechAPI{api::Deps{.env = machinery.env,
                                       .workspace = workspace,
                                       .settingsRepo = stores.settingsRepo,
                                       .jobRepo = stores.jobRepo,
                                       .pluginRepo = stores.pluginRepo,
                                       .queue = machinery.queueService,
                                       .jobEvents = machinery.jobEvents,
                                       .jobContext = machinery.jobContext,
                                       .scheduler = machinery.scheduler,
                                       .remoteEngine = machinery.remoteEngine,
                                       .whisper = machinery.whisperClient,
                                       .projects = projectService,
                                       .generated = generatedService,
                                       .scripts = scriptService,
                                       .keyStore = machinery.remoteKeys,
                                       .books = bookService,
                                       .bookRender = bookRender,
                                       .bookExport = bookExport}};
};

class Components {
    // First, so that the references below are bound to built groups.
    std::unique_ptr<Stores> stores_;
    std::unique_ptr<JobMachinery> machinery_;
    std::unique_ptr<Services> services_;

public:
    // Builds the groups; reads and writes nothing yet (see prepare).
    Components(Environment& env, db::Database& db, const Workspace& workspace, ComponentOptions options = {});
    // The groups end in the reverse order of their construction.
    ~Components();
    Components(const Components&) = delete;
    Components& operator=(const Components&) = delete;

    // The start-up steps over the stores: project folders found on disk are registered, jobs left
    // running by an earlier process are failed, and interrupted installs are reset. Each logs
    // its own failure; none stops the start.
    void prepare();

    Environment& env;
    const Workspace& workspace;
    Stores& stores;
    JobMachinery& machinery;
    Services& services;
};

// The facade over the components, on the shell's operations and events. The job
// publisher emits through the shell and must live as long as the facade.
App makeApp(Components& c, shell::Shell& shell, jobs::FrontendPublisher& jobPublisher);

}  // namespace orvane
