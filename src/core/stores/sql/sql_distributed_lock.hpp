#pragma once
// SqlDistributedLock: the fenced lock of many processes and hosts, kept in
// `_vantiro_locks` of a PostgreSQL database with one fence sequence for all
// keys. Expiry is judged by the server's clock alone (`now()` in every
// statement), so callers' clocks never decide who holds a key. Each of
// try_acquire, extend and release is one statement keyed by key, fence and
// holder; the object keeps no state beyond its pool.
#include <memory>

#include "base/sql/pool.hpp"
#include "core/stores/locks/distributed_lock.hpp"

namespace vantiro::core::stores {

class SqlDistributedLock final : public DistributedLock {
public:
    explicit SqlDistributedLock(std::shared_ptr<sql::Pool> pool) : pool_(std::move(pool)) {}

    LockOp<std::optional<Lease>> try_acquire(std::string key, std::chrono::nanoseconds ttl) override;
    LockOp<Lease> extend(Lease lease, std::chrono::nanoseconds ttl) override;
    LockOp<base::Unit> release(Lease lease) override;
    // PostgreSQL only (BackendUnsupported otherwise, before any statement);
    // creates the sequence, the table and its expiry index when missing.
    LockOp<base::Unit> ensure_schema() override;

    // A TTL as whole milliseconds (the sub-millisecond rest dropped).
    static std::int64_t ttl_millis(std::chrono::nanoseconds ttl) noexcept;

private:
    std::shared_ptr<sql::Pool> pool_;
};

}  // namespace vantiro::core::stores
