#pragma once
// Background tasks that belong to an owner: each runs on its own thread, finished ones are
// reaped when the next is spawned, and the owner joins whatever still runs before it goes, so no
// task outlives what it uses.

#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace orvane {

class TaskGroup {
public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup() { joinAll(); }

    void spawn(std::function<void()> fn);
    // Waits for every task; tasks may still be spawned afterwards.
    void joinAll();
    // Tasks not yet finished.
    std::size_t running();

private:
    struct Task {
        std::jthread thread;
        bool done = false;
    };
    std::mutex mu_;
    std::list<Task> tasks_;
    void reapLocked();
};

}  // namespace orvane
