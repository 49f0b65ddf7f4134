#pragma once
// One running instance per data folder. Two instances on one folder would share the database,
// the workspace and the services' ports, and each one's watcher would kill the other's services;
// so the second one must stop before it touches any of them. The lock is an advisory lock on a
// file in the data root, which the kernel releases when the holder dies, however it dies.

#include <string>

#include "core/error.h"
#include "system/files.h"

namespace orvane {

class InstanceLock {
public:
    static constexpr const char* kFileName = "orvane.lock";

    // Who holds the lock, as it wrote itself into the file.
    struct Holder {
        long pid = 0;
        std::string address;  // where it serves, once it does
    };

    // Takes the lock for this process. When another process holds it, fails with a message that
    // names it ("Orvane is already running (pid N) at ADDRESS") and fills holder.
    static Result<InstanceLock> acquire(const std::string& dataRoot, Holder* holder = nullptr);

    InstanceLock(InstanceLock&&) = default;
    InstanceLock& operator=(InstanceLock&&) = default;

    // Records the address this instance serves on, for a second instance to name.
    Status setAddress(const std::string& address);

private:
    InstanceLock(files::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    files::Fd fd_;
    std::string path_;
};

}  // namespace orvane
