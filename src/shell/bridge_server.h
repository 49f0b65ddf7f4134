#pragma once
// The local HTTP server between the front-end and the back-end: bound calls, the event stream,
// the media routes and the embedded front-end, all behind a per-launch token.
//
//   GET  /?token=T              sets the session cookie and redirects to /
//   POST /bridge/call/<Name>    JSON array of arguments -> {"result": v} | {"error": "text"}
//   GET  /bridge/events         Server-Sent Events, "event: <channel>" + "data: <json>"
//   /audio/..., /generated/...  media routes (plain prefixes), ahead of the assets
//   anything else               the embedded front-end
//
// Requests without the cookie or the X-Orvane-Token header, with a Host other than
// 127.0.0.1:PORT or localhost:PORT, or cross-origin writes get 403 and run nothing.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"
#include "shell/assets.h"
#include "shell/bindings.h"
#include "shell/event_hub.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace orvane::shell {

using RouteHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

inline constexpr const char* kSessionCookie = "orvane_session";
inline constexpr std::size_t kMaxCallBody = 16u * 1024u * 1024u;

struct BridgeConfig {
    int port = 0;                 // 0: an ephemeral port
    std::string token;            // empty: 32 random bytes, hex
    // Every open event stream and keep-alive connection holds one worker for as long as it is
    // open, so the pool is sized well above what a front-end keeps open.
    std::size_t workerThreads = 64;
    AssetList assets;
    // Checked in order against the decoded path by plain prefix comparison.
    std::vector<std::pair<std::string, RouteHandler>> routes;
};

class BridgeServer {
public:
    BridgeServer(BridgeConfig config, const Bindings& bindings, EventHub& events);
    ~BridgeServer();
    BridgeServer(const BridgeServer&) = delete;
    BridgeServer& operator=(const BridgeServer&) = delete;

    // Binds 127.0.0.1 and serves on a thread of its own.
    Status start();
    // Ends every event stream, releases held calls, stops serving. Idempotent.
    void stop();

    // Bound calls are held until this is called (the startup hook has returned).
    void markReady();

    int port() const { return port_; }
    const std::string& token() const { return token_; }
    std::string origin() const;     // http://127.0.0.1:PORT
    std::string launchURL() const;  // http://127.0.0.1:PORT/?token=T

    static std::string randomToken();

private:
    void install();
    bool authorised(const httplib::Request& req, httplib::Response& res) const;
    void handleCall(const httplib::Request& req, httplib::Response& res);
    void handleEvents(const httplib::Request& req, httplib::Response& res);
    void handleAsset(const httplib::Request& req, httplib::Response& res) const;
    bool waitReady();

    BridgeConfig config_;
    const Bindings& bindings_;
    EventHub& events_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::string token_;
    int port_ = 0;

    std::mutex readyMu_;
    std::condition_variable readyCv_;
    bool ready_ = false;
    std::atomic<bool> stopping_{false};
};

}  // namespace orvane::shell
