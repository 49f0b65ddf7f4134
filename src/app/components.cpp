#include "app/components.h"

#include "app/app.h"
#include "core/log.h"

namespace orvane {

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
      registry(std::move(options.extraHandlers)),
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
               .statsService = c.statsService,
               .aiEngine = c.aiEngine,
               .pluginService = c.pluginService,
               .settingsService = c.settingsService,
               .jobContext = c.jobContext,
               .jobPublisher = jobPublisher,
               .scheduler = c.scheduler,
               .ctx = std::nullopt};
}

}  // namespace orvane
