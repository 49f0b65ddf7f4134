#pragma once
// The bridge's HTTP connections: a connection gets a worker only once a whole request head has
// arrived, and goes back to the lobby after its answer. One thread (the lobby) accepts, watches
// every connection that is between requests, reads heads into small buffers and drops those that
// take too long; workers only ever run requests. A few hundred idle connections, or a few dozen
// that send their head a byte a second, therefore cost a buffer each and never a worker, and a
// client that keeps its connection between calls finds it open for more than a minute.
//
// cpp-httplib routes and answers; the lobby does every wait that happens between requests. The
// library cannot do that part by itself: its only public way to serve is its own accept loop,
// which runs a connection's whole life (idle waits included) on one worker of a fixed pool, gives
// a request head no overall time limit, and, in the version on our platform (0.11), does not end
// its keep-alive wait when the server stops. The lobby uses the library's public interface (the
// routes, bind_to_port and its socket-options callback, ThreadPool, Stream) and one protected
// member meant for subclasses, process_request. The library binds the listening socket itself
// because it streams an answer only while it holds an open one; it never accepts on it.
// tests/shell/lobby_server_test.cpp pins what the lobby expects of the library.
//
// A handler whose body is a span of an open file hands it over (files::FileSpanSink) and the lobby
// sends it after the head with sendfile: the bytes go from the page cache to the socket without a
// read into a buffer and a copy out of it, which is most of what a media range costs otherwise.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"
#include "core/fd.h"

namespace httplib {
class Server;
class ThreadPool;
}  // namespace httplib

namespace orvane::shell {

struct LobbyLimits {
    std::size_t workers = 64;
    // From a connection's first byte (or its opening) to the end of its request head.
    std::chrono::milliseconds headTime{10'000};
    // How long a connection may wait for its next request, counted from the last answer. Clients
    // other than browsers keep a connection for as long as they like and learn that it was
    // closed only from their next call; nginx's default is the model.
    std::chrono::milliseconds keepAlive{75'000};
    // Requests on one connection before it is closed.
    std::size_t maxRequests = 100;
    // A head longer than this goes to a worker as it is, which refuses it.
    std::size_t maxHead = 16 * 1024;
    // Open connections, waiting or served. A connection beyond it takes the place of the waiting
    // connection that has been idle longest; when none is idle, the newcomer is closed.
    std::size_t maxConnections = 1024;
    // Each wait for the peer while a request runs (reading its body, writing the answer).
    std::chrono::seconds readTimeout{5};
    std::chrono::seconds writeTimeout{5};
    // At a stop, an answer whose body is already being streamed is cut at once; other requests
    // in flight get this long to finish before their connections are shut down too.
    std::chrono::milliseconds stopGrace{1'000};
};

class LobbyServer {
public:
    explicit LobbyServer(LobbyLimits limits);
    ~LobbyServer();
    LobbyServer(const LobbyServer&) = delete;
    LobbyServer& operator=(const LobbyServer&) = delete;

    // Where the handlers are installed. Its own listen functions are never called.
    httplib::Server& routes();

    // Binds and listens on host:port (port 0: an ephemeral one); answers the port.
    Result<int> bind(const std::string& host, int port);
    // Accepts and serves until stop(); returns once the requests in flight have ended.
    void run();
    // From any thread, before, during or after run(). Waiting connections are closed at once,
    // then requests in flight as limits.stopGrace says.
    void stop();

    // Connections waiting for their next request head (for tests).
    std::size_t waiting() const;

private:
    struct Router;
    // A connection between requests; sock is its key in waiting_ while it waits.
    struct Waiting {
        Fd sock;
        std::string head;  // bytes read so far
        std::chrono::steady_clock::time_point deadline;
        std::size_t served = 0;  // requests answered on this connection
        bool started = false;    // a byte of this head has arrived
    };

    void acceptAll();
    bool makeRoom();
    void admit(Waiting w);
    // Reads what the connection has sent; false when it is to be dropped.
    bool readHead(Waiting& w);
    static bool headComplete(const std::string& head);
    void dispatch(Waiting w);
    void serve(Waiting w);
    // Shuts the connection down and closes it; every accepted socket ends here.
    void close(Fd sock);
    void wake();
    void teardown();

    LobbyLimits limits_;
    std::unique_ptr<Router> router_;
    std::unique_ptr<httplib::ThreadPool> workers_;
    Fd listen_;
    Fd wakeRead_, wakeWrite_;
    std::chrono::steady_clock::time_point acceptPausedUntil_{};

    mutable std::mutex mu_;
    std::map<int, Waiting> waiting_;
    // Connections in a worker, with the number of writes of their answer so far.
    std::map<int, const std::atomic<std::size_t>*> serving_;
    std::condition_variable servingDone_;
    std::size_t open_ = 0;  // accepted and not yet closed
    std::atomic<bool> stopping_{false};
    std::once_flag tornDown_;
};

}  // namespace orvane::shell
