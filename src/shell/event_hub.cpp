/*
 * Numbers each event, formats it once and queues the same text for every open stream, keeping
 * enough of the past to refill a stream that joins late. Emit records and queues; subscribe fills
 * a new listener's queue from the record, and next drains it. The hub's mutex guards the listener
 * list, the ids and the kept events, each listener's mutex its own queue. Where both are held, the
 * hub's is taken first; next waits on the listener's alone, so a waiting stream does not block
 * Emit.
 */
#include "shell/event_hub.h"

#include <algorithm>

namespace orvane::shell {

namespace {

using json = nlohmann::json;

// A missing key, a value that is not a string and a payload that is not an object all read as
// empty.
std::string textField(const json& payload, const char* key) {
    if (!payload.is_object()) {
        return {};
    }
    auto it = payload.find(key);
    return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool isInstallChannel(const std::string& channel) {
    return channel == EventHub::kRuntimeInstallChannel || channel == EventHub::kPluginInstallChannel;
}

}  // namespace

std::string EventHub::frame(std::uint64_t id, const std::string& channel, const json& payload) {
    // A channel name with a line break would split the frame; the names are ours, but a stray
    // one must not corrupt the stream.
    std::string name = channel;
    std::replace(name.begin(), name.end(), '\n', ' ');
    std::replace(name.begin(), name.end(), '\r', ' ');
    // dump() escapes control characters, so the payload is always one line.
    return "id: " + std::to_string(id) + "\nevent: " + name +
           "\ndata: " + payload.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
}

bool EventHub::endsInstallation(const json& payload) {
    std::string status = textField(payload, "status");
    if (status == "failed") {
        return true;
    }
    if (status == "completed") {
        // Completed alone is not enough: at progress 40 this returns false and the installation
        // stays replayable, at 100 it returns true.
        auto p = payload.is_object() ? payload.find("progress") : payload.end();
        return p != payload.end() && p->is_number() && p->get<double>() >= 100;
    }
    // Model downloads report without step or status; their outcome is the message.
    if (status.empty() && textField(payload, "step").empty()) {
        std::string message = textField(payload, "message");
        for (const char* last : {"All models downloaded", "Download failed:", "\u274c Failed to start:"}) {
            if (message.starts_with(last)) {
                return true;
            }
        }
    }
    return false;
}

// Needs mu_ held. Status and installation events are stored a second time because the backlog
// forgets by age across all channels.
void EventHub::remember(const std::string& channel, const json& payload, const Stored& event) {
    backlog_.push_back(event);
    if (backlog_.size() > kReplayBacklog) {
        backlog_.pop_front();
    }
    if (channel == kStatusChannel) {
        latestStatus_ = event;
    } else if (isInstallChannel(channel)) {
        if (endsInstallation(payload)) {
            // Forgetting the run keeps a finished installation from being replayed to a new page;
            // its events stay in the backlog for reconnecting streams until pushed out.
            runningInstalls_.erase(channel);
        } else {
            auto& run = runningInstalls_[channel].events;
            run.push_back(event);
            if (run.size() > kInstallReplay) {
                run.pop_front();
            }
        }
    }
}

void EventHub::Emit(const std::string& channel, const json& payload) {
    std::lock_guard lock(mu_);
    ++lastId_;
    Stored event{lastId_, frame(lastId_, channel, payload)};
    remember(channel, payload, event);
    for (auto it = listeners_.begin(); it != listeners_.end();) {
        auto& l = *it;
        bool drop = false;
        {
            std::lock_guard ll(l->mu_);
            // A full queue closes the listener without this event, but next can still hand out
            // what was queued before.
            if (l->closed_ || l->frames_.size() >= kMaxPending) {
                l->closed_ = true;
                drop = true;
            } else {
                l->frames_.push_back(event.frame);
            }
        }
        l->cv_.notify_one();
        it = drop ? listeners_.erase(it) : it + 1;
    }
}

// The pointers lead into the hub's containers, so they are good only while the caller keeps mu_
// locked.
std::vector<const EventHub::Stored*> EventHub::replayFor(std::optional<std::uint64_t> lastSeen) const {
    // An id this hub never gave out comes from another run of the application.
    if (lastSeen && *lastSeen > lastId_) {
        // With lastId_ at 40, a lastSeen of 900 would otherwise filter out everything kept.
        lastSeen.reset();
    }
    std::uint64_t after = lastSeen.value_or(0);
    std::vector<const Stored*> out;
    auto take = [&](const Stored& e) {
        if (e.id > after) {
            out.push_back(&e);
        }
    };
    if (lastSeen) {
        for (const auto& e : backlog_) {
            take(e);
        }
    }
    if (latestStatus_) {
        take(*latestStatus_);
    }
    for (const auto& [channel, run] : runningInstalls_) {
        for (const auto& e : run.events) {
            take(e);
        }
    }
    // The same status event can sit in both the backlog and latestStatus_. unique removes only
    // neighbours, so the sort by id must come first.
    std::sort(out.begin(), out.end(), [](const Stored* a, const Stored* b) { return a->id < b->id; });
    out.erase(std::unique(out.begin(), out.end(), [](const Stored* a, const Stored* b) { return a->id == b->id; }),
              out.end());
    return out;
}

std::shared_ptr<EventHub::Listener> EventHub::subscribe(std::optional<std::uint64_t> lastSeen) {
    auto l = std::make_shared<Listener>();
    std::lock_guard lock(mu_);
    if (closed_) {
        l->closed_ = true;
        return l;
    }
    // Under the hub's lock, so that no event falls between the replay and the live stream.
    for (const Stored* e : replayFor(lastSeen)) {
        // The listener is not in listeners_ yet, so its own mutex is not needed. At most 512 + 1 +
        // 2 * 1024 = 2561 frames are replayed, below kMaxPending, so the replay alone cannot get
        // it dropped.
        l->frames_.push_back(e->frame);
    }
    listeners_.push_back(l);
    return l;
}

void EventHub::unsubscribe(const std::shared_ptr<Listener>& l) {
    {
        std::lock_guard lock(mu_);
        std::erase(listeners_, l);
    }
    std::lock_guard ll(l->mu_);
    l->closed_ = true;
    l->cv_.notify_all();
}

void EventHub::closeAll() {
    std::vector<std::shared_ptr<Listener>> all;
    {
        std::lock_guard lock(mu_);
        // Set under the same lock as the swap, so a later subscribe gets a closed listener instead
        // of one that closeAll missed.
        closed_ = true;
        all.swap(listeners_);
    }
    for (auto& l : all) {
        std::lock_guard ll(l->mu_);
        l->closed_ = true;
        l->cv_.notify_all();
    }
}

std::size_t EventHub::listenerCount() const {
    std::lock_guard lock(mu_);
    return listeners_.size();
}

std::uint64_t EventHub::lastEventId() const {
    std::lock_guard lock(mu_);
    return lastId_;
}

std::string EventHub::Listener::next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // A closed listener does not wait, and its remaining frames still come out below, so closed()
    // can be true although next returned data.
    cv_.wait_for(lock, timeout, [&] { return closed_ || !frames_.empty(); });
    std::string out;
    while (!frames_.empty()) {
        out += frames_.front();
        frames_.pop_front();
    }
    return out;
}

bool EventHub::Listener::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

}  // namespace orvane::shell
