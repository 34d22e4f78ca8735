#include "base/async/cancellation_token.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace va = vantiro::async;

TEST(CancellationToken, ParentCancelsDescendantsButNotTheOtherWay) {
    va::CancellationToken root;
    auto child = root.child();
    auto sibling = root.child();
    auto grandchild = child.child();
    int child_callbacks = 0;
    auto reg = grandchild.on_cancel([&] { ++child_callbacks; });

    child.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_EQ(child_callbacks, 1);
    EXPECT_FALSE(root.is_cancelled());
    EXPECT_FALSE(sibling.is_cancelled());

    root.cancel();
    EXPECT_TRUE(sibling.is_cancelled());
    root.cancel();  // idempotent: callbacks do not run again
    EXPECT_EQ(child_callbacks, 1);

    // A token made from a cancelled parent starts cancelled.
    EXPECT_TRUE(root.child().is_cancelled());
}

TEST(CancellationToken, CallbacksRunOnceOrNeverAfterReset) {
    va::CancellationToken token;
    int kept = 0;
    int dropped = 0;
    auto keep = token.on_cancel([&] { ++kept; });
    auto drop = token.on_cancel([&] { ++dropped; });
    drop.reset();
    token.cancel();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);

    // Registering on a cancelled token runs the callback at once.
    int late = 0;
    auto reg = token.on_cancel([&] { ++late; });
    EXPECT_EQ(late, 1);
}

TEST(CancellationToken, ChildOutlivingItsParentHandleStillFollowsIt) {
    va::CancellationToken child;
    va::CancellationToken parent_copy;
    {
        va::CancellationToken parent;
        child = parent.child();
        parent_copy = parent;
    }
    parent_copy.cancel();
    EXPECT_TRUE(child.is_cancelled());
}

TEST(CancellationToken, ConcurrentCancelAndDeregistration) {
    // A registration destroyed while another thread cancels either sees its
    // callback finish first or never run it; the callback never touches freed state.
    for (int round = 0; round < 200; ++round) {
        va::CancellationToken token;
        auto counter = std::make_unique<std::atomic<int>>(0);
        auto reg = token.on_cancel([c = counter.get()] { c->fetch_add(1); });
        std::thread canceller([&] { token.cancel(); });
        reg.reset();
        const int seen = counter->load();
        canceller.join();
        EXPECT_LE(seen, 1);
        EXPECT_EQ(counter->load(), seen);
    }
}
