#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/block_on.hpp"
#include "base/async/spawn.hpp"
#include "test_support.hpp"

namespace asio = boost::asio;
namespace va = vantiro::async;
using va::testing::make_runtime;
using namespace std::chrono_literals;

namespace {

using Slot = va::detail::CompletionSlot<int>;

// What became of a waiting coroutine: resumed (on which thread), and
// whether its frame is gone.
struct Probe {
    std::atomic<bool> parked{false};
    std::atomic<bool> resumed{false};
    std::atomic<bool> destroyed{false};
    std::thread::id resumed_on;
    va::Runtime* resumed_in = nullptr;
};

struct FrameGuard {
    Probe& probe;
    ~FrameGuard() { probe.destroyed = true; }
};

asio::awaitable<int> wait_on(std::shared_ptr<Slot> slot, Probe& probe) {
    FrameGuard guard{probe};
    // Named: GCC 12 destroys lambda temporaries inside co_await wrongly.
    auto initiation = [&](auto handler) {
        slot->park(Slot::Handler(std::move(handler)));
        probe.parked = true;
    };
    const int got = co_await asio::async_initiate<decltype(asio::use_awaitable), void(int)>(std::move(initiation),
                                                                                           asio::use_awaitable);
    probe.resumed_on = std::this_thread::get_id();
    probe.resumed_in = va::current_runtime().get();
    probe.resumed = true;
    co_return got;
}

// Waits for `flag` (a frame is destroyed a moment after its block_on has
// returned, on the runner that ran it).
void wait_until(const std::atomic<bool>& flag) {
    const auto until = std::chrono::steady_clock::now() + va::testing::kDeadlockGuard;
    while (!flag && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100us);
    ASSERT_TRUE(flag.load());
}

enum class Settle { Finish, Abandon };
enum class When { BeforePark, WhileParked };

struct SlotCase {
    const char* name;
    Settle settle;
    When when;
};

class CompletionSlotSettled : public ::testing::TestWithParam<SlotCase> {};

}  // namespace

// The maker settles the slot on a thread of its own, before the waiter
// parks or while it is parked. An outcome always reaches the waiter, on its
// own runtime; an abandonment destroys a parked waiter without resuming it
// (its executor may be what is going away) and hands one that comes later
// the failure.
TEST_P(CompletionSlotSettled, ReachesTheWaiterAsItShould) {
    const SlotCase c = GetParam();
    auto rt = make_runtime(2);
    auto slot = std::make_shared<Slot>();
    Probe probe;
    std::thread::id maker_thread;
    auto settle = [&] {
        maker_thread = std::this_thread::get_id();
        if (c.settle == Settle::Finish) {
            slot->finish(7);
        } else {
            slot->abandon(-1);
        }
    };
    if (c.when == When::BeforePark) {
        std::thread(settle).join();
        EXPECT_TRUE(slot->settled());
        EXPECT_EQ(std::get<0>(slot->outcome()), c.settle == Settle::Finish ? 7 : -1);
    }
    auto waiter = std::async(std::launch::async, [&] { return va::block_on(*rt, wait_on(slot, probe)); });
    std::thread maker;
    if (c.when == When::WhileParked) {
        wait_until(probe.parked);
        maker = std::thread(settle);
    }
    if (c.settle == Settle::Abandon && c.when == When::WhileParked) {
        EXPECT_THROW(va::testing::get_or_die(waiter, "the abandoned waiter's block_on"), va::RuntimeStopped);
        EXPECT_FALSE(probe.resumed);
    } else {
        EXPECT_EQ(va::testing::get_or_die(waiter, "the waiter"), c.settle == Settle::Finish ? 7 : -1);
        EXPECT_TRUE(probe.resumed);
        EXPECT_EQ(probe.resumed_in, rt.get());
        if (c.when == When::WhileParked) {
            EXPECT_NE(probe.resumed_on, maker_thread);
        }
    }
    if (maker.joinable()) maker.join();
    wait_until(probe.destroyed);
}

INSTANTIATE_TEST_SUITE_P(Cases, CompletionSlotSettled,
                         ::testing::Values(SlotCase{"FinishBeforePark", Settle::Finish, When::BeforePark},
                                           SlotCase{"FinishWhileParked", Settle::Finish, When::WhileParked},
                                           SlotCase{"AbandonBeforePark", Settle::Abandon, When::BeforePark},
                                           SlotCase{"AbandonWhileParked", Settle::Abandon, When::WhileParked}),
                         [](const auto& info) { return std::string(info.param.name); });

// A runtime that shuts down while a coroutine waits for a blocking call that
// never got a pool thread: the queued job is dropped, and the coroutine is
// destroyed without being resumed; nothing hangs.
TEST(CompletionSlot, ShutdownWhileParkedOnAQueuedBlockingCallDestroysTheWaiter) {
    va::RuntimeOptions options;
    options.worker_threads = 2;
    options.max_blocking_threads = 1;
    auto rt = std::move(*va::Runtime::create(options));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    // Holds the only pool thread until released.
    va::spawn(*rt, [](std::shared_future<void> released, std::promise<void>& holding) -> asio::awaitable<void> {
        co_await va::run_blocking([&] {
            holding.set_value();
            released.wait();
        });
    }(released, holding));
    holding.get_future().wait();
    Probe probe;
    auto queued = [](Probe& probe) -> asio::awaitable<int> {
        FrameGuard guard{probe};
        probe.parked = true;
        const int got = co_await va::run_blocking([] { return 1; });
        probe.resumed = true;
        co_return got;
    };
    auto waiter = std::async(std::launch::async, [&] { return va::block_on(*rt, queued(probe)); });
    wait_until(probe.parked);
    std::this_thread::sleep_for(20ms);  // from running its first steps to parked
    std::thread stopper([&] { rt->shutdown(); });
    EXPECT_THROW(va::testing::get_or_die(waiter, "the waiter's block_on"), va::RuntimeStopped);
    release.set_value();
    stopper.join();
    EXPECT_FALSE(probe.resumed);
    wait_until(probe.destroyed);
}

namespace {

enum class RuntimeEnd { ShutDown, Destroyed };

// Where the waiter parks: in a block_on call from a plain thread (which runs
// its first steps itself), or in a task on one of the runtime's runners.
enum class Waiter { BlockOn, Task };

struct OrphanCase {
    const char* name;
    Settle settle;
    RuntimeEnd end;
    Waiter waiter = Waiter::BlockOn;
};

class CompletionSlotAfterTheWaitersRuntime : public ::testing::TestWithParam<OrphanCase> {};

}  // namespace

// The maker (a thread of a library, another runtime) settles the slot only
// after the parked waiter's runtime has ended. A runtime that has shut down
// but is still there gets the waiter's handler and destroys it, unrun, with
// its pending handlers; one that has been destroyed took its io_context
// along, so the waiter is kept as it is: neither resumed nor destroyed, and
// nothing touches the freed context (which AddressSanitizer would report).
TEST_P(CompletionSlotAfterTheWaitersRuntime, NeverTouchesAGoneRuntime) {
    const OrphanCase c = GetParam();
    auto rt = make_runtime(2);
    auto slot = std::make_shared<Slot>();
    Probe probe;
    std::future<int> waiter;
    if (c.waiter == Waiter::BlockOn) {
        waiter = std::async(std::launch::async, [&] { return va::block_on(*rt, wait_on(slot, probe)); });
    } else {
        va::spawn(*rt, [](std::shared_ptr<Slot> slot, Probe& probe) -> asio::awaitable<void> {
            co_await wait_on(std::move(slot), probe);
        }(slot, probe));
    }
    wait_until(probe.parked);
    rt->shutdown();
    if (waiter.valid()) {
        EXPECT_THROW(va::testing::get_or_die(waiter, "the waiter's block_on"), va::RuntimeStopped);
    }
    if (c.end == RuntimeEnd::Destroyed) rt.reset();
    std::thread([&] {
        if (c.settle == Settle::Finish) {
            slot->finish(7);
        } else {
            slot->abandon(-1);
        }
    }).join();
    EXPECT_FALSE(probe.resumed);
    if (c.end == RuntimeEnd::ShutDown) {
        rt.reset();
        EXPECT_TRUE(probe.destroyed);
    } else {
        EXPECT_FALSE(probe.destroyed);
    }
    slot.reset();
    EXPECT_FALSE(probe.resumed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompletionSlotAfterTheWaitersRuntime,
    ::testing::Values(OrphanCase{"FinishAfterShutdown", Settle::Finish, RuntimeEnd::ShutDown},
                      OrphanCase{"AbandonAfterShutdown", Settle::Abandon, RuntimeEnd::ShutDown},
                      OrphanCase{"FinishAfterDestruction", Settle::Finish, RuntimeEnd::Destroyed},
                      OrphanCase{"AbandonAfterDestruction", Settle::Abandon, RuntimeEnd::Destroyed},
                      OrphanCase{"TaskFinishAfterShutdown", Settle::Finish, RuntimeEnd::ShutDown, Waiter::Task},
                      OrphanCase{"TaskFinishAfterDestruction", Settle::Finish, RuntimeEnd::Destroyed, Waiter::Task},
                      OrphanCase{"TaskAbandonAfterDestruction", Settle::Abandon, RuntimeEnd::Destroyed, Waiter::Task}),
    [](const auto& info) { return std::string(info.param.name); });
