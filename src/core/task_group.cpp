/*
 * Gives each task a thread that marks itself done under mu_ last, so reaping joins only threads
 * about to end.
 */
#include "core/task_group.h"

namespace orvane {

void TaskGroup::reapLocked() {
    tasks_.remove_if([](Task& t) {
        if (!t.done) return false;
        t.thread.join();
        return true;
    });
}

void TaskGroup::spawn(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    reapLocked();
    auto& task = tasks_.emplace_back();
    task.thread = std::jthread([this, &task, fn = std::move(fn)] {
        fn();
        std::lock_guard done(mu_);
        task.done = true;
    });
}

void TaskGroup::joinAll() {
    std::list<Task> tasks;
    {
        std::lock_guard lk(mu_);
        // Swapping lists keeps the nodes' addresses, so the task references held by running
        // threads stay valid, and joining without mu_ lets those threads set done.
        tasks.swap(tasks_);
    }
    for (auto& t : tasks) {
        if (t.thread.joinable()) t.thread.join();
    }
}

std::size_t TaskGroup::running() {
    std::lock_guard lk(mu_);
    reapLocked();
    return tasks_.size();
}

}  // namespace orvane
