// The HTTP nodes against the loopback test server, with 127.0.0.1 on the
// outbound allow-list unless a test says otherwise.
#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "core/node_api/execution_context.hpp"
#include "nodes/http/http_nodes.hpp"
#include "support/loopback_node_suite.hpp"
#include "support/node_runner.hpp"

namespace vantiro::nodes {
namespace {

using core::NodeError;
using core::Value;
using core::ValueMap;
using testing::inputs_of;

// The base is handed this class as its template argument and supplies server_, the one loopback
// server that url() builds its addresses on. Counters kept by that server therefore outlast a
// single test.
class HttpNodes : public testing::LoopbackNodeSuite<HttpNodes> {
public:
    static constexpr const char* kServer = "http_test_server.py";

protected:
    // Set before each test body, so nodes made there may reach the loopback server. TearDown
    // removes it again, which also clears the other values that RedirectsAndTheAddressGuard puts
    // in its place.
    void SetUp() override { ::setenv("VANTIRO_OUTBOUND_ALLOW", "127.0.0.1", 1); }
    void TearDown() override { ::unsetenv("VANTIRO_OUTBOUND_ALLOW"); }

    static std::string url(const std::string& path) { return server_->url(path); }

    // The factory is destroyed when this returns, so the node has to live on without it.
    static core::NodePtr node(std::unique_ptr<core::NodeFactory> factory, ValueMap config = {}) {
        return testing::make_node(*factory, std::move(config));
    }
    // The echo server's view of one request.
    static ValueMap echo(const core::Node& n, ValueMap in) {
        // Overwrites any url in the inputs: the caller decides all of the request except where it
        // goes.
        in.insert_or_assign(std::string_view("url"), Value(url("/echo")));
        auto r = run(n, std::move(in));
        // EXPECT and an early return are used because ASSERT macros need a function that returns
        // void.
        EXPECT_TRUE(r) << r.error().to_string();
        if (!r) return {};
        EXPECT_EQ(r->find("status_code")->as_int(), 200);
        return r->find("body")->as_object();
    }
    // The echo server lists a header's values in an array, so one value reads as ["d"] and a
    // repeated header as two entries. The word absent is no array text and cannot be mistaken for
    // a value. Callers pass names in lower case, the form in which the server reports them.
    static std::string header(const ValueMap& seen, std::string_view name) {
        const Value* h = seen.find("headers")->as_object().find(name);
        return h ? h->to_text() : "absent";
    }
};

// A request node sends on the context of the coroutine that runs it. Each
// private context here ends with a kept-alive connection registered on it
// and runs dry; the node outlives those contexts, runs on new ones and on
// the runtime, and one node is dropped before the context it used.
TEST_F(HttpNodes, RequestNodeOutlivesTheContextsItRanOn) {
    // With no retries, a send on a dead connection cannot be hidden by a second attempt. The 20 s
    // time-out is longer than the 15 s bound checked below, so a run that hangs until its time-out
    // breaks that bound.
    auto n = node(make_http_request_factory(), inputs_of(R"({"max_retries": 0, "timeout_ms": 20000})"));
    // An ASSERT that fails in here leaves the lambda, not the test, which goes on with its next
    // step.
    const auto get = [&](const core::Node& on) {
        auto r = testing::run_node(on, ValueMap{{"url", Value(url("/status/200"))}});
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->find("status_code")->as_int(), 200);
    };
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) get(*n);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));  // no wait for the time-out
    auto r = run(*n, ValueMap{{"url", Value(url("/status/201"))}});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->find("status_code")->as_int(), 201);
    {
        // Locals are destroyed in reverse order, so io outlives both ctx and early. The node is
        // dropped by hand further down, while the context it used still exists.
        boost::asio::io_context io;
        const core::ExecutionContext ctx;
        auto early = node(make_http_request_factory());
        // Stays empty if the completion handler never ran. The check after io.run() therefore
        // tests two things: that the coroutine finished and that its result is a success.
        std::optional<core::NodeResult> out;
        boost::asio::co_spawn(io, early->execute(ValueMap{{"url", Value(url("/status/200"))}}, ctx),
                              [&](std::exception_ptr, core::NodeResult result) { out.emplace(std::move(result)); });
        // Returns once io has no work left, so a kept-alive connection must not hold it up.
        io.run();
        ASSERT_TRUE(out && *out);
        early.reset();
    }
    get(*n);
}

TEST_F(HttpNodes, RequestHeadersAuthBodyAndQuery) {
    // The method is written in lower case and the auth type in mixed case on purpose: both are
    // matched without regard to case, and the request goes out as DELETE.
    auto n = node(make_http_request_factory(),
                  inputs_of(R"({"default_headers": {"X-Default": "d", "X-Both": "config"}, "auth_type": "Bearer",
                                "auth_credentials": "tok", "method": "delete"})"));
    // For a header named in both places the call wins over the configured default. X-A has a
    // number as its value, not a string, and is left out of the request.
    auto seen = echo(*n, inputs_of(R"({"headers": {"X-Both": "call", "X-A": 1, "Authorization": "mine"}})"));
    EXPECT_EQ(seen.find("method")->as_string(), "DELETE");
    EXPECT_EQ(header(seen, "x-default"), R"(["d"])");
    EXPECT_EQ(header(seen, "x-both"), R"(["call"])");
    EXPECT_EQ(header(seen, "x-a"), "absent");
    // Configured auth is added to an Authorization header from the call instead of replacing it,
    // so both arrive, the caller's first.
    EXPECT_EQ(header(seen, "authorization"), R"(["mine", "Bearer tok"])");
    EXPECT_EQ(header(seen, "user-agent"), R"(["vantiro"])");
    // A request's own user agent replaces the client's, once.
    seen = echo(*n, inputs_of(R"({"headers": {"User-Agent": "mine/1"}})"));
    EXPECT_EQ(header(seen, "user-agent"), R"(["mine/1"])");

    auto plain = node(make_http_request_factory());
    seen = echo(*plain, inputs_of(R"({"method": "patch", "body": {"k": 1}, "query_params": {"a": true, "b": 1.5,
                                     "c": null, "d": [1]}})"));
    EXPECT_EQ(seen.find("method")->as_string(), "PATCH");
    // Booleans and numbers become text, while the null c and the array d are skipped.
    EXPECT_EQ(seen.find("query")->as_string(), "a=true&b=1.5");
    EXPECT_EQ(seen.find("body")->as_string(), R"({"k":1})");
    // An object body is written as compact JSON, and the content type is added for it. The string
    // body in the next request goes out as it is and gets no content type.
    EXPECT_EQ(header(seen, "content-type"), R"(["application/json"])");

    seen = echo(*plain, inputs_of(R"({"method": "POST", "body": "hello"})"));
    EXPECT_EQ(seen.find("body")->as_string(), "hello");
    EXPECT_EQ(header(seen, "content-type"), "absent");
    // A content type given by the caller takes the place of the JSON default and is not sent
    // beside it.
    seen = echo(*plain, inputs_of(R"({"method": "PUT", "body": {"k": 1}, "headers": {"Content-Type": "text/plain"}})"));
    EXPECT_EQ(header(seen, "content-type"), R"(["text/plain"])");
}

TEST_F(HttpNodes, RequestErrorsAndResponses) {
    // The time-out of 400 ms lies far below the 3000 ms delay requested later, and without retries
    // that case fails after a single wait.
    auto n = node(make_http_request_factory(), inputs_of(R"({"max_retries": 0, "timeout_ms": 400})"));
    struct Case {
        const char* inputs;
        std::string expected;
    } cases[] = {
        {R"({})", NodeError::missing_input("url").to_string()},
        {R"({"url": 5})", NodeError::missing_input("url").to_string()},
        {R"({"url": "http://x/", "method": "FETCH"})",
         NodeError::invalid_input("method", "one of: GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS", "FETCH").to_string()},
        {R"({"url": "http://x/", "headers": {"bad name": "x"}})",
         NodeError::invalid_input("headers", "valid HTTP header name",
                                  "invalid header name 'bad name': invalid HTTP header name")
             .to_string()},
    };
    for (const auto& c : cases) EXPECT_EQ(testing::outcome_json(run(*n, inputs_of(c.inputs))), c.expected) << c.inputs;

    // A failed run gives -1, which matches no HTTP status, so the comparison fails without reading
    // a missing result.
    const auto status_of = [&](const std::string& path) {
        auto r = run(*n, ValueMap{{"url", Value(url(path))}});
        return r ? r->find("status_code")->as_int() : -1;
    };
    // An error status from the server is still a result of the node; the run fails when no answer
    // arrives.
    EXPECT_EQ(status_of("/status/404"), 404);
    // The content type is matched without regard to case or parameters. The space in "[1, 2]"
    // shows that the body was parsed and written anew, since the server sent it without one.
    auto r = run(*n, ValueMap{{"url", Value(url("/typed?ct=APPLICATION/JSON;%20charset=utf-8&body=[1,2]"))}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->find("body")->to_text(), "[1, 2]");
    r = run(*n, ValueMap{{"url", Value(url("/chunked"))}});
    ASSERT_TRUE(r);
    // The body is parsed after its chunks are joined.
    EXPECT_EQ(r->find("body")->to_text(), R"({"parts": [1, 2, 3]})");
    r = run(*n, ValueMap{{"url", Value(url("/odd-headers"))}});
    ASSERT_TRUE(r);
    const auto& headers = r->find("headers")->as_object();
    // When a header is repeated, the last value is the one kept.
    EXPECT_EQ(headers.find("set-cookie")->as_string(), "b=2");
    EXPECT_FALSE(headers.contains("x-odd"));
    EXPECT_EQ(headers.find("x-plain")->as_string(), "fine");

    // The server answers after 3000 ms, the node gives up after 400. The message names the method
    // and the address; the cause after them is left unchecked.
    r = run(*n, ValueMap{{"url", Value(url("/delay/3000"))}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with("node execution failed: HTTP GET " + url("/delay/3000") + " failed: "))
        << r.error().to_string();
    r = run(*n, ValueMap{{"url", Value("http://127.0.0.1:1/")}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with("node execution failed: HTTP GET http://127.0.0.1:1/ failed: "));
}

TEST_F(HttpNodes, RequestRetriesServerErrors) {
    // Two retries mean at most three sends, and the 5 ms backoff keeps the test short.
    auto n = node(make_http_request_factory(), inputs_of(R"({"max_retries": 2, "retry_backoff_ms": 5})"));
    auto r = run(*n, ValueMap{{"url", Value(url("/flaky/always/100"))}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->find("status_code")->as_int(), 503);  // the last answer, not an error
    // One send and two retries make 3. The server counts by the name in the path, so a further
    // test that used "always" on it would change this number.
    auto count = run(*n, ValueMap{{"url", Value(url("/count/always"))}});
    EXPECT_EQ(count->find("body")->as_string(), "3");

    // The first answer is an error and the second succeeds, so the run ends before its retries are
    // used up.
    r = run(*n, ValueMap{{"url", Value(url("/flaky/once/1"))}});
    EXPECT_EQ(r->find("status_code")->as_int(), 200);
    EXPECT_EQ(r->find("body")->as_string(), "attempt 2");
    r = run(*n, ValueMap{{"url", Value(url("/status/404"))}});
    EXPECT_EQ(r->find("status_code")->as_int(), 404);

    // An unparsable URL is a failed send, tried max_retries + 1 times.
    r = run(*n, ValueMap{{"url", Value("http://[::1")}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "node execution failed: HTTP GET http://[::1 failed: invalid URL: invalid IPv6 address");
}

TEST_F(HttpNodes, RedirectsAndTheAddressGuard) {
    const std::string refused_target = "http://127.0.0.2:" + std::to_string(server_->port()) + "/status/200";
    // No setting for redirects is given here, so this node shows the default, which is to follow
    // them. The other node hands back the 302 itself.
    auto follow = node(make_http_request_factory(), inputs_of(R"({"max_retries": 0})"));
    auto stay = node(make_http_request_factory(), inputs_of(R"({"max_retries": 0, "follow_redirects": false})"));
    const std::string hop = url("/redirect?to=/status/201");
    EXPECT_EQ(run(*follow, ValueMap{{"url", Value(hop)}})->find("status_code")->as_int(), 201);
    EXPECT_EQ(run(*stay, ValueMap{{"url", Value(hop)}})->find("status_code")->as_int(), 302);

    // A redirect into an address that is not allow-listed is refused at connect.
    auto r = run(*follow, ValueMap{{"url", Value(url("/redirect?to=" + refused_target))}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("connection to 127.0.0.2 refused by the outbound address guard"),
              std::string::npos)
        << r.error().to_string();

    // Without the allow-list, loopback is refused by address and by name, for
    // every HTTP node.
    ::unsetenv("VANTIRO_OUTBOUND_ALLOW");
    // A new node is made after each change of the variable, because the list is read when a node
    // is created, as the malformed entry at the end shows by failing in create().
    auto guarded = node(make_http_request_factory(), inputs_of(R"({"max_retries": 0})"));
    const std::string port = std::to_string(server_->port());
    for (std::string target : {url("/status/200"), "http://localhost:" + port + "/status/200"}) {
        r = run(*guarded, ValueMap{{"url", Value(target)}});
        ASSERT_FALSE(r) << target;
        EXPECT_NE(r.error().to_string().find("SSRF blocked"), std::string::npos) << r.error().to_string();
    }
    auto batch = node(make_http_batch_factory());
    // A batch does not fail as a whole. The refusal is found in the result of the one request,
    // while the request node and the rate-limited node return it as the error of the run.
    auto b = run(*batch, inputs_of(R"({"requests": [{"url": "http://localhost:)" + port + R"(/"}]})"));
    EXPECT_NE(b->find("results")->as_array()[0].as_object().find("error")->as_string().find("SSRF blocked"),
              std::string::npos);
    auto limited = node(make_rate_limited_api_factory());
    r = run(*limited, ValueMap{{"url", Value(url("/status/200"))}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("SSRF blocked"), std::string::npos);

    // The name itself may be allow-listed.
    ::setenv("VANTIRO_OUTBOUND_ALLOW", "localhost", 1);
    auto named = node(make_http_request_factory(), inputs_of(R"({"max_retries": 0})"));
    r = run(*named, ValueMap{{"url", Value("http://localhost:" + port + "/status/200")}});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->find("status_code")->as_int(), 200);

    ::setenv("VANTIRO_OUTBOUND_ALLOW", "not a/host", 1);
    auto bad = make_http_request_factory()->create({});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().to_string().starts_with("node execution failed: failed to build HTTP client: invalid entry"));
}

TEST_F(HttpNodes, CreationErrors) {
    struct Case {
        std::unique_ptr<core::NodeFactory> factory;
        const char* config;
        NodeError expected;
    };
    // The factories are move-only, so the cases are built in place in a plain array and the loop
    // takes them by reference. A vector filled from a braced list would have to copy them.
    Case cases[] = {
        {make_http_request_factory(), R"({"auth_type": "API-KEY"})",
         NodeError::invalid_input("auth_header_name", "non-empty header name for api_key auth", "empty or missing")},
        {make_http_request_factory(), R"({"auth_type": "digest"})",
         NodeError::invalid_input("auth_type", "one of: basic, bearer, api_key", "digest")},
        {make_http_batch_factory(), R"({"max_concurrent": 0})",
         NodeError::invalid_input("max_concurrent", "integer of at least 1", "0")},
        {make_http_batch_factory(), R"({"max_concurrent": -4})",
         NodeError::invalid_input("max_concurrent", "integer of at least 1", "-4")},
    };
    for (auto& c : cases) {
        auto created = c.factory->create(inputs_of(c.config));
        // Must come before error() is read, which has a meaning only for a failed creation.
        ASSERT_FALSE(created) << c.config;
        EXPECT_EQ(created.error(), c.expected) << c.config;
    }
}

TEST_F(HttpNodes, BatchResultsInOrder) {
    // With three requests at a time, the later ones can finish while the first still waits out its
    // 300 ms. The results must keep the order of the requests all the same.
    auto n = node(make_http_batch_factory(), inputs_of(R"({"max_concurrent": 3, "timeout_ms": 5000})"));
    // The raw string is closed and reopened around each url() call. The items mix good requests
    // with a non-object, a numeric id, an unsupported method, a bad header name, a broken address
    // and an id used twice; none of them stops the others.
    const std::string requests = R"({"requests": [
        {"id": "slow", "url": ")" + url("/delay/300") + R"("},
        {"id": "a", "url": ")" + url("/typed?ct=Application/JSON;%20charset=utf-8&body=%7B%22x%22:1%7D") + R"("},
        "not an object",
        {"id": 7, "url": ")" + url("/status/500") + R"("},
        {"id": "m", "url": ")" + url("/echo") + R"(", "method": "post", "body": null},
        {"id": "t", "url": ")" + url("/echo") + R"(", "method": "TRACE"},
        {"id": "h", "url": ")" + url("/echo") + R"(", "headers": {"a b": "x"}},
        {"id": "u", "url": "http://[::1"},
        {"id": "a", "url": ")" + url("/status/204") + R"("}]})";
    auto r = run(*n, inputs_of(requests));
    ASSERT_TRUE(r) << r.error().to_string();
    // This refers into r, so r has to stay unchanged until the last use of results.
    const auto& results = r->find("results")->as_array();
    ASSERT_EQ(results.size(), 9u);
    std::vector<std::string> seen;
    for (const auto& v : results) {
        const auto& o = v.as_object();
        // Items without a string id, here the non-object and the one with id 7, report an empty
        // id, which is why two of the expected lines begin with a space.
        std::string line = std::string(o.find("id")->as_string()) + " ";
        if (const Value* e = o.find("error")) line += std::string(e->as_string());
        else line += std::to_string(o.find("status_code")->as_int());
        seen.push_back(line);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "slow 200", "a 200", " missing url", " 500", "m 200", "t unsupported method: TRACE",
                        "h invalid headers: invalid input 'headers': expected valid HTTP header name, got invalid "
                        "header name 'a b': invalid HTTP header name",
                        "u request failed: invalid URL: invalid IPv6 address", "a 204"}));
    EXPECT_EQ(results[1].as_object().find("body")->to_text(), R"({"x": 1})");
    const auto& posted = results[4].as_object().find("body")->as_object();
    EXPECT_EQ(posted.find("method")->as_string(), "POST");
    // A body given as null is sent as the JSON text null and is not treated as no body.
    EXPECT_EQ(posted.find("body")->as_string(), "null");
    // Any answer counts as a success, so the 500 is among the five: slow, a, 500, m and the 204.
    // The four errors are the non-object, TRACE, the bad header name and the broken address.
    EXPECT_EQ(r->find("success_count")->as_int(), 5);
    EXPECT_EQ(r->find("error_count")->as_int(), 4);
    // The whole batch takes at least as long as its slowest request, which was delayed by 300 ms.
    EXPECT_GE(r->find("total_elapsed_ms")->as_int(), 300);

    auto empty = run(*n, inputs_of(R"({"requests": []})"));
    // The 60 characters end inside the name total_elapsed_ms, because the time after it differs
    // from run to run.
    EXPECT_EQ(testing::outcome_json(empty).substr(0, 60), R"({"error_count":0,"results":[],"success_count":0,"total_elaps)");
    EXPECT_EQ(testing::outcome_json(run(*n, inputs_of(R"({})"))), NodeError::missing_input("requests").to_string());
    // A value of the wrong type gets its own error here and is not reported as missing.
    EXPECT_EQ(run(*n, inputs_of(R"({"requests": {"url": "x"}})")).error(),
              NodeError::invalid_input("requests", "array of request objects", "non-array value"));
}

TEST_F(HttpNodes, BatchFailFastCancelsWhatHasNotStarted) {
    // One request at a time fixes the order: the third cannot have started when the second fails.
    // With more at once it might already be under way and would not be cancelled.
    auto n = node(make_http_batch_factory(), inputs_of(R"({"max_concurrent": 1, "error_mode": "FAIL_FAST"})"));
    auto r = run(*n, inputs_of(R"({"requests": [{"id": "1", "url": ")" + url("/status/200") +
                                R"("}, {"id": "2"}, {"id": "3", "url": ")" + url("/status/200") + R"("}]})"));
    ASSERT_TRUE(r);
    const auto& results = r->find("results")->as_array();
    EXPECT_EQ(results[0].as_object().find("status_code")->as_int(), 200);
    EXPECT_EQ(results[1].as_object().find("error")->as_string(), "missing url");
    EXPECT_EQ(results[2].as_object().to_text(), R"({"elapsed_ms": 0, "error": "cancelled", "id": "3"})");
    // The cancelled request counts as an error beside the one without a url, which makes 2.
    EXPECT_EQ(r->find("error_count")->as_int(), 2);

    // The mode "stop" does not cancel anything: after the first item fails, the second is still
    // sent.
    auto collect = node(make_http_batch_factory(), inputs_of(R"({"max_concurrent": 1, "error_mode": "stop"})"));
    r = run(*collect, inputs_of(R"({"requests": [{"id": "2"}, {"id": "3", "url": ")" + url("/status/200") + R"("}]})"));
    EXPECT_EQ(r->find("results")->as_array()[1].as_object().find("status_code")->as_int(), 200);
}

TEST_F(HttpNodes, RateLimitedKeepsItsBucketAcrossExecutions) {
    // The bucket holds one token and refills one per second, and a wait of 0 ms means that a call
    // without a token is turned away at once.
    auto n = node(make_rate_limited_api_factory(),
                  inputs_of(R"({"requests_per_second": 1, "burst_size": 1, "max_wait_ms": 0})"));
    auto first = run(*n, ValueMap{{"url", Value(url("/status/503"))}});
    ASSERT_TRUE(first) << first.error().to_string();
    // The headers vary between runs, so they are copied from the result itself and the comparison
    // covers the other members. The server's 503 passes through with rate_limited false.
    EXPECT_EQ(testing::outcome_json(first),
              R"({"body":"status 503","headers":)" + base::json::to_json(first->find("headers")->as_object()) +
                  R"(,"rate_limited":false,"status_code":503,"wait_time_ms":0})");
    auto second = run(*n, ValueMap{{"url", Value(url("/status/200"))}});
    // This answer is made by the node: the address asked for would have given 200, and there are
    // no headers from a server.
    EXPECT_EQ(testing::outcome_json(second),
              R"({"body":"Rate limit exceeded","headers":{},"rate_limited":true,"status_code":429,"wait_time_ms":0})");

    // A new rate remakes the bucket; a rate of 2 refills within the wait.
    ValueMap in = inputs_of(R"({"requests_per_second": 2, "max_wait_ms": "1", "method": "patch",
                                "body": [1], "headers": {"X-A": "1", "x-a": "2"}})");
    // The same inputs serve the next three runs. As the rate in them stays the same, the bucket is
    // remade for the first of these runs and not for the other two.
    in.insert_or_assign(std::string_view("url"), Value(url("/echo")));
    auto third = run(*n, in);
    ASSERT_TRUE(third);
    EXPECT_FALSE(third->find("rate_limited")->as_bool());
    auto seen = inputs_of(third->find("body")->as_string());  // not parsed by this node
    EXPECT_EQ(seen.find("method")->as_string(), "PATCH");
    // The body [1] is not a string and is dropped, unlike in the request node, which writes such a
    // body as JSON.
    EXPECT_EQ(seen.find("body")->as_string(), "");
    // Two names that differ in case alone are both sent, and the server sees them as one header
    // with two values.
    EXPECT_EQ(seen.find("headers")->as_object().find("x-a")->to_text(), R"(["1", "2"])");
    // The String wait is ignored: the configured 0 ms applies.
    auto fourth = run(*n, in);
    EXPECT_EQ(fourth->find("status_code")->as_int(), 429);
    // At 2 per second a token comes back within 500 ms, so a wait of 2000 ms is ample.
    in.insert_or_assign(std::string_view("max_wait_ms"), Value(2000));
    auto fifth = run(*n, in);
    ASSERT_TRUE(fifth);
    // The flag is set as well when a call had to wait and then went through, so status 200 and
    // rate_limited true belong together here.
    EXPECT_TRUE(fifth->find("rate_limited")->as_bool());
    EXPECT_EQ(fifth->find("status_code")->as_int(), 200);
    // The bound is far below 500 ms because part of the refill time had already passed during the
    // earlier calls.
    EXPECT_GE(fifth->find("wait_time_ms")->as_int(), 10);

    EXPECT_EQ(run(*n, inputs_of(R"({"method": "GET"})")).error(), NodeError::missing_input("url"));
    // The new rate gives a full bucket, so a lack of tokens cannot hide the method error,
    // whichever is checked first. OPTIONS is refused here although the request node accepts it.
    auto options = run(*n, ValueMap{{"url", Value(url("/echo"))}, {"method", Value("options")},
                                    {"requests_per_second", Value(1000.0)}});
    EXPECT_EQ(options.error(),
              NodeError::invalid_input("method", "GET, POST, PUT, DELETE, PATCH, or HEAD", "OPTIONS"));
}

}  // namespace
}  // namespace vantiro::nodes
