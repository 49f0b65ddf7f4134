#include "app/components.h"

#include <cstdlib>

#include "app/app.h"
#include "core/log.h"

namespace orvane {

namespace {

std::string baseURL(const char* variable, const char* fallback) {
    const char* v = std::getenv(variable);
    std::string url = v && *v ? v : fallback;
    while (url.ends_with('/')) url.pop_back();
    return url;
}

// The product's handlers, and any a test adds beside them.
jobs::HandlerRegistry withExtras(jobs::HandlerRegistry handlers, const jobs::HandlerRegistry& extra) {
    for (const auto& [type, handler] : extra) handlers[type] = handler;
    return handlers;
}

}  // namespace

std::string qwenBaseURL() { return baseURL("ORVANE_QWEN_URL", "http://127.0.0.1:12804"); }
std::string whisperBaseURL() { return baseURL("ORVANE_WHISPER_URL", "http://127.0.0.1:12805"); }

Components::Components(Environment& e, db::Database& db, const Workspace& ws, ComponentOptions options)
    : env(e),
      workspace(ws),
      projectRepo(db),
      projectService(projectRepo, workspace),
      jobRepo(db),
      jobLogRepo(db),
      generatedRepo(db),
      generatedService(generatedRepo),
      pluginRepo(db),
      settingsRepo(db),
      storylineRepo(db),
      aiEngine(e, e.RepoAIRoot, e.InstallRoot, pluginRepo, settingsRepo, options.engineTimings),
      queueService(jobRepo, jobLogRepo, jobControl),
      audioRepo(db),
      audioService(audioRepo, workspace),
      audioHandler(audioRepo),
      generatedHandler(generatedRepo),
      statsRepo(db),
      statsService(statsRepo),
      backupService(db),
      pluginService(pluginRepo, settingsRepo, e.RepoAIRoot, e.InstallRoot, aiEngine),
      settingsService(settingsRepo, pluginRepo, aiEngine),
      storylineService(storylineRepo),
      qwenClient(qwenBaseURL()),
      qwenHandler(aiEngine, qwenClient),
      qwenDesignHandler(aiEngine, qwenClient),
      qwenCustomHandler(aiEngine, qwenClient),
      whisperClient(whisperBaseURL()),
      registry(withExtras({{qwenHandler.Type(), &qwenHandler},
                           {qwenDesignHandler.Type(), &qwenDesignHandler},
                           {qwenCustomHandler.Type(), &qwenCustomHandler}},
                          options.extraHandlers)),
      worker(1, registry, jobContext),
      dispatcher(worker),
      scheduler(jobRepo, jobLogRepo, dispatcher, jobs::kPollInterval) {
    // Adopts project folders the database does not know. An error here only means fewer
    // projects are listed; start-up goes on.
    if (auto s = projectService.SyncWorkspaceProjects(); !s)
        log::printf("workspace sync failed: {}", s.error().message());
    // Jobs an earlier process left running can never finish. The result is not examined: a
    // failure leaves those jobs as they were.
    (void)jobRepo.ResetStaleRunningJobs();
    (void)pluginRepo.ResetInterruptedInstalls();
    // What every handler reaches through its context.
    jobContext.JobRepo = &jobRepo;
    jobContext.JobLogRepo = &jobLogRepo;
    jobContext.GeneratedRepo = &generatedRepo;
    jobContext.GPULock = &gpuLock;
    jobContext.Controls = &jobControl;
    jobContext.Workspace = &workspace;
    // The transcription operation reaches its client through the engine.
    aiEngine.SetWhisperClient(&whisperClient);
    // Queuing a job wakes the scheduler, so an idle queue starts it at once.
    queueService.SetScheduler(&scheduler);
}

App makeApp(Components& c, shell::Shell& shell, jobs::FrontendPublisher& jobPublisher) {
    return App{.env = c.env,
               .shell = shell,
               .workspace = c.workspace,
               .queueService = c.queueService,
               .jobRepo = c.jobRepo,
               .jobLogRepo = c.jobLogRepo,
               .projectService = c.projectService,
               .audioService = c.audioService,
               .generatedService = c.generatedService,
               .backupService = c.backupService,
               .storylineService = c.storylineService,
               .statsService = c.statsService,
               .aiEngine = c.aiEngine,
               .pluginService = c.pluginService,
               .settingsService = c.settingsService,
               .whisper = c.aiEngine.Whisper(),
               .jobContext = c.jobContext,
               .jobPublisher = jobPublisher,
               .scheduler = c.scheduler,
               .ctx = std::nullopt};
}

}  // namespace orvane
