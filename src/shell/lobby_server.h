#pragma once
// An httplib::Server that hands a connection to a worker only once a whole request head has
// arrived. The library itself gives every accepted connection a worker at once, which then waits
// for the request: a few hundred idle connections, or a few dozen that send their head a byte a
// second, would take every worker and leave the page's calls queued behind them. Here one thread
// (the lobby) watches all connections that are between requests, reads their heads into small
// buffers and drops those that take too long; workers only ever run requests.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

namespace orvane::shell {

struct LobbyLimits {
    std::size_t workers = 64;
    // From a connection's first byte (or its opening) to the end of its request head.
    std::chrono::milliseconds headTime{10'000};
    // How long a connection may wait for its next request, counted from the last answer.
    std::chrono::milliseconds keepAlive{2'000};
    // Requests on one connection before it is closed.
    std::size_t maxRequests = 100;
    // A head longer than this goes to a worker as it is, which refuses it.
    std::size_t maxHead = 16 * 1024;
};

class LobbyServer : public httplib::Server {
public:
    explicit LobbyServer(LobbyLimits limits);
    ~LobbyServer() override;

    // After listen_after_bind has returned: closes every waiting connection and ends the workers
    // once their requests are done.
    void closeLobby();

    // Connections waiting for their next request head (for tests).
    std::size_t waiting() const;

private:
    struct Waiting {
        std::string head;  // bytes read so far
        std::chrono::steady_clock::time_point deadline;
        std::size_t served = 0;  // requests answered on this connection
        bool started = false;    // a byte of this head has arrived
    };

    bool process_and_close_socket(int sock) override;
    void admit(int sock, Waiting w);
    void lobbyLoop();
    // Reads what the connection has sent; false when it is to be dropped.
    bool readHead(int sock, Waiting& w);
    static bool headComplete(const std::string& head);
    void dispatch(int sock, Waiting w);
    void serve(int sock, Waiting w);
    void wake();

    LobbyLimits limits_;
    mutable std::mutex mu_;
    std::map<int, Waiting> waiting_;
    bool closed_ = false;
    int wakeRead_ = -1, wakeWrite_ = -1;
    std::unique_ptr<httplib::ThreadPool> workers_;
    std::thread lobby_;
};

}  // namespace orvane::shell
