/*
 * Serves the front-end and its calls over loopback HTTP. Every request first passes the
 * pre-routing handler, which checks host, token and origin, then tries the configured routes, and
 * only then lets the library match the call, upload, event and asset handlers. Calls wait on a
 * condition variable until markReady() or stop(), so a start that is never followed by markReady()
 * leaves them held. Event streams share an atomic slot count and watch the stopping flag, which is
 * how stop() gets their workers back before joining the serving thread.
 */
#include "shell/bridge_server.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>

#include <httplib.h>

#include <fmt/format.h>

#include "core/log.h"
#include "core/random.h"
#include "shell/lobby_server.h"

namespace orvane::shell {

namespace {

using json = nlohmann::json;

// The pre-routing filter tests these prefixes, while install() spells the same paths in its route
// patterns; the two must change together.
constexpr std::string_view kCallPrefix = "/bridge/call/";
constexpr std::string_view kUploadPrefix = "/bridge/upload/";

void answerJSON(httplib::Response& res, const json& body, int status = 200) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    // Invalid UTF-8 in a string is replaced instead of making dump() throw, so an odd error text
    // still reaches the front-end.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// An answer given before the request's body was read: the connection cannot be reused.
void refuse(httplib::Response& res, int status, const std::string& message) {
    answerJSON(res, {{"error", message}}, status);
    res.set_header("Connection", "close");
}

}  // namespace

std::optional<std::uint64_t> declaredLength(const httplib::Request& req) {
    if (!req.has_header("Content-Length")) {
        return std::nullopt;
    }
    std::string v = req.get_header_value("Content-Length");
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // Trailing characters ("12x") and overflow both end here. The largest value makes a caller's
    // size limit refuse them, where an empty result would pass for a chunked body.
    if (ec != std::errc() || end != v.data() + v.size()) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return n;
}

namespace {

void forbid(httplib::Response& res) {
    res.status = 403;
    // The body of a refused write is never read, so the connection cannot be reused.
    res.set_header("Connection", "close");
    res.set_content("forbidden\n", "text/plain; charset=utf-8");
}

// Compares without an early exit so that the time taken tells nothing about the token.
bool sameSecret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    // Two empty strings compare equal, so the expected token must not be empty; the constructor
    // replaces an empty configured token with a random one.
    return diff == 0;
}

// Returns the first cookie whose whole name matches, or an empty string. The '=' must follow the
// name directly: looking for orvane_session_80 in "orvane_session_8080=a; orvane_session_80=b"
// skips the first part, where '8' follows, and gives "b".
std::string cookieValue(const std::string& header, std::string_view name) {
    std::size_t pos = 0;
    while (pos < header.size()) {
        std::size_t end = header.find(';', pos);
        if (end == std::string::npos) {
            end = header.size();
        }
        std::string_view part(header.data() + pos, end - pos);
        while (!part.empty() && part.front() == ' ') {
            part.remove_prefix(1);
        }
        if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=') {
            return std::string(part.substr(name.size() + 1));
        }
        pos = end + 1;
    }
    return {};
}

bool isReadOnlyMethod(const std::string& m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

// The search starts at the last slash, so "/v1.2/queue" has no dot here while "/v1/app.js" has
// one.
bool lastSegmentHasDot(const std::string& path) {
    auto slash = path.rfind('/');
    return path.find('.', slash == std::string::npos ? 0 : slash) != std::string::npos;
}

}  // namespace

// config_ is declared first in the class, so the later initialisers read the member and not the
// moved-from parameter. bindings_ and events_ are references: both objects must outlive the
// server.
BridgeServer::BridgeServer(BridgeConfig config, const Bindings& bindings, EventHub& events)
    : config_(std::move(config)),
      bindings_(bindings),
      events_(events),
      server_(std::make_unique<LobbyServer>(LobbyLimits{.workers = config_.workerThreads})),
      token_(config_.token.empty() ? randomToken() : config_.token) {}

BridgeServer::~BridgeServer() { stop(); }

std::string BridgeServer::randomToken() { return randomHex(32); }

std::string BridgeServer::origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string BridgeServer::launchURL() const { return fmt::format("{}/?token={}", origin(), token_); }

std::string BridgeServer::cookieName() const { return fmt::format("{}{}", kSessionCookiePrefix, port_); }

Status BridgeServer::start() {
    install();
    auto bound = server_->bind("127.0.0.1", config_.port);
    if (!bound) {
        return config_.port == 0 ? fail("bridge server: cannot bind 127.0.0.1")
                                 : failf("bridge server: cannot bind 127.0.0.1:{}", config_.port);
    }
    // Set before the thread starts, because the host check, the cookie name and the origin all
    // read it while serving. With a configured port of 0, only the bound value tells which port to
    // use.
    port_ = *bound;
    // stop() before the loop has started is kept: run() then returns at once.
    thread_ = std::thread([this] { server_->run(); });
    return {};
}

void BridgeServer::stop() {
    // Only the first caller gets past the exchange; a later one returns at once, even while the
    // first is still joining.
    if (stopping_.exchange(true)) {
        return;
    }
    {
        // The flag is set outside this mutex. Taking the mutex before notifying means that a
        // waiter has either seen the flag or is already asleep, so the wake-up cannot fall between
        // its check and its sleep.
        std::lock_guard lock(readyMu_);
        readyCv_.notify_all();
    }
    // Open streams occupy workers, so they are told to end before the server is stopped and its
    // thread joined.
    events_.closeAll();
    server_->stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void BridgeServer::markReady() {
    std::lock_guard lock(readyMu_);
    ready_ = true;
    readyCv_.notify_all();
}

// Blocks the calling worker until the application is ready or stopping. Stopping wins: the answer
// is false even if markReady() has been called.
bool BridgeServer::waitReady() {
    std::unique_lock lock(readyMu_);
    readyCv_.wait(lock, [&] { return ready_ || stopping_.load(); });
    return ready_ && !stopping_.load();
}

void BridgeServer::install() {
    auto& s = server_->routes();
    // The library's own cap must admit uploads; calls are capped by their handler, which also
    // counts chunked bodies (the library counts only declared lengths).
    s.set_payload_max_length(kMaxUploadBody);

    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // On false the 403 is already written. On true the request may also have been answered,
        // which the status check below tells apart: -1 means that nothing has set it yet.
        if (!authorised(req, res)) {
            return httplib::Server::HandlerResponse::Handled;
        }
        if (res.status != -1) {
            return httplib::Server::HandlerResponse::Handled;  // answered (token redirect, icon)
        }
        // The first match wins, so a longer prefix must be listed ahead of a shorter one that it
        // begins with. These handlers get every method, as the method filter comes after them.
        for (const auto& [prefix, handler] : config_.routes) {
            if (req.path.starts_with(prefix)) {
                handler(req, res);
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        // Any other write would have its body read whole by the library before a 404.
        if (!isReadOnlyMethod(req.method) &&
            !(req.method == "POST" && (req.path.starts_with(kCallPrefix) || req.path.starts_with(kUploadPrefix)))) {
            refuse(res, 405, "method not allowed");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // Taking a content reader keeps the library from reading the body beforehand, so the handler
    // can refuse it by name, type or declared size first.
    s.Post(R"(/bridge/call/(.*))", [this](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& reader) { handleCall(req, res, reader); });
    s.Post(R"(/bridge/upload/(.*))", [this](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& reader) { handleUpload(req, res, reader); });
    s.Get("/bridge/events", [this](const httplib::Request& req, httplib::Response& res) { handleEvents(req, res); });
    // The library tries patterns in the order of registration, so this catch-all must stay behind
    // the event route.
    s.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handleAsset(req, res); });
    s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content(R"({"error":"internal error"})", "application/json");
    });
}

bool BridgeServer::authorised(const httplib::Request& req, httplib::Response& res) const {
    // A page on another site can point a name it controls at 127.0.0.1; only our own host
    // names are served, whatever else the request carries.
    std::string host = req.get_header_value("Host");
    // The port is part of the comparison, and a missing Host header gives an empty string, which
    // matches neither name.
    if (host != fmt::format("127.0.0.1:{}", port_) && host != fmt::format("localhost:{}", port_)) {
        forbid(res);
        return false;
    }
    // Browsers ask for the icon before they hold the cookie.
    if (req.path == "/favicon.ico" && req.method == "GET") {
        for (const auto& a : config_.assets) {
            if (a.path == "/favicon.ico") {
                res.status = 200;
                res.set_content(std::string(a.body), std::string(a.contentType));
                return true;
            }
        }
        res.status = 204;
        return true;
    }
    if (req.path == "/" && req.method == "GET" && req.has_param("token")) {
        if (!sameSecret(req.get_param_value("token"), token_)) {
            forbid(res);
            return false;
        }
        // The redirect takes the token out of the page's address; from then on the cookie carries
        // it.
        res.set_header("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", cookieName(), token_));
        res.set_header("Cache-Control", "no-store");
        res.set_redirect("/", 303);
        if (config_.onLaunched) {
            // The launch URL can be opened again and sets the cookie each time, but the hook does
            // not run again. A second request arriving meanwhile waits here until the hook has
            // returned.
            std::call_once(launched_, config_.onLaunched);
        }
        return true;
    }
    std::string presented = req.get_header_value("X-Orvane-Token");
    // The cookie is consulted only when the header is absent or empty; a wrong header is not
    // rescued by a valid cookie.
    if (presented.empty()) {
        presented = cookieValue(req.get_header_value("Cookie"), cookieName());
    }
    if (!sameSecret(presented, token_)) {
        forbid(res);
        return false;
    }
    if (!isReadOnlyMethod(req.method) && req.has_header("Origin") &&
        req.get_header_value("Origin") != "http://" + host) {
        forbid(res);
        return false;
    }
    return true;
}

void BridgeServer::handleCall(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
    std::string name = req.matches[1];
    // The route pattern also matches slashes and an empty rest, so "/bridge/call/a/b" reaches this
    // point and is refused here.
    if (name.empty() || name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") !=
                            std::string::npos) {
        refuse(res, 404, "unknown operation");
        return;
    }
    if (req.is_multipart_form_data()) {
        refuse(res, 415, fmt::format("{}: the arguments must be a JSON list", name));
        return;
    }
    auto tooLarge = [&] {
        // The shift turns bytes into MiB: 16777216 >> 20 is 16.
        refuse(res, 413, fmt::format("{}: the arguments are larger than {} MiB", name, kMaxCallBody >> 20));
    };
    // A declared length over the cap is refused before a byte is read. A chunked body declares
    // none and is caught by the count below.
    if (auto n = declaredLength(req); n && *n > kMaxCallBody) {
        tooLarge();
        return;
    }
    std::string body;
    bool over = false;
    bool read = reader([&](const char* data, std::size_t n) {
        // Checked before appending, so the buffer never grows past the cap. A body of exactly 16
        // MiB still passes.
        if (body.size() + n > kMaxCallBody) {
            over = true;
            return false;
        }
        body.append(data, n);
        return true;
    });
    // Stopping the reader makes it report failure too, so this test must come before the one on
    // read, or an oversized body would get 400 instead of 413.
    if (over) {
        tooLarge();
        return;
    }
    if (!read) {
        refuse(res, 400, fmt::format("{}: the request body could not be read", name));
        return;
    }
    // With exceptions turned off, bad input gives a discarded value; an empty body ends the same
    // way.
    json args = json::parse(body, nullptr, false);
    if (args.is_discarded()) {
        answerJSON(res, {{"error", fmt::format("{}: the arguments are not valid JSON", name)}}, 400);
        return;
    }
    // Only a complete, well-formed call is held here. From this point the body has been read, so
    // the answers leave the connection open for reuse.
    if (!waitReady()) {
        answerJSON(res, {{"error", "the application is shutting down"}}, 503);
        return;
    }
    auto r = bindings_.call(name, args);
    if (!r) {
        // An operation's own failure keeps status 200; the front-end tells the outcomes apart by
        // the "error" or "result" key.
        answerJSON(res, {{"error", r.error().message()}});
    } else {
        answerJSON(res, {{"result", std::move(*r)}});
    }
}

void BridgeServer::handleEvents(const httplib::Request& req, httplib::Response& res) {
    // fetch_add gives the count before this stream: the 16th sees 15 and is accepted, the 17th
    // sees 16 and hands its slot back.
    if (openStreams_.fetch_add(1) >= kMaxEventStreams) {
        --openStreams_;
        res.status = 503;
        res.set_header("Retry-After", "5");
        res.set_content("too many open event streams\n", "text/plain; charset=utf-8");
        return;
    }
    // The browser sends Last-Event-ID when it reconnects by itself; the front-end passes the
    // query parameter when it has to open a new stream.
    std::string seen = req.get_header_value("Last-Event-ID");
    if (seen.empty()) {
        seen = req.get_param_value("lastEventId");
    }
    std::optional<std::uint64_t> lastSeen;
    if (std::uint64_t id = 0; !seen.empty()) {
        auto [end, ec] = std::from_chars(seen.data(), seen.data() + seen.size(), id);
        // An id that is not wholly a number, such as "12x", counts as none, so the stream starts
        // without a replay position.
        if (ec == std::errc() && end == seen.data() + seen.size()) {
            lastSeen = id;
        }
    }
    auto listener = events_.subscribe(lastSeen);
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, listener](std::size_t offset, httplib::DataSink& sink) {
            std::string out;
            if (offset == 0) {
                // Opens the stream at once and sets the browser's reconnection delay.
                out = "retry: 1000\n: open\n\n";
            } else {
                // The bounded wait lets a quiet stream look at the stopping flag about once a
                // second.
                out = listener->next(std::chrono::milliseconds(1000));
                if (out.empty()) {
                    if (listener->closed() || stopping_.load()) {
                        sink.done();
                        return true;
                    }
                    // A line starting with a colon is a comment that the browser ignores. Writing
                    // it keeps the stream active and shows when the client has gone.
                    out = ": ping\n\n";
                }
            }
            if (!sink.write(out.data(), out.size())) {
                return false;  // the listener went away
            }
            // Tested after the write, so text already taken from the listener goes out before the
            // stream ends.
            if (listener->closed() || stopping_.load()) {
                sink.done();
            }
            return true;
        },
        [this, listener](bool) {
            // The library runs this when the response is released, whether the stream ended
            // normally or broke off, so the slot taken at the top is returned either way.
            events_.unsubscribe(listener);
            --openStreams_;
        });
}

void BridgeServer::handleAsset(const httplib::Request& req, httplib::Response& res) const {
    auto serve = [&](const Asset& a) {
        res.set_content(std::string(a.body), std::string(a.contentType));
        // Hashed bundle names never change content; the document must always be fresh.
        res.set_header("Cache-Control",
                       a.path.starts_with("/assets/") ? "public, max-age=31536000, immutable" : "no-cache");
    };
    std::string path = req.path == "/" ? "/index.html" : req.path;
    for (const auto& a : config_.assets) {
        if (a.path == path) {
            serve(a);
            return;
        }
    }
    // Client-side routes (/queue, /projects/x/audio) load the document; missing files do not.
    if (!path.starts_with("/bridge/") && !path.starts_with("/assets/") && !lastSegmentHasDot(path)) {
        // "/projects/x/audio" gets the document, while an outdated "/assets/index-1a2b.js" falls
        // through to 404 instead of receiving HTML in place of a script.
        for (const auto& a : config_.assets) {
            if (a.path == "/index.html") {
                serve(a);
                return;
            }
        }
    }
    res.status = 404;
    res.set_content("not found\n", "text/plain; charset=utf-8");
}

}  // namespace orvane::shell
