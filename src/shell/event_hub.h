#pragma once
// Fans events out to every open Server-Sent Events stream. Emitting only queues the event for
// each listener, so a slow or vanished listener never holds up the emitting thread.
//
// Every event gets an increasing id (the stream's "id:" field) and the last events are kept, so
// that a stream reopened with the last id it saw first receives what it missed, and a page that
// opens its stream late still learns the service status and the progress of an installation
// that is running.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/events.h"

namespace orvane::shell {

class EventHub : public EventEmitter {
public:
    // Past this many undelivered events a listener counts as gone and is dropped.
    static constexpr std::size_t kMaxPending = 4096;
    // The events a reconnecting stream can catch up on.
    static constexpr std::size_t kReplayBacklog = 512;
    // The latest events of a running installation kept for a page that opens during it (the
    // installation overlay shows far fewer log lines than this).
    static constexpr std::size_t kInstallReplay = 1024;

    static constexpr const char* kStatusChannel = "ai_service_status";
    static constexpr const char* kRuntimeInstallChannel = "ai_install_event";
    static constexpr const char* kPluginInstallChannel = "plugin_install_event";

    class Listener {
    public:
        // The next formatted frames ("id: ...\nevent: ...\ndata: ...\n\n"), waiting up to
        // timeout. Empty when nothing arrived in time. closed() tells whether the stream
        // should end.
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

    // A new stream. Without lastSeen it first receives the latest service status and the
    // events of every installation still running; with the id of the last event a previous
    // stream received, it first receives every later event still kept (and, if some were
    // already forgotten, at least that status and those installations).
    std::shared_ptr<Listener> subscribe(std::optional<std::uint64_t> lastSeen = std::nullopt);
    void unsubscribe(const std::shared_ptr<Listener>& l);
    // Wakes and ends every stream (server shutdown).
    void closeAll();
    std::size_t listenerCount() const;
    // The id of the newest event, 0 before the first.
    std::uint64_t lastEventId() const;

    // "id: ID\nevent: CHANNEL\ndata: JSON\n\n"
    static std::string frame(std::uint64_t id, const std::string& channel, const nlohmann::json& payload);
    // Whether an installer event is the last one of its run: a failed step, the completed last
    // step, or the end of a model download.
    static bool endsInstallation(const nlohmann::json& payload);

private:
    struct Stored {
        std::uint64_t id;
        std::string frame;
    };
    struct Installation {
        std::deque<Stored> events;
    };

    std::vector<const Stored*> replayFor(std::optional<std::uint64_t> lastSeen) const;
    void remember(const std::string& channel, const nlohmann::json& payload, const Stored& event);

    mutable std::mutex mu_;
    std::vector<std::shared_ptr<Listener>> listeners_;
    bool closed_ = false;
    std::uint64_t lastId_ = 0;
    std::deque<Stored> backlog_;
    std::optional<Stored> latestStatus_;
    std::map<std::string, Installation> runningInstalls_;  // by channel
};

}  // namespace orvane::shell
