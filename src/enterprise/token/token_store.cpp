/*
 * Keeps issued tokens and revoked values in memory. Records sit in a vector in storage order and
 * in an index by SHA-256 digest; both hold pointers to the same objects, so a change made through
 * one shows in the other. Revoked values live in a separate map under a second lock, and a value
 * can be revoked without having a record. Code that holds both locks takes the records lock first,
 * then the revoked lock. An exception inside a locked section marks that lock broken, and later
 * operations on it report failure or their closed answer.
 */
#include "enterprise/token/token_store.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/crypto/mac.hpp"
#include "base/crypto/secret.hpp"

namespace vantiro::enterprise {

std::string_view token_type_text(TokenType t) {
    switch (t) {
        case TokenType::Jwt: return "jwt";
        case TokenType::Opaque: return "opaque";
        case TokenType::ApiKey: return "api_key";
    }
    return "";
}

// Reverse of token_type_text. The match is exact, so "JWT" gives nothing.
std::optional<TokenType> parse_token_type(std::string_view text) {
    if (text == "jwt") return TokenType::Jwt;
    if (text == "opaque") return TokenType::Opaque;
    if (text == "api_key") return TokenType::ApiKey;
    return std::nullopt;
}

DateTime utc_now() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
    DateTime t;
    t.secs = ns / 1'000'000'000;
    std::int64_t rem = ns % 1'000'000'000;
    // Division truncates toward zero, so times before 1970 leave a negative remainder. For ns =
    // -1, secs is 0 and rem is -1; the correction gives secs = -1 and nanos = 999999999, the same
    // instant with a non-negative fraction.
    if (rem < 0) {
        rem += 1'000'000'000;
        --t.secs;
    }
    t.nanos = static_cast<std::uint32_t>(rem);
    return t;
}

namespace {

// A record is no longer active at the exact instant of its expiry.
bool active_at(const TokenData& r, const DateTime& now) { return !r.expires_at || now < *r.expires_at; }

// The first candidate whose value equals `value`, compared without an early
// exit over equal lengths.
const TokenData* first_equal(const std::vector<TokenData>& candidates, std::string_view value) {
    for (const auto& c : candidates) {
        if (base::crypto::ct_equal(c.value, value)) return &c;
    }
    return nullptr;
}

// The result is 32 raw bytes, not hex, and may contain zero bytes, hence the explicit length.
std::string digest_key(std::string_view value) {
    base::crypto::MacBuffer d;
    base::crypto::digest(base::crypto::Digest::Sha256, value, d);
    return std::string(reinterpret_cast<const char*>(d.data()), 32);
}

EnterpriseError poisoned() {
    return EnterpriseError::token_store(std::string("lock poisoned: ") + std::string(k_poisoned_lock_text));
}

// A reader-writer lock that stays broken once a holder failed inside it.
struct BreakableLock {
    std::shared_mutex mutex;
    // Atomic because it is also read before the mutex is taken. Nothing in this file sets it back
    // to false.
    std::atomic<bool> broken{false};
};

// Runs `f` under the lock (shared or exclusive); a failure inside breaks the
// lock. Returns false when the lock is, or became, broken.
template <bool kExclusive, class F>
bool locked(BreakableLock& l, F&& f) {
    // Lets callers give up on a broken lock without waiting for the mutex.
    if (l.broken.load(std::memory_order_acquire)) return false;
    try {
        if constexpr (kExclusive) {
            std::unique_lock g(l.mutex);
            // Tested again because the lock may have been marked broken while this thread waited.
            if (l.broken.load(std::memory_order_relaxed)) return false;
            f();
        } else {
            std::shared_lock g(l.mutex);
            if (l.broken.load(std::memory_order_relaxed)) return false;
            f();
        }
        return true;
    } catch (...) {
        // The exception stops here and callers see only false. Readers count too: running out of
        // memory while copying a record under the shared lock also breaks it.
        l.broken.store(true, std::memory_order_release);
        return false;
    }
}

}  // namespace

// Works through the public operations alone, so it suits a store without an index. Active records
// come first in the list and win.
std::optional<TokenData> TokenStore::find_for_validation(std::string_view value) {
    std::vector<TokenData> candidates = list_active();
    // get() may return an expired or revoked record that list_active() leaves out. It is added
    // last, so it is chosen only when no active record has the value.
    if (auto stored = get(value)) {
        const bool listed = std::any_of(candidates.begin(), candidates.end(),
                                        [&](const TokenData& c) { return c.value == stored->value; });
        if (!listed) candidates.push_back(std::move(*stored));
    }
    if (const TokenData* hit = first_equal(candidates, value)) return *hit;
    return std::nullopt;
}

struct InMemoryTokenStore::Impl {
    BreakableLock records_lock;
    std::vector<std::shared_ptr<TokenData>> records;  // storage order
    // SHA-256 of the value -> its records in storage order.
    std::unordered_map<std::string, std::vector<std::shared_ptr<TokenData>>> by_digest;

    BreakableLock revoked_lock;
    // Revoked value -> the expiry of its record when revoked (none: no
    // record, or a record that never expires).
    std::unordered_map<std::string, std::optional<DateTime>> revoked;

    // The caller must hold the records lock for as long as it uses the returned pointer. Null
    // means no record has this digest, which cleanup relies on.
    const std::vector<std::shared_ptr<TokenData>>* with_value(std::string_view value) const {
        auto it = by_digest.find(digest_key(value));
        return it == by_digest.end() ? nullptr : &it->second;
    }
};

InMemoryTokenStore::InMemoryTokenStore() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
InMemoryTokenStore::~InMemoryTokenStore() = default;

EnterpriseResult<Unit> InMemoryTokenStore::store(const TokenData& record) {
    // Copy and digest are made before locking, which keeps the exclusive section short and means a
    // failed allocation here does not break the lock.
    auto copy = std::make_shared<TokenData>(record);
    const std::string key = digest_key(record.value);
    const bool ok = locked<true>(impl_->records_lock, [&] {
        // A value stored twice is kept twice; get() and update_expiry() then work on the earlier
        // record.
        impl_->records.push_back(copy);
        impl_->by_digest[key].push_back(copy);
    });
    if (!ok) return unexpected(poisoned());
    return Unit{};
}

std::optional<TokenData> InMemoryTokenStore::get(std::string_view value) {
    std::optional<TokenData> out;
    locked<false>(impl_->records_lock, [&] {
        if (const auto* list = impl_->with_value(value)) {
            for (const auto& r : *list) {
                // The full value is compared because the index only narrows the search to equal
                // digests.
                if (r->value == value) {
                    out = *r;
                    break;
                }
            }
        }
    });
    return out;
}

EnterpriseResult<Unit> InMemoryTokenStore::revoke(std::string_view value) {
    // The record's expiry tells cleanup when the revocation can go.
    std::optional<DateTime> hint;
    // get() releases the records lock before the revoked lock is taken, so the two are not nested
    // here. Without a record the hint stays empty, and cleanup keeps such a revocation.
    const auto record = get(value);
    if (record) hint = record->expires_at;
    const bool ok = locked<true>(impl_->revoked_lock, [&] {
        auto [it, inserted] = impl_->revoked.try_emplace(std::string(value), hint);
        // Revoking again can only lengthen how long the entry is kept. A stored expiry of 100
        // becomes 200 for a hint of 200, becomes none for an empty hint, and stays 100 for a hint
        // of 50.
        if (!inserted && it->second && (!hint || *hint > *it->second)) it->second = hint;
    });
    if (!ok) return unexpected(poisoned());
    return Unit{};
}

bool InMemoryTokenStore::is_revoked(std::string_view value) {
    bool found = false;
    const bool ok = locked<false>(impl_->revoked_lock, [&] { found = impl_->revoked.contains(std::string(value)); });
    return ok ? found : true;  // a store that cannot answer treats the token as revoked
}

std::vector<TokenData> InMemoryTokenStore::list_active() {
    const DateTime now = utc_now();
    std::vector<TokenData> out;
    bool revoked_ok = true;
    // Both locks are held together, so records and revocations are seen in one consistent state.
    const bool ok = locked<false>(impl_->records_lock, [&] {
        revoked_ok = locked<false>(impl_->revoked_lock, [&] {
            for (const auto& r : impl_->records) {
                if (active_at(*r, now) && !impl_->revoked.contains(r->value)) out.push_back(*r);
            }
        });
    });
    if (!ok || !revoked_ok) return {};
    return out;
}

std::size_t InMemoryTokenStore::cleanup_expired() {
    const DateTime now = utc_now();
    std::size_t removed = 0;
    const bool ok = locked<true>(impl_->records_lock, [&] {
        auto& recs = impl_->records;
        // The stable form keeps storage order, on which "first stored record" depends. It also
        // leaves the expired records intact behind keep, where the loop below still reads their
        // values.
        auto keep = std::stable_partition(recs.begin(), recs.end(),
                                          [&](const auto& r) { return !r->expires_at || now < *r->expires_at; });
        for (auto it = keep; it != recs.end(); ++it) {
            auto idx = impl_->by_digest.find(digest_key((*it)->value));
            if (idx != impl_->by_digest.end()) {
                // Compares pointers, not contents, so another record with the same value stays
                // indexed.
                std::erase(idx->second, *it);
                // An empty list left behind would make with_value() return non-null, and the
                // revocation of that value would then not be dropped below.
                if (idx->second.empty()) impl_->by_digest.erase(idx);
            }
        }
        removed = static_cast<std::size_t>(recs.end() - keep);
        recs.erase(keep, recs.end());
    });
    if (!ok) return 0;
    // Revocations whose token expired beyond the leeway of any verifier and
    // whose value no kept record carries (records lock first, as everywhere).
    DateTime horizon = now;
    // With now at 1000 and a grace of 60 the horizon is 940: a revocation with expiry 930 may go,
    // one with 950 stays.
    horizon.secs -= k_revocation_grace_secs;
    locked<false>(impl_->records_lock, [&] {
        locked<true>(impl_->revoked_lock, [&] {
            std::erase_if(impl_->revoked, [&](const auto& entry) {
                // Entries without an expiry are kept for good, since nothing tells when their
                // token stops being valid.
                return entry.second && *entry.second <= horizon && impl_->with_value(entry.first) == nullptr;
            });
        });
    });
    return removed;
}

EnterpriseResult<Unit> InMemoryTokenStore::update_expiry(std::string_view value, DateTime expires_at) {
    bool found = false;
    const bool ok = locked<true>(impl_->records_lock, [&] {
        if (const auto* list = impl_->with_value(value)) {
            for (const auto& r : *list) {
                if (r->value == value) {
                    // Changes the object shared with the storage-order list, so list_active() and
                    // cleanup use the new expiry too.
                    r->expires_at = expires_at;
                    found = true;
                    break;
                }
            }
        }
    });
    if (!ok) return unexpected(poisoned());
    if (!found) return unexpected(EnterpriseError::token_store("token not found for expiry update"));
    return Unit{};
}

std::optional<TokenData> InMemoryTokenStore::find_for_validation(std::string_view value) {
    const DateTime now = utc_now();
    std::optional<TokenData> active, first;
    const bool ok = locked<false>(impl_->records_lock, [&] {
        const auto* list = impl_->with_value(value);
        if (!list) return;
        // If the revoked lock is already broken the walk does not run, both results stay empty and
        // the token counts as not found.
        locked<false>(impl_->revoked_lock, [&] {
            for (const auto& r : *list) {
                if (!base::crypto::ct_equal(r->value, value)) continue;  // a digest collision
                if (!first) first = *r;
                if (active_at(*r, now) && !impl_->revoked.contains(r->value)) {
                    active = *r;
                    break;
                }
            }
        });
    });
    if (!ok) return std::nullopt;
    // Falling back to an inactive record lets the caller tell an expired token from an unknown
    // one.
    return active ? active : first;
}

void InMemoryTokenStore::break_records_lock_for_testing() { impl_->records_lock.broken = true; }
void InMemoryTokenStore::break_revoked_lock_for_testing() { impl_->revoked_lock.broken = true; }
// Takes the mutex directly and not through locked(), so the count can be read even after the lock
// was marked broken.
std::size_t InMemoryTokenStore::revoked_count_for_testing() {
    std::shared_lock g(impl_->revoked_lock.mutex);
    return impl_->revoked.size();
}

}  // namespace vantiro::enterprise
