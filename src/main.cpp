// The entry: builds every component in a fixed order, runs the shell, ends the process.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <httplib.h>

#include "app/app.h"
#include "http/media_handlers.h"
#include "jobs/job_control.h"
#include "jobs/locks/gpu_lock.h"
#include "jobs/worker.h"
#include "repository/audio_repository.h"
#include "repository/generated_audio_repository.h"
#include "repository/plugin_repository.h"
#include "repository/project_repository.h"
#include "repository/settings_repository.h"
#include "repository/stats_repository.h"
#include "repository/storyline_repository.h"
#include "app/lifecycle.h"
#include "core/log.h"
#include "db/database.h"
#include "db/migrations.h"
#include "shell/assets.h"
#include "shell/shell.h"
#include "system/environment.h"
#include "system/workspace.h"

using namespace orvane;

namespace {

constexpr const char* kDatabaseFile = "voice_cloner.db";
constexpr const char* kWindowTitle = "Orvane v1.2.1";

struct Flags {
    bool browser = false;
    bool noOpen = false;
    int port = 0;
};

// --browser, --no-open, --port N. Anything else ends the process with a usage line.
Flags parseFlags(int argc, char** argv) {
    Flags f;
    auto usage = [] {
        std::fputs("usage: orvane [--browser] [--no-open] [--port N]\n", stderr);
        std::exit(2);
    };
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--browser") {
            f.browser = true;
        } else if (a == "--no-open") {
            f.noOpen = true;
        } else if (a == "--port" && i + 1 < argc) {
            char* end = nullptr;
            long p = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || p < 0 || p > 65535) {
                usage();
            }
            f.port = static_cast<int>(p);
        } else {
            usage();
        }
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists, so that every later thread inherits the mask and the shell
    // alone takes the quit signals.
    shell::blockQuitSignals();
    std::signal(SIGPIPE, SIG_IGN);
    Flags flags = parseFlags(argc, argv);

    // 1-2. Folders.
    Environment env = Environment::MustResolve();
    log::printf("Data root: {}", env.DataRoot);

    // 3-4. Database.
    auto db = db::Database::Open(joinPath(env.DataRoot, kDatabaseFile));
    if (!db) {
        log::line(db.error().message());
        return 1;
    }
    log::out("SQLite database connected");
    if (auto s = db::Migrate(**db); !s) {
        log::line(s.error().message());
        return 1;
    }

    // 5. Workspace.
    Workspace workspace = Workspace::NewWorkspace(env.WorkspaceRoot);
    if (auto s = workspace.EnsureWorkspace(); !s) {
        log::line(s.error().message());
        return 1;
    }

    // 6. Projects, and the project folders found on disk.
    repository::Project projectRepo(**db);
    service::Project projectService(projectRepo, workspace);
    if (auto s = projectService.SyncWorkspaceProjects(); !s) log::printf("workspace sync failed: {}", s.error().message());

    // 7-8. Jobs, their log lines, generated audio.
    repository::Job jobRepo(**db);
    repository::JobLog jobLogRepo(**db);
    repository::GeneratedAudio generatedRepo(**db);

    // 9-10.
    jobs::JobControl jobControl;
    service::GeneratedAudioService generatedService(generatedRepo);

    // 11. Plugins, settings, storylines.
    repository::Plugin pluginRepo(**db);
    repository::Settings settingsRepo(**db);
    repository::StorylineRepository storylineRepo(**db);

    // 13. The queue (the scheduler it wakes is attached at step 27).
    service::Queue queueService(jobRepo, jobLogRepo, jobControl);

    // 14-15. Dataset audio and the media handlers.
    repository::AudioRepository audioRepo(**db);
    service::AudioService audioService(audioRepo, workspace);
    http::AudioHandler audioHandler(audioRepo);
    http::GeneratedAudioHandler generatedHandler(generatedRepo);

    // 16-17, 20.
    repository::Stats statsRepo(**db);
    service::BackupService backupService(**db);
    service::StorylineService storylineService(storylineRepo);

    // 21. Jobs an earlier process left running; failure here is not worth stopping for.
    (void)jobRepo.ResetStaleRunningJobs();

    // 22-23. The GPU lock starts with its one token.
    jobs::GPULock gpuLock;
    jobs::JobContext jobContext;
    jobContext.JobRepo = &jobRepo;
    jobContext.JobLogRepo = &jobLogRepo;
    jobContext.GeneratedRepo = &generatedRepo;
    jobContext.GPULock = &gpuLock;
    jobContext.Controls = &jobControl;
    jobContext.Workspace = &workspace;

    // 26-27. No speech handlers are registered yet: a claimed job fails as of unknown type.
    jobs::HandlerRegistry registry;
    jobs::Worker worker(1, registry, jobContext);
    jobs::Dispatcher dispatcher(worker);
    jobs::Scheduler scheduler(jobRepo, jobLogRepo, dispatcher, jobs::kPollInterval);
    queueService.SetScheduler(&scheduler);

    // 28. The facade, on a shell that carries its operations and events.
    std::unique_ptr<shell::Shell> shell = shell::makeShell(shell::chooseMode(flags.browser));
    jobs::FrontendPublisher jobPublisher(shell.get());
    App app{.env = env,
            .shell = *shell,
            .workspace = workspace,
            .queueService = queueService,
            .jobRepo = jobRepo,
            .jobLogRepo = jobLogRepo,
            .projectService = projectService,
            .audioService = audioService,
            .generatedService = generatedService,
            .backupService = backupService,
            .storylineService = storylineService,
            .jobContext = jobContext,
            .jobPublisher = jobPublisher,
            .scheduler = scheduler,
            .ctx = std::nullopt,
            .schedulerCtx = std::nullopt,
            .stopScheduler = {}};
    bindOperations(app, shell->bindings());

    // 29. Window options and the shell run.
    shell::ShellOptions options;
    options.window.title = kWindowTitle;
    options.window.width = 1920;
    options.window.height = 1080;
    options.window.background[0] = 27;
    options.window.background[1] = 38;
    options.window.background[2] = 54;
    options.window.background[3] = 1;
    options.assets = assets::frontend();
    // The media request hook: plain prefixes ahead of the assets.
    options.routes = {
        {"/audio/", [&audioHandler](const httplib::Request& q, httplib::Response& r) { audioHandler.ServeHTTP(q, r); }},
        {"/generated/",
         [&generatedHandler](const httplib::Request& q, httplib::Response& r) { generatedHandler.ServeHTTP(q, r); }}};
    options.onStartup = [&app](const Context& ctx) { onStartup(app, ctx); };
    options.onShutdown = [&app](const Context& ctx) { onShutdown(app, ctx); };
    options.port = flags.port;
    options.openBrowser = !flags.noOpen;

    if (auto s = shell->Run(options); !s) {
        // The shell never ran (the port was taken, say): a failure, not a normal end.
        std::fprintf(stderr, "Error: %s\n", s.error().message().c_str());
        return 1;
    }
    return 0;
}
