// The entry: builds every component in a fixed order, runs the shell, ends the process.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <httplib.h>

#include "api/cli.h"
#include "app/app.h"
#include "app/components.h"
#include "app/lifecycle.h"
#include "core/log.h"
#include "db/database.h"
#include "db/migrations.h"
#include "shell/assets.h"
#include "shell/shell.h"
#include "shell/update.h"
#include "shell/version.h"
#include "system/environment.h"
#include "system/instance_lock.h"
#include "system/workspace.h"

using namespace orvane;

namespace {

constexpr const char* kDatabaseFile = "voice_cloner.db";

struct Flags {
    bool browser = false;
    bool noOpen = false;
    bool serveAPI = false;
    int port = 0;
    std::string dataDir;
};

constexpr const char* kUsage =
    "usage: orvane [--browser] [--no-open] [--port N] [--data-dir PATH] [--serve-api]\n"
    "       orvane speak|transcribe|voices|mcp ... (orvane speak --help)\n"
    "  --browser        show the interface in the web browser instead of a window\n"
    "  --no-open        in the browser: print the address to open, do not open it\n"
    "  --port N         serve the interface on 127.0.0.1 port N (default: a free port)\n"
    "  --data-dir PATH  keep the database, projects and AI runtime in PATH (also ORVANE_DATA_DIR)\n"
    "  --serve-api      no window: serve the speech API on a free loopback port whatever the settings\n"
    "                   (the command line starts Orvane so when none runs)\n"
    "  --version        print the version and exit\n"
    "  --help           print this help and exit\n";

// The options in kUsage. Anything else ends the process with the usage text and status 2.
Flags parseFlags(int argc, char** argv) {
    Flags f;
    std::string_view a;
    auto usage = [&a] {
        std::fprintf(stderr, "orvane: wrong or incomplete option %.*s\n%s", static_cast<int>(a.size()), a.data(),
                     kUsage);
        std::exit(2);
    };
    for (int i = 1; i < argc; ++i) {
        a = argv[i];
        if (a == "--browser") {
            f.browser = true;
        } else if (a == "--no-open") {
            f.noOpen = true;
        } else if (a == "--serve-api") {
            f.serveAPI = f.browser = f.noOpen = true;
        } else if (a == "--port" && i + 1 < argc) {
            char* end = nullptr;
            long p = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || p < 0 || p > 65535) {
                usage();
            }
            f.port = static_cast<int>(p);
        } else if ((a == "--data-dir" && i + 1 < argc) || a.starts_with("--data-dir=")) {
            f.dataDir = a == "--data-dir" ? argv[++i] : a.substr(a.find('=') + 1);
            if (f.dataDir.empty()) {
                usage();
            }
        } else if (a == "--version") {
            std::printf("orvane %s\n", shell::kAppVersion);
            std::exit(0);
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else {
            usage();
        }
    }
    return f;
}

// The steps before the shell that the process cannot go on without. Each logs its own failure.
Result<std::unique_ptr<db::Database>> openDatabase(const Environment& env) {
    auto db = db::Database::Open(joinPath(env.DataRoot, kDatabaseFile));
    if (!db) {
        log::line(db.error().message());
        return fail(db.error());
    }
    log::out("SQLite database connected");
    if (auto s = db::Migrate(**db); !s) {
        log::line(s.error().message());
        return fail(s.error());
    }
    return std::move(*db);
}

Status prepareWorkspace(const Workspace& workspace) {
    if (auto s = workspace.EnsureWorkspace(); !s) {
        log::line(s.error().message());
        return s;
    }
    return {};
}

shell::ShellOptions shellOptions(const Flags& flags, Components& c, App& app) {
    shell::ShellOptions options;
    options.window.title = shell::kWindowTitle;
    options.window.width = 1920;
    options.window.height = 1080;
    options.window.background[0] = 27;
    options.window.background[1] = 38;
    options.window.background[2] = 54;
    options.window.background[3] = 1;
    options.assets = assets::frontend();
    // The media request hook: plain prefixes ahead of the assets.
    auto& media = c.services;
    options.routes = {
        {"/audio/", [&media](const httplib::Request& q, httplib::Response& r) { media.audioHandler.ServeHTTP(q, r); }},
        {"/generated/",
         [&media](const httplib::Request& q, httplib::Response& r) { media.generatedHandler.ServeHTTP(q, r); }},
        {"/voices/",
         [&media](const httplib::Request& q, httplib::Response& r) { media.voiceMediaHandler.ServeHTTP(q, r); }},
        {"/books/",
         [&media](const httplib::Request& q, httplib::Response& r) { media.bookMediaHandler.ServeHTTP(q, r); }}};
    options.upload = uploadHookFor(app);
    options.port = flags.port;
    options.openBrowser = !flags.noOpen;
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists, so that every later thread inherits the mask and the shell
    // alone takes the quit signals.
    shell::blockQuitSignals();
    std::signal(SIGPIPE, SIG_IGN);
    // The command line talks to the running instance (or one it starts) through the speech API.
    if (argc > 1 && api::isCommand(argv[1])) return api::runCommand(argc, argv);
    Flags flags = parseFlags(argc, argv);

    // Folders: data root and workspace root, created if missing.
    Environment env = Environment::MustResolve(flags.dataDir);
    log::printf("Data root: {}", env.DataRoot);

    // A second instance on the same data folder stops here, before it opens anything.
    // Started again from the menu, it shows the running one rather than an error.
    auto instance = InstanceLock::acquire(env.DataRoot);
    if (!instance) {
        log::line(instance.error().message());
        if (InstanceLock::askHolderToShow(env.DataRoot)) {
            log::line("Showing the running Orvane instead");
            return 0;
        }
        return 1;
    }

    // The database, migrated before anything reads it, and the workspace folder tree.
    auto db = openDatabase(env);
    if (!db) return 1;
    Workspace workspace = Workspace::NewWorkspace(env.WorkspaceRoot);
    if (!prepareWorkspace(workspace)) return 1;

    // Stores, job machinery and services (app/components.h), then what an earlier run left behind.
    Components c(env, **db, workspace);
    c.prepare();

    // The facade, on a shell that carries its operations and events.
    std::unique_ptr<shell::Shell> shell = shell::makeShell(shell::chooseMode(flags.browser));
    jobs::FrontendPublisher jobPublisher(shell.get());
    App app = makeApp(c, *shell, jobPublisher);
    bindOperations(app, shell->bindings());
    if (flags.serveAPI)
        c.services.speechAPI.Start({.force = true, .port = 0});
    else
        c.services.speechAPI.Start();

    // Owns the bring-up and scheduler threads; declared after the components so that it ends
    // them before anything they use is destroyed.
    Lifecycle lifecycle(app);
    shell::ShellOptions options = shellOptions(flags, c, app);
    options.onStartup = [&lifecycle](const Context& ctx) { lifecycle.onStartup(ctx); };
    options.onShutdown = [&lifecycle](const Context& ctx) { lifecycle.onShutdown(ctx); };
    // Ended before the shell, which its requests reach.
    std::unique_ptr<ShowRequests> showRequests;
    options.onListening = [&instance, &showRequests, &env, &shell](const std::string& origin) {
        if (auto s = instance->setAddress(origin); !s) log::printf("instance lock: {}", s.error().message());
        auto listening = ShowRequests::listen(env.DataRoot, [&shell] { shell->Present(); });
        if (listening) {
            showRequests = std::move(*listening);
        } else {
            log::line(listening.error().message());
        }
    };

    if (auto s = shell->Run(options); !s) {
        // The shell never ran (the port was taken, say): a failure, not a normal end.
        std::fprintf(stderr, "Error: %s\n", s.error().message().c_str());
        return 1;
    }
    return 0;
}
