/*
 * The waiting form of acquire is a polling loop over the single attempt, so a backend supplies
 * only the latter. The in-process backend keeps one entry per key under a mutex, and its
 * coroutines just wrap the synchronous table operations. A lease proves ownership by matching both
 * fence and holder of the stored entry, which a later grant replaces.
 */
#include "core/stores/locks/distributed_lock.hpp"

#include <algorithm>

#include "base/async/sleep.hpp"
#include "base/hash/hash.hpp"
#include "base/text/number_text.hpp"

namespace vantiro::core {

std::string LockError::to_string() const {
    return visit([](const Database& e) { return fmt::format("database error: {}", e.message); },
                 [](const AcquireTimeout& e) {
                     // The duration shown is the budget the caller gave, not the time that passed.
                     return fmt::format("lock acquire timed out for key '{}' after {}", e.key,
                                        base::format_duration(e.wait));
                 },
                 [](const Stale& e) {
                     return fmt::format("lease for key '{}' is stale (fence {} no longer current)", e.key, e.fence);
                 },
                 [](const SchemaMigration& e) { return fmt::format("schema migration failed: {}", e.message); },
                 [](const BackendUnsupported& e) {
                     return fmt::format("distributed-lock backend unsupported: {}", e.message);
                 },
                 [](const InvariantViolated& e) {
                     return fmt::format("distributed lock invariant violated: {}", e.message);
                 });
}

LockOp<Lease> DistributedLock::acquire(std::string key, std::chrono::nanoseconds ttl, std::chrono::nanoseconds wait) {
    using Clock = std::chrono::steady_clock;
    // The range check below subtracts the start from the maximum, since adding a huge wait to the
    // start could overflow.
    const Clock::time_point start = Clock::now();
    // A budget beyond the clock's range waits without a deadline.
    const Clock::time_point deadline = wait >= Clock::time_point::max() - start ? Clock::time_point::max() : start + wait;
    while (true) {
        // The key is passed as a copy because later rounds and the timeout error still need it.
        auto attempt = co_await try_acquire(key, ttl);
        if (!attempt) co_return base::unexpected(std::move(attempt).error());
        if (*attempt) co_return std::move(**attempt);
        const Clock::time_point now = Clock::now();
        // The deadline is tested after an attempt, so a wait of zero still tries once.
        if (now >= deadline) co_return base::unexpected(LockError(LockError::AcquireTimeout{std::move(key), wait}));
        // With a wait of 120 ms and instant attempts, tries fall at about 0, 50, 100 and 120 ms.
        co_await async::sleep_for(std::min<Clock::duration>(deadline - now, kPollInterval));
    }
}

InMemoryDistributedLock::Clock::time_point InMemoryDistributedLock::expiry_of(Clock::time_point now,
                                                                              std::chrono::nanoseconds ttl) noexcept {
    if (ttl >= Clock::time_point::max() - now) return Clock::time_point::max();
    return now + ttl;
}

base::Result<std::optional<Lease>, LockError> InMemoryDistributedLock::try_acquire_now(std::string key,
                                                                                      std::chrono::nanoseconds ttl) {
    // The time is read before the mutex is taken, so a delay there shortens the grant and never
    // lengthens it.
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    // At the exact expiry instant the key is free, so a TTL of zero gives a lease that others can
    // take over at once.
    if (it != entries_.end() && now < it->second.expiry) return std::optional<Lease>();
    // The counter gives its old value, hence the added one: the first fence is 1. Counting under
    // the mutex keeps fences in grant order, and a refused attempt uses none.
    Entry entry{base::Uuid::v4().to_string(), expiry_of(now, ttl), fence_counter_.fetch_add(1) + 1};
    // The lease copies the holder before the entry is moved into the table.
    Lease lease{key, entry.fence, entry.holder};
    if (it != entries_.end()) {
        it->second = std::move(entry);
    } else {
        entries_.emplace(std::move(key), std::move(entry));
    }
    return std::optional<Lease>(std::move(lease));
}

base::Result<Lease, LockError> InMemoryDistributedLock::extend_now(Lease lease, std::chrono::nanoseconds ttl) {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex_);
    auto it = entries_.find(lease.key);
    // Expiry is not checked: a lapsed lease can be extended until another grant takes the key. If
    // fence 4 lapses and 5 is granted, extending 4 gives Stale.
    if (it == entries_.end() || it->second.fence != lease.fence || it->second.holder != lease.holder) {
        return base::unexpected(LockError(LockError::Stale{std::move(lease.key), lease.fence}));
    }
    // The new TTL replaces the remainder: a 10 s lease extended by 3 s after 2 s ends at 5 s.
    it->second.expiry = expiry_of(now, ttl);
    return lease;
}

base::Result<base::Unit, LockError> InMemoryDistributedLock::release_now(const Lease& lease) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(lease.key);
    if (it == entries_.end() || it->second.fence != lease.fence || it->second.holder != lease.holder) {
        return base::unexpected(LockError(LockError::Stale{lease.key, lease.fence}));
    }
    // The fence counter is left alone, so the next grant of this key still gets a larger fence.
    entries_.erase(it);
    return base::Unit{};
}

LockOp<std::optional<Lease>> InMemoryDistributedLock::try_acquire(std::string key, std::chrono::nanoseconds ttl) {
    co_return try_acquire_now(std::move(key), ttl);
}
LockOp<Lease> InMemoryDistributedLock::extend(Lease lease, std::chrono::nanoseconds ttl) {
    co_return extend_now(std::move(lease), ttl);
}
LockOp<base::Unit> InMemoryDistributedLock::release(Lease lease) { co_return release_now(lease); }
LockOp<base::Unit> InMemoryDistributedLock::ensure_schema() { co_return base::Unit{}; }

}  // namespace vantiro::core
