#pragma once
// Fans events out to every open Server-Sent Events stream. Emitting only queues the event for
// each listener, so a slow or vanished listener never holds up the emitting thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/events.h"

namespace orvane::shell {

class EventHub : public EventEmitter {
public:
    // Past this many undelivered events a listener counts as gone and is dropped.
    static constexpr std::size_t kMaxBacklog = 4096;

    class Listener {
    public:
        // The next formatted frames ("event: ...\ndata: ...\n\n"), waiting up to timeout.
        // Empty when nothing arrived in time. closed() tells whether the stream should end.
        std::string next(std::chrono::milliseconds timeout);
        bool closed() const;

    private:
        friend class EventHub;
        mutable std::mutex mu_;
        std::condition_variable cv_;
        std::deque<std::string> frames_;
        bool closed_ = false;
    };

    void Emit(const std::string& channel, const nlohmann::json& payload) override;

    std::shared_ptr<Listener> subscribe();
    void unsubscribe(const std::shared_ptr<Listener>& l);
    // Wakes and ends every stream (server shutdown).
    void closeAll();
    std::size_t listenerCount() const;

    // "event: CHANNEL\ndata: JSON\n\n"
    static std::string frame(const std::string& channel, const nlohmann::json& payload);

private:
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<Listener>> listeners_;
    bool closed_ = false;
};

}  // namespace orvane::shell
