#pragma once
// Fenced distributed locks: at most one holder owns a key at a time, for a
// time to live chosen at each grant, and every grant carries a fence larger
// than every fence granted before it by the same backend, so a resource
// changed under the lock can refuse writes from a holder whose lease has
// been lost.
//
// DistributedLock is the contract (the PostgreSQL lock and the in-process
// lock implement it); `acquire` is one loop over `try_acquire` for all of
// them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/case_error.hpp"
#include "base/result.hpp"
#include "base/text/text_hash.hpp"

namespace vantiro::core {

// One grant. Carries no expiry: the caller keeps track of its TTL.
struct Lease {
    std::string key;
    std::int64_t fence = 0;
    std::string holder;  // random UUID v4 text, new for every grant
    friend bool operator==(const Lease&, const Lease&) = default;
};

enum class LockErrorKind : std::uint8_t {
    Database,
    AcquireTimeout,
    Stale,
    SchemaMigration,
    BackendUnsupported,
    InvariantViolated
};

namespace lock_error {
struct Database {
    std::string message;  // the driver error, already redacted
    friend bool operator==(const Database&, const Database&) = default;
};
struct AcquireTimeout {
    std::string key;
    std::chrono::nanoseconds wait{};
    friend bool operator==(const AcquireTimeout&, const AcquireTimeout&) = default;
};
struct Stale {
    std::string key;
    std::int64_t fence = 0;
    friend bool operator==(const Stale&, const Stale&) = default;
};
struct SchemaMigration {
    std::string message;
    friend bool operator==(const SchemaMigration&, const SchemaMigration&) = default;
};
struct BackendUnsupported {
    std::string message;
    friend bool operator==(const BackendUnsupported&, const BackendUnsupported&) = default;
};
struct InvariantViolated {
    std::string message;
    friend bool operator==(const InvariantViolated&, const InvariantViolated&) = default;
};
}  // namespace lock_error

class LockError
    : public base::CaseError<LockErrorKind, lock_error::Database, lock_error::AcquireTimeout, lock_error::Stale,
                             lock_error::SchemaMigration, lock_error::BackendUnsupported,
                             lock_error::InvariantViolated> {
public:
    using CaseError::CaseError;
    using Database = lock_error::Database;
    using AcquireTimeout = lock_error::AcquireTimeout;
    using Stale = lock_error::Stale;
    using SchemaMigration = lock_error::SchemaMigration;
    using BackendUnsupported = lock_error::BackendUnsupported;
    using InvariantViolated = lock_error::InvariantViolated;

    // "database error: {}", "lock acquire timed out for key '{}' after {}",
    // "lease for key '{}' is stale (fence {} no longer current)",
    // "schema migration failed: {}", "distributed-lock backend unsupported:
    // {}", "distributed lock invariant violated: {}".
    std::string to_string() const;
};

template <class T>
using LockOp = boost::asio::awaitable<base::Result<T, LockError>>;

class DistributedLock {
public:
    static constexpr std::chrono::milliseconds kPollInterval{50};

    virtual ~DistributedLock() = default;
    // A lease, or none when the key is held by an unexpired grant.
    virtual LockOp<std::optional<Lease>> try_acquire(std::string key, std::chrono::nanoseconds ttl) = 0;
    // The same lease with a fresh TTL counted from now; Stale when lost.
    virtual LockOp<Lease> extend(Lease lease, std::chrono::nanoseconds ttl) = 0;
    // Stale when lost.
    virtual LockOp<base::Unit> release(Lease lease) = 0;
    virtual LockOp<base::Unit> ensure_schema() = 0;

    // Tries at once, then every 50 ms (the last pause ends at the deadline,
    // where one more attempt is made) until a lease, an error, or the wait
    // budget is spent (AcquireTimeout with the budget as given). Holds
    // nothing between attempts.
    LockOp<Lease> acquire(std::string key, std::chrono::nanoseconds ttl, std::chrono::nanoseconds wait);
};

// The lock of one process: a table of holders behind one mutex, expiry on
// the monotonic clock, fences counted from 1 per instance. Expired entries
// stay until a grant takes them over or their lease releases them. Every
// check-and-update runs whole under the mutex, and nothing inside it can
// throw part-way, so the table never needs the "broken" state
// (InvariantViolated) that an aborted update would leave.
class InMemoryDistributedLock final : public DistributedLock {
public:
    LockOp<std::optional<Lease>> try_acquire(std::string key, std::chrono::nanoseconds ttl) override;
    LockOp<Lease> extend(Lease lease, std::chrono::nanoseconds ttl) override;
    LockOp<base::Unit> release(Lease lease) override;
    LockOp<base::Unit> ensure_schema() override;

    // Synchronous forms of the three table operations.
    base::Result<std::optional<Lease>, LockError> try_acquire_now(std::string key, std::chrono::nanoseconds ttl);
    base::Result<Lease, LockError> extend_now(Lease lease, std::chrono::nanoseconds ttl);
    base::Result<base::Unit, LockError> release_now(const Lease& lease);

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        std::string holder;
        Clock::time_point expiry;
        std::int64_t fence = 0;
    };
    static Clock::time_point expiry_of(Clock::time_point now, std::chrono::nanoseconds ttl) noexcept;

    std::mutex mutex_;
    std::unordered_map<std::string, Entry, base::TextHash, std::equal_to<>> entries_;
    std::atomic<std::int64_t> fence_counter_{0};
};

}  // namespace vantiro::core
