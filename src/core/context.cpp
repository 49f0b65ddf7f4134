#include "core/context.h"

#include <algorithm>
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

namespace {

// One thread ends every scope whose deadline passes. A thread per deadline would make thousands
// of threads for a long script whose every request has its own time-out.
class DeadlineTimer {
public:
    using Clock = Context::Clock;

    // Started on first use and kept for the life of the process: scopes with deadlines may be
    // made from any thread until the very end, static destructors included.
    static DeadlineTimer& instance() {
        static DeadlineTimer* timer = new DeadlineTimer;
        return *timer;
    }

    void add(Clock::time_point t, std::weak_ptr<Context::State> w) {
        std::lock_guard lk(mu_);
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        // Scopes that ended before their deadline leave entries behind; drop those now and then
        // so that a long run of short requests with long time-outs does not grow the queue.
        if (queue_.size() >= sweepAt_) {
            std::erase_if(queue_, [](const auto& e) { return e.second.expired(); });
            sweepAt_ = std::max<std::size_t>(1024, queue_.size() * 2);
        }
        bool earliest = queue_.empty() || t < queue_.begin()->first;
        queue_.emplace(t, std::move(w));
        if (earliest) cv_.notify_one();
    }

private:
    void run() {
        std::unique_lock lk(mu_);
        for (;;) {
            if (queue_.empty()) {
                cv_.wait(lk);
                continue;
            }
            auto next = queue_.begin()->first;
            if (Clock::now() < next) {
                cv_.wait_until(lk, next);
                continue;
            }
            std::vector<std::shared_ptr<Context::State>> due;
            while (!queue_.empty() && queue_.begin()->first <= Clock::now()) {
                if (auto s = queue_.begin()->second.lock()) due.push_back(std::move(s));
                queue_.erase(queue_.begin());
            }
            lk.unlock();
            // Ending a scope runs its callbacks: never under the timer's lock.
            for (auto& s : due) s->end(errors::deadlineExceeded());
            due.clear();
            lk.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::multimap<Clock::time_point, std::weak_ptr<Context::State>> queue_;
    std::size_t sweepAt_ = 1024;
    std::thread thread_;
};

}  // namespace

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
        DeadlineTimer::instance().add(t, w);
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
