/*
 * Exercises a bounded channel with coroutines on a test runtime: refusal when full, delivery after
 * close, waking of parked ends, and order under several producers. The helper coroutines take the
 * channel by reference, so each test keeps it in its own frame while they run. Each test drives
 * them through block_on or a future and checks the outcome on its own thread.
 */
#include "base/async/channel.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/block_on.hpp"
#include "base/async/executor.hpp"
#include "base/async/join_all.hpp"
#include "test_support.hpp"

namespace asio = boost::asio;
namespace va = vantiro::async;
using va::testing::make_runtime;

namespace {

asio::awaitable<bool> send_one(va::Channel<int>& ch, int v) { co_return (co_await ch.send(v)).has_value(); }

asio::awaitable<void> send_and_record(va::Channel<int>& ch, int v, std::vector<bool>& sends_ok) {
    sends_ok.push_back(co_await send_one(ch, v));
}

// With capacity 2, the values 0 and 1 fill the buffer and 99 is refused, so it never shows up in
// the result. The spawned send adds 2 once there is room, the third value triggers the close, and
// the next receive yields nothing, which ends the loop with 0, 1, 2.
asio::awaitable<std::vector<int>> backpressure_and_close(va::Channel<int>& ch, std::vector<bool>& sends_ok) {
    EXPECT_TRUE(ch.try_send(0).has_value());
    EXPECT_TRUE(ch.try_send(1).has_value());
    EXPECT_EQ(ch.try_send(99).error(), va::ChannelError::Full);
    // A full channel parks this send (same strand) until a value is taken.
    asio::co_spawn(co_await asio::this_coro::executor, send_and_record(ch, 2, sends_ok), asio::detached);
    std::vector<int> got;
    while (auto v = co_await ch.receive()) {
        got.push_back(*v);
        if (got.size() == 3) ch.close();  // buffered values are still delivered
    }
    co_return got;
}

// Packs producer and sequence number into one value: producer 2 at i = 5 sends 2005. The count
// must not exceed 1000, or the ranges of two producers would overlap.
asio::awaitable<void> produce(va::Channel<int>& ch, int producer, int count) {
    for (int i = 0; i < count; ++i) EXPECT_TRUE((co_await ch.send(producer * 1000 + i)).has_value());
}

// Stops by count, not by close, so exactly `total` values must be sent and the channel must stay
// open until then. The size is sampled before each receive.
asio::awaitable<std::vector<int>> consume(va::Channel<int>& ch, std::size_t total, std::size_t& max_size) {
    std::vector<int> got;
    while (got.size() < total) {
        max_size = std::max(max_size, ch.size());
        got.push_back(*co_await ch.receive());
    }
    co_return got;
}

}  // namespace

TEST(Channel, BoundedWithBackpressureAndClose) {
    auto rt = make_runtime(2);
    va::Channel<int> ch(2);
    std::vector<bool> sends_ok;
    const auto got = va::block_on(*rt, backpressure_and_close(ch, sends_ok));
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(sends_ok, std::vector<bool>{true});
    EXPECT_TRUE(ch.is_closed());
    EXPECT_EQ(ch.try_send(5).error(), va::ChannelError::Closed);
    EXPECT_FALSE(va::block_on(*rt, send_one(ch, 6)));
    EXPECT_EQ(va::block_on(*rt, ch.receive()), std::nullopt);
}

TEST(Channel, CloseWakesWaitingReceiversAndFailsWaitingSenders) {
    auto rt = make_runtime(2);
    va::Channel<int> empty(1);
    va::Channel<int> full(0);  // rendezvous: every send waits for a receiver
    auto receiver = asio::co_spawn(va::make_task_executor(*rt), empty.receive(), asio::use_future);
    auto sender = asio::co_spawn(va::make_task_executor(*rt), send_one(full, 1), asio::use_future);
    // Both are parked until closed (a wait is a deadlock guard, not a timing check).
    while (true) {
        if (receiver.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) break;
        // Closing again on each round covers a receiver that had not yet started waiting at an
        // earlier close.
        empty.close();
    }
    while (true) {
        if (sender.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) break;
        full.close();
    }
    EXPECT_EQ(receiver.get(), std::nullopt);
    EXPECT_FALSE(sender.get());
}

TEST(Channel, ManyProducersDeliverEveryValueOnceInProducerOrder) {
    auto rt = make_runtime(4);
    va::Channel<int> ch(4);
    constexpr int kProducers = 4;
    constexpr int kEach = 200;
    for (int p = 0; p < kProducers; ++p) {
        asio::co_spawn(va::make_task_executor(*rt), produce(ch, p, kEach), asio::detached);
    }
    std::size_t max_size = 0;
    const auto got = va::block_on(*rt, consume(ch, kProducers * kEach, max_size));
    EXPECT_LE(max_size, ch.capacity());
    std::vector<int> next(kProducers, 0);
    for (int v : got) {
        // Undoes the packing: 2005 gives producer 2 and sequence 5, which must equal next[2]. A
        // lost, repeated or reordered value breaks the match.
        const int p = v / 1000;
        EXPECT_EQ(v % 1000, next[p]) << "producer " << p;
        ++next[p];
    }
    EXPECT_EQ(next, std::vector<int>(kProducers, kEach));
}
