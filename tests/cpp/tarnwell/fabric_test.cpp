// The data fabric: the write guard and the retention check, the REST source
// adapter against a loopback JSON server (each kind of authentication, the
// outbound address guard after resolution and on redirects, bounded bodies
// and time limits), the circuit breaker per source with an injected clock,
// schema poisoning, and the record operations with their slow-query
// warnings.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include "engine_support.hpp"
#include "express_support.hpp"
#include "base/http/address_guard.hpp"
#include "base/http/url.hpp"
#include "support/child_server.hpp"
#include "tarnwell/fabric/data_fabric.hpp"
#include "tarnwell/fabric/rest_source.hpp"
#include "tarnwell/fabric/retention.hpp"
#include "tarnwell/fabric/write_guard.hpp"

namespace vantiro::tarnwell::testing {
namespace {

using namespace std::chrono_literals;

// Checks the data layer from the inside out: plain function calls first, then adapters talking to
// a real server process, then an engine on a SQLite file that wraps those adapters. RestSourceTest
// holds the server in a static pointer shared by the tests of one suite, and FabricTest derives
// from it, adding a temporary directory and a hand-moved clock per test. An adapter has to be
// connected before it can fetch, so the tests obtain one through connected() unless the
// unconnected state is itself under test. Error texts are largely compared whole, so rewording a
// message in the library breaks tests here.
std::string server_script() { return std::string(VANTIRO_TEST_SUPPORT) + "/fabric_json_server.py"; }

// --- write guard and retention -------------------------------------------------------

TEST(FabricWriteGuard, RefusesEmptyBodiesAndEveryWriteAfterClose) {
    FabricIntegrity integrity;
    const core::ValueMap body{{"title", "t"}};
    diag::ScopedCapture capture;
    struct Case {
        const char* operation;
        bool with_body;
        const char* error;  // empty: passes
    };
    // In this table only create and update are refused without a body. The delete family passes
    // with a null body, because those operations have no content to write.
    const Case open_cases[] = {
        {"create", true, ""},
        {"create", false, "configuration error: fabric integrity: create on Note received empty body; refusing to write"},
        {"update", false, "configuration error: fabric integrity: update on Note received empty body; refusing to write"},
        {"delete", false, ""},
        {"delete_by_filter", false, ""},
        {"bulk_delete", false, ""},
        {"delete_opt", false, ""},
    };
    for (const Case& c : open_cases) {
        // A null pointer stands for the missing body. A passing result is turned into an empty
        // string, so one comparison covers both outcomes and a mismatch prints the actual error.
        auto r = check_fabric_write(integrity, FabricWrite{c.operation, "Note", c.with_body ? &body : nullptr});
        EXPECT_EQ(r ? std::string() : r.error().to_string(), c.error) << c.operation;
    }
    // Two of the seven cases, create and update without a body, are refused, which gives 2. The
    // close counter has to stay at 0 while the flag is unset.
    EXPECT_EQ(integrity.null_body_writes.load(), 2u);
    EXPECT_EQ(integrity.writes_after_close.load(), 0u);
    auto warned = capture.events_with_message("fabric_integrity.null_body_on_write");
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_EQ(warned[0].target, "vantiro_tarnwell::fabric_middleware");
    EXPECT_EQ(warned[0].value("operation"), "create");
    EXPECT_EQ(warned[0].value("model"), "Note");

    // Closing is a flag on the same object, so the counters carry on from the first half. Both
    // operations are sent with a null body: delete passed that way while open, and create shows
    // that the closed check comes before the body check.
    integrity.closed = true;
    for (const char* op : {"delete", "create"}) {
        auto r = check_fabric_write(integrity, FabricWrite{op, "Note", nullptr});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), fmt::format("configuration error: fabric is closed; cannot perform {} on Note", op));
    }
    EXPECT_EQ(integrity.writes_after_close.load(), 2u);
    EXPECT_EQ(integrity.null_body_writes.load(), 2u);  // not counted as empty bodies
    auto closed = capture.events_with_message("fabric_integrity.write_after_close");
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[0].level, diag::Level::Error);
}

TEST(FabricRetention, FieldsRequiringActionAtAnAge) {
    DataRetentionEnforcer enforcer;
    enforcer.add_policy("email", RetentionPolicy::days(365));
    enforcer.add_policy("ssn", RetentionPolicy::years(7));
    // 11767034 is the smallest number of years that overflows: 11767034 × 365 = 4294967410, while
    // 11767033 × 365 = 4294967045 still fits. Wrapped to 32 bits the limit would be 114 days, and
    // data meant to be kept would be listed for deletion.
    enforcer.add_policy("huge", RetentionPolicy::years(11767034));  // × 365 overflows 32 bits: never expires
    enforcer.add_policy("notes", RetentionPolicy::indefinite());
    enforcer.add_policy("marketing", RetentionPolicy::until_consent_revoked());
    // A second rule for the same field is added beside the first one and does not replace it. The
    // lists below and check() treat the pair differently.
    enforcer.add_policy("email", RetentionPolicy::days(30));
    using Entries = std::vector<std::pair<std::string, RetentionAction>>;
    // The consent rule does not depend on age, so it is listed even on day 0.
    EXPECT_EQ(enforcer.fields_requiring_action(0), (Entries{{"marketing", RetentionAction::RequiresConsent}}));
    // A limit is passed only when the age is greater than it. At 365 the 365-day rule is still
    // quiet, so the Delete entry comes from the 30-day rule, and it follows marketing because
    // results keep the order in which rules were added.
    EXPECT_EQ(enforcer.fields_requiring_action(365),
              (Entries{{"marketing", RetentionAction::RequiresConsent}, {"email", RetentionAction::Delete}}));
    // One day later both email rules have passed their limits. The field appears twice, since the
    // list has one entry per rule and does not merge duplicates.
    EXPECT_EQ(enforcer.fields_requiring_action(366),
              (Entries{{"email", RetentionAction::Delete}, {"marketing", RetentionAction::RequiresConsent},
                       {"email", RetentionAction::Delete}}));
    EXPECT_EQ(enforcer.fields_requiring_action(2555).size(), 3u);
    EXPECT_EQ(enforcer.fields_requiring_action(2556).size(), 4u);  // ssn after 7 × 365 days
    // The largest 32-bit age is the hardest case for the overflowing rule: still four entries,
    // namely ssn, marketing and the two for email.
    EXPECT_EQ(enforcer.fields_requiring_action(4294967295u).size(), 4u);  // huge never listed
    // At 100 days the 30-day rule has already passed, yet the answer is Retain, because the first
    // rule found allows 365 days.
    EXPECT_EQ(enforcer.check("email", 100), RetentionAction::Retain);  // the first email rule decides
    EXPECT_EQ(enforcer.check("unknown", 100000), RetentionAction::Retain);
    EXPECT_EQ(RetentionPolicy::years(11767034).limit_days(), std::nullopt);
    EXPECT_EQ(RetentionPolicy::years(7).limit_days(), 2555u);
}

// --- REST sources ---------------------------------------------------------------------------

class RestSourceTest : public ::testing::Test {
protected:
    // One server process serves the whole suite, so state changed on it by one test is visible to
    // the next. FabricTest inherits both hooks and therefore starts a server of its own.
    static void SetUpTestSuite() { server_ = new vantiro::testing::ChildServer("python3", server_script()); }
    static void TearDownTestSuite() {
        delete server_;
        // Clearing the pointer matters because it is static and the next suite that uses these
        // hooks assigns it again.
        server_ = nullptr;
    }
    // The port is read from the running server, so this may be called only between suite setup and
    // teardown.
    static std::string url(const std::string& path) { return fmt::format("http://127.0.0.1:{}{}", server_->port(), path); }

    static std::shared_ptr<RestSourceAdapter> connected(std::string url_text, RestAuth auth = {},
                                                        std::chrono::milliseconds timeout = 10s) {
        // These settings differ from a plain options object in two ways that tests rely on:
        // private networks are allowed, and the body limit is 64 × 1024 = 65536 bytes, the number
        // that the oversized-body message repeats.
        RestSourceOptions o;
        o.name = "src";
        o.url = std::move(url_text);
        o.auth = std::move(auth);
        o.timeout = timeout;
        o.allow_private_networks = true;  // the test server is on loopback
        o.max_body_bytes = 64 * 1024;
        auto adapter = RestSourceAdapter::create(std::move(o));
        EXPECT_TRUE(adapter);
        // Connecting is part of the helper because fetch refuses an adapter that is not Active. A
        // test that needs an earlier state builds its adapter by hand.
        auto c = run((*adapter)->connect());
        EXPECT_TRUE(c) << c.error().to_string();
        return *adapter;
    }
    // Success gives a fixed marker instead of an empty string, so a fetch that should have failed
    // shows up clearly in the comparison with the expected error.
    static std::string fetch_error(const std::shared_ptr<RestSourceAdapter>& a, std::optional<std::string> q = {}) {
        auto r = run(a->fetch(std::move(q)));
        return r ? std::string("<succeeded>") : r.error().to_string();
    }

    static inline vantiro::testing::ChildServer* server_ = nullptr;
};

// Reads one request header back from the JSON that /echo returns. Callers give the name in lower
// case, as the reply holds it, even when it was configured as X-Api-Key. A reply without headers
// and a missing header get different markers, so a broken echo is not mistaken for a header that
// was not sent.
std::string header(const core::Value& echo, std::string_view name) {
    const auto* headers = echo.as_object().find("headers");
    if (!headers) return "<no headers>";
    const auto* v = headers->as_object().find(name);
    return v && v->is_string() ? std::string(v->as_string()) : std::string("<absent>");
}

TEST_F(RestSourceTest, EachAuthenticationKindReachesTheServer) {
    struct Case {
        RestAuth auth;
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {RestAuth::none(), "authorization", "<absent>"},
        {RestAuth::bearer("tok-1"), "authorization", "Bearer tok-1"},
        {RestAuth::api_key("X-Api-Key", "k-2"), "x-api-key", "k-2"},
        {RestAuth::basic("ann", "p:w"), "authorization", "Basic YW5uOnA6dw=="},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh adapter, so no credentials carry over from the case before.
        auto adapter = connected(url("/echo"), c.auth);
        auto doc = run(adapter->fetch(std::nullopt));
        ASSERT_TRUE(doc) << doc.error().to_string();
        EXPECT_EQ(header(*doc, c.name), c.expected);
    }
    // A header that cannot be sent fails the request without showing the value.
    auto bad = connected(url("/echo"), RestAuth::api_key("X Bad", "secret-key"));
    // The space makes the header name invalid in HTTP. Connecting still succeeds and the error
    // appears at the first request. Comparing the whole text also proves that the key is not in
    // it.
    const std::string error = fetch_error(bad);
    EXPECT_EQ(error, "configuration error: HTTP request failed: invalid header name in source authentication");
    auto bad_value = connected(url("/echo"), RestAuth::bearer("line\nbreak"));
    // The line break cannot be sent in a header value. The health check reports this as an
    // ordinary false and not as an error; an error is what it gives before connect, as the next
    // test shows.
    EXPECT_FALSE(*run(bad_value->health_check()));
}

TEST_F(RestSourceTest, FetchStatesQueriesStatusesAndBodies) {
    // Built by hand because connected() would skip the Registered state that the first two checks
    // need.
    RestSourceOptions o;
    o.name = "src";
    o.url = url("/echo?a=1");
    o.allow_private_networks = true;
    auto adapter = *RestSourceAdapter::create(o);
    EXPECT_EQ(fetch_error(adapter), "configuration error: adapter not active (state: Registered)");
    EXPECT_EQ(run(adapter->health_check()).error().to_string(), "configuration error: REST adapter not connected");
    ASSERT_TRUE(run(adapter->connect()));
    EXPECT_EQ(adapter->state(), AdapterState::Active);
    auto echo = run(adapter->fetch(std::string("page=2")));
    ASSERT_TRUE(echo);
    // The configured URL already has a query, so the extra one is joined with an ampersand. The
    // next check covers a URL without a query, where a question mark is used.
    EXPECT_EQ(echo->as_object().find("query")->as_string(), "a=1&page=2");
    EXPECT_EQ(RestSourceAdapter::request_url("http://h/x", std::string("a=1")), "http://h/x?a=1");
    run(adapter->disconnect());
    // The state named in the message tells a closed adapter from one that was never connected.
    EXPECT_EQ(fetch_error(adapter), "configuration error: adapter not active (state: Disconnected)");

    auto numbers = run(connected(url("/numbers"))->fetch(std::nullopt));
    ASSERT_TRUE(numbers);
    const auto& items = numbers->as_array();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_TRUE(items[0].is_int());
    EXPECT_EQ(items[0].as_int(), 1);
    // Signed 64-bit integers end at 9223372036854775807, so a larger number arrives as a float and
    // is neither wrapped nor refused. The double cannot hold 18446744073709551615 exactly, but the
    // expected literal is rounded in the same way.
    EXPECT_TRUE(items[1].is_float());
    EXPECT_DOUBLE_EQ(items[1].as_float(), 18446744073709551615.0);
    EXPECT_DOUBLE_EQ(items[2].as_float(), 2.5);

    EXPECT_EQ(fetch_error(connected(url("/status/404"))),
              fmt::format("configuration error: HTTP 404 Not Found from {}", url("/status/404")));
    // A 304 has no body to parse, so fetch treats it as a failure like any other status error.
    EXPECT_EQ(fetch_error(connected(url("/status/304"))),
              fmt::format("configuration error: HTTP 304 Not Modified from {}", url("/status/304")));
    EXPECT_EQ(fetch_error(connected(url("/status/599"))),
              fmt::format("configuration error: HTTP 599 <unknown status code> from {}", url("/status/599")));
    // Credentials in the base URL never reach a message.
    const std::string with_user = fmt::format("http://user:pw@127.0.0.1:{}/status/500", server_->port());
    const std::string masked = fetch_error(connected(with_user));
    EXPECT_EQ(masked.find("pw@"), std::string::npos) << masked;
    // The mask has to be present as well: the check before it would also pass if the message left
    // out the URL altogether.
    EXPECT_NE(masked.find("***@"), std::string::npos) << masked;

    EXPECT_TRUE(fetch_error(connected(url("/text"))).starts_with("configuration error: JSON parse error in response: "));
    // 100000 bytes is above the 65536 set in connected(), and the message names the limit, not the
    // size received.
    EXPECT_EQ(fetch_error(connected(url("/big/100000"))),
              "configuration error: failed to read response body: response body exceeds 65536 bytes");
    // The reply takes 3000 ms against a limit of 300 ms, a gap wide enough that a slow machine
    // does not change the outcome. Only the start of the text is compared.
    EXPECT_TRUE(fetch_error(connected(url("/delay/3000"), {}, 300ms))
                    .starts_with("configuration error: HTTP request failed: request timed out"));

    // Health follows redirects and takes 2xx and 3xx; has_changed without
    // an entity tag always reports a change, with a matching one none.
    EXPECT_TRUE(*run(connected(url("/redirect?to=/status/204"))->health_check()));
    EXPECT_FALSE(*run(connected(url("/status/500"))->health_check()));
    EXPECT_TRUE(*run(connected(url("/echo"))->has_changed()));
    auto tagged = connected(url("/etag"));
    EXPECT_TRUE(*run(tagged->has_changed()));
    // The double quotes belong to the entity tag in HTTP, so they are part of the stored value.
    // Without them it would not equal the tag the server sends.
    tagged->set_etag("\"v1\"");
    EXPECT_FALSE(*run(tagged->has_changed()));
}

TEST_F(RestSourceTest, TheOutboundGuardRefusesPrivateAddressesAfterResolutionAndOnRedirects) {
    // Returns the connect error, empty on success, together with the adapter, so the caller can
    // also look at the state that a refused connect leaves behind.
    const auto refused = [](std::string url_text, bool allow) {
        RestSourceOptions o;
        o.name = "src";
        o.url = std::move(url_text);
        o.allow_private_networks = allow;
        auto adapter = *RestSourceAdapter::create(o);
        auto r = run(adapter->connect());
        return std::make_pair(r ? std::string() : r.error().to_string(), adapter);
    };
    // Literals and localhost names at connect, the state staying Connecting.
    auto [literal, a1] = refused(url("/echo"), false);
    EXPECT_EQ(literal, "configuration error: SSRF protection: requests to private IP 127.0.0.1 are blocked");
    EXPECT_EQ(a1->state(), AdapterState::Connecting);
    // A refused connect leaves the adapter unusable: fetch stops at the state check, before any
    // request is made.
    EXPECT_EQ(fetch_error(a1), "configuration error: adapter not active (state: Connecting)");
    EXPECT_EQ(refused("http://api.localhost/x", false).first,
              "configuration error: SSRF protection: requests to api.localhost are blocked");
    EXPECT_EQ(refused("http://2130706433/x", false).first,
              "configuration error: SSRF protection: requests to private IP 127.0.0.1 are blocked");
    auto [unparsable, a2] = refused("http://[::1/x", false);
    EXPECT_TRUE(unparsable.starts_with("configuration error: invalid URL: ")) << unparsable;
    EXPECT_EQ(a2->state(), AdapterState::Connecting);
    // The same name passes when private networks are allowed. Nothing is fetched, so it does not
    // matter whether the name resolves.
    EXPECT_EQ(refused("http://api.localhost/x", true).first, "");

    // A host name is judged by the addresses it resolves to: this machine's
    // own name resolves to a loopback or private address on the test hosts.
    char host[256] = {};
    // One byte is held back because gethostname need not terminate a name that it cuts short; the
    // zeroed last byte then ends the string.
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    bool all_private = false;
    if (addrinfo* found = nullptr; ::getaddrinfo(host, nullptr, nullptr, &found) == 0) {
        // Starts as true only after a successful lookup and is combined with each address by a
        // logical and. One public or unparsable address makes it false, and a failed lookup leaves
        // it false.
        all_private = true;
        for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
            char text[INET6_ADDRSTRLEN] = {};
            // IPv4 and IPv6 socket addresses keep their address bytes at different offsets, so the
            // structure has to be chosen by family before the bytes are handed to inet_ntop.
            const void* raw = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                                       : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
            ::inet_ntop(a->ai_family, raw, text, sizeof text);
            auto ip = base::http::parse_host_ip(text);
            all_private = all_private && ip && base::http::is_private_or_reserved_ip(*ip, false);
        }
        ::freeaddrinfo(found);
    }
    if (all_private) {
        auto [named_error, named] = refused(fmt::format("http://{}:{}/echo", host, server_->port()), false);
        ASSERT_EQ(named_error, "");  // a name passes connect...
        const std::string resolved = fetch_error(named);  // ...but not the guard
        // The expected host goes through the URL parser as well, since the parsed form can differ
        // from what gethostname returned, for instance in letter case.
        EXPECT_EQ(resolved, fmt::format("configuration error: HTTP request failed: DNS resolution for '{}' returned only "
                                        "private/blocked IP addresses (SSRF blocked)",
                                        base::http::parse_url(fmt::format("http://{}/", host))->host));
    } else {
        // On a machine whose name resolves otherwise, the test fails instead of silently leaving
        // this part out. ADD_FAILURE does not return, so the redirect checks below still run.
        ADD_FAILURE() << "the host name " << host << " does not resolve to private addresses only here";
    }

    // Redirects are followed hop by hop, each hop guarded: link-local space
    // (cloud metadata) stays closed even to a source that allows private
    // networks.
    auto to_metadata = connected(url("/redirect?to=http://169.254.169.254/latest/meta-data/"));
    // connected() allows private networks, so the refusal here comes from the stricter rule for
    // link-local space and not from the general one.
    const std::string metadata = fetch_error(to_metadata);
    EXPECT_TRUE(metadata.starts_with("configuration error: HTTP request failed: ")) << metadata;
    EXPECT_NE(metadata.find("169.254.169.254"), std::string::npos) << metadata;
    // A permitted redirect arrives, and credentials stay with the base origin.
    auto same_origin = connected(url("/redirect?to=/echo"), RestAuth::bearer("tok"));
    auto followed = run(same_origin->fetch(std::nullopt));
    ASSERT_TRUE(followed) << followed.error().to_string();
    EXPECT_EQ(header(*followed, "authorization"), "Bearer tok");
    auto other_origin = connected(url(fmt::format("/redirect?to=http://localhost:{}/echo", server_->port())),
                                  RestAuth::api_key("X-Api-Key", "k"));
    auto elsewhere = run(other_origin->fetch(std::nullopt));
    ASSERT_TRUE(elsewhere) << elsewhere.error().to_string();
    EXPECT_EQ(header(*elsewhere, "x-api-key"), "<absent>");
    // Chains are followed to their end, loops are cut.
    // (The base URL in the message is masked: credentials and query cut.)
    const std::string chain = url("/redirect?to=/redirect%3Fto%3D/status/500");
    // The %3F and %3D keep the inner query inside the outer parameter, so the path is /redirect,
    // then /redirect?to=/status/500, then /status/500. The status comes from the last hop, while
    // the URL in the message is the configured one.
    EXPECT_EQ(fetch_error(connected(chain)),
              fmt::format("configuration error: HTTP 500 Internal Server Error from {}", url("/redirect")));
    EXPECT_EQ(fetch_error(connected(url("/loop"))),
              "configuration error: HTTP request failed: too many redirects (more than 10)");
}

// --- the fabric engine ------------------------------------------------------------------------

ModelDefinition note_model(const std::string& table) {
    ModelDefinition m("Note", table);
    FieldDef id = field("id", FieldKind::Integer, false);
    id.is_primary_key = true;
    FieldDef title = field("title", FieldKind::Text, false);
    title.is_required = true;
    // The index is what the poisoning test depends on: creating it is the step that fails when a
    // view holds the table's name.
    title.is_indexed = true;
    FieldDef email = field("email", FieldKind::Text);
    // Read back through classify_field in the record test.
    email.classification = DataClassification::PII;
    m.fields = {id, title, email};
    return m;
}

// A clock the test moves by hand.
struct ManualClock {
    // The counter is shared and atomic, so copies of the clock handed to the engine see each later
    // advance. It starts at one second.
    std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000);
    std::function<std::chrono::steady_clock::time_point()> fn() const {
        // The lambda captures a copy of the pointer and not the object itself, so the function
        // stays valid even if it outlives this struct.
        auto n = ns;
        return [n] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(n->load())); };
    }
    void advance(std::chrono::nanoseconds d) const { ns->fetch_add(d.count()); }
};

class FabricTest : public RestSourceTest {
protected:
    std::shared_ptr<DataFabricEngine> open(AutoMigrateMode mode, std::chrono::nanoseconds slow = 1s) {
        FabricOptions o;
        // rwc lets SQLite create the file when it is missing. Each fabric opened within one test
        // uses the same file, so tables from an earlier one are still there.
        o.database_url = "sqlite:" + dir_.file("fabric.db") + "?mode=rwc";
        o.auto_migrate = mode;
        o.slow_query_threshold = slow;
        o.clock = clock_.fn();
        auto fabric = run(DataFabricEngine::open(std::move(o)));
        EXPECT_TRUE(fabric) << fabric.error().to_string();
        return *fabric;
    }
    TempDir dir_;
    ManualClock clock_;
};

TEST_F(FabricTest, BreakerOpensAfterThreeFailuresServesTheLastValueAndRetriesAfterThirtySeconds) {
    auto fabric = open(AutoMigrateMode::Off);
    ASSERT_TRUE(run(fabric->register_source("feed", connected(url("/switch")))));
    ASSERT_TRUE(run(fabric->register_source("down", connected(url("/status/503")))));
    EXPECT_EQ(run(fabric->register_source("feed", connected(url("/echo")))).error().to_string(),
              "configuration error: source adapter already registered: feed");
    auto names = run(fabric->source_names());
    // The order of the names is not part of the contract checked here, so they are sorted before
    // the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"down", "feed"}));
    EXPECT_EQ(run(fabric->fetch("nope", std::nullopt)).error().to_string(),
              "not found: source adapter not registered: nope");

    // No value yet: three failures open the breaker, the fourth is refused
    // without reaching the source.
    for (int i = 0; i < 3; ++i) {
        // Until the breaker opens, each call returns the source's own error. The different text of
        // the fourth call is what shows that the breaker answered.
        EXPECT_EQ(run(fabric->fetch("down", std::nullopt)).error().to_string(),
                  fmt::format("configuration error: HTTP 503 Service Unavailable from {}", url("/status/503")));
    }
    EXPECT_EQ(fabric->breaker("down")->state, BreakerState::Open);
    EXPECT_EQ(run(fabric->fetch("down", std::nullopt)).error().to_string(),
              "configuration error: circuit breaker open for source 'down' (failures: 3, state: Open)");

    // With a good value: served while open, marked degraded.
    auto first = run(fabric->fetch("feed", std::nullopt));
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_FALSE(first->degraded);
    const auto good = first->value.as_object().find("value")->as_int();
    // The switch is a state of the server process, flipped through a separate adapter so that the
    // breaker for feed does not see the call. It has to be turned on again before the feed can
    // recover.
    ASSERT_TRUE(run(connected(url("/switch/off"))->fetch(std::nullopt)));
    // A good value is already stored, yet these three calls fail: it is served only once the
    // breaker is open.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(run(fabric->fetch("feed", std::nullopt)));
    EXPECT_EQ(fabric->breaker("feed")->state, BreakerState::Open);
    // The source works again before the next fetch, so a degraded answer can come only from the
    // breaker and not from another failure.
    ASSERT_TRUE(run(connected(url("/switch/on"))->fetch(std::nullopt)));
    clock_.advance(29s);
    auto cached = run(fabric->fetch("feed", std::nullopt));
    ASSERT_TRUE(cached);
    EXPECT_TRUE(cached->degraded);
    EXPECT_EQ(cached->value.as_object().find("value")->as_int(), good);  // the source was not asked

    // 30 s after the last failure the source is tried again; success closes it.
    clock_.advance(1s);
    // 29 s + 1 s = 30 s, so the waiting time counts as over at exactly 30. The larger value below
    // proves that the source was really asked.
    auto fresh = run(fabric->fetch("feed", std::nullopt));
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->degraded);
    EXPECT_GT(fresh->value.as_object().find("value")->as_int(), good);
    EXPECT_EQ(fabric->breaker("feed")->state, BreakerState::Closed);
    EXPECT_EQ(fabric->breaker("feed")->failure_count, 0u);

    // Half open: one more failure opens it again at once.
    clock_.advance(30s);
    // The clock has moved 29 + 1 + 30 = 60 s since this source last failed, so the call is let
    // through and returns the source's own error again.
    EXPECT_EQ(run(fabric->fetch("down", std::nullopt)).error().to_string(),
              fmt::format("configuration error: HTTP 503 Service Unavailable from {}", url("/status/503")));
    EXPECT_EQ(fabric->breaker("down")->state, BreakerState::Open);
    // The count goes from 3 to 4: waiting does not reset it, whereas the success of feed set it to
    // 0.
    EXPECT_EQ(fabric->breaker("down")->failure_count, 4u);
    run(fabric->close());
}

TEST_F(FabricTest, FailedTableCreationPoisonsTheModelInTheWarnAndStrictModes) {
    for (AutoMigrateMode mode : {AutoMigrateMode::Warn, AutoMigrateMode::Strict, AutoMigrateMode::On}) {
        auto fabric = open(mode);
        // The view of each round stays in the shared database file, so the next round needs a new
        // name.
        const std::string table = unique_name("fab_notes");
        // A view holds the table's name: the table is taken as existing and
        // its index cannot be created.
        ASSERT_TRUE(run(fabric->engine()->execute_statement(fmt::format("CREATE VIEW {} AS SELECT 1 AS other", table))));
        // Created anew in each round and after the view, so the single warning expected below
        // belongs to this registration.
        GlobalCapture capture;
        auto first = run(fabric->register_model(note_model(table)));
        if (mode == AutoMigrateMode::Warn) {
            // Registration reports success in this mode although the model is now poisoned; the
            // failure surfaces in the warning and in the next attempt.
            EXPECT_TRUE(first);
            EXPECT_EQ(capture.events_with_message(
                              "auto_migrate=Warn: DDL failed for model; schema marked poisoned. Subsequent register "
                              "attempts will return SchemaPoisoned without re-attempting DDL (issue #674).")
                          .size(),
                      1u);
        } else if (mode == AutoMigrateMode::Strict) {
            ASSERT_FALSE(first);
            EXPECT_EQ(first.error().kind(), TarnWellErrorKind::DdlFailed);
            EXPECT_TRUE(first.error().to_string().starts_with("DDL failed: auto_migrate failed for model 'Note': database error: "))
                << first.error().to_string();
            ASSERT_EQ(first.error().fields().size(), 2u);  // the redacted driver text
            EXPECT_NE(first.error().fields()[1].find("may not be indexed"), std::string::npos) << first.error().fields()[1];
        } else {
            // This mode passes the database error on with its own kind and does not poison the
            // model. The checks after the branches do not apply, so the round closes its fabric
            // here and moves on.
            ASSERT_FALSE(first);
            EXPECT_EQ(first.error().kind(), TarnWellErrorKind::Database);
            EXPECT_FALSE(fabric->is_schema_poisoned("Note"));
            run(fabric->close());
            continue;
        }
        EXPECT_TRUE(fabric->is_schema_poisoned("Note"));
        // Names are compared exactly: a different case or a trailing space is another model.
        EXPECT_FALSE(fabric->is_schema_poisoned("note"));
        EXPECT_FALSE(fabric->is_schema_poisoned("Note "));
        // The second attempt fails in the Warn mode too, although the first one returned success
        // there.
        auto again = run(fabric->register_model(note_model(table)));
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().to_string(),
                  "schema poisoned: model 'Note' has a failed migration; clear poison or restart with corrected schema");
        run(fabric->close());
    }
    // The error of a failed automatic migration, by the kind of its cause.
    auto with_sql = auto_migrate_failure("M", TarnWellError::with_fields(TarnWellErrorKind::DdlFailed, {"boom", "CREATE x"}));
    // The cause's text is folded into the first field and its SQL statement is kept as the second.
    // A cause without a statement gives one field, with no empty one added.
    EXPECT_EQ(with_sql.fields(), (std::vector<std::string>{"auto_migrate failed for model 'M': DDL failed: boom", "CREATE x"}));
    EXPECT_EQ(auto_migrate_failure("M", TarnWellError::make(TarnWellErrorKind::DdlFailed, "boom")).fields().size(), 1u);
    auto other = auto_migrate_failure("M", TarnWellError::config("bad"));
    EXPECT_EQ(other.to_string(), "DDL failed: auto_migrate failed for model 'M': configuration error: bad");
    EXPECT_EQ(other.fields().size(), 1u);
}

TEST_F(FabricTest, RecordOperationsAreGuardedTimedAndWarnedAboutWhenSlow) {
    auto fabric = open(AutoMigrateMode::On, 0ns);
    const std::string table = unique_name("fab_notes");
    ASSERT_TRUE(run(fabric->register_model(note_model(table))));
    // Started after registration, so the statements that create the table are not captured and the
    // first slow entry is the create below.
    GlobalCapture capture;
    auto row = run(fabric->create("Note", core::ValueMap{{"title", "hello"}}));
    ASSERT_TRUE(row) << row.error().to_string();
    const auto id = row->find("id")->as_int();
    auto read = run(fabric->read("Note", id));
    // Two levels are checked: the call succeeded, and a row was found.
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->find("title")->as_string(), "hello");
    EXPECT_TRUE(run(fabric->update("Note", id, core::ValueMap{{"title", "again"}})));
    EXPECT_EQ(*run(fabric->count("Note")), 1);
    ListOptions negative;
    negative.offset = -1;
    EXPECT_EQ(run(fabric->list("Note", negative)).error().to_string(),
              "query build error: OFFSET must be non-negative, got -1");
    // This call also supplies the failed entry for Nope that the slow-query check looks for later.
    EXPECT_EQ(run(fabric->read("Nope", 1)).error().to_string(), "not found: model not registered: Nope");
    // A write without a body never reaches the database.
    EXPECT_EQ(run(fabric->create("Note", std::nullopt)).error().to_string(),
              "configuration error: fabric integrity: create on Note received empty body; refusing to write");
    EXPECT_EQ(fabric->integrity().null_body_writes.load(), 1u);
    EXPECT_TRUE(*run(fabric->remove("Note", id)));
    // Removing a row that is already gone is a success that returns false, not an error.
    EXPECT_FALSE(*run(fabric->remove("Note", id)));

    // Every operation that took measurable time is slower than 0 ms.
    auto slow = capture.events_with_message("tarnwell.slow_query");
    // Nine calls come before this, but the check is a lower bound because an operation timed at
    // zero leaves no entry.
    ASSERT_GE(slow.size(), 7u);
    EXPECT_EQ(slow[0].target, "vantiro_tarnwell::fabric");
    EXPECT_EQ(slow[0].value("op"), "create");
    EXPECT_EQ(slow[0].value("model"), "Note");
    EXPECT_EQ(slow[0].value("threshold_ms"), "0");
    EXPECT_EQ(slow[0].value("ok"), "true");
    bool failed_seen = false;
    for (const auto& e : slow) failed_seen = failed_seen || (e.value("model") == "Nope" && e.value("ok") == "false");
    EXPECT_TRUE(failed_seen);
    // Statistics are kept under operation and model joined by a dot. The count is 1 although
    // create was called twice: the refused call is not included.
    EXPECT_EQ(fabric->query_engine()->stats("create.Note")->execution_count, 1u);

    EXPECT_EQ(*run(fabric->classify_field("Note", "email")), DataClassification::PII);
    EXPECT_EQ(run(fabric->classify_field("Note", "nope")), std::nullopt);
    EXPECT_EQ(run(fabric->classify_field("Nope", "email")), std::nullopt);
    // Without a policy on the fabric there is no answer at all. That differs from Retain, which an
    // enforcer gives for a field it has no rule for.
    EXPECT_EQ(run(fabric->check_retention("email", 400)), std::nullopt);  // no policy
    DataRetentionEnforcer policy;
    policy.add_policy("email", RetentionPolicy::days(365));
    run(fabric->set_retention_policy(policy));
    EXPECT_EQ(run(fabric->check_retention("email", 400)), RetentionAction::Delete);
    // The limit is exclusive here as well: 400 is past 365, while 365 itself is not.
    EXPECT_EQ(run(fabric->check_retention("email", 365)), RetentionAction::Retain);

    run(fabric->close());
    // The row was removed earlier, yet the answer is the closed error and not false, so the guard
    // decides before the database is asked.
    EXPECT_EQ(run(fabric->remove("Note", id)).error().to_string(),
              "configuration error: fabric is closed; cannot perform delete on Note");
    EXPECT_EQ(fabric->integrity().writes_after_close.load(), 1u);
}

TEST_F(FabricTest, QuietOperationsAtTheDefaultThreshold) {
    // Uses the helper's default threshold of one second, which a single insert into a local file
    // stays well below. This is the counterpart to the zero threshold in the test before.
    auto fabric = open(AutoMigrateMode::On);
    ASSERT_TRUE(run(fabric->register_model(note_model(unique_name("fab_notes")))));
    GlobalCapture capture;
    ASSERT_TRUE(run(fabric->create("Note", core::ValueMap{{"title", "x"}})));
    EXPECT_TRUE(capture.events_with_message("tarnwell.slow_query").empty());
    run(fabric->close());
}

}  // namespace
}  // namespace vantiro::tarnwell::testing
