#pragma once
// The local HTTP server between the front-end and the back-end: bound calls, the event stream,
// the media routes and the embedded front-end, all behind a per-launch token.
//
//   GET  /?token=T              sets the session cookie and redirects to /
//   POST /bridge/call/<Name>    JSON array of arguments -> {"result": v} | {"error": "text"}
//   POST /bridge/upload/<projectId>?name=<file name>
//                               the raw bytes of a file dropped in a browser, stored like an
//                               upload of a local file -> {"result": record} | {"error": "text"}
//   GET  /bridge/events         Server-Sent Events, "id: <n>" + "event: <channel>" + "data: <json>";
//                               Last-Event-ID (or ?lastEventId=) replays what a stream missed
//   /audio/..., /generated/...  media routes (plain prefixes), ahead of the assets
//   anything else               the embedded front-end
//
// Requests without the cookie or the X-Orvane-Token header, with a Host other than
// 127.0.0.1:PORT or localhost:PORT, or cross-origin writes get 403 and run nothing.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
class ContentReader;
struct Request;
struct Response;
}  // namespace httplib

namespace orvane::shell {

class LobbyServer;

using RouteHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Browsers keep cookies per host, not per port: each instance names its cookie after its port
// (orvane_session_PORT) so that two instances never overwrite each other's session.
inline constexpr const char* kSessionCookiePrefix = "orvane_session_";
inline constexpr std::size_t kMaxCallBody = 16u * 1024u * 1024u;
inline constexpr std::uint64_t kMaxUploadBody = 2ull * 1024u * 1024u * 1024u;
// Each open stream holds a server worker for as long as it is open; past this many, new
// streams are refused (503) so that calls always find a free worker.
inline constexpr std::size_t kMaxEventStreams = 16;

// Stores a file dropped in a browser. The shell streams the bytes to a temporary file inside
// the folder that stagingFolder names for the project, calls store with the project id and
// that file's path (whose last segment is the original file name), and removes the temporary
// file afterwards, whatever happened. store answers the record that the front-end receives.
struct UploadHook {
    std::function<Result<std::string>(const std::string& projectId)> stagingFolder;
    std::function<Result<nlohmann::json>(const std::string& projectId, const std::string& path)> store;
};

struct BridgeConfig {
    int port = 0;       // 0: an ephemeral port
    std::string token;  // empty: 32 random bytes, hex
    // Every open event stream holds one worker for as long as it is open; connections between
    // requests hold none.
    std::size_t workerThreads = 64;
    AssetList assets;
    // Checked in order against the decoded path by plain prefix comparison.
    std::vector<std::pair<std::string, RouteHandler>> routes;
    UploadHook upload;  // unset: the upload route answers an error
    // Called once, the first time the launch URL's token is exchanged for the cookie.
    std::function<void()> onLaunched;
};

// The declared body length; nothing for a chunked (or length-less) body; the largest value for
// one that does not parse.
std::optional<std::uint64_t> declaredLength(const httplib::Request& req);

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
    std::string origin() const;      // http://127.0.0.1:PORT
    std::string launchURL() const;   // http://127.0.0.1:PORT/?token=T
    std::string cookieName() const;  // orvane_session_PORT

    static std::string randomToken();

private:
    void install();
    bool authorised(const httplib::Request& req, httplib::Response& res) const;
    void handleCall(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
    void handleEvents(const httplib::Request& req, httplib::Response& res);
    void handleUpload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
    void handleAsset(const httplib::Request& req, httplib::Response& res) const;
    bool waitReady();

    BridgeConfig config_;
    const Bindings& bindings_;
    EventHub& events_;
    std::unique_ptr<LobbyServer> server_;
    std::thread thread_;
    std::string token_;
    int port_ = 0;

    std::mutex readyMu_;
    std::condition_variable readyCv_;
    bool ready_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> openStreams_{0};
    mutable std::once_flag launched_;
};

}  // namespace orvane::shell
