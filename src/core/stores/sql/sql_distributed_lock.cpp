/*
 * Grants time-limited locks as rows of a PostgreSQL table, with expiry judged by the database
 * clock so that clients need not agree on the time. Acquiring returns a lease made of the key, a
 * fence number and a random holder id; extending and releasing match all three, and touching no
 * row means the lease is stale. The sequence and table must exist before that, which is the job of
 * ensure_schema.
 */
#include "core/stores/sql/sql_distributed_lock.hpp"

#include "base/hash/hash.hpp"
#include "base/redact/database_error.hpp"
#include "core/stores/sql/sql_helpers.hpp"
#include "core/stores/sql/sql_idempotency_store.hpp"

namespace vantiro::core::stores {
namespace {

// Fences come from a sequence, so a later takeover of a key gets a higher number than the lease it
// replaces. Attempts that lose also use up a number, so expect gaps.
constexpr const char* kCreateSequence = "CREATE SEQUENCE IF NOT EXISTS _vantiro_lock_fence";
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS _vantiro_locks (\n"
    "                    lock_key    TEXT PRIMARY KEY,\n"
    "                    fence       BIGINT NOT NULL,\n"
    "                    holder      TEXT NOT NULL,\n"
    "                    expires_at  TIMESTAMPTZ NOT NULL\n"
    "                )";
constexpr const char* kCreateIndex =
    "CREATE INDEX IF NOT EXISTS idx_vantiro_locks_expires_at ON _vantiro_locks(expires_at)";
// Insert a free key, take over an expired row, or return nothing.
constexpr const char* kTryAcquire =
    "INSERT INTO _vantiro_locks (lock_key, fence, holder, expires_at) VALUES ($1, nextval('_vantiro_lock_fence'), "
    "$2, now() + ($3 * INTERVAL '1 millisecond')) ON CONFLICT (lock_key) DO UPDATE SET fence = "
    "nextval('_vantiro_lock_fence'), holder = EXCLUDED.holder, expires_at = EXCLUDED.expires_at WHERE "
    "_vantiro_locks.expires_at < now() RETURNING fence";
// Matches on identity and not on time: a lease that has expired but has not been taken over can
// still be extended.
constexpr const char* kExtend =
    "UPDATE _vantiro_locks SET expires_at = now() + ($1 * INTERVAL '1 millisecond') WHERE lock_key = $2 AND fence = "
    "$3 AND holder = $4";
constexpr const char* kRelease = "DELETE FROM _vantiro_locks WHERE lock_key = $1 AND fence = $2 AND holder = $3";

LockError database(const sql::SqlError& error) {
    return LockError(LockError::Database{redact::redact_database_error(error)});
}

}  // namespace

// Whole milliseconds, rounded down: 1,500,000 ns gives 1 and 999,999 ns gives 0. Zero or negative
// also gives 0, and such a lease can be taken over as soon as the database clock moves on.
std::int64_t SqlDistributedLock::ttl_millis(std::chrono::nanoseconds ttl) noexcept {
    return ttl.count() <= 0 ? 0 : ttl.count() / 1'000'000;
}

LockOp<std::optional<Lease>> SqlDistributedLock::try_acquire(std::string key, std::chrono::nanoseconds ttl) {
    // A new holder id per attempt means the lock is not reentrant: a second attempt by the same
    // process is treated like a stranger's.
    std::string holder = base::Uuid::v4().to_string();
    auto r = co_await pool_->execute(sql::Query(kTryAcquire).bind(key).bind(holder).bind(ttl_millis(ttl)));
    if (!r) co_return base::unexpected(database(r.error()));
    // No returned row means that an unexpired lease holds the key; this is a normal outcome, not
    // an error.
    if (r->rows.empty()) co_return std::optional<Lease>();
    auto fence = r->rows.front().get<std::int64_t>("fence");
    if (!fence) co_return base::unexpected(database(fence.error()));
    co_return std::optional<Lease>(Lease{std::move(key), *fence, std::move(holder)});
}

// The new expiry counts from now, not from the old one: extending by 5 s a lease with 20 s left
// shortens it to 5 s. The fence stays the same.
LockOp<Lease> SqlDistributedLock::extend(Lease lease, std::chrono::nanoseconds ttl) {
    auto r = co_await pool_->execute(
        sql::Query(kExtend).bind(ttl_millis(ttl)).bind(lease.key).bind(lease.fence).bind(lease.holder));
    if (!r) co_return base::unexpected(database(r.error()));
    if (r->rows_affected == 0) co_return base::unexpected(LockError(LockError::Stale{std::move(lease.key), lease.fence}));
    co_return std::move(lease);
}

LockOp<base::Unit> SqlDistributedLock::release(Lease lease) {
    auto r = co_await pool_->execute(sql::Query(kRelease).bind(lease.key).bind(lease.fence).bind(lease.holder));
    if (!r) co_return base::unexpected(database(r.error()));
    // If someone else has taken the key over, the fence and holder no longer match, so a late
    // release cannot delete the new owner's row.
    if (r->rows_affected == 0) co_return base::unexpected(LockError(LockError::Stale{std::move(lease.key), lease.fence}));
    co_return base::Unit{};
}

LockOp<base::Unit> SqlDistributedLock::ensure_schema() {
    bool postgres = false;
    {
        // The inner block gives this connection back before the steps below ask the pool for one;
        // with a pool of a single connection they would otherwise wait on it.
        auto conn = co_await pool_->acquire();
        if (!conn) {
            co_return base::unexpected(LockError(LockError::SchemaMigration{
                "failed to acquire connection for backend detection: " + redact::redact_database_error(conn.error())}));
        }
        postgres = is_postgres_backend(conn->backend_name());
    }
    if (!postgres) {
        co_return base::unexpected(
            LockError(LockError::BackendUnsupported{"SqlxDistributedLock supports PostgreSQL only in v1"}));
    }
    struct Step {
        const char* sql;
        const char* failure;
    };
    // The table must precede its index. Each step carries its own message prefix, so the error
    // tells which one failed.
    constexpr Step steps[] = {{kCreateSequence, "failed to create fence sequence: "},
                              {kCreateTable, "failed to create locks table: "},
                              {kCreateIndex, "failed to create expires_at index: "}};
    for (const Step& step : steps) {
        auto r = co_await pool_->execute(sql::Query(step.sql));
        // Two processes creating the same object at once: PostgreSQL's IF
        // NOT EXISTS can still fail the loser on the catalog's unique key,
        // though the object it wanted now exists.
        if (!r && is_unique_violation(r.error().display())) continue;
        if (!r) {
            co_return base::unexpected(
                LockError(LockError::SchemaMigration{step.failure + redact::redact_database_error(r.error())}));
        }
    }
    co_return base::Unit{};
}

}  // namespace vantiro::core::stores
