// The in-process fenced lock and the shared acquire loop.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/stores/locks/distributed_lock.hpp"
#include "support/async_run.hpp"

namespace vantiro::core {
namespace {

using namespace std::chrono_literals;
using vantiro::testing::run;

// Drives one in-process lock through its asynchronous calls, finished by run, and its immediate
// _now calls, which act on the same leases. A grant carries a fence from a counter that the keys
// of an instance share, and release and extend are honoured only while that fence is current for
// its key. The second test holds a key so that acquire has to wait, first until its budget ends
// and then until another thread releases the key.
TEST(InMemoryLock, FencesHoldersAndTakeOvers) {
    InMemoryDistributedLock lock;
    auto first = run(lock.try_acquire("k", 0ns));
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->fence, 1);
    const std::string& holder = (*first)->holder;
    EXPECT_EQ(holder.size(), 36u);
    // In a UUID written as text the version digit follows eight characters, a dash, four
    // characters and a dash, so it sits at index 14; '4' marks a random UUID.
    EXPECT_EQ(holder[14], '4');
    // TTL 0: already expired, yet still its own until taken over.
    EXPECT_TRUE(run(lock.extend(**first, 0ns)));
    auto second = run(lock.try_acquire("k", 30s));
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->fence, 2);
    EXPECT_NE((*second)->holder, holder);
    auto stale = run(lock.release(**first));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().to_string(), "lease for key 'k' is stale (fence 1 no longer current)");
    EXPECT_FALSE(run(lock.extend(**first, 1s)));
    // Held: refused, and no fence is consumed.
    auto refused = run(lock.try_acquire("k", 1s));
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused);
    // This second key draws on the same counter as "k": fences 1 and 2 went there, so the first
    // grant here is 3 and not 1.
    auto other = run(lock.try_acquire("", 1s));
    ASSERT_TRUE(other && *other);
    EXPECT_EQ((*other)->fence, 3);
    EXPECT_TRUE(run(lock.release(**second)));
    EXPECT_FALSE(run(lock.release(**second)));
    // Another instance numbers from 1 and knows nothing of these leases.
    InMemoryDistributedLock fresh;
    EXPECT_FALSE(fresh.release_now(**other));
    EXPECT_EQ((*fresh.try_acquire_now("k", 1s))->fence, 1);
}

TEST(InMemoryLock, AcquireWaitsThenTimesOutWithTheBudget) {
    InMemoryDistributedLock lock;
    auto held = lock.try_acquire_now("k", 10s);
    ASSERT_TRUE(held && *held);
    struct Case {
        std::chrono::nanoseconds wait;
        const char* text;
    } cases[] = {{0ns, "lock acquire timed out for key 'k' after 0ns"},
                 {250ms, "lock acquire timed out for key 'k' after 250ms"}};
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        auto r = run(lock.acquire("k", 1s, c.wait));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.text);
        // Only a lower bound is checked: a busy machine may return late, but never before the
        // budget is used up.
        EXPECT_GE(std::chrono::steady_clock::now() - start, c.wait);
    }
    EXPECT_EQ(LockError(LockError::AcquireTimeout{"k", 2500ms}).to_string(),
              "lock acquire timed out for key 'k' after 2.5s");
    // Released while a waiter polls: the waiter gets the key.
    std::thread releaser([&] {
        // The lease in held runs for 10 s, so only this release can free the key within the
        // waiter's 2 s budget, not expiry.
        std::this_thread::sleep_for(120ms);
        EXPECT_TRUE(lock.release_now(**held));
    });
    auto got = run(lock.acquire("k", 1s, 2s));
    releaser.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->fence, 2);
}

}  // namespace
}  // namespace vantiro::core
