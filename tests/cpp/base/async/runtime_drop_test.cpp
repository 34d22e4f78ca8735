/*
 * Checks where and when a runtime is torn down after its last owner lets go, how labelled shared
 * runtimes are handed out, and what a forked child can do with an inherited one. The drop tests
 * park a coroutine that cannot end by itself; tearing down the runtime destroys its frame, and a
 * local in that frame reports the destroying thread through a promise the test waits on. Releasing
 * on a worker hands the teardown to a separate named thread, while releasing on a plain thread
 * does it before the call returns.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/block_on.hpp"
#include "base/async/executor.hpp"
#include "base/async/shared_runtime.hpp"
#include "base/async/thread.hpp"
#include "test_support.hpp"

namespace asio = boost::asio;
namespace va = vantiro::async;
using va::testing::get_or_die;
using va::testing::make_runtime;

namespace {

// Records the thread on which the runtime destroys a task it never finished.
struct Sentinel {
    // Not owned: the promise must outlive the coroutine frame, so a test may not leave before the
    // runtime is torn down.
    std::promise<std::pair<std::thread::id, std::string>>* destroyed;
    // Runs once per promise. A copy of the sentinel would report a second time, and the exception
    // from that set_value would leave a destructor and end the process.
    ~Sentinel() { destroyed->set_value({std::this_thread::get_id(), std::string(va::current_thread_name())}); }
};

using Destroyed = std::promise<std::pair<std::thread::id, std::string>>;

asio::awaitable<void> wait_forever(Destroyed* destroyed, std::promise<void>* started) {
    // Made before the start is signalled, so a caller that has seen the start can count on a
    // report when the frame is destroyed.
    Sentinel sentinel{destroyed};
    // `started` lives on the stack of start_endless_task, which returns soon after this, so
    // nothing below may use it.
    started->set_value();
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await timer.async_wait(asio::use_awaitable);
}

// Starts a task on `rt` that only ends when the runtime destroys it.
void start_endless_task(va::Runtime& rt, Destroyed& destroyed) {
    std::promise<void> started;
    auto f = started.get_future();
    asio::co_spawn(va::io_context(rt), wait_forever(&destroyed, &started), asio::detached);
    // Waiting here matters: a coroutine destroyed before its first step would never have built its
    // sentinel, and the test would wait for a report that cannot come.
    get_or_die(f, "task start");
}

}  // namespace

TEST(RuntimeDrop, LastReleaseOnAWorkerShutsDownOnTheDropThread) {
    auto outer = make_runtime(1);
    auto inner = make_runtime(2);
    std::promise<std::pair<std::thread::id, std::string>> destroyed;
    auto destroyed_on = destroyed.get_future();
    start_endless_task(*inner, destroyed);

    // The last holder goes away inside a task of another runtime.
    std::promise<std::thread::id> released;
    auto released_on = released.get_future();
    // The move leaves `inner` null and makes the holder the only owner, so the release below drops
    // the last reference.
    va::GuardedRuntime holder(std::move(inner));
    asio::post(va::io_context(*outer), [&] {
        EXPECT_TRUE(va::inside_runtime());
        holder.release();
        released.set_value(std::this_thread::get_id());
    });
    const auto worker = get_or_die(released_on, "release on a worker");
    const auto [drop_thread, name] = get_or_die(destroyed_on, "deferred runtime shutdown");
    EXPECT_NE(drop_thread, worker);
    EXPECT_EQ(name, "vantiro-vomel-runtime-drop");
}

// Tearing the runtime down on its own worker would make that thread wait for itself, so this
// release too has to end up on the drop thread.
TEST(RuntimeDrop, ReleaseOnItsOwnWorkerDoesNotDeadlock) {
    auto rt = make_runtime(2);
    std::promise<std::pair<std::thread::id, std::string>> destroyed;
    auto destroyed_on = destroyed.get_future();
    start_endless_task(*rt, destroyed);
    auto* raw = rt.get();
    // The extra level of indirection lets the handler, whose captures are const, reset the inner
    // pointer. It also empties the test's own copy of `last`, so no owner stays behind in this
    // function.
    auto last = std::make_shared<std::shared_ptr<va::Runtime>>(std::move(rt));
    // The release waits until post has returned: post still signals the
    // io_context's wake-up event after it queued the handler.
    std::promise<void> posted;
    asio::post(va::io_context(*raw), [last, done = posted.get_future().share()] {
        done.wait();
        last->reset();
    });
    posted.set_value();
    const auto [thread, name] = get_or_die(destroyed_on, "shutdown requested by its own worker");
    EXPECT_EQ(name, "vantiro-vomel-runtime-drop");
}

TEST(RuntimeDrop, ReleaseOnAPlainThreadShutsDownBeforeReturning) {
    auto rt = make_runtime(2);
    std::promise<std::pair<std::thread::id, std::string>> destroyed;
    auto destroyed_on = destroyed.get_future();
    start_endless_task(*rt, destroyed);
    va::GuardedRuntime holder(std::move(rt));
    holder.release();
    // A zero wait succeeds only if the sentinel has already reported, which proves that release()
    // did the whole teardown itself.
    ASSERT_EQ(destroyed_on.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(destroyed_on.get().first, std::this_thread::get_id());
}

TEST(GuardedRuntime, SharedHoldersKeepTheRuntimeUntilTheLastGoes) {
    va::GuardedRuntime first(make_runtime(1));
    auto second = first.share();
    ASSERT_TRUE(second.has_value());
    // A weak pointer adds no owner, so it expires exactly when the last holder lets go.
    std::weak_ptr<va::Runtime> weak = *first.handle();
    first.release();
    EXPECT_FALSE(weak.expired());
    for (const auto& result : {first.handle().has_value(), first.share().has_value()}) EXPECT_FALSE(result);
    EXPECT_EQ(first.handle().error().message, "GuardedRuntime dereferenced after its Drop took the runtime");
    EXPECT_EQ(first.handle().error().code, va::RuntimeErrc::HandleTaken);
    second->release();
    EXPECT_TRUE(weak.expired());
}

TEST(SharedRuntime, OneRuntimePerLabelUnderConcurrentFirstUse) {
    const va::SharedRuntime labels[] = {va::SharedRuntime::Core, va::SharedRuntime::TaskQueue,
                                        va::SharedRuntime::Scheduler};
    std::set<va::Runtime*> distinct;
    for (auto label : labels) {
        std::vector<std::thread> threads;
        std::vector<va::Runtime*> seen(8, nullptr);
        for (std::size_t i = 0; i < seen.size(); ++i) {
            // Each thread writes only its own slot, and the joins below make the slots readable
            // without a lock. A failed ASSERT leaves just this lambda, with the slot still null.
            threads.emplace_back([&, i] {
                auto rt = va::shared_runtime(label);
                ASSERT_TRUE(rt.has_value()) << rt.error().message;
                seen[i] = rt->get();
            });
        }
        for (auto& t : threads) t.join();
        for (auto* p : seen) EXPECT_EQ(p, seen[0]) << va::shared_runtime_label(label);
        EXPECT_EQ(seen[0]->worker_count(), 2u);
        EXPECT_EQ(va::shared_runtime(label)->get(), seen[0]);
        distinct.insert(seen[0]);
    }
    EXPECT_EQ(distinct.size(), std::size(labels));
    EXPECT_EQ(va::core_shared_runtime()->get(), va::shared_runtime(va::SharedRuntime::Core)->get());
}

// A child of fork() inherits the runtime's memory but none of its threads:
// blocking on it fails at once and dropping it leaks it instead of joining
// threads that are not there. The child runs under a watchdog alarm.
TEST(RuntimeFork, ARuntimeInheritedByForkFailsClearlyAndDropsWithoutJoining) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not follow a multi-threaded process into a forked child";
#endif
    auto rt = make_runtime(2);
    EXPECT_EQ(va::block_on(*rt, []() -> asio::awaitable<int> { co_return 7; }()), 7);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20);  // a hang ends the child with SIGALRM
        // The child reports through its exit status, as gtest failures recorded there never reach
        // the parent. Codes 2 to 5 name the failed check, and a later failure overwrites an
        // earlier one.
        int code = 0;
        if (!rt->inherited_by_fork()) code = 2;
        try {
            (void)va::block_on(*rt, []() -> asio::awaitable<int> { co_return 7; }());
            code = 3;
        } catch (const va::RuntimeForked& e) {
            if (std::string(e.what()).find("create the runtime in the child process") == std::string::npos) code = 4;
        }
        rt.reset();  // must not join the parent's threads
        auto fresh = make_runtime(1);
        if (va::block_on(*fresh, []() -> asio::awaitable<int> { co_return 8; }()) != 8) code = 5;
        // _exit skips the exit handlers and static destructors, which would otherwise run in the
        // child on state copied from the parent.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit status means something only for a child that exited by itself, so an alarm or crash
    // is ruled out first.
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent's copy is untouched by the child's reset and goes on running tasks.
    EXPECT_FALSE(rt->inherited_by_fork());
    EXPECT_EQ(va::block_on(*rt, []() -> asio::awaitable<int> { co_return 9; }()), 9);
}
