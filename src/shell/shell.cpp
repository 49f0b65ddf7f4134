#include "shell/shell.h"

#include <csignal>
#include <thread>

#include "core/log.h"
#include "osexec/osexec.h"

namespace orvane::shell {

sigset_t quitSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

sigset_t blockQuitSignals() {
    sigset_t set = quitSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

void Shell::OpenURL(const std::string& url) {
#ifdef _WIN32
    // ShellExecuteW(nullptr, L"open", wide(url), nullptr, nullptr, SW_SHOWNORMAL) on Windows.
    (void)url;
#else
    osexec::Command cmd;
    cmd.program = "xdg-open";
    cmd.args = {url};
    cmd.out = osexec::Stdio::null;
    cmd.err = osexec::Stdio::null;
    auto child = osexec::start(cmd);
    if (!child) {
        log::printf("open URL: {}", child.error().message());
        return;
    }
    // Reaped in the background so the launcher never lingers as a zombie.
    std::thread([c = std::move(*child)]() mutable { c->wait(); }).detach();
#endif
}

Status runShell(const ShellOptions& options, Bindings& bindings, EventHub& events,
                const std::function<Status(BridgeServer&)>& present,
                const std::function<void(const Context&)>& waitForQuit) {
    auto [ctx, cancel] = Context::withCancel(Context::background());

    BridgeConfig config;
    config.port = options.port;
    config.assets = options.assets;
    config.routes = options.routes;
    BridgeServer server(std::move(config), bindings, events);
    if (auto s = server.start(); !s) {
        return s;
    }
    if (auto s = present(server); !s) {
        server.stop();
        return s;
    }

    std::thread startup([&server, &options, ctx = ctx] {
        if (options.onStartup) {
            options.onStartup(ctx);
        }
        server.markReady();
    });

    waitForQuit(ctx);

    if (options.onShutdown) {
        options.onShutdown(ctx);
    }
    cancel();
    startup.join();
    server.stop();
    return {};
}

namespace {

class BrowserShell : public Shell {
public:
    BrowserShell() : dialogs_(browserDialogs()) {}

    Status Run(const ShellOptions& options) override {
        auto present = [&](BridgeServer& server) -> Status {
            log::outf("Orvane is running at {}", server.launchURL());
            if (options.openBrowser) {
                OpenURL(server.launchURL());
            }
            return {};
        };
        auto wait = [](const Context&) {
            sigset_t set = quitSignals();
            int sig = 0;
            sigwait(&set, &sig);
        };
        return runShell(options, bindings_, events_, present, wait);
    }

    Dialogs& dialogs() override { return *dialogs_; }

private:
    std::unique_ptr<Dialogs> dialogs_;
};

}  // namespace

std::unique_ptr<Shell> makeWindowShell();  // gtk_window.cpp

ShellMode chooseMode(bool browserRequested) {
    if (browserRequested || !hasDisplay() || !windowAvailable()) {
        return ShellMode::browser;
    }
    return ShellMode::window;
}

std::unique_ptr<Shell> makeShell(ShellMode mode) {
    if (mode == ShellMode::window) {
        if (auto w = makeWindowShell()) {
            return w;
        }
    }
    return std::make_unique<BrowserShell>();
}

}  // namespace orvane::shell
