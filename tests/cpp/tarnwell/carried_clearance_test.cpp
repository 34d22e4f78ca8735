// An operation run under a carried clearance reads that clearance on every
// worker it resumes on, and leaves each worker's own clearance as it was.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "base/async/spawn.hpp"
#include "tarnwell/classification/carried_clearance.hpp"
#include "tarnwell/classification/masking.hpp"

using namespace vantiro;
using namespace vantiro::tarnwell;
namespace asio = boost::asio;

namespace {

// Reads the clearance before and after several suspensions (timers resume on
// whichever worker is free).
asio::awaitable<std::vector<DataClassification>> read_across_hops() {
    std::vector<DataClassification> seen{current_caller_clearance()};
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 8; ++i) {
        asio::steady_timer timer(executor, std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
        seen.push_back(current_caller_clearance());
    }
    co_return seen;
}

asio::awaitable<std::vector<DataClassification>> carried(DataClassification c) {
    co_return co_await with_clearance(c, read_across_hops());
}

asio::awaitable<DataClassification> plain_read() { co_return current_caller_clearance(); }

TEST(CarriedClearance, FollowsTheOperationAcrossWorkers) {
    async::RuntimeOptions options;
    options.worker_threads = 4;
    auto runtime = std::move(*async::Runtime::create(options));
    for (DataClassification c : {DataClassification::PII, DataClassification::HighlyConfidential}) {
        const auto seen = async::block_on(*runtime, carried(c));
        ASSERT_EQ(seen.size(), 9u);
        for (DataClassification s : seen) EXPECT_EQ(s, c);
    }
    // Uncarried, a worker reads its own (Public) clearance, which the carried
    // runs left untouched.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(async::block_on(*runtime, plain_read()), DataClassification::Public);
    // Masking inside the operation follows the carried clearance.
    auto masked = [](DataClassification c) -> asio::awaitable<core::Value> {
        co_return co_await with_clearance(c, []() -> asio::awaitable<core::Value> {
            core::ValueMap record;
            record.insert_or_assign("v", core::Value("secret"));
            FieldClassifications fields;
            fields.emplace("v", std::make_pair(DataClassification::PII, MaskingStrategy::Redact));
            co_return *apply_classification_to_record(std::move(record), fields).find("v");
        }());
    };
    EXPECT_EQ(async::block_on(*runtime, masked(DataClassification::PII)), core::Value("secret"));
    EXPECT_EQ(async::block_on(*runtime, masked(DataClassification::Public)), core::Value("[REDACTED]"));
}

// Reads the clearance in a task the operation spawns on its own executor and
// after a completion that a thread of no runtime hands back to it.
asio::awaitable<std::vector<DataClassification>> read_in_spawned_and_foreign_steps() {
    auto executor = co_await asio::this_coro::executor;
    std::vector<DataClassification> seen{current_caller_clearance()};
    seen.push_back(co_await asio::co_spawn(executor, plain_read(), asio::use_awaitable));
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [](auto handler) {
            std::thread([h = std::move(handler)]() mutable {
                auto ex = asio::get_associated_executor(h);
                asio::post(ex, std::move(h));
            }).detach();
        },
        asio::use_awaitable);
    seen.push_back(current_caller_clearance());
    co_return seen;
}

// A blocking caller that starts its operation under the clearance directly
// (no second spawn) carries it the same way: on the calling thread's first
// steps, on every worker it resumes on, in a task the operation spawns, after
// a completion from a foreign thread, and on a single-threaded runtime that
// the caller drives; the caller's own clearance is left as it was, and calls
// in turn with another clearance, or none, see theirs only.
TEST(CarriedClearance, StartedUnderTheClearanceByABlockingCaller) {
    struct Case {
        const char* name;
        asio::awaitable<std::vector<DataClassification>> (*op)();
        std::size_t readings;
    };
    const Case cases[] = {{"across timer hops", &read_across_hops, 9},
                          {"in spawned and foreign steps", &read_in_spawned_and_foreign_steps, 3}};
    for (const Case& k : cases) {
        for (auto flavor : {async::RuntimeFlavor::MultiThread, async::RuntimeFlavor::CurrentThread}) {
            SCOPED_TRACE(std::string(k.name) + (flavor == async::RuntimeFlavor::MultiThread ? ", multi-threaded" : ", single-threaded"));
            async::RuntimeOptions options;
            options.flavor = flavor;
            options.worker_threads = 4;
            auto runtime = std::move(*async::Runtime::create(options));
            for (DataClassification c : {DataClassification::PII, DataClassification::HighlyConfidential, DataClassification::Public}) {
                const auto seen = async::block_on_adapted(*runtime, k.op(), UnderClearance{c});
                ASSERT_EQ(seen.size(), k.readings);
                for (DataClassification s : seen) EXPECT_EQ(s, c);
                EXPECT_EQ(current_caller_clearance(), DataClassification::Public);
                EXPECT_EQ(async::block_on(*runtime, plain_read()), DataClassification::Public);
            }
        }
    }
}

// An operation that a runtime's own worker starts, where the caller's thread
// runs none of it, carries the clearance the same way.
TEST(CarriedClearance, StartedByAWorker) {
    async::RuntimeOptions options;
    options.worker_threads = 2;
    auto runtime = std::move(*async::Runtime::create(options));
    std::promise<std::vector<DataClassification>> from_worker;
    async::spawn(*runtime, [](async::Runtime& rt, std::promise<std::vector<DataClassification>>& out) -> asio::awaitable<void> {
        out.set_value(async::block_on_adapted(rt, read_in_spawned_and_foreign_steps(), UnderClearance{DataClassification::PII}));
        co_return;
    }(*runtime, from_worker));
    const auto seen = from_worker.get_future().get();
    ASSERT_EQ(seen.size(), 3u);
    for (DataClassification s : seen) EXPECT_EQ(s, DataClassification::PII);
}

}  // namespace
