// The slot pool on its own: which job types wait, who gets a freed slot, and where a job moves
// when its server fails.

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "jobs/job.h"
#include "jobs/locks/slot_pool.h"
#include "support/testing.h"

namespace orvane::jobs {
namespace {

using namespace std::chrono_literals;

SlotPool::Layout twoServers() {
    SlotPool::Layout l;
    l.remote = true;
    l.slotsPerServer = 1;
    l.servers["design"] = {"https://a", "https://b"};
    l.servers["custom"] = {"https://b"};
    l.missing["clone"] = "remote TTS: no server for the Base model (setting tts_remote_clone_url)";
    return l;
}

TEST(SlotPool, LocalLayoutIsTheGPULock) {
    GPULock gpu;
    SlotPool pool(gpu);
    EXPECT_FALSE(pool.Parallel());
    EXPECT_TRUE(pool.Blocked().empty());
    auto lease = pool.Acquire(Context::background(), "j1", kTypeQwenDesign);
    ASSERT_OK(lease);
    EXPECT_FALSE(lease->remote());
    // The token is taken: a background restart waiting on the lock must wait.
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 50ms);
    EXPECT_FALSE(gpu.Acquire(ctx));
    pool.Release("j1");
    EXPECT_OK(gpu.Acquire(Context::background()));
    gpu.Release();
}

TEST(SlotPool, ServersSharedByModesAndFirstComeFirstServed) {
    GPULock gpu;
    SlotPool pool(gpu);
    pool.Configure(twoServers());
    ASSERT_TRUE(pool.Parallel());
    // The least busy server first; b is shared by design and custom.
    ASSERT_TRUE(pool.Reserve("d1", kTypeQwenDesign));
    ASSERT_TRUE(pool.Reserve("d2", kTypeQwenDesign));
    EXPECT_EQ(pool.LeaseOf("d1")->server, "https://a");
    EXPECT_EQ(pool.LeaseOf("d2")->server, "https://b");
    auto blocked = pool.Blocked();
    EXPECT_NE(std::ranges::find(blocked, kTypeQwenDesign), blocked.end());
    EXPECT_NE(std::ranges::find(blocked, kTypeQwenCustom), blocked.end());
    // A mode without servers is not held back: its job fails at once with the reason.
    EXPECT_EQ(std::ranges::find(blocked, kTypeQwenGenerate), blocked.end());
    EXPECT_ERROR(pool.Acquire(Context::background(), "c1", kTypeQwenGenerate), "tts_remote_clone_url");

    // Two waiters of one mode get freed slots in the order they asked.
    std::atomic<int> order{0};
    int firstGot = 0, secondGot = 0;
    std::jthread w1([&] {
        ASSERT_OK(pool.Acquire(Context::background(), "d3", kTypeQwenDesign));
        firstGot = ++order;
    });
    std::this_thread::sleep_for(50ms);
    std::jthread w2([&] {
        ASSERT_OK(pool.Acquire(Context::background(), "d4", kTypeQwenDesign));
        secondGot = ++order;
    });
    std::this_thread::sleep_for(50ms);
    pool.Release("d1");
    w1.join();
    pool.Release("d2");
    w2.join();
    EXPECT_EQ(firstGot, 1);
    EXPECT_EQ(secondGot, 2);
    pool.Release("d3");
    pool.Release("d4");
}

TEST(SlotPool, WaitEndsWithCancellation) {
    GPULock gpu;
    SlotPool pool(gpu);
    pool.Configure(twoServers());
    ASSERT_TRUE(pool.Reserve("c1", kTypeQwenCustom));
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::jthread later([&] {
        std::this_thread::sleep_for(50ms);
        cancel();
    });
    auto r = pool.Acquire(ctx, "c2", kTypeQwenCustom);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(Errc::cancelled));
    // The cancelled waiter does not hold up the next one.
    pool.Release("c1");
    EXPECT_TRUE(pool.Reserve("c3", kTypeQwenCustom));
}

TEST(SlotPool, FailedServerIsSetAsideAndTheJobMoves) {
    GPULock gpu;
    SlotPool pool(gpu);
    pool.Configure(twoServers());
    ASSERT_TRUE(pool.Reserve("d1", kTypeQwenDesign));
    ASSERT_EQ(pool.LeaseOf("d1")->server, "https://a");
    auto moved = pool.MoveAway("d1", 200ms);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->server, "https://b");
    EXPECT_TRUE(pool.SetAsideNow("https://a"));
    // a is set aside and b is full: design waits, until a comes back.
    EXPECT_FALSE(pool.Reserve("d2", kTypeQwenDesign));
    auto lease = pool.Acquire(Context::background(), "d2", kTypeQwenDesign);
    ASSERT_OK(lease);
    EXPECT_EQ(lease->server, "https://a");
    // Custom has no other server to move to.
    pool.Release("d1");
    ASSERT_TRUE(pool.Reserve("c1", kTypeQwenCustom));
    EXPECT_FALSE(pool.MoveAway("c1", 1s));
}

}  // namespace
}  // namespace orvane::jobs
