// The socket through which a second start asks the running instance to show itself. Its name
// can be taken by any user of the machine; both ends believe only a process of their own user.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>

#include "support/testing.h"
#include "system/instance_lock.h"

using namespace orvane;
using orvane::testing::TempDir;

namespace {

struct PeerCase {
    unsigned peer, own;
    bool trusted;
};

TEST(ShowPeer, OnlyAProcessOfTheSameUserIsBelieved) {
    const PeerCase cases[] = {
        {1000, 1000, true}, {0, 0, true}, {0, 1000, false}, {1000, 0, false}, {1001, 1000, false}, {65534, 1000, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(showPeerTrusted(c.peer, c.own), c.trusted) << "peer " << c.peer << ", own " << c.own;
}

TEST(ShowPeer, TheRunningInstanceOfTheSameUserIsAsked) {
    TempDir dir;
    std::atomic<int> shown{0};
    auto listening = ShowRequests::listen(dir.path(), [&shown] { ++shown; });
    ASSERT_OK(listening);
    EXPECT_TRUE(InstanceLock::askHolderToShow(dir.path()));
    EXPECT_TRUE(InstanceLock::askHolderToShow(dir.path()));
    EXPECT_EQ(shown.load(), 2);
    listening->reset();
    EXPECT_FALSE(InstanceLock::askHolderToShow(dir.path())) << "nobody listens any more";
}

// A process of another user that took the name and answers "ok" to anything: the second start
// sends it nothing and does not take its word.
TEST(ShowPeer, AListenerOfAnotherUserIsNotAsked) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    TempDir dir;
    std::string name = showSocketName(dir.path());
    int ready[2], heard[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(heard), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Only system calls from here on: the child of a threaded process.
        constexpr uid_t kNobody = 65534;
        if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(2);
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(s, 4) != 0) ::_exit(3);
        (void)!::write(ready[1], "r", 1);
        int conn = ::accept(s, nullptr, nullptr);
        (void)!::send(conn, "ok\n", 3, MSG_NOSIGNAL);
        pollfd p{conn, POLLIN, 0};
        char buf[16];
        bool got = ::poll(&p, 1, 2000) > 0 && ::read(conn, buf, sizeof buf) > 0;
        (void)!::write(heard[1], got ? "S" : "N", 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(heard[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the other user's listener did not start";

    EXPECT_FALSE(InstanceLock::askHolderToShow(dir.path()));
    ASSERT_EQ(::read(heard[0], &c, 1), 1);
    EXPECT_EQ(c, 'N') << "the request reached a process of another user";
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(ready[0]);
    ::close(heard[0]);
}

}  // namespace
