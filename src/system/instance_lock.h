#pragma once
// One running instance per data folder. Two instances on one folder would share the database,
// the workspace and the services' ports, and each one's watcher would kill the other's services;
// so the second one must stop before it touches any of them. The lock is an advisory lock on a
// file in the data root, which the kernel releases when the holder dies, however it dies.

#include <functional>
#include <memory>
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

    // Asks the holder of dataRoot's lock to show its window (or its page, in a browser). True
    // once the holder has answered that it will; false when nobody listens or answers in time,
    // and when the listener is a process of another user (it is not ours, whatever it answers:
    // nothing is sent to it, and the caller ends as it does when nobody listens).
    static bool askHolderToShow(const std::string& dataRoot);

private:
    InstanceLock(files::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    files::Fd fd_;
    std::string path_;
};

// Whether the other end of the show socket, of user peerUID, may be believed by a process of
// user ownUID (in either direction: the listener checks who asks, the asker who listens). The
// socket's name can be taken by anyone; only a process of the same user is the running instance.
bool showPeerTrusted(unsigned peerUID, unsigned ownUID);

// The show socket's name in the abstract namespace (without the leading NUL byte) for dataRoot.
std::string showSocketName(const std::string& dataRoot);

// Where the lock's holder hears a second start that wants it shown: a socket in the abstract
// namespace named after the data folder, so it needs no file and cannot outlive the process.
// The abstract namespace is shared by every user of the machine, so a request counts only when
// it comes from a process of our own user.
class ShowRequests {
public:
    // Listens until destroyed; onShow runs on the listener's thread, once per request.
    static Result<std::unique_ptr<ShowRequests>> listen(const std::string& dataRoot, std::function<void()> onShow);
    ~ShowRequests();
    ShowRequests(const ShowRequests&) = delete;
    ShowRequests& operator=(const ShowRequests&) = delete;

    struct State;

private:
    explicit ShowRequests(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace orvane
