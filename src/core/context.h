#pragma once
// A tree of cancellation scopes with optional deadlines. Cancelling a scope cancels every
// scope derived from it; each scope remembers why it ended (cancelled or deadline exceeded).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace orvane {

class Context;
using CancelFunc = std::function<void()>;

class Context {
public:
    using Clock = std::chrono::steady_clock;

    // A scope that never ends.
    static Context background();
    static std::pair<Context, CancelFunc> withCancel(const Context& parent);
    static std::pair<Context, CancelFunc> withTimeout(const Context& parent, Clock::duration d);
    static std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point t);

    bool done() const;
    // The reason the scope ended, or nothing while it runs.
    std::optional<Error> err() const;
    // Status form of err(), for early returns.
    Status check() const;
    std::optional<Clock::time_point> deadline() const;

    // Sleeps for d unless the scope ends first; returns false when it ended.
    bool sleepFor(Clock::duration d) const;
    // Blocks until the scope ends.
    void wait() const;

    // Runs fn once when the scope ends (at once if it already has). The returned object
    // unregisters fn when destroyed and waits for a callback already running, so a callback
    // never outlives what it refers to.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&&) noexcept;
        Registration& operator=(Registration&&) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration();
        void release();

    private:
        friend class Context;
        std::shared_ptr<void> state_;
        std::uint64_t id_ = 0;
    };
    [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

    struct State;

private:
    explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
};

}  // namespace orvane
