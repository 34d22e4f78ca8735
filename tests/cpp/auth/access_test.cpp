/*
 * Exercises the decisions made before a request is let in: whether an API key matches, which
 * tenant the claims name, which permission a route needs and whether the grants cover it, and how
 * many requests fit in a window. Tables of cases pin the matching rules. The limiter tests hand
 * the limiter a clock that moves only when the test writes to it, so window edges are hit to the
 * second without sleeping.
 */
#include <gtest/gtest.h>

#include <thread>

#include "auth/api_key.hpp"
#include "auth/rate_limiter.hpp"
#include "auth/rbac.hpp"
#include "auth/tenant_claim.hpp"
#include "base/diag/capture.hpp"

namespace vantiro::auth {
namespace {

TEST(ApiKeys, DigestsAreComparedAcrossAllKeys) {
    // With no keys configured even the empty key is refused; below, the empty key passes because
    // it is in the list.
    EXPECT_FALSE(ApiKeyConfig::create({}).validate(""));
    auto cfg = ApiKeyConfig::create({"alpha", "", "alpha"});
    // Entries are counted as given: the repeated "alpha" and the empty string are not folded away.
    EXPECT_EQ(cfg.key_count(), 3u);
    EXPECT_EQ(cfg.header_name, "X-API-Key");
    EXPECT_FALSE(cfg.query_param);
    EXPECT_TRUE(cfg.validate("alpha"));
    EXPECT_TRUE(cfg.validate(""));
    // Matching is exact: letter case, surrounding spaces and a missing last letter each make a
    // different key.
    for (const char* other : {"Alpha", " alpha", "alpha ", "alph"}) EXPECT_FALSE(cfg.validate(other)) << other;
    EXPECT_EQ(ApiKeyIdentity::of("abc").key_prefix, "abc");
    // The prefix is at most 8 bytes and does not split a UTF-8 character, so the next case falls
    // back to 7 bytes.
    EXPECT_EQ(ApiKeyIdentity::of(std::string(40, 'k')).key_prefix, "kkkkkkkk");
    EXPECT_EQ(ApiKeyIdentity::of("abcdefg\xc3\xa9xyz").key_prefix, "abcdefg");  // é spans bytes 8 and 9
    const auto d = sha256_digest("");
    // First and last byte of the SHA-256 of empty input, which checks the byte order at both ends
    // of the array.
    EXPECT_EQ(d[0], 0xe3);
    EXPECT_EQ(d[31], 0x55);
}

// tenant_id is a typed member, while tenant and org travel as raw JSON in extra and so can hold
// something other than a string. An absent argument leaves its key out instead of storing a null.
jwt::JwtClaims with_tenants(std::optional<std::string> tenant_id, std::optional<base::json::JsonValue> tenant,
                            std::optional<base::json::JsonValue> org) {
    jwt::JwtClaims c;
    c.tenant_id = std::move(tenant_id);
    if (tenant) c.extra["tenant"] = *tenant;
    if (org) c.extra["org"] = *org;
    return c;
}

// The claims are tried in the order tenant_id, tenant, org, and the first with text left after
// trimming wins. Trimming covers Unicode spaces as well as ASCII ones. A later claim is a conflict
// only if its trimmed text differs: "a " agrees with "a", but "A" does not. A blank tenant_id is
// passed over without being a conflict, and a number is not taken as a tenant.
TEST(TenantClaim, PreferenceTrimmingAndConflicts) {
    using base::json::JsonValue;
    auto s = [](const char* t) { return JsonValue::string(t); };
    struct Case {
        jwt::JwtClaims claims;
        std::optional<std::string> tenant;
        std::string source;
        std::vector<std::string> conflicts;
    } cases[] = {
        {with_tenants("acme", s("acme"), {}), "acme", "tenant_id", {}},
        {with_tenants({}, s(" \t beta\xe3\x80\x80"), {}), "beta", "tenant", {}},
        {with_tenants("a", s("b"), s("c")), "a", "tenant_id", {"tenant", "org"}},
        {with_tenants("a", {}, s("a ")), "a", "tenant_id", {}},
        {with_tenants("a", s("A"), {}), "a", "tenant_id", {"tenant"}},
        {with_tenants(" \xc2\xa0", {}, s("o")), "o", "org", {}},
        {with_tenants({}, JsonValue::number(base::json::Number::from_u64(42)), {}), {}, "", {}},
        {with_tenants({}, {}, {}), {}, "", {}},
    };
    for (const auto& c : cases) {
        auto r = resolve_tenant_claim(c.claims);
        // Must stop the test on a mismatch, because the lines below dereference both optionals.
        ASSERT_EQ(r.has_value(), c.tenant.has_value());
        if (!r) continue;
        EXPECT_EQ(r->tenant, *c.tenant);
        EXPECT_EQ(r->source_claim, c.source);
        EXPECT_EQ(r->conflicting_claims, c.conflicts);
    }
}

TEST(RoutePermissions, MostSpecificPatternWins) {
    RbacConfig cfg;
    cfg.route_permissions = {{"GET /api/users/me", "me.read"},
                             {"GET /api/users/{id}", "users.read"},
                             {"GET /api/{kind}/{id}", "any.read"},
                             {"GET /api/{kind}/42", "answer.read"},
                             {"POST /api/users", "users.write"}};
    // Has to exist before the lookups, as the test reads the events they emit.
    diag::ScopedCapture capture;
    EXPECT_EQ(cfg.required_permission("GET", "/api/users/me"), "me.read");
    // The literal route is found without a warning, although the {id} and {kind} patterns would
    // match it as well.
    EXPECT_TRUE(capture.events().empty());
    EXPECT_EQ(cfg.required_permission("GET", "/api/users/42"), "users.read");  // 'u' sorts before '{'
    // A trailing slash leaves an empty last segment, and {id} accepts it. The next line shows that
    // an extra segment is not absorbed.
    EXPECT_EQ(cfg.required_permission("GET", "/api/users/"), "users.read");
    EXPECT_EQ(cfg.required_permission("GET", "/api/users/42/posts"), std::nullopt);
    EXPECT_EQ(cfg.required_permission("GET", "/api/users"), std::nullopt);
    EXPECT_EQ(cfg.required_permission("POST", "/api/users"), "users.write");
    auto events = capture.events();
    ASSERT_FALSE(events.empty());
    // The first event belongs to the /api/users/42 lookup, the first that had to choose. Its three
    // candidates are users/{id}, {kind}/{id} and {kind}/42.
    EXPECT_EQ(events[0].target, "vantiro_auth::rbac");
    EXPECT_EQ(events[0].level, diag::Level::Warn);
    EXPECT_EQ(events[0].value("route"), "GET /api/users/42");
    EXPECT_EQ(events[0].value("pattern"), "GET /api/users/{id}");
    EXPECT_EQ(events[0].value("permission"), "users.read");
    EXPECT_EQ(events[0].value("candidates"), "3");
    EXPECT_FALSE(RbacConfig{}.required_permission("GET", "/").has_value());
    EXPECT_TRUE(route_pattern_matches("GET /a/{}", "GET /a/b"));
    EXPECT_FALSE(route_pattern_matches("POST /a/{x}", "GET /a/b"));
}

TEST(RoutePermissions, GrantRules) {
    // "users.*" covers "users" itself and names below it at two depths, but not "usersx.read", so
    // the dot counts. A two-part prefix such as "a.b.*" does not act as a wildcard for "a.b.c".
    // "*" grants even an empty requirement, and letter case matters.
    struct Case {
        std::vector<std::string> granted;
        const char* required;
        bool grants;
    } cases[] = {
        {{"users.*"}, "users.read", true},  {{"users.*"}, "users.read.all", true}, {{"users.*"}, "users", true},
        {{"users.*"}, "usersx.read", false}, {{"a.b.*"}, "a.b.c", false},          {{"*"}, "", true},
        {{"Users.read"}, "users.read", false}, {{}, "x", false},                   {{"x", "y.z"}, "y.z", true},
    };
    for (const auto& c : cases) EXPECT_EQ(RbacConfig::has_permission(c.granted, c.required), c.grants) << c.required;
}

// The returned function holds its own share of the counter, so it stays valid without this object
// and still sees later writes. The counter is atomic because several threads read it through one
// limiter.
struct FixedClock {
    std::shared_ptr<std::atomic<std::uint64_t>> t = std::make_shared<std::atomic<std::uint64_t>>(1'000'000);
    RateLimiter::Clock fn() const {
        auto p = t;
        return [p] { return p->load(); };
    }
};

TEST(RateLimiter, FixedWindowBounds) {
    FixedClock clock;
    RateLimiter rl(AuthRateLimitConfig{}, clock.fn());
    std::vector<RateLimitDecision> d;
    for (int i = 0; i < 4; ++i) d.push_back(rl.check("user:a", 3, 60));
    EXPECT_EQ(d[0].remaining, 2u);
    EXPECT_EQ(d[1].remaining, 1u);
    EXPECT_EQ(d[2].remaining, 0u);
    // The refused fourth request reports 0 left; the unsigned count does not wrap below zero.
    EXPECT_EQ(d[3].remaining, 0u);
    EXPECT_TRUE(d[2].allowed);
    EXPECT_FALSE(d[3].allowed);
    // The window starts at the key's first request, 1,000,000 + 60, and is not aligned to
    // multiples of 60, which would give 1,000,020. Later requests do not push it back.
    for (const auto& x : d) EXPECT_EQ(x.reset_at, 1'000'060u);
    EXPECT_TRUE(rl.check("user:b", 3, 60).allowed);  // keys never share a count
    *clock.t = 1'000'060;
    // The clock now equals reset_at, and that second already belongs to the next window, which
    // ends at 1,000,060 + 60.
    auto next = rl.check("user:a", 3, 60);
    EXPECT_TRUE(next.allowed);
    EXPECT_EQ(next.remaining, 2u);
    EXPECT_EQ(next.reset_at, 1'000'120u);
    // A window of 0 seconds opens a new window each time.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(rl.check("w0", 1, 0).allowed);
}

TEST(RateLimiter, ALimitOfZeroRefusesEveryRequest) {
    FixedClock clock;
    RateLimiter rl(AuthRateLimitConfig{}, clock.fn());
    EXPECT_FALSE(rl.check("k", 0, 60).allowed);
    *clock.t += 60;  // a new window opens, and is refused too
    auto d = rl.check("k", 0, 60);
    EXPECT_FALSE(d.allowed);
    EXPECT_EQ(d.remaining, 0u);
    // Zero-length windows reopen on each request, yet the limit of 0 still refuses the one that
    // opens them.
    EXPECT_FALSE(rl.check("w0", 0, 0).allowed);
}

TEST(RateLimiter, PurgesExpiredWindowsAboveTheBound) {
    FixedClock clock;
    AuthRateLimitConfig cfg;
    cfg.max_tracked_keys = 2;
    RateLimiter rl(cfg, clock.fn());
    for (const char* k : {"a", "b", "c"}) rl.check(k, 10, 60);
    // Three keys exceed the bound of 2 and all stay, because none of their windows has expired.
    EXPECT_EQ(rl.tracked_keys(), 3u);
    *clock.t += 60;
    rl.check("d", 10, 60);
    // At +60 the windows of a, b and c are over, so the check for "d" clears them and leaves its
    // own.
    EXPECT_EQ(rl.tracked_keys(), 1u);
    // Live windows are kept; the bound triggers a purge, not a refusal.
    for (const char* k : {"e", "f", "g"}) EXPECT_TRUE(rl.check(k, 10, 60).allowed);
    // "d" opened at this same clock time and is still live, so it counts together with e, f and g.
    EXPECT_EQ(rl.tracked_keys(), 4u);
    EXPECT_EQ(cfg.effective_retry_after_secs(), 60u);
    cfg.retry_after_secs = 0;
    // A configured 0 is raised to 1 second.
    EXPECT_EQ(cfg.effective_retry_after_secs(), 1u);
}

TEST(RateLimiter, SixteenThreadsOnOneKeyCountEachRequestOnce) {
    FixedClock clock;
    RateLimiter rl(AuthRateLimitConfig{}, clock.fn());
    constexpr int kThreads = 16, kEach = 2000;
    std::atomic<int> allowed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // 16 x 2000 = 32,000 requests meet a limit of 10,000 inside one window, since the
            // clock stands still. A lost update in the count would let more than 10,000 through.
            for (int i = 0; i < kEach; ++i) allowed += rl.check("user:shared", 10'000, 60).allowed ? 1 : 0;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(allowed.load(), 10'000);
    auto after = rl.check("user:shared", 1'000'000, 60);
    // Refused requests are counted too. The limit comes with each call, so a higher one reads the
    // same window's count: 1,000,000 - 32,000 - 1 for this call = 967,999.
    EXPECT_EQ(after.remaining, 1'000'000u - kThreads * kEach - 1);
}

}  // namespace
}  // namespace vantiro::auth
