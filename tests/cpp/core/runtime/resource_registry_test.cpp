/*
 * Exercises a registry that holds shared resources by key up to a capacity and closes them one
 * after another on shutdown. TestResource writes its name to a Journal when its close begins and
 * then succeeds, fails or hangs according to its mode, so the journal shows the order of closes
 * and the promises show how the hanging ones end. Shutdown is driven from a second thread, which
 * leaves the test thread free to act while it runs. GlobalCapture gathers the log events that the
 * registry emits on the way.
 */
#include "core/runtime/resource_registry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/block_on.hpp"
#include "base/async/spawn.hpp"
#include "base/async/test_support.hpp"
#include "base/diag/capture.hpp"

namespace asio = boost::asio;
namespace va = vantiro::async;
using va::testing::get_or_die;
using vantiro::core::Resource;
using vantiro::core::ResourceRegistry;

namespace {

using CloseResult = vantiro::base::Result<vantiro::base::Unit, std::string>;

// Closes run on runtime threads while the test thread reads, so both methods take the lock, and
// get returns a copy.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> closed;
    void add(std::string name) {
        std::lock_guard lock(mutex);
        closed.push_back(std::move(name));
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return closed;
    }
};

// Chooses how close ends. HangCancellable waits on a timer that cancellation can interrupt, while
// HangBlocking waits in a blocking call that ends only when the test sets release.
enum class Mode { Ok, Fail, HangCancellable, HangBlocking };

class TestResource final : public Resource {
public:
    // The journal is held by reference and must outlive the resource; each test declares it ahead
    // of its resources for that reason.
    TestResource(std::string name, Journal& journal, Mode mode = Mode::Ok)
        : name_(std::move(name)), journal_(journal), mode_(mode) {}

    std::string_view resource_type() const noexcept override { return "TestPool"; }

    asio::awaitable<CloseResult> close() override {
        // The name is noted before the mode takes effect, so a close that fails or hangs is listed
        // too, and the journal gives the order in which closes began.
        journal_.add(name_);
        switch (mode_) {
            case Mode::Ok: co_return vantiro::base::Unit{};
            case Mode::Fail: co_return vantiro::base::unexpected(std::string("boom"));
            case Mode::HangCancellable: {
                // With the latest possible expiry the timer does not fire during a test. The wait
                // ends through cancellation, which arrives here as a system_error.
                asio::steady_timer forever(co_await asio::this_coro::executor,
                                           std::chrono::steady_clock::time_point::max());
                try {
                    co_await forever.async_wait(asio::use_awaitable);
                } catch (const boost::system::system_error&) {
                    // Tells the test that the cancellation arrived, then rethrows so that the
                    // coroutine still ends as cancelled.
                    gave_up.set_value();
                    throw;
                }
                co_return vantiro::base::Unit{};
            }
            case Mode::HangBlocking:
                // A blocking call knows nothing of cancellation: only `release` ends it.
                started.set_value();
                // The lambda uses this object from another thread, so the resource has to stay
                // alive until release is set. The test's own shared_ptr sees to that.
                co_await va::run_blocking([this] { release_future.wait(); });
                finished.set_value();
                co_return vantiro::base::Unit{};
        }
        co_return vantiro::base::Unit{};
    }

    // A promise can be set only once, so a resource in a hanging mode is good for a single close.
    // The test sets release; close sets the other three.
    std::promise<void> gave_up, started, release, finished;
    // Members are initialised in the order they are declared, so this one has to stay below
    // release, whose future it takes.
    std::shared_future<void> release_future = release.get_future().share();

private:
    std::string name_;
    Journal& journal_;
    Mode mode_;
};

// Every event from every thread, for the length of a test.
class GlobalCapture {
public:
    GlobalCapture() : consumer_(std::make_shared<vantiro::diag::CapturingConsumer>()) {
        vantiro::diag::set_global_consumer(consumer_);
    }
    // Sets the consumer to null and does not restore an earlier one, so two captures must not be
    // nested.
    ~GlobalCapture() { vantiro::diag::set_global_consumer(nullptr); }
    // Keeps only events with the registry's target, so that logging from the runtime or other code
    // does not disturb the counts in the tests.
    std::vector<vantiro::diag::CapturedEvent> events_of_registry() const {
        std::vector<vantiro::diag::CapturedEvent> out;
        for (auto& e : consumer_->events()) {
            if (e.target == "vantiro_core::resource_registry") out.push_back(std::move(e));
        }
        return out;
    }

private:
    std::shared_ptr<vantiro::diag::CapturingConsumer> consumer_;
};

// Runs shutdown_all to its end on a thread of its own. Capturing by reference works because a
// future from std::async waits for its task when destroyed, so the task can't outlast this call.
void shutdown(va::Runtime& rt, ResourceRegistry& registry) {
    auto done = std::async(std::launch::async, [&] { va::block_on(rt, registry.shutdown_all()); });
    get_or_die(done, "shutdown_all");
}

}  // namespace

TEST(ResourceRegistry, RegistersReplacesAndRefusesPastCapacity) {
    Journal journal;
    ResourceRegistry registry(2);
    auto a = std::make_shared<TestResource>("A", journal);
    auto a2 = std::make_shared<TestResource>("A2", journal);
    auto b = std::make_shared<TestResource>("B", journal);

    // A new key displaces nothing, so success carries a null pointer. Failure is a separate state
    // of the result, which is why both are checked.
    auto first = registry.register_resource("A", a);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, nullptr);
    ASSERT_TRUE(registry.register_resource("B", b));

    // A and B fill both places, so a third key is refused. The error carries the limit, and the
    // entries already held stay as they were.
    auto refused = registry.register_resource("C", std::make_shared<TestResource>("C", journal));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().max, 2u);
    EXPECT_EQ(refused.error().to_string(), "resource registry capacity exceeded (max 2 resources)");
    EXPECT_EQ(fmt::format("{}", refused.error()), "resource registry capacity exceeded (max 2 resources)");
    EXPECT_EQ(registry.count(), 2u);

    // A full registry still replaces an existing key and hands back the old resource.
    auto replaced = registry.register_resource("A", a2);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(*replaced, a);
    EXPECT_EQ(registry.count(), 2u);

    // Keys compare byte for byte.
    EXPECT_FALSE(registry.register_resource("a", a));

    // With a capacity of zero even the first registration is refused; zero does not mean
    // unlimited.
    ResourceRegistry none(0);
    auto zero = none.register_resource("A", a);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().to_string(), "resource registry capacity exceeded (max 0 resources)");
    EXPECT_EQ(none.count(), 0u);

    // Removal hands the resource back unclosed and frees its place.
    EXPECT_EQ(registry.remove("B"), b);
    // Removing a key that is gone gives null and leaves the count at 1.
    EXPECT_EQ(registry.remove("B"), nullptr);
    EXPECT_EQ(registry.count(), 1u);
    // The freed place now admits the key that was refused above. The resource named B goes in
    // under C, since the key is independent of the resource.
    EXPECT_TRUE(registry.register_resource("C", b));

    EXPECT_EQ(ResourceRegistry().max_entries(), 256u);
    EXPECT_TRUE(journal.get().empty());  // nothing closed by registration or removal
    EXPECT_NE(a->as_any<TestResource>(), nullptr);
}

TEST(ResourceRegistry, ShutdownClosesInReverseOrderAndEmptiesTheRegistry) {
    auto rt = va::testing::make_runtime(2);
    GlobalCapture capture;
    Journal journal;
    auto registry = std::make_shared<ResourceRegistry>();

    // Empty: returns at once and logs nothing.
    shutdown(*rt, *registry);
    EXPECT_TRUE(capture.events_of_registry().empty());

    // This one is displaced before the shutdown. The caller gets it back and the registry no
    // longer closes it, so "old B" must not show up in the journal.
    auto old_b = std::make_shared<TestResource>("old B", journal);
    ASSERT_TRUE(registry->register_resource("A", std::make_shared<TestResource>("A", journal)));
    ASSERT_TRUE(registry->register_resource("B", old_b));
    ASSERT_TRUE(registry->register_resource("C", std::make_shared<TestResource>("C", journal)));
    // A replacement keeps the place of its key. Closing in reverse gives C, new B, A; if the new
    // resource had moved to the end, it would close first.
    auto previous = registry->register_resource("B", std::make_shared<TestResource>("new B", journal));
    ASSERT_TRUE(previous);
    EXPECT_EQ(*previous, old_b);
    EXPECT_EQ(registry->count(), 3u);

    shutdown(*rt, *registry);
    EXPECT_EQ(journal.get(), (std::vector<std::string>{"C", "new B", "A"}));
    EXPECT_EQ(registry->count(), 0u);

    // The empty shutdown logged nothing, so these three events come from the second one. They name
    // the key, "B", and not the resource's own name, "new B".
    auto events = capture.events_of_registry();
    ASSERT_EQ(events.size(), 3u);
    const char* keys[] = {"C", "B", "A"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].level, vantiro::diag::Level::Debug);
        EXPECT_EQ(events[i].message, "Shutting down resource");
        EXPECT_EQ(events[i].field_names(), (std::vector<std::string>{"resource_key", "resource_type"}));
        EXPECT_EQ(events[i].value("resource_key"), keys[i]);
        EXPECT_EQ(events[i].value("resource_type"), "TestPool");
    }

    // Usable again afterwards.
    ASSERT_TRUE(registry->register_resource("D", std::make_shared<TestResource>("D", journal)));
    EXPECT_EQ(registry->count(), 1u);
}

TEST(ResourceRegistry, FailingAndHangingClosesDoNotStopTheShutdown) {
    auto rt = va::testing::make_runtime(2);
    GlobalCapture capture;
    Journal journal;
    // A one-second limit keeps the test short; the default is 30 seconds.
    auto registry = std::make_shared<ResourceRegistry>(256, std::chrono::seconds(1));
    // The test keeps pointers to the two hanging resources because it needs their promises after
    // the registry has let go of them.
    auto hang_cancellable = std::make_shared<TestResource>("C", journal, Mode::HangCancellable);
    auto hang_blocking = std::make_shared<TestResource>("D", journal, Mode::HangBlocking);
    // Reverse order meets D first, then C, B and A. Each close that hangs or fails thus has
    // another one after it, and A closing shows that the shutdown got through all of them.
    ASSERT_TRUE(registry->register_resource("A", std::make_shared<TestResource>("A", journal)));
    ASSERT_TRUE(registry->register_resource("B", std::make_shared<TestResource>("B", journal, Mode::Fail)));
    ASSERT_TRUE(registry->register_resource("C", hang_cancellable));
    ASSERT_TRUE(registry->register_resource("D", hang_blocking));

    // The shutdown can't run on this thread, which has to register a resource while D is still
    // closing.
    auto done = std::async(std::launch::async, [&] { va::block_on(*rt, registry->shutdown_all()); });
    // A resource registered while the shutdown runs is kept for a later one.
    auto started = hang_blocking->started.get_future();
    // Once D has begun to close, the shutdown is certainly under way. The count is already 0
    // although C, B and A are still waiting, so the entries are taken out together before the
    // first close.
    get_or_die(started, "close of D");
    EXPECT_EQ(registry->count(), 0u);
    ASSERT_TRUE(registry->register_resource("late", std::make_shared<TestResource>("late", journal)));
    // Returns although release has not been set: D and C each use up their one second, and then
    // the shutdown moves on.
    get_or_die(done, "shutdown_all");

    EXPECT_EQ(journal.get(), (std::vector<std::string>{"D", "C", "B", "A"}));
    EXPECT_EQ(registry->count(), 1u);

    // The abandoned close that honours cancellation is cancelled...
    auto gave_up = hang_cancellable->gave_up.get_future();
    get_or_die(gave_up, "cancellation of C");
    // ...and the one that cannot be cancelled is left to end on its own.
    hang_blocking->release.set_value();
    // Waiting here also keeps the resource and the journal alive until the blocking wait of D is
    // over.
    auto finished = hang_blocking->finished.get_future();
    get_or_die(finished, "blocking close of D");

    // Each close also logs a Debug event, so only the warnings are kept: two timeouts and one
    // failure, in closing order.
    std::vector<vantiro::diag::CapturedEvent> warnings;
    for (auto& e : capture.events_of_registry()) {
        if (e.level == vantiro::diag::Level::Warn) warnings.push_back(e);
    }
    ASSERT_EQ(warnings.size(), 3u);
    // D and C give the same warning, whether or not the close could be cancelled. The limit is
    // logged in whole seconds, as "1".
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(warnings[i].message, "Resource close timed out \xe2\x80\x94 skipping to next resource");
        EXPECT_EQ(warnings[i].field_names(),
                  (std::vector<std::string>{"resource_key", "resource_type", "timeout_secs"}));
        EXPECT_EQ(warnings[i].value("resource_key"), i == 0 ? "D" : "C");
        EXPECT_EQ(warnings[i].value("timeout_secs"), "1");
    }
    // B failed within its time, so its warning carries the error text in place of the timeout. A
    // closed normally and adds none.
    EXPECT_EQ(warnings[2].message, "Resource close failed \xe2\x80\x94 continuing shutdown");
    EXPECT_EQ(warnings[2].field_names(), (std::vector<std::string>{"resource_key", "resource_type", "error"}));
    EXPECT_EQ(warnings[2].value("resource_key"), "B");
    EXPECT_EQ(warnings[2].value("resource_type"), "TestPool");
    EXPECT_EQ(warnings[2].value("error"), "boom");
}
