#include "shell/event_hub.h"

#include <algorithm>

namespace orvane::shell {

std::string EventHub::frame(const std::string& channel, const nlohmann::json& payload) {
    // A channel name with a line break would split the frame; the names are ours, but a stray
    // one must not corrupt the stream.
    std::string name = channel;
    std::replace(name.begin(), name.end(), '\n', ' ');
    std::replace(name.begin(), name.end(), '\r', ' ');
    // dump() escapes control characters, so the payload is always one line.
    return "event: " + name + "\ndata: " +
           payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
}

void EventHub::Emit(const std::string& channel, const nlohmann::json& payload) {
    std::string f = frame(channel, payload);
    std::lock_guard lock(mu_);
    for (auto it = listeners_.begin(); it != listeners_.end();) {
        auto& l = *it;
        bool drop = false;
        {
            std::lock_guard ll(l->mu_);
            if (l->closed_ || l->frames_.size() >= kMaxBacklog) {
                l->closed_ = true;
                drop = true;
            } else {
                l->frames_.push_back(f);
            }
        }
        l->cv_.notify_one();
        it = drop ? listeners_.erase(it) : it + 1;
    }
}

std::shared_ptr<EventHub::Listener> EventHub::subscribe() {
    auto l = std::make_shared<Listener>();
    std::lock_guard lock(mu_);
    if (closed_) {
        l->closed_ = true;
    } else {
        listeners_.push_back(l);
    }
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

std::string EventHub::Listener::next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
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
