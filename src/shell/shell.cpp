#include "shell/shell.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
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

Status checkWebURL(std::string_view url) {
    auto refuse = [&] { return failf("only http and https URLs can be opened: {}", url); };
    std::string_view rest;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (url.size() >= scheme.size() &&
            std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) { return a == text::lower(b); })) {
            rest = url.substr(scheme.size());
            break;
        }
    }
    if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return refuse();
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return refuse();
    return {};
}

Shell::Shell() = default;
Shell::~Shell() = default;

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
    // Kept until it ends, so the launcher never lingers as a zombie; it may run as long as the
    // browser it started, so nothing waits for it.
    std::lock_guard lock(launchersMu_);
    std::erase_if(launchers_, [](const auto& c) { return c->tryWait().has_value(); });
    launchers_.push_back(std::move(*child));
#endif
}

namespace {

// The runtime folder only counts when it is what the XDG rules promise: a folder of ours that
// nobody else can enter.
std::optional<std::string> privateRuntimeDir() {
#ifdef _WIN32
    return std::nullopt;
#else
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (dir == nullptr || dir[0] != '/') {
        return std::nullopt;
    }
    struct stat st {};
    if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
        return std::nullopt;
    }
    return std::string(dir);
#endif
}

std::string launchPageHTML(const std::string& url) {
    // The URL is ours (digits and hex), so it needs no escaping.
    return fmt::format(
        "<!doctype html>\n<html><head><meta charset=\"utf-8\">"
        "<meta http-equiv=\"refresh\" content=\"0;url={0}\"><title>Orvane</title></head>"
        "<body><script>location.replace(\"{0}\");</script><a href=\"{0}\">Open Orvane</a></body></html>\n",
        url);
}

}  // namespace

Result<std::unique_ptr<LaunchPage>> LaunchPage::create(const std::string& url) {
#ifdef _WIN32
    // GetTempPathW + CreateFileW with an owner-only security descriptor on Windows.
    (void)url;
    return fail("launch page: not available on this platform");
#else
    std::string html = launchPageHTML(url);
    std::string privateDir;
    std::string path;
    int fd = -1;
    if (auto runtime = privateRuntimeDir()) {
        path = *runtime + "/orvane-launch-XXXXXX.html";
        fd = ::mkstemps(path.data(), 5);  // mode 0600, created exclusively
        if (fd < 0) {
            return failf("launch page: create in {}: {}", *runtime, std::strerror(errno));
        }
    } else {
        const char* tmp = std::getenv("TMPDIR");
        std::string dir = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/orvane-XXXXXX";
        if (::mkdtemp(dir.data()) == nullptr) {  // mode 0700
            return failf("launch page: create a private folder: {}", std::strerror(errno));
        }
        privateDir = dir;
        path = dir + "/launch.html";
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            int err = errno;
            ::rmdir(dir.c_str());
            return failf("launch page: create {}: {}", path, std::strerror(err));
        }
    }
    std::unique_ptr<LaunchPage> page(new LaunchPage(path, privateDir));
    // The mode must not depend on the umask in either direction.
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t done = 0;
    while (ok && done < html.size()) {
        ssize_t n = ::write(fd, html.data() + done, html.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    int err = errno;
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        return failf("launch page: write {}: {}", path, std::strerror(err));  // page removes itself
    }
    return page;
#endif
}

LaunchPage::~LaunchPage() { remove(); }

void LaunchPage::remove() {
    std::call_once(removed_, [this] {
        ::unlink(path_.c_str());
        if (!privateDir_.empty()) {
            ::rmdir(privateDir_.c_str());
        }
    });
}

Status runShell(const ShellOptions& options, Bindings& bindings, EventHub& events,
                const std::function<Status(BridgeServer&)>& present,
                const std::function<void(const Context&)>& waitForQuit) {
    auto [ctx, cancel] = Context::withCancel(Context::background());

    BridgeConfig config;
    config.port = options.port;
    config.assets = options.assets;
    config.routes = options.routes;
    config.upload = options.upload;
    config.onLaunched = options.onLaunched;
    BridgeServer server(std::move(config), bindings, events);
    if (auto s = server.start(); !s) {
        return s;
    }
    if (options.onListening) options.onListening(server.origin());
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

    Status Run(const ShellOptions& given) override {
        // The browser opens a private page that leads on to the launch URL. The first page goes
        // as soon as the token has been used; a page made for a later show stays, since we cannot
        // tell when the browser has read it, and every later show opens it again. All go at the
        // latest when the application ends.
        ShellOptions options = given;
        options.onLaunched = [this, chained = given.onLaunched] {
            {
                std::lock_guard lock(presentMu_);
                page_.reset();
            }
            if (chained) {
                chained();
            }
        };
        auto present = [&](BridgeServer& server) -> Status {
            // The one place the token is shown: the user's own terminal.
            log::outf("Orvane is running at {}", server.launchURL());
            std::lock_guard lock(presentMu_);
            launchURL_ = server.launchURL();
            if (options.openBrowser) {
                openLaunchPage();
            }
            return {};
        };
        auto wait = [](const Context&) {
            sigset_t set = quitSignals();
            int sig = 0;
            sigwait(&set, &sig);
        };
        Status ran = runShell(options, bindings_, events_, present, wait);
        std::lock_guard lock(presentMu_);
        launchURL_.clear();
        page_.reset();
        return ran;
    }

    // The browser holds the session cookie already, but the user may have closed every tab:
    // a page on the launch URL works either way.
    void Present() override {
        std::lock_guard lock(presentMu_);
        if (launchURL_.empty()) return;
        openLaunchPage();
    }

    Dialogs& dialogs() override { return *dialogs_; }

private:
    // Opens the launch page in the browser, made first when there is none (or it has been
    // removed by hand). Called with presentMu_ held.
    void openLaunchPage() {
#ifdef _WIN32
        OpenURL(launchURL_);
#else
        if (page_ && ::access(page_->path().c_str(), F_OK) != 0) {
            page_.reset();
        }
        if (!page_) {
            auto made = LaunchPage::create(launchURL_);
            if (!made) {
                log::printf("open browser: {}", made.error().message());
                return;
            }
            page_ = std::move(*made);
        }
        OpenURL(page_->path());
#endif
    }

    std::unique_ptr<Dialogs> dialogs_;
    std::mutex presentMu_;
    std::string launchURL_;
    std::unique_ptr<LaunchPage> page_;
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
