/*
 * Checks the helpers behind the HTTP nodes without a server: authentication, header lists, retry
 * waits, query strings, response conversion, the token bucket and the outbound allow-list. The
 * tests call plain functions with fixed inputs and share no state, so they can run in any order.
 * Time is passed to the bucket by hand, which keeps its results apart from the speed of the
 * machine. Header lists keep their order, and the comparisons depend on it.
 */
#include <gtest/gtest.h>

#include "base/http/address_guard.hpp"
#include "nodes/common/outbound_policy.hpp"
#include "nodes/http/http_support.hpp"
#include "nodes/http/token_bucket.hpp"
#include "support/node_runner.hpp"

namespace vantiro::nodes::http {
namespace {

using testing::inputs_of;

TEST(HttpAuth, TypesAndErrors) {
    auto key = parse_http_auth("API-KEY", std::string("X-Api-Key"));
    ASSERT_TRUE(key);
    EXPECT_EQ(std::get<ApiKeyAuth>(*key).header_name, "X-Api-Key");
    // A header name that is absent and one that is empty give the same error.
    for (auto name : {std::optional<std::string>(), std::optional<std::string>("")}) {
        EXPECT_EQ(parse_http_auth("apikey", name).error().to_string(),
                  NodeError::invalid_input("auth_header_name", "non-empty header name for api_key auth",
                                           "empty or missing")
                      .to_string());
    }
    EXPECT_EQ(parse_http_auth("Digest", {}).error(),
              NodeError::invalid_input("auth_type", "one of: basic, bearer, api_key", "digest"));
    EXPECT_TRUE(std::holds_alternative<BearerAuth>(*parse_http_auth("BEARER", {})));
    // The literal is split because the e would otherwise be read as part of the hex escape. The
    // sharp s maps to two letters, so the text can grow.
    EXPECT_EQ(unicode_upper("stra\xc3\x9f" "e"), "STRASSE");

    // Basic credentials without a colon get one before encoding, so "user" is encoded as "user:".
    // Further colons belong to the password and stay.
    struct Case {
        HttpAuth auth;
        const char* credentials;
        const char* name;
        const char* value;
    } cases[] = {
        {BasicAuth{}, "user:pa:ss", "authorization", "Basic dXNlcjpwYTpzcw=="},
        {BasicAuth{}, "user", "authorization", "Basic dXNlcjo="},
        {BearerAuth{}, "tok en", "authorization", "Bearer tok en"},
        {ApiKeyAuth{"X-Key"}, "k1", "X-Key", "k1"},
    };
    for (const auto& c : cases) {
        HeaderList headers{{"authorization", "earlier"}};
        apply_http_auth(headers, c.auth, c.credentials);
        ASSERT_EQ(headers.size(), 2u);
        EXPECT_EQ(headers[0].second, "earlier");  // kept, not replaced
        EXPECT_EQ(headers[1], (std::pair<std::string, std::string>(c.name, c.value)));
    }
}

TEST(HttpHeaders, MapFromObject) {
    // A has a number as its value and is left out. B and b are one name once lowered; the later
    // value wins and moves to the end, behind x-tab.
    auto map = build_header_map(inputs_of(R"({"A": 1, "B": "two", "X-Tab": "a\tb", "b": "three"})"));
    ASSERT_TRUE(map);
    EXPECT_EQ(*map, (HeaderList{{"x-tab", "a\tb"}, {"b", "three"}}));

    // A line feed is refused in a value, while the tab above is accepted.
    EXPECT_EQ(build_header_map(inputs_of(R"({"X": "a\nb"})")).error(),
              NodeError::invalid_input("headers", "valid HTTP header value",
                                       "invalid header value for 'X': failed to parse header value"));
    EXPECT_EQ(build_header_map(inputs_of(R"({"bad name": "x"})")).error(),
              NodeError::invalid_input("headers", "valid HTTP header name",
                                       "invalid header name 'bad name': invalid HTTP header name"));

    HeaderList headers{{"content-type", "a"}, {"x", "1"}};
    // Names are compared without regard to case. The old entry is removed and the new one is
    // appended with its own spelling.
    set_headers(headers, {{"Content-Type", "b"}});
    EXPECT_EQ(headers, (HeaderList{{"x", "1"}, {"Content-Type", "b"}}));
}

TEST(HttpRetry, BackoffWaits) {
    // The base doubles with each attempt up to 60000 ms, then odd attempts lose a tenth and even
    // ones gain a tenth: 1000 at attempt 2 gives 2000, then 2200, and 50000 gives 60000, then
    // 66000. The result is at least 1, and huge inputs must not overflow.
    struct Case {
        std::uint64_t base;
        std::uint32_t attempt;
        std::uint64_t wait;
    } cases[] = {{1000, 1, 900}, {1000, 2, 2200}, {1000, 3, 3600}, {0, 1, 1}, {0, 4, 1},
                 {50000, 1, 45000}, {50000, 2, 66000}, {UINT64_MAX, 71, 54000}, {3, 200, 66000}};
    for (const auto& c : cases) EXPECT_EQ(retry_backoff_ms(c.base, c.attempt), c.wait) << c.base << " " << c.attempt;
}

TEST(HttpQuery, AppendedInForm) {
    const auto params = inputs_of(R"({"a": true, "b": 1.5, "c": null, "d": [1], "e": "x y&z", "f": 1.0})");
    EXPECT_EQ(url_with_query("http://h/p", params), "http://h/p?a=true&b=1.5&e=x+y%26z&f=1");
    // Parameters go before the fragment and join an existing query with &.
    EXPECT_EQ(url_with_query("http://h/p?q=1#frag", params), "http://h/p?q=1&a=true&b=1.5&e=x+y%26z&f=1#frag");
    // With nothing to append, a bare question mark is removed.
    EXPECT_EQ(url_with_query("http://h/p?", inputs_of(R"({"c": null})")), "http://h/p");
}

TEST(HttpResponse, ValuesOfAResponse) {
    // Only application/json itself is parsed, so problem+json stays a string. An empty body or one
    // that does not parse is kept as text, shown here in quotes.
    struct Case {
        const char* content_type;
        const char* body;
        const char* expected;  // the body's text form
    } cases[] = {
        {"Application/JSON; charset=utf-8", "[1, 2]", "[1, 2]"},
        {"text/plain", "[1, 2]", "\"[1, 2]\""},
        {"application/json", "not json", "\"not json\""},
        {"application/problem+json", "{}", "\"{}\""},
        {"application/json", "", "\"\""},
    };
    for (const auto& c : cases) {
        net::HttpResponse r;
        r.status = 404;
        r.headers = {{"Content-Type", c.content_type}, {"Set-Cookie", "a=1"}, {"set-cookie", "b=2"},
                     {"X-Odd", "caf\xe9"}};
        r.body = c.body;
        auto v = read_http_response(std::move(r));
        EXPECT_EQ(v.status, 404);
        EXPECT_EQ(v.body.to_text(), c.expected) << c.content_type << " " << c.body;
        EXPECT_EQ(v.headers.find("set-cookie")->as_string(), "b=2");
        EXPECT_FALSE(v.headers.contains("x-odd"));
    }
    net::HttpResponse big;
    big.headers = {{"content-type", "application/json"}};
    // The first number is 2^64, too large for an integer, and becomes a float. The second is the
    // smallest signed 64-bit value and still fits.
    big.body = "[18446744073709551616, -9223372036854775808]";
    auto v = read_http_response(std::move(big));
    EXPECT_TRUE(v.body.as_array()[0].is_float());
    EXPECT_EQ(v.body.as_array()[1].as_int(), INT64_MIN);
}

TEST(TokenBucketSettings, RateAndBurst) {
    using std::chrono::nanoseconds;
    // A fraction is rounded up: 2.2 becomes 3 per second, a period of 333333333 ns. Rates below 1,
    // and NaN, count as 1.
    EXPECT_EQ(bucket_settings(2.2, 5), (BucketSettings{5, nanoseconds(333'333'333)}));
    for (double r : {0.5, 0.0, -3.0, std::nan("")}) EXPECT_EQ(bucket_settings(r, 5).period, nanoseconds(1'000'000'000));
    // The period cannot fall below 1 ns nor the burst below 1.
    EXPECT_EQ(bucket_settings(1e12, 0), (BucketSettings{1, nanoseconds(1)}));

    const auto t0 = std::chrono::steady_clock::now();
    // Ten per second means one token each 100 ms, so 99 ms is too early and 100 ms is enough.
    TokenBucket bucket(bucket_settings(10, 2), t0);
    EXPECT_TRUE(bucket.try_take(t0));
    EXPECT_TRUE(bucket.try_take(t0));
    EXPECT_FALSE(bucket.try_take(t0));
    EXPECT_FALSE(bucket.try_take(t0 + std::chrono::milliseconds(99)));
    EXPECT_TRUE(bucket.try_take(t0 + std::chrono::milliseconds(100)));
    bucket.reset_if_changed(bucket_settings(10, 2), t0);  // same settings: still empty
    EXPECT_FALSE(bucket.try_take(t0 + std::chrono::milliseconds(100)));
    bucket.reset_if_changed(bucket_settings(20, 2), t0);  // changed: remade full
    EXPECT_TRUE(bucket.try_take(t0 + std::chrono::milliseconds(100)));
}

TEST(OutboundAllowList, Entries) {
    auto policy = parse_outbound_allow_list(" 127.0.0.1, 10.0.0.0/8 ::1\tDB.Internal. fd00::/8");
    ASSERT_TRUE(policy) << policy.error();
    EXPECT_EQ(policy->allowed_hosts, std::vector<std::string>{"db.internal"});
    struct Case {
        const char* ip;
        bool permitted;
    } cases[] = {{"127.0.0.1", true}, {"127.0.0.2", false}, {"10.200.1.1", true}, {"192.168.1.1", false},
                 {"::1", true},       {"fd12::1", true},    {"fe80::1", false},   {"::ffff:10.1.2.3", true},
                 {"8.8.8.8", true}};
    for (const auto& c : cases) {
        auto ip = base::http::parse_host_ip(c.ip);
        ASSERT_TRUE(ip) << c.ip;
        EXPECT_EQ(policy->permits(*ip), c.permitted) << c.ip;
    }
    EXPECT_TRUE(policy->lists_host("db.INTERNAL."));
    EXPECT_EQ(parse_outbound_allow_list("10.0.0.0/33").error(),
              "invalid entry '10.0.0.0/33' in VANTIRO_OUTBOUND_ALLOW: expected an address, an address block or a "
              "host name");
    EXPECT_TRUE(parse_outbound_allow_list("")->allowed_ranges.empty());
}

}  // namespace
}  // namespace vantiro::nodes::http
