#pragma once
// CacheBackend: where the express read path keeps query results. Keys are
// QueryCacheKeys; every write draws a version from one counter per backend,
// so a larger version is a later write and two writes never share one.
// Implementations may be used from any thread; every operation is awaited
// (a remote store would suspend), and nothing happens before it is.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "core/value.hpp"
#include "tarnwell/cache/query_cache_key.hpp"
#include "tarnwell/error.hpp"

namespace vantiro::tarnwell {

// A live entry: a copy of its value and the version of the write that stored it.
struct CachedEntry {
    core::Value value;
    std::uint64_t version = 0;
};

// The result of compare_and_set.
struct CasOutcome {
    enum class Kind : std::uint8_t {
        Missing,   // no live entry to compare against
        Conflict,  // a live entry of another version (`version`) was left
        Stored,    // stored with the new version (`version`)
    };
    Kind kind = Kind::Missing;
    std::uint64_t version = 0;

    friend bool operator==(const CasOutcome&, const CasOutcome&) = default;
};

class CacheBackend {
public:
    template <class T>
    using Op = boost::asio::awaitable<base::Result<T, TarnWellError>>;

    virtual ~CacheBackend() = default;

    virtual std::string debug() const = 0;
    // The live entry of `key`, or none.
    virtual Op<std::optional<CachedEntry>> get(QueryCacheKey key) = 0;
    // Stores `value` under `key` (replacing any entry); its version.
    virtual Op<std::uint64_t> set(QueryCacheKey key, core::Value value) = 0;
    // Without `expected`: fills an empty or expired slot only (concurrent
    // readers fill a slot once). With it: replaces the live entry of exactly
    // that version. A new version is drawn whether or not anything is stored.
    virtual Op<CasOutcome> compare_and_set(QueryCacheKey key, core::Value value,
                                           std::optional<std::uint64_t> expected) = 0;
    // Removes the entry of `key`, if any.
    virtual Op<base::Unit> invalidate(QueryCacheKey key) = 0;
    // Removes every entry whose key holds ":{model}:" (with a tenant,
    // ":{tenant}:{model}:"); how many went.
    virtual Op<std::size_t> invalidate_model(std::string model, std::optional<std::string> tenant) = 0;
};

}  // namespace vantiro::tarnwell
