// The query cache: its key texts and the in-process backend (versions,
// expiry, compare-and-set, model invalidation, the bound, concurrent use).
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "engine_support.hpp"
#include "tarnwell/cache/in_memory_cache.hpp"
#include "tarnwell/cache/query_cache_key.hpp"

namespace vantiro::tarnwell {
namespace {

using testing::run;
using Kind = CasOutcome::Kind;
using std::chrono::seconds;

// Checks the key builder first, then drives the in-process cache directly through its `_now`
// calls, and last through the awaited contract and an engine. Time-dependent tests hand the cache
// a clock they move themselves, so expiry is exact and needs no sleeping. Versions tie the cache
// tests together: a write returns one, a read reports it, and compare-and-set takes it back as the
// expected value. This helper supplies the only model property the key tests vary, whether the
// tenant becomes part of the key.
ModelDefinition model(const char* name, bool multi_tenant) {
    ModelDefinition m(name, "t");
    m.is_multi_tenant = multi_tenant;
    return m;
}

TEST(QueryCacheKey, TextsPerTenancy) {
    struct Case {
        bool multi_tenant;
        // No value means that no tenant was supplied, while an empty string is a supplied tenant.
        // For a multi-tenant model the empty one keeps its slot, which gives the two adjacent
        // colons in `ns::User`.
        std::optional<std::string_view> tenant;
        const char* id;
        const char* text;
    } cases[] = {
        {false, std::nullopt, "42", "tarnwell:v3:ns:User:read:42"},
        {false, "acme", "42", "tarnwell:v3:ns:User:read:42"},  // a single-tenant model ignores the tenant
        {true, "acme", "42", "tarnwell:v3:ns:acme:User:read:42"},
        {true, "beta", "42", "tarnwell:v3:ns:beta:User:read:42"},
        {true, "", "42", "tarnwell:v3:ns::User:read:42"},
        {false, std::nullopt, "a:b", "tarnwell:v3:ns:User:read:a:b"},
    };
    for (const auto& c : cases) {
        auto key = QueryCacheKey::for_model("ns", model("User", c.multi_tenant), "read", c.id, c.tenant);
        ASSERT_TRUE(key) << c.text;
        EXPECT_EQ(key->to_text(), c.text);
    }
    // A multi-tenant model without a tenant yields an error instead of a key, because a key
    // lacking the tenant component would be the same for every tenant.
    auto refused = QueryCacheKey::for_model("ns", model("User", true), "read", "42", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), TarnWellErrorKind::TenantRequired);
    EXPECT_EQ(refused.error().to_string(), "tenant required: model User is multi-tenant but no tenant_id was provided");
}

// A clock the test moves by hand.
struct ManualClock {
    // Held by shared pointer so that the closure given to a cache and this object look at one
    // instant. With a plain member, the closure would hold a copy and `advance` would not reach
    // the cache.
    std::shared_ptr<std::chrono::steady_clock::time_point> at =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + seconds(1000));
    InMemoryCacheBackend::Clock clock() const {
        // The closure captures its own copy of the pointer, so the instant stays alive as long as
        // the cache holds the clock.
        return [at = at] { return *at; };
    }
    void advance(std::chrono::nanoseconds d) const { *at += d; }
};

TEST(InMemoryCache, VersionsExpiryAndCompareAndSet) {
    ManualClock clock;
    InMemoryCacheBackend cache(100, seconds(1), clock.clock());

    const auto v1 = cache.set_now("k", core::Value(1));
    const auto v2 = cache.set_now("k", core::Value(2));
    EXPECT_LT(v1, v2);
    auto got = cache.get_now("k");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value, core::Value(2));
    EXPECT_EQ(got->version, v2);

    // Expired from the expiry instant on, and removed by the read.
    clock.advance(seconds(1));
    // Written at 1000 s with a 1 s lifetime, the entry expires at 1001 s, exactly the time now.
    // This pins the boundary: an entry is already gone when the clock equals its expiry instant.
    EXPECT_FALSE(cache.get_now("k"));
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.debug().find("\"k\""), std::string::npos);

    // Without an expected version: fills an empty slot once.
    const auto first = cache.compare_and_set_now("c", core::Value("a"), std::nullopt);
    EXPECT_EQ(first.kind, Kind::Stored);
    // A conflict reports the version currently stored, not the one the failed call drew, so a
    // caller learns which version blocks it.
    EXPECT_EQ(cache.compare_and_set_now("c", core::Value("b"), std::nullopt), (CasOutcome{Kind::Conflict, first.version}));
    // With the version read: stores under a newer one; the old one then conflicts.
    const auto second = cache.compare_and_set_now("c", core::Value("b"), first.version);
    EXPECT_EQ(second.kind, Kind::Stored);
    EXPECT_GT(second.version, first.version);
    EXPECT_EQ(cache.compare_and_set_now("c", core::Value("x"), first.version),
              (CasOutcome{Kind::Conflict, second.version}));
    EXPECT_EQ(cache.get_now("c")->value, core::Value("b"));
    // A call that stores nothing still draws a version.
    const auto before = cache.set_now("d", core::Value(0));
    EXPECT_EQ(cache.compare_and_set_now("absent", core::Value(1), 7), (CasOutcome{Kind::Missing, 0}));
    // If `before` is 5, the failed call above takes 6 and this write gets 7. Versions therefore
    // rise but may have gaps.
    EXPECT_EQ(cache.set_now("d", core::Value(1)), before + 2);
    // An expired entry counts as absent: filled without an expected version,
    // Missing (and removed) with one.
    clock.advance(seconds(5));
    EXPECT_EQ(cache.compare_and_set_now("c", core::Value("y"), std::nullopt).kind, Kind::Stored);
    // The expected version is the one `d` was last stored under, so only expiry can explain the
    // Missing result; a mismatch would have been a Conflict.
    EXPECT_EQ(cache.compare_and_set_now("d", core::Value(2), before + 2), (CasOutcome{Kind::Missing, 0}));
    EXPECT_FALSE(cache.get_now("d"));
    EXPECT_EQ(cache.size(), 1u);
}

TEST(InMemoryCache, ZeroTtlNeverExpiresAndDebugForm) {
    ManualClock clock;
    InMemoryCacheBackend cache(10, seconds(0), clock.clock());
    cache.set_now("k", core::Value(5));
    clock.advance(seconds(10'000'000));
    ASSERT_TRUE(cache.get_now("k"));
    // The read above leaves the counter at 1, so only the single write has drawn a version. A zero
    // lifetime is stored as no expiry instant at all, not as one equal to the write time.
    EXPECT_EQ(cache.debug(),
              "InMemoryCacheBackend { entries: {\"k\": Entry { version: 1, value: Integer(5), expires_at: None }}, "
              "ttl: 0ns, max_entries: 10, version_counter: 1 }");
    cache.invalidate_now("k");
    // Invalidating a key that is already gone is allowed and changes nothing.
    cache.invalidate_now("k");
    EXPECT_FALSE(cache.get_now("k"));
}

TEST(InMemoryCache, InvalidateModelMatchesWholeInnerComponents) {
    InMemoryCacheBackend cache(100, seconds(0));
    const char* keys[] = {
        "tarnwell:v3:ns:acme:User:read:1", "tarnwell:v3:ns:beta:User:read:1", "tarnwell:v3:ns:User:read:2",
        "tarnwell:v3:ns:SuperUser:read:3", "tarnwell:v3:ns:Order:read:User",
    };
    auto fill = [&] {
        for (const char* k : keys) cache.set_now(k, core::Value(1));
    };
    struct Case {
        const char* model;
        std::optional<std::string_view> tenant;
        // Counts the keys that must go. For `User` without a tenant these are the acme, beta and
        // tenantless `User:read` keys; adding `acme` demands both components and leaves one.
        std::size_t removed;
    } cases[] = {
        {"User", std::nullopt, 3},  // every tenant's, not SuperUser's, not a trailing parameter
        {"User", "acme", 1},
        {"User", "gamma", 0},
        {"Missing", std::nullopt, 0},
        {"ns", std::nullopt, 5},  // any inner component matches, the namespace too
    };
    for (const auto& c : cases) {
        fill();
        EXPECT_EQ(cache.invalidate_model_now(c.model, c.tenant), c.removed) << c.model;
        EXPECT_EQ(cache.size(), std::size(keys) - c.removed);
        // Every key has `ns` as an inner component, so this empties the cache before the next
        // case.
        cache.invalidate_model_now("ns", std::nullopt);
    }
    // Through the awaited contract, with a key built for a tenant.
    auto key = QueryCacheKey::for_model("ns", model("User", true), "read", "9", "acme");
    ASSERT_TRUE(key);
    ASSERT_TRUE(run(cache.set(*key, core::Value(9))));
    EXPECT_EQ(*run(cache.invalidate_model("User", std::string("acme"))), 1u);
    // The outer result says the read itself succeeded; the optional inside it is empty because the
    // entry is gone.
    EXPECT_FALSE(run(cache.get(*key))->has_value());
}

TEST(InMemoryCache, BoundedExpiredFirstThenOldest) {
    ManualClock clock;
    InMemoryCacheBackend cache(4, seconds(10), clock.clock());
    cache.set_now("old1", core::Value(1));
    cache.set_now("old2", core::Value(2));
    clock.advance(seconds(11));
    cache.set_now("live1", core::Value(3));
    cache.set_now("live2", core::Value(4));
    // Full: the two expired entries make room, every live one stays.
    cache.set_now("live3", core::Value(5));
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_TRUE(cache.get_now("live1") && cache.get_now("live2") && cache.get_now("live3"));
    // Full of live entries: the oldest go, the newest write is kept.
    cache.set_now("live4", core::Value(6));
    // The clock has not moved since `live1` was written, so the live entries share one expiry
    // instant and their age has to come from the order of writes.
    cache.set_now("live5", core::Value(7));
    // Only the limit is checked, not an exact size, which leaves room for an eviction to drop more
    // than one old entry.
    EXPECT_LE(cache.size(), 4u);
    EXPECT_FALSE(cache.get_now("live1"));
    EXPECT_TRUE(cache.get_now("live5"));
    for (int i = 0; i < 1000; ++i) cache.set_now(fmt::format("k{}", i), core::Value(i));
    EXPECT_LE(cache.size(), 4u);
    EXPECT_TRUE(cache.get_now("k999"));
}

TEST(InMemoryCache, ConcurrentWritersDrawUniqueVersions) {
    InMemoryCacheBackend cache(64, seconds(0));
    constexpr int kThreads = 8, kEach = 2000;
    // Sized up front with one inner vector per thread. Each thread appends only to its own, so
    // recording needs no lock.
    std::vector<std::vector<std::uint64_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop changes it while earlier threads are still
        // running.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // A hundred distinct keys against a limit of 64 keep eviction busy during the
                // writes.
                const std::string key = fmt::format("k{}", i % 100);
                if (i % 3 == 0) {
                    auto got = cache.get_now(key);
                    auto out = cache.compare_and_set_now(key, core::Value(i),
                                                         got ? std::optional(got->version) : std::nullopt);
                    // Another thread may write or remove the key between the read and this call,
                    // so failure is normal. A conflict carries the version of someone else's
                    // entry, and recording it would count that version twice.
                    if (out.kind == Kind::Stored) seen[t].push_back(out.version);
                } else {
                    seen[t].push_back(cache.set_now(key, core::Value(i)));
                }
                if (i % 500 == 0) cache.invalidate_model_now("k1", std::nullopt);
            }
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::uint64_t> all;
    std::size_t n = 0;
    for (const auto& s : seen) {
        all.insert(s.begin(), s.end());
        n += s.size();
    }
    // The set drops repeats, so its size equals the total only if no two stored writes shared a
    // version.
    EXPECT_EQ(all.size(), n);
    // Allows one entry per thread above the limit, 72 in all, for writers that overlap.
    EXPECT_LE(cache.size(), 64u + kThreads);
}

TEST(InMemoryCache, EngineMakesOneWhenEnabledAndCopiesShareIt) {
    testing::TempDir dir;
    auto config = testing::test_config(*testing::backend_url("sqlite", dir));
    auto plain = testing::open_or_fail(config);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->query_cache());
    run(plain->close());

    config.enable_query_cache = true;
    config.query_cache_max_entries = 3;
    config.query_cache_ttl_secs = 0;
    auto engine = testing::open_or_fail(config);
    ASSERT_TRUE(engine && engine->query_cache());
    // The raw pointer is borrowed from the engine's cache and is used only while the engine is
    // alive. The cast gives null for another kind of backend, which the next check catches.
    auto* cache = dynamic_cast<InMemoryCacheBackend*>(engine->query_cache().get());
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->max_entries(), 3u);
    EXPECT_EQ(cache->ttl().count(), 0);
    // Compares the pointers, not the contents: the copy must hold the same cache object, so that
    // what one writes the other can read.
    EXPECT_EQ(engine->copy()->query_cache(), engine->query_cache());
    run(engine->close());
}

}  // namespace
}  // namespace vantiro::tarnwell
