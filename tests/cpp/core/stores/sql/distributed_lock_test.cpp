// The fenced lock on PostgreSQL: grants, take-overs judged by the server's
// clock, stale leases, the schema step, contention from many callers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/stores/sql/sql_distributed_lock.hpp"
#include "store_backends.hpp"

namespace vantiro::core::stores {
namespace {

using namespace std::chrono_literals;
using testing::must;
using testing::raw;
using testing::run;
using testing::ScratchDatabase;

// Tests the lock against a PostgreSQL server, where the lease rows live. The fixture opens a
// scratch database, goes on only if one is available, and runs the schema step twice to show that
// repeating it does no harm. From there the tests move from one caller's grants and stale leases,
// through a timed-out wait and a closed pool, to six threads that compete for one key through the
// shared lock_.
class PostgresLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_.emplace("postgres");
        VANTIRO_REQUIRE_DATABASE(*db_);
        pool_ = db_->pool();
        lock_ = std::make_shared<SqlDistributedLock>(pool_);
        must(run(lock_->ensure_schema()));
        must(run(lock_->ensure_schema()));
    }
    std::optional<ScratchDatabase> db_;
    DurabilityPool pool_;
    std::shared_ptr<SqlDistributedLock> lock_;
};

TEST_F(PostgresLockTest, GrantRefuseTakeOverAndStale) {
    auto first = must(run(lock_->try_acquire("k", 0ns)));
    ASSERT_TRUE(first);
    EXPECT_GE(first->fence, 1);
    EXPECT_EQ(first->holder.size(), 36u);
    EXPECT_EQ(first->holder[14], '4');
    // The server's clock has to move past the expiry of the 0 ms lease before the next attempt, or
    // the key could still count as held.
    std::this_thread::sleep_for(5ms);
    auto second = must(run(lock_->try_acquire("k", 30s)));
    ASSERT_TRUE(second);  // the 0 ms lease was taken over
    EXPECT_GT(second->fence, first->fence);
    EXPECT_FALSE(must(run(lock_->try_acquire("k", 30s))));
    // A holder that lost the key can neither release nor extend it. Both calls must fail and name
    // the old fence, so the second lease is not disturbed.
    for (auto r : {run(lock_->release(*first)).error(), run(lock_->extend(*first, 1s)).error()}) {
        EXPECT_EQ(r.to_string(), fmt::format("lease for key 'k' is stale (fence {} no longer current)", first->fence));
    }
    EXPECT_EQ(must(run(lock_->extend(*second, 60s))), *second);
    must(run(lock_->release(*second)));
    EXPECT_FALSE(run(lock_->release(*second)));
    EXPECT_EQ(raw(pool_, sql::Query("SELECT lock_key FROM _vantiro_locks")).rows.size(), 0u);
    // The table is empty by now, yet the fence still grows, so numbering does not start again with
    // a new row. If it did, a lease from before could carry the same fence as the current one.
    auto third = must(run(lock_->try_acquire("k", 30s)));
    ASSERT_TRUE(third);
    EXPECT_GT(third->fence, second->fence);
}

TEST_F(PostgresLockTest, AcquireTimesOutWithTheBudget) {
    ASSERT_TRUE(must(run(lock_->try_acquire("busy", 30s))));
    auto r = run(lock_->acquire("busy", 1s, 250ms));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "lock acquire timed out for key 'busy' after 250ms");
    // Parts of a millisecond are cut off, not rounded: 900us gives 0 and 1500us gives 1.
    EXPECT_EQ(SqlDistributedLock::ttl_millis(900us), 0);
    EXPECT_EQ(SqlDistributedLock::ttl_millis(1500us), 1);
}

TEST_F(PostgresLockTest, BackendFailureEndsAcquireAtOnce) {
    auto pool = db_->pool();
    SqlDistributedLock closed(pool);
    pool->close();
    const auto start = std::chrono::steady_clock::now();
    auto r = run(closed.acquire("k", 1s, 5s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LockErrorKind::Database);
    EXPECT_TRUE(r.error().to_string().starts_with("database error: ")) << r.error().to_string();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // no waiting out the budget
}

TEST_F(PostgresLockTest, OnlyPostgres) {
    ScratchDatabase sqlite("sqlite");
    // Building the lock on an SQLite pool succeeds; the backend is refused when ensure_schema
    // runs.
    SqlDistributedLock other(sqlite.pool());
    auto r = run(other.ensure_schema());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "distributed-lock backend unsupported: SqlxDistributedLock supports PostgreSQL only in v1");
}

TEST_F(PostgresLockTest, ContendersGetOneLeaseAtATime) {
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::mutex mutex;
    std::vector<std::int64_t> fences;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                auto lease = run(lock_->acquire("shared", 10s, 10s));
                if (!lease) {
                    ADD_FAILURE() << lease.error().to_string();
                    return;
                }
                // Counts the threads between grant and release, so a value above 1 means two held
                // the key at once. The count drops before the release, because after it the next
                // holder may already have come in.
                if (++inside > 1) overlap = true;
                {
                    std::lock_guard guard(mutex);
                    fences.push_back(lease->fence);
                }
                std::this_thread::sleep_for(2ms);
                --inside;
                EXPECT_TRUE(run(lock_->release(*lease)));
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(overlap.load());
    // Six threads with five rounds each make 30 grants. Fences are appended while the lease is
    // held, so their order in the list is the order of the grants and must be ascending.
    EXPECT_EQ(fences.size(), 30u);
    EXPECT_TRUE(std::is_sorted(fences.begin(), fences.end()));
}

}  // namespace
}  // namespace vantiro::core::stores
