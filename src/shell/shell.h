#pragma once
// The desktop shell: runs the bridge server and either a native window with a web view or,
// without a display (or with --browser), the user's own browser. It carries the bound
// operations, the named events, the dialogs and the startup and shutdown hooks.

#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/events.h"
#include "shell/assets.h"
#include "shell/bindings.h"
#include "shell/bridge_server.h"
#include "shell/dialogs.h"
#include "shell/event_hub.h"

namespace orvane::osexec {
class Child;
}

namespace orvane::shell {

struct WindowOptions {
    std::string title = "Orvane";
    int width = 1024;
    int height = 768;
    // Red, green, blue, alpha bytes. Any non-zero alpha paints the window opaque: the
    // window has no compositing alpha channel.
    unsigned char background[4] = {255, 255, 255, 255};
};

// The channel on which native file drops reach the front-end: {"paths": [...], "x": n, "y": n}
// with absolute paths and the drop point in page coordinates.
inline constexpr const char* kFileDropChannel = "files-dropped";

struct ShellOptions {
    WindowOptions window;
    AssetList assets;
    // The request hook: path prefixes served ahead of the assets, in order.
    std::vector<std::pair<std::string, RouteHandler>> routes;
    // Run once with the lifecycle context on a thread of their own. Bound calls are held
    // until onStartup has returned.
    std::function<void(const Context&)> onStartup;
    std::function<void(const Context&)> onShutdown;
    // Stores files dropped on the page in a browser (the bridge's upload route).
    UploadHook upload;
    int port = 0;
    bool openBrowser = true;  // browser mode: start the default browser on the launch URL
    // Called once the server listens, with its origin ("http://127.0.0.1:PORT").
    std::function<void(const std::string& origin)> onListening;
    // Called once, when the launch URL's token is first exchanged for the session cookie.
    std::function<void()> onLaunched;
};

// A page that sends a browser on to the launch URL, in a place only the user can read: the
// runtime folder ($XDG_RUNTIME_DIR) or else a private temporary folder. Starting the browser on
// this file keeps the token out of every command line, which every user of the machine can
// read. Removed by remove() or when destroyed.
class LaunchPage {
public:
    static Result<std::unique_ptr<LaunchPage>> create(const std::string& url);
    ~LaunchPage();
    LaunchPage(const LaunchPage&) = delete;
    LaunchPage& operator=(const LaunchPage&) = delete;

    const std::string& path() const { return path_; }
    // Idempotent and safe from any thread.
    void remove();

private:
    LaunchPage(std::string path, std::string privateDir) : path_(std::move(path)), privateDir_(std::move(privateDir)) {}
    std::string path_;
    std::string privateDir_;  // the temporary folder made for the page, if one was
    std::once_flag removed_;
};

class Shell : public EventEmitter {
public:
    Shell();
    // Launchers that still run are left running: the browser one started must outlive us.
    ~Shell() override;

    // Serves until the user quits (window closed, SIGINT, SIGTERM or SIGHUP), runs the
    // shutdown hook, and returns. The quit signals must be blocked in every thread before any
    // thread starts (see blockQuitSignals).
    virtual Status Run(const ShellOptions& options) = 0;

    // The operations the front-end may call; fill before Run.
    Bindings& bindings() { return bindings_; }
    void Emit(const std::string& channel, const nlohmann::json& payload) override { events_.Emit(channel, payload); }
    virtual Dialogs& dialogs() = 0;
    // The default browser (xdg-open), never through a shell; failures are only logged.
    virtual void OpenURL(const std::string& url);
    // Brings the running front-end to the user: the window raised, or in a browser a new page
    // on the launch URL. Safe from any thread; does nothing before the front-end is up.
    virtual void Present() {}

protected:
    Bindings bindings_;
    EventHub events_;

private:
    // The xdg-open launchers started, reaped as they end (each OpenURL first reaps the ended).
    std::mutex launchersMu_;
    std::vector<std::unique_ptr<osexec::Child>> launchers_;
};

// What the front-end may ask OpenURL to open: an http or https URL with a host, without
// blanks or control characters. Anything else (file:, javascript:, a local path, a custom
// scheme that starts some program) fails with "only http and https URLs can be opened: <url>".
Status checkWebURL(std::string_view url);

enum class ShellMode { window, browser };

// Window mode when a display exists and the window is available, else browser mode.
ShellMode chooseMode(bool browserRequested);
std::unique_ptr<Shell> makeShell(ShellMode mode);
// False when this build has no web view.
bool windowAvailable();

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (call first thing in main, before
// any thread exists) and returns them. A closed terminal or session sends SIGHUP; it must stop
// the AI services like any other quit.
sigset_t blockQuitSignals();
sigset_t quitSignals();

// Shared run sequence of both modes: starts the server, calls present(url) to show the
// front-end, runs the startup hook on its own thread, waits with waitForQuit(), then runs
// the shutdown hook and stops everything.
Status runShell(const ShellOptions& options, Bindings& bindings, EventHub& events,
                const std::function<Status(BridgeServer&)>& present,
                const std::function<void(const Context&)>& waitForQuit);

}  // namespace orvane::shell
