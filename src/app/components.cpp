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

}  // namespace

std::string qwenBaseURL() { return baseURL("ORVANE_QWEN_URL", "http://127.0.0.1:12804"); }
std::string whisperBaseURL() { return baseURL("ORVANE_WHISPER_URL", "http://127.0.0.1:12805"); }

Components::Components(Environment& e, db::Database& db, const Workspace& ws)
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
      queueService(jobRepo, jobLogRepo, jobControl),
      audioRepo(db),
      audioService(audioRepo, workspace),
      audioHandler(audioRepo),
      generatedHandler(generatedRepo),
      statsRepo(db),
      backupService(db),
      storylineService(storylineRepo),
      qwenClient(qwenBaseURL()),
      qwenHandler(services, qwenClient),
      qwenDesignHandler(services, qwenClient),
      qwenCustomHandler(services, qwenClient),
      whisperClient(whisperBaseURL()),
      registry{{qwenHandler.Type(), &qwenHandler},
               {qwenDesignHandler.Type(), &qwenDesignHandler},
               {qwenCustomHandler.Type(), &qwenCustomHandler}},
      worker(1, registry, jobContext),
      dispatcher(worker),
      scheduler(jobRepo, jobLogRepo, dispatcher, jobs::kPollInterval) {
    // 6: an error here only means fewer projects are listed; start-up goes on.
    if (auto s = projectService.SyncWorkspaceProjects(); !s) log::printf("workspace sync failed: {}", s.error().message());
    // 21: the result is not examined; a failure leaves those jobs as they were.
    (void)jobRepo.ResetStaleRunningJobs();
    // 23
    jobContext.JobRepo = &jobRepo;
    jobContext.JobLogRepo = &jobLogRepo;
    jobContext.GeneratedRepo = &generatedRepo;
    jobContext.GPULock = &gpuLock;
    jobContext.Controls = &jobControl;
    jobContext.Workspace = &workspace;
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
               .whisper = &c.whisperClient,
               .jobContext = c.jobContext,
               .jobPublisher = jobPublisher,
               .scheduler = c.scheduler,
               .ctx = std::nullopt,
               .schedulerCtx = std::nullopt,
               .stopScheduler = {}};
}

}  // namespace orvane
