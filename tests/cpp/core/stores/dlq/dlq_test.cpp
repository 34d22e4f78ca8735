/*
 * Tests the in-memory dead letter queue, the sink that adapts it for the runtime, and the
 * conversion of a database row into a queue entry. Queue operations are awaitables, which the
 * fixture drives to completion on a small runtime so that the checks read sequentially. Entries
 * leave in arrival order, a full queue refuses new ones, and ids are filled in on push where
 * missing. The row tests need no runtime: they damage one good row in different ways and compare
 * the exact error text.
 */
#include "core/stores/dlq/in_memory_dlq.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/block_on.hpp"
#include "base/async/join_all.hpp"
#include "base/async/test_support.hpp"
#include "base/hash/hash.hpp"

namespace vantiro::core::dlq {
namespace {

class DlqTest : public ::testing::Test {
protected:
    // Blocks the test thread until the operation finishes. Most operations return a Result, so the
    // tests unwrap twice where the value inside is itself an optional.
    template <class T>
    T run(boost::asio::awaitable<T> op) {
        return async::block_on(*rt_, std::move(op));
    }

    // With the default empty id the queue assigns one on push; a test passes an id only when it
    // needs a known or duplicate one.
    DeadLetterEntry entry(std::string run_id, std::string id = {}) {
        DeadLetterEntry e = make_dead_letter_entry(std::move(run_id), "hash", "boom");
        e.id = std::move(id);
        return e;
    }

    // Keeps the order of the entries, so comparing the result checks position as well as
    // membership.
    std::vector<std::string> run_ids(const std::vector<DeadLetterEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.run_id);
        return out;
    }

    std::shared_ptr<async::Runtime> rt_ = async::testing::make_runtime(2);
};

TEST_F(DlqTest, NewEntry) {
    const auto e = make_dead_letter_entry("run", "hash", "boom");
    EXPECT_TRUE(e.id.empty());
    EXPECT_EQ(e.run_id, "run");
    EXPECT_EQ(e.workflow_hash, "hash");
    EXPECT_EQ(e.error, "boom");
    EXPECT_TRUE(e.inputs.empty());
    EXPECT_TRUE(e.partial_results.empty());
    EXPECT_EQ(e.retry_count, 0u);
    // A stamp such as 2024-03-01T08:05:09Z has 20 characters: whole seconds, no fraction, with 'T'
    // at index 10.
    ASSERT_EQ(e.failed_at.size(), 20u);
    EXPECT_EQ(e.failed_at[10], 'T');
    EXPECT_EQ(e.failed_at.back(), 'Z');
}

TEST_F(DlqTest, CapacityBoundsPushes) {
    InMemoryDlq q(2);
    EXPECT_TRUE(run(q.push(entry("a"))));
    EXPECT_TRUE(run(q.push(entry("b"))));
    // A full queue turns the newcomer away instead of evicting the oldest, so "a" and "b" are both
    // still listed below.
    auto full = run(q.push(entry("c")));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), DlqError::full(2));
    EXPECT_EQ(full.error().to_string(), "dead letter queue is full (capacity: 2)");
    EXPECT_EQ(*run(q.len()), 2u);
    EXPECT_EQ(run_ids(*run(q.list(10))), (std::vector<std::string>{"a", "b"}));

    // The arrow goes through the Result to the optional inside it. Popping the oldest entry frees
    // the slot that the next push of "c" needs.
    ASSERT_EQ(run(q.pop())->value().run_id, "a");
    EXPECT_TRUE(run(q.push(entry("c"))));
    EXPECT_EQ(run_ids(*run(q.peek(10))), (std::vector<std::string>{"b", "c"}));

    // Zero means no room at all, not an unlimited queue.
    InMemoryDlq none(0);
    auto refused = run(none.push(entry("a")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "dead letter queue is full (capacity: 0)");
    EXPECT_TRUE(*run(none.is_empty()));
}

TEST_F(DlqTest, IdsAreAssignedOnlyWhenEmpty) {
    InMemoryDlq q(10);
    const auto e = entry("a");
    ASSERT_TRUE(run(q.push(e)));
    // The same const entry goes in twice with its id still empty, so each stored copy receives an
    // id of its own.
    ASSERT_TRUE(run(q.push(e)));
    ASSERT_TRUE(run(q.push(entry("x1", "x"))));
    // An id supplied by the caller is kept even when it is already in the queue; ids are not a
    // unique key here.
    ASSERT_TRUE(run(q.push(entry("x2", "x"))));
    const auto all = *run(q.list(10));
    ASSERT_EQ(all.size(), 4u);
    base::Uuid parsed;
    for (int i = 0; i < 2; ++i) {
        // A UUID in text form has 32 hex digits and 4 hyphens. Index 14 opens the third group,
        // after 8 + 1 + 4 + 1 characters, and holds the version digit.
        EXPECT_EQ(all[i].id.size(), 36u);
        EXPECT_TRUE(base::Uuid::parse(all[i].id, parsed)) << all[i].id;
        EXPECT_EQ(all[i].id, parsed.to_string());  // lower case
        EXPECT_EQ(all[i].id[14], '4');
    }
    EXPECT_NE(all[0].id, all[1].id);
    EXPECT_EQ(all[2].id, "x");
    EXPECT_EQ(all[3].id, "x");

    // remove takes the older of two equal ids and keeps the others' order.
    auto removed = *run(q.remove("x"));
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->run_id, "x1");
    EXPECT_EQ(run_ids(*run(q.list(10))), (std::vector<std::string>{"a", "a", "x2"}));
    // A missing id is a successful call with an empty optional, not an error. The upper-case "X"
    // misses too, since ids are compared with case.
    EXPECT_EQ(*run(q.remove("nope")), std::nullopt);
    EXPECT_EQ(*run(q.remove("X")), std::nullopt);
}

TEST_F(DlqTest, PeekAndListCopyWithoutChanging) {
    InMemoryDlq q(10);
    EXPECT_TRUE(*run(q.is_empty()));
    // Popping an empty queue likewise succeeds and returns nullopt.
    EXPECT_EQ(*run(q.pop()), std::nullopt);
    for (const char* r : {"a", "b", "c"}) ASSERT_TRUE(run(q.push(entry(r))));
    EXPECT_FALSE(*run(q.is_empty()));
    EXPECT_TRUE(run(q.peek(0))->empty());
    // A count below the length returns the oldest entries, and one above it returns whatever there
    // is. The length check at the end confirms that none of these reads consumed an entry.
    EXPECT_EQ(run_ids(*run(q.peek(2))), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(run_ids(*run(q.peek(10))), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(run_ids(*run(q.list(10))), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(*run(q.len()), 3u);
}

TEST_F(DlqTest, ConcurrentPushesNeverExceedCapacity) {
    auto q = std::make_shared<InMemoryDlq>(5);
    // The queue is passed as a parameter rather than captured: parameters are copied into the
    // coroutine frame, so the queue stays alive across suspensions.
    auto pushes = [](std::shared_ptr<InMemoryDlq> q) -> boost::asio::awaitable<int> {
        std::vector<boost::asio::awaitable<base::Result<base::Unit, DlqError>>> ops;
        for (int i = 0; i < 20; ++i) {
            DeadLetterEntry e;
            e.run_id = std::to_string(i);
            ops.push_back(q->push(std::move(e)));
        }
        int accepted = 0;
        // With room for 5 and 20 pushes awaited together, exactly 5 must succeed. A capacity check
        // made apart from the insertion could let more through.
        for (auto& r : co_await async::join_all(std::move(ops))) accepted += r ? 1 : 0;
        co_return accepted;
    };
    EXPECT_EQ(run(pushes(q)), 5);
    EXPECT_EQ(*run(q->len()), 5u);
}

TEST_F(DlqTest, RuntimeSinkReportsTheErrorText) {
    auto q = std::make_shared<InMemoryDlq>(1);
    auto sink = runtime_sink(q);
    EXPECT_TRUE(run(sink->push(entry("a"))));
    auto full = run(sink->push(entry("b")));
    ASSERT_FALSE(full);
    // The sink's error is the plain message text, where the queue itself returns a DlqError.
    EXPECT_EQ(full.error(), "dead letter queue is full (capacity: 1)");
    EXPECT_EQ(*run(q->len()), 1u);
}

// A row as a driver would hand it over: TEXT columns and one integer.
struct FakeRow {
    // The transparent comparator allows lookup by string_view without building a string.
    std::map<std::string, std::string, std::less<>> texts;
    // Emptied by tests to imitate a column of the wrong type. The int32 accessor ignores the
    // column name because the row has a single integer.
    std::optional<std::int32_t> retry_count = 3;
    base::Result<std::string, std::string> text(std::string_view column) const {
        const auto it = texts.find(column);
        if (it == texts.end()) return base::unexpected(std::string("no such column"));
        return it->second;
    }
    base::Result<std::int32_t, std::string> int32(std::string_view) const {
        if (!retry_count) return base::unexpected(std::string("mismatched types"));
        return *retry_count;
    }
};

// The partial_results text has white space and line breaks around its JSON on purpose, so that
// reading it shows they are tolerated.
FakeRow good_row() {
    return FakeRow{{{"id", "i"},
                    {"run_id", "r"},
                    {"workflow_hash", "h"},
                    {"error", "e"},
                    {"inputs", R"({"n":1})"},
                    {"partial_results", " {\"a\":{\"out\":true}}\r\n\t"},
                    {"failed_at", "2024-03-01T08:05:09Z"}}};
}

TEST(DlqRow, ReadsAnEntry) {
    auto e = dlq_entry_from_row(good_row());
    ASSERT_TRUE(e) << e.error().to_string();
    EXPECT_EQ(e->id, "i");
    EXPECT_EQ(e->run_id, "r");
    EXPECT_EQ(e->workflow_hash, "h");
    EXPECT_EQ(e->error, "e");
    EXPECT_EQ(e->inputs, (ValueMap{{"n", Value(1)}}));
    EXPECT_EQ(e->partial_results.at("a"), (ValueMap{{"out", Value(true)}}));
    EXPECT_EQ(e->retry_count, 3u);
    EXPECT_EQ(e->failed_at, "2024-03-01T08:05:09Z");

    auto negative = good_row();
    negative.retry_count = -1;
    // The signed column is converted to an unsigned 32-bit count without a range check: -1 wraps
    // to 2^32 - 1.
    EXPECT_EQ(dlq_entry_from_row(negative)->retry_count, 4294967295u);
    auto empty = good_row();
    empty.texts["inputs"] = "{}";
    EXPECT_TRUE(dlq_entry_from_row(empty)->inputs.empty());
}

TEST(DlqRow, FirstFailingStepDecides) {
    // Each case alters a fresh good row. Columns in JSON errors count from 1: in {"a":1} the
    // offending 1 is the sixth character.
    struct Case {
        std::function<void(FakeRow&)> change;
        const char* error;
    } cases[] = {
        {[](FakeRow& r) { r.texts.erase("id"); }, "DLQ error: column id: no such column"},
        {[](FakeRow& r) { r.texts.erase("error"); }, "DLQ error: column error: no such column"},
        {[](FakeRow& r) { r.retry_count.reset(); }, "DLQ error: column retry_count: mismatched types"},
        {[](FakeRow& r) {
             // Two columns are broken at once; the reported one shows that retry_count is read
             // before failed_at.
             r.retry_count.reset();
             r.texts.erase("failed_at");
         },
         "DLQ error: column retry_count: mismatched types"},
        {[](FakeRow& r) { r.texts.erase("failed_at"); }, "DLQ error: column failed_at: no such column"},
        {[](FakeRow& r) {
             // Both JSON texts are bad, and the error names inputs, so that is parsed first. The
             // stray x is the fourth character.
             r.texts["inputs"] = "{} x";
             r.texts["partial_results"] = "[";
         },
         "DLQ error: deserialize inputs: trailing characters at line 1 column 4"},
        {[](FakeRow& r) { r.texts["partial_results"] = R"({"a":1})"; },
         "DLQ error: deserialize partial_results: invalid type: integer `1`, expected a map at line 1 column 6"},
    };
    for (const auto& c : cases) {
        auto row = good_row();
        c.change(row);
        auto e = dlq_entry_from_row(row);
        ASSERT_FALSE(e) << c.error;
        // Missing columns, wrong types and bad JSON all share one kind, so only the text tells
        // them apart.
        EXPECT_EQ(e.error().kind(), DlqError::Kind::Backend);
        EXPECT_EQ(e.error().to_string(), c.error);
    }
}

}  // namespace
}  // namespace vantiro::core::dlq
