#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane {

struct Context::State {
    // Held while callbacks run so that unregistering waits for a running callback.
    std::recursive_mutex callbackMu;
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    Error reason;
    std::optional<Clock::time_point> deadline;
    std::vector<std::weak_ptr<State>> children;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    std::uint64_t nextId = 1;

    void end(const Error& why) {
        std::vector<std::weak_ptr<State>> kids;
        std::map<std::uint64_t, std::function<void()>> cbs;
        std::unique_lock cblk(callbackMu);
        {
            std::lock_guard lk(mu);
            if (ended) return;
            ended = true;
            reason = why;
            kids.swap(children);
            cbs.swap(callbacks);
        }
        cv.notify_all();
        // Callbacks and children run outside the lock: a callback may itself cancel scopes.
        for (auto& [id, fn] : cbs) fn();
        cblk.unlock();
        for (auto& w : kids) {
            if (auto k = w.lock()) k->end(why);
        }
    }
};

Context Context::background() { return Context(std::make_shared<State>()); }

static std::shared_ptr<Context::State> attachChild(const std::shared_ptr<Context::State>& parent) {
    auto child = std::make_shared<Context::State>();
    bool parentEnded = false;
    Error why;
    {
        std::lock_guard lk(parent->mu);
        child->deadline = parent->deadline;
        if (parent->ended) {
            parentEnded = true;
            why = parent->reason;
        } else {
            // Drop references to children that are gone so long-lived parents do not grow.
            std::erase_if(parent->children, [](const std::weak_ptr<Context::State>& w) { return w.expired(); });
            parent->children.push_back(child);
        }
    }
    if (parentEnded) child->end(why);
    return child;
}

std::pair<Context, CancelFunc> Context::withCancel(const Context& parent) {
    auto child = attachChild(parent.s_);
    std::weak_ptr<State> w = child;
    return {Context(child), [w] {
                if (auto s = w.lock()) s->end(errors::cancelled());
            }};
}

std::pair<Context, CancelFunc> Context::withDeadline(const Context& parent, Clock::time_point t) {
    auto child = attachChild(parent.s_);
    {
        std::lock_guard lk(child->mu);
        if (!child->deadline || t < *child->deadline) child->deadline = t;
    }
    std::weak_ptr<State> w = child;
    if (Clock::now() >= t) {
        child->end(errors::deadlineExceeded());
    } else {
        // One short-lived waiter per deadline; it leaves as soon as the scope ends or is dropped.
        std::thread([w, t] {
            auto s = w.lock();
            if (!s) return;
            std::unique_lock lk(s->mu);
            while (!s->ended) {
                if (s->cv.wait_until(lk, t) == std::cv_status::timeout && Clock::now() >= t) break;
            }
            bool expire = !s->ended;
            lk.unlock();
            if (expire) s->end(errors::deadlineExceeded());
        }).detach();
    }
    return {Context(child), [w] {
                if (auto s = w.lock()) s->end(errors::cancelled());
            }};
}

std::pair<Context, CancelFunc> Context::withTimeout(const Context& parent, Clock::duration d) {
    return withDeadline(parent, Clock::now() + d);
}

bool Context::done() const {
    std::lock_guard lk(s_->mu);
    return s_->ended;
}

std::optional<Error> Context::err() const {
    std::lock_guard lk(s_->mu);
    if (!s_->ended) return std::nullopt;
    return s_->reason;
}

Status Context::check() const {
    if (auto e = err()) return fail(*e);
    return {};
}

std::optional<Context::Clock::time_point> Context::deadline() const {
    std::lock_guard lk(s_->mu);
    return s_->deadline;
}

bool Context::sleepFor(Clock::duration d) const {
    std::unique_lock lk(s_->mu);
    return !s_->cv.wait_for(lk, d, [&] { return s_->ended; });
}

void Context::wait() const {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->ended; });
}

Context::Registration Context::onCancel(std::function<void()> fn) const {
    Registration r;
    {
        std::lock_guard lk(s_->mu);
        if (!s_->ended) {
            r.id_ = s_->nextId++;
            s_->callbacks.emplace(r.id_, std::move(fn));
            r.state_ = s_;
            return r;
        }
    }
    fn();
    return r;
}

Context::Registration::Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
    if (this != &o) {
        release();
        state_ = std::move(o.state_);
        id_ = o.id_;
        o.id_ = 0;
    }
    return *this;
}

Context::Registration::~Registration() { release(); }

void Context::Registration::release() {
    if (auto s = std::static_pointer_cast<Context::State>(state_)) {
        std::lock_guard cblk(s->callbackMu);
        std::lock_guard lk(s->mu);
        s->callbacks.erase(id_);
    }
    state_.reset();
    id_ = 0;
}

}  // namespace orvane
