// The edge nodes that reach outside APIs (Kubernetes, Docker, cloud), the
// warming node and the per-item tasks, against the loopback stand-in
// tests/support/edge_api_stub.py, which records every request; and the
// platform node's facts and environment allow-list.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "base/async/shared_runtime.hpp"
#include "base/json/codec.hpp"
#include "core/node_api/execution_context.hpp"
#include "core/value_json.hpp"
#include "nodes/common/item_tasks.hpp"
#include "nodes/edge/edge_nodes.hpp"
#include "support/loopback_node_suite.hpp"
#include "support/node_runner.hpp"

namespace vantiro::nodes {
namespace {

using core::NodeError;
using core::Value;
using core::ValueMap;
using testing::inputs_of;

// Stands in for a credential in node settings. It is distinctive enough that run_api_table can
// search each outcome for it and fail if a node ever repeats it.
constexpr std::string_view kSentinel = "SENTINEL-TOKEN-7f3a";

// Fixture for the tests that talk to the stub server named by kServer; server_ and runtime_ come
// from the base suite. Its helpers turn what the stub recorded into short strings, so that a test
// can compare the exact requests a node sent, and not just its answer.
class EdgeApi : public testing::LoopbackNodeSuite<EdgeApi> {
public:
    static constexpr const char* kServer = "edge_api_stub.py";

protected:
    // The environment belongs to the whole process and the stub outlives a single test, so both
    // the allow-list and the recorded requests are cleared before each test.
    void SetUp() override {
        ::unsetenv("VANTIRO_OUTBOUND_ALLOW");
        (void)recorded();  // forget what earlier tests sent
    }
    // Runs even when a failed ASSERT has left the test body early, so a variable set there does
    // not reach the next test.
    void TearDown() override { ::unsetenv("VANTIRO_OUTBOUND_ALLOW"); }

    // A prefix such as "/as/404/status" chooses the stub's canned answer and does not show in the
    // recorded path: a pod lookup sent there is still recorded as
    // "/api/v1/namespaces/default/pods/gone". The function shares its name with the namespace, but
    // a name before "::" is looked up among namespaces and types, so base::http still works.
    static std::string base(std::string_view prefix = "") { return server_->url(std::string(prefix)); }

    static std::string outcome(const core::Node& n, std::string_view json) {
        return testing::outcome_json(run(n, inputs_of(json)));
    }

    // What the stub received since the last call: {method, path, headers, body} each.
    static std::vector<ValueMap> recorded() {
        // Uses a client of its own whose policy admits loopback, so reading the record does not
        // depend on VANTIRO_OUTBOUND_ALLOW, which the tests set and clear.
        base::http::HttpClientOptions options;
        options.policy.allow_loopback = true;
        auto client = base::http::HttpClient::create(*async::infra_shared_runtime(), options);
        base::http::HttpRequest request;
        // Reading empties the stub's list, and this request is not listed itself; cases that
        // expect no requests at all rely on both.
        request.url = server_->url("/__requests");
        auto response = (*client)->send_blocking(request);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
        // return a vector. A failed read is reported here and then gives an empty list.
        EXPECT_TRUE(response);
        std::vector<ValueMap> out;
        if (!response) return out;
        auto doc = base::json::from_json<Value>(response->body);
        // The objects are copied out, since the parsed document is gone when the function returns.
        for (const Value& r : doc->as_array()) out.push_back(r.as_object());
        return out;
    }
    // Texts are returned without quotes and other values in their text form. A missing key reads
    // as "absent", which keeps it apart from an empty text.
    static std::string field(const ValueMap& m, std::string_view key) {
        const Value* v = m.find(key);
        return v == nullptr ? "absent" : v->is_string() ? std::string(v->as_string()) : v->to_text();
    }
    // The stub lists each header's values as an array, of which the first is taken. The name must
    // be given as the stub writes it, in lower case for "authorization".
    static std::string header(const ValueMap& request, std::string_view name) {
        const Value* h = request.find("headers")->as_object().find(name);
        return h ? std::string(h->as_array().front().as_string()) : "absent";
    }
    // "METHOD path | body | authorization" of each recorded request.
    static std::vector<std::string> summary() {
        std::vector<std::string> out;
        for (const auto& r : recorded()) {
            // A request with no body leaves nothing between the bars, as in "GET /instances/i9 |
            // | absent", while a JSON null body shows as the word null.
            out.push_back(field(r, "method") + " " + field(r, "path") + " | " + field(r, "body") + " | " +
                          header(r, "authorization"));
        }
        return out;
    }
};

// One row of an API table: the settings for a new node, one input, the outcome wanted, and the
// exact requests in the order the stub must have seen them. An empty request list states that
// nothing reached the stub.
struct ApiCase {
    std::string config;
    const char* in;
    std::string expected;                // the outcome, or the start of an error's text
    std::vector<std::string> requests;   // summary() afterwards
};

// Runs each row against a fresh node. summary is a protected static member of the fixture, out of
// reach for a free function, so the test bodies, whose classes derive from the fixture, pass it
// and run as function pointers. The fixture argument itself is not read.
void run_api_table(EdgeApi& /*fixture*/, const core::NodeFactory& factory, const std::vector<ApiCase>& cases,
                   core::NodeResult (*run)(const core::Node&, ValueMap), std::vector<std::string> (*summary)()) {
    for (const auto& c : cases) {
        auto node = testing::make_node(factory, inputs_of(c.config));
        // ASSERT leaves only this function: the remaining rows are skipped, but the calling test
        // goes on after the call.
        ASSERT_NE(node, nullptr);
        const std::string got = testing::outcome_json(run(*node, inputs_of(c.in)));
        // Three trailing dots mean that the rest of the message varies, such as a parser's or a
        // socket's own words. The dots are cut off and the remainder may stand anywhere in the
        // outcome.
        if (c.expected.ends_with("...")) {
            EXPECT_NE(got.find(c.expected.substr(0, c.expected.size() - 3)), std::string::npos) << c.in << "\n" << got;
        } else {
            EXPECT_EQ(got, c.expected) << c.config << " " << c.in;
        }
        // Checked for every row, successes and failures alike: no outcome may contain the
        // credential, even when the request that carried it failed.
        EXPECT_EQ(got.find(kSentinel), std::string::npos) << got;
        // summary() also empties the record, so it must run exactly once per row and after the
        // node; otherwise requests of one row would be charged to the next.
        EXPECT_EQ(summary(), c.requests) << c.config << " " << c.in;
    }
}

// Builds a one-key JSON object; the doubled braces are literal ones. extra goes in after the value
// and so must begin with a comma: key "api_url", value "x" and extra `, "all": 1` give {"api_url":
// "x", "all": 1}. Nothing is escaped, so the value must already be valid inside JSON quotes.
std::string cfg(std::string_view key, const std::string& value, std::string_view extra = "") {
    return fmt::format(R"({{"{}": "{}"{}}})", key, value, extra);
}

// The namespace comes from the input if it is a text, then from default_namespace, then is
// "default"; the number 5 counts as not given. Names are percent-encoded as single path segments,
// so "a/b?c#d" travels as a%2Fb%3Fc%23d while the message shows it as typed. The names "." and
// ".." are refused, since encoding leaves dots unchanged and a URL would read them as steps in the
// path.
TEST_F(EdgeApi, KubernetesRequestsAnswersAndErrors) {
    // Begins with a comma because cfg puts it directly after the first value.
    const std::string token = fmt::format(R"(, "bearer_token": "{}")", kSentinel);
    const std::string auth = fmt::format("Bearer {}", kSentinel);
    // Has no slash at its end. The node joins address and path as they are, which is why the row
    // with k + "/" expects a path starting with "//".
    const std::string k = base();
    // An HTTP error status is not a node error: a 404 with a JSON body is a normal outcome with
    // status "404". The node fails when the body is not JSON, as with the 502 page, or when the
    // request cannot be delivered. Logs are taken as plain text, so an empty body is fine there.
    // In scale, only an integer counts for replicas: 3.0 falls back to 1. In the control character
    // row, \r\n are JSON escapes inside a raw string and become real line breaks when the settings
    // are parsed.
    run_api_table(*this, *make_kubernetes_factory(), {
        {cfg("api_server", k, token), R"({"operation": "list_pods"})",
         R"({"message":"listed pods in namespace default","result":{"method":"GET","path":"/api/v1/namespaces/default/pods"},"status":"200"})",
         {"GET /api/v1/namespaces/default/pods |  | " + auth}},
        {cfg("api_server", k, R"(, "default_namespace": "edge")"), R"({"operation": "list_pods", "namespace": 5})",
         R"({"message":"listed pods in namespace edge","result":{"method":"GET","path":"/api/v1/namespaces/edge/pods"},"status":"200"})",
         {"GET /api/v1/namespaces/edge/pods |  | absent"}},
        {cfg("api_server", k), R"({"operation": "get_pod", "name": "a/b?c#d", "namespace": "n s"})",
         R"({"message":"retrieved pod a/b?c#d in namespace n s","result":{"method":"GET","path":"/api/v1/namespaces/n%20s/pods/a%2Fb%3Fc%23d"},"status":"200"})",
         {"GET /api/v1/namespaces/n%20s/pods/a%2Fb%3Fc%23d |  | absent"}},
        {cfg("api_server", base("/as/404/status")), R"({"operation": "get_pod", "name": "gone"})",
         R"({"message":"retrieved pod gone in namespace default","result":{"code":404,"kind":"Status"},"status":"404"})",
         {"GET /api/v1/namespaces/default/pods/gone |  | absent"}},
        {cfg("api_server", base("/as/502/html")), R"({"operation": "get_pod", "name": "p"})",
         "failed to parse get_pod response: ...", {"GET /api/v1/namespaces/default/pods/p |  | absent"}},
        {cfg("api_server", base("/as/200/text"), token), R"({"operation": "get_logs", "name": "p", "container": "app&x=1"})",
         R"({"message":"retrieved logs from pod p in namespace default","result":"log line 1\nlog line 2\n","status":"200"})",
         {"GET /api/v1/namespaces/default/pods/p/log?container=app%26x%3D1 |  | " + auth}},
        {cfg("api_server", base("/as/200/empty")), R"({"operation": "get_logs", "name": "p", "container": 3})",
         R"({"message":"retrieved logs from pod p in namespace default","result":"","status":"200"})",
         {"GET /api/v1/namespaces/default/pods/p/log |  | absent"}},
        {cfg("api_server", k), R"({"operation": "delete", "name": "p"})",
         R"({"message":"deleted p in namespace default","result":{"method":"DELETE","path":"/api/v1/namespaces/default/pods/p"},"status":"200"})",
         {"DELETE /api/v1/namespaces/default/pods/p |  | absent"}},
        {cfg("api_server", k), R"({"operation": "deploy"})",
         R"({"message":"deployed to namespace default","result":{"method":"POST","path":"/apis/apps/v1/namespaces/default/deployments"},"status":"200"})",
         {"POST /apis/apps/v1/namespaces/default/deployments | null | absent"}},
        {cfg("api_server", k), R"({"operation": "deploy", "namespace": "prod", "manifest": {"kind": "Deployment", "spec": {"replicas": 2}}})",
         R"({"message":"deployed to namespace prod","result":{"method":"POST","path":"/apis/apps/v1/namespaces/prod/deployments"},"status":"200"})",
         {R"(POST /apis/apps/v1/namespaces/prod/deployments | {"kind":"Deployment","spec":{"replicas":2}} | absent)"}},
        {cfg("api_server", k), R"({"operation": "scale", "name": "web", "replicas": 3})",
         R"({"message":"scaled web to 3 replicas in namespace default","result":{"method":"PUT","path":"/apis/apps/v1/namespaces/default/deployments/web/scale"},"status":"200"})",
         {R"(PUT /apis/apps/v1/namespaces/default/deployments/web/scale | {"apiVersion":"autoscaling/v1","kind":"Scale","metadata":{"name":"web","namespace":"default"},"spec":{"replicas":3}} | absent)"}},
        {cfg("api_server", k), R"({"operation": "scale", "name": "web", "replicas": 3.0})",
         R"({"message":"scaled web to 1 replicas in namespace default","result":{"method":"PUT","path":"/apis/apps/v1/namespaces/default/deployments/web/scale"},"status":"200"})",
         {R"(PUT /apis/apps/v1/namespaces/default/deployments/web/scale | {"apiVersion":"autoscaling/v1","kind":"Scale","metadata":{"name":"web","namespace":"default"},"spec":{"replicas":1}} | absent)"}},
        {cfg("api_server", k + "/"), R"({"operation": "list_pods"})",
         R"({"message":"listed pods in namespace default","result":{"method":"GET","path":"//api/v1/namespaces/default/pods"},"status":"200"})",
         {"GET //api/v1/namespaces/default/pods |  | absent"}},
        // Refused before anything is sent.
        {cfg("api_server", k), R"({"operation": "get_pod"})", NodeError::missing_input("name").to_string(), {}},
        {cfg("api_server", k), R"({"operation": "GET_POD"})",
         NodeError::invalid_input("operation", "list_pods, get_pod, deploy, scale, delete, get_logs", "GET_POD").to_string(), {}},
        {cfg("api_server", k), R"({"operation": "get_pod", "name": ".."})",
         NodeError::invalid_input("name", "a non-empty name other than '.' and '..'", "..").to_string(), {}},
        {cfg("api_server", k), R"({"operation": "list_pods", "namespace": ""})",
         NodeError::invalid_input("namespace", "a non-empty name other than '.' and '..'", "").to_string(), {}},
        {cfg("api_server", k), R"({"name": "p"})", NodeError::missing_input("operation").to_string(), {}},
        {cfg("api_server", "not-a-url"), R"({"operation": "list_pods"})", "list_pods request failed: ...", {}},
        {cfg("api_server", "http://127.0.0.1:1"), R"({"operation": "delete", "name": "p"})", "delete request failed: ...", {}},
        // Private and metadata addresses are refused unless allow-listed.
        {cfg("api_server", "http://10.20.30.40:8001"), R"({"operation": "list_pods"})", "list_pods request failed: ...", {}},
        {cfg("api_server", "http://169.254.169.254", token), R"({"operation": "list_pods"})", "list_pods request failed: ...", {}},
        // A credential a header cannot carry is refused without being shown.
        {cfg("api_server", k, fmt::format(R"(, "bearer_token": "{}\r\nX-Injected: 1")", kSentinel)),
         R"({"operation": "list_pods"})", "list_pods request failed: the Authorization header holds a control character...", {}},
    }, run, summary);
    // Repeats the private address case to look at the error object itself; the table row checks no
    // more than the words "list_pods request failed: ".
    auto refused = run(*testing::make_node(*make_kubernetes_factory(), inputs_of(cfg("api_server", "http://10.20.30.40:8001"))),
                       inputs_of(R"({"operation": "list_pods"})"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("SSRF blocked"), std::string::npos) << refused.error().to_string();
    // The error keeps the lower-level failure as its source, so a caller can reach the cause and
    // need not take the text apart.
    EXPECT_NE(refused.error().source(), nullptr);
}

// A run is two requests, create and then start, with the start path built from the "Id" in the
// create answer: "c0ffee" leads to /containers/c0ffee/start. The status and result reported are
// those of create, hence "201". If the start cannot be delivered the whole run fails, though the
// create request has already been carried out.
TEST_F(EdgeApi, DockerRequestsAnswersAndErrors) {
    const std::string d = base();
    // Options count only in the right type: "all" must be a boolean, so the text "true" adds no
    // query, and env must be an object, so an array is left out of the body. Env entries come in
    // key order and a value that is not a text becomes empty: {"B": 2, "A": "1"} gives A=1 and B=.
    // A 204 answer gives a null result without its body being parsed, even if there is one, while
    // a 500 page for inspect is a parse error.
    run_api_table(*this, *make_docker_factory(), {
        {cfg("api_url", d), R"({"operation": "list_containers", "all": "true"})",
         R"({"message":"listed containers","result":{"method":"GET","path":"/containers/json"},"status":"200"})",
         {"GET /containers/json |  | absent"}},
        {cfg("api_url", d), R"({"operation": "list_containers", "all": true})",
         R"({"message":"listed containers","result":{"method":"GET","path":"/containers/json?all=true"},"status":"200"})",
         {"GET /containers/json?all=true |  | absent"}},
        {cfg("api_url", base("/as/201/json")),
         R"({"operation": "run", "image": "nginx:1", "env": {"B": 2, "A": "1"}, "ports": {"80/tcp": {}}})",
         R"({"message":"created and started container from image nginx:1","result":{"Id":"c0ffee","Warnings":[]},"status":"201"})",
         {R"(POST /containers/create | {"Env":["A=1","B="],"ExposedPorts":{"80/tcp":{}},"Image":"nginx:1"} | absent)",
          "POST /containers/c0ffee/start |  | absent"}},
        {cfg("api_url", base("/as/201/noid")), R"({"operation": "run", "image": "x", "env": ["A=1"]})",
         R"({"message":"created and started container from image x","result":{"message":"no id"},"status":"201"})",
         {R"(POST /containers/create | {"Image":"x"} | absent)", "POST /containers/unknown/start |  | absent"}},
        {cfg("api_url", base("/as/404/status")), R"({"operation": "run", "image": "missing"})",
         R"({"message":"created and started container from image missing","result":{"code":404,"kind":"Status"},"status":"404"})",
         {R"(POST /containers/create | {"Image":"missing"} | absent)", "POST /containers/unknown/start |  | absent"}},
        // A start that is not delivered fails the run; the created container stays.
        {cfg("api_url", base("/as/201/dropstart")), R"({"operation": "run", "image": "x"})", "start container request failed: ...",
         {R"(POST /containers/create | {"Image":"x"} | absent)", "POST /containers/drop-start/start |  | absent"}},
        {cfg("api_url", base("/as/204/empty")), R"({"operation": "stop", "container_id": "a/b"})",
         R"({"message":"stopped container a/b","result":null,"status":"204"})", {"POST /containers/a%2Fb/stop |  | absent"}},
        {cfg("api_url", base("/as/204/html")), R"({"operation": "remove", "container_id": "c1"})",
         R"({"message":"removed container c1","result":null,"status":"204"})", {"DELETE /containers/c1 |  | absent"}},
        {cfg("api_url", d), R"({"operation": "inspect", "container_id": "c1"})",
         R"({"message":"inspected container c1","result":{"method":"GET","path":"/containers/c1/json"},"status":"200"})",
         {"GET /containers/c1/json |  | absent"}},
        {cfg("api_url", base("/as/200/text")), R"({"operation": "logs", "container_id": "c1"})",
         R"({"message":"retrieved logs for container c1","result":"log line 1\nlog line 2\n","status":"200"})",
         {"GET /containers/c1/logs?stdout=true&stderr=true |  | absent"}},
        {cfg("api_url", base("/as/500/html")), R"({"operation": "inspect", "container_id": "c1"})",
         "failed to parse inspect response: ...", {"GET /containers/c1/json |  | absent"}},
        {cfg("api_url", d), R"({"operation": "run"})", NodeError::missing_input("image").to_string(), {}},
        {cfg("api_url", d), R"({"operation": "stop"})", NodeError::missing_input("container_id").to_string(), {}},
        {cfg("api_url", d), R"({"operation": "Stop"})",
         NodeError::invalid_input("operation", "list_containers, run, stop, remove, inspect, logs", "Stop").to_string(), {}},
        {cfg("api_url", d), R"({"operation": "logs", "container_id": "."})",
         NodeError::invalid_input("container_id", "a non-empty name other than '.' and '..'", ".").to_string(), {}},
        {cfg("api_url", "nope"), R"({"operation": "list_containers"})", "list_containers request failed: ...", {}},
        {cfg("api_url", "http://127.0.0.1:1"), R"({"operation": "run", "image": "x"})", "create container request failed: ...", {}},
    }, run, summary);
}

TEST_F(EdgeApi, CloudRequestsAnswersAndErrors) {
    const std::string c = base();
    // Sets the provider together with the credential. In these rows the provider is only echoed in
    // the outcome, where "generic" is the default; the path sent does not depend on it.
    const std::string key = fmt::format(R"(, "api_key": "{}", "provider": "aws")", kSentinel);
    const std::string auth = fmt::format("Bearer {}", kSentinel);
    // A region that is not a text falls back to us-east-1, and one that is gets encoded as a query
    // value: "eu&x=1" travels as eu%26x%3D1 and cannot add a parameter. The create body fills in
    // "standard" and an empty config; a region inside config stays there and does not replace the
    // outer one. Unlike the Docker node, an empty 204 answer fails here, because the body is
    // always parsed as JSON.
    run_api_table(*this, *make_cloud_factory(), {
        {cfg("base_url", c), R"({"operation": "list_instances", "region": 4})",
         R"({"message":"listed instances in region us-east-1","provider":"generic","result":{"method":"GET","path":"/instances?region=us-east-1"},"status":"200"})",
         {"GET /instances?region=us-east-1 |  | absent"}},
        {cfg("base_url", c, key), R"({"operation": "list_instances", "region": "eu&x=1"})",
         R"({"message":"listed instances in region eu&x=1","provider":"aws","result":{"method":"GET","path":"/instances?region=eu%26x%3D1"},"status":"200"})",
         {"GET /instances?region=eu%26x%3D1 |  | " + auth}},
        {cfg("base_url", c, key), R"({"operation": "get_instance", "instance_id": "i/1?x"})",
         R"({"message":"retrieved instance i/1?x","provider":"aws","result":{"method":"GET","path":"/instances/i%2F1%3Fx"},"status":"200"})",
         {"GET /instances/i%2F1%3Fx |  | " + auth}},
        {cfg("base_url", c), R"({"operation": "start_instance", "instance_id": "i1"})",
         R"({"message":"started instance i1","provider":"generic","result":{"method":"POST","path":"/instances/i1/start"},"status":"200"})",
         {"POST /instances/i1/start |  | absent"}},
        {cfg("base_url", c), R"({"operation": "stop_instance", "instance_id": "i1"})",
         R"({"message":"stopped instance i1","provider":"generic","result":{"method":"POST","path":"/instances/i1/stop"},"status":"200"})",
         {"POST /instances/i1/stop |  | absent"}},
        {cfg("base_url", c), R"({"operation": "create_instance"})",
         R"({"message":"created instance in region us-east-1","provider":"generic","result":{"method":"POST","path":"/instances"},"status":"200"})",
         {R"(POST /instances | {"config":{},"instance_type":"standard","region":"us-east-1"} | absent)"}},
        {cfg("base_url", c), R"({"operation": "create_instance", "region": "eu", "instance_type": "big", "config": {"region": "x", "n": 1.5}})",
         R"({"message":"created instance in region eu","provider":"generic","result":{"method":"POST","path":"/instances"},"status":"200"})",
         {R"(POST /instances | {"config":{"n":1.5,"region":"x"},"instance_type":"big","region":"eu"} | absent)"}},
        {cfg("base_url", base("/as/404/status")), R"({"operation": "delete_instance", "instance_id": "i9"})",
         R"({"message":"deleted instance i9","provider":"generic","result":{"code":404,"kind":"Status"},"status":"404"})",
         {"DELETE /instances/i9 |  | absent"}},
        {cfg("base_url", base("/as/204/empty")), R"({"operation": "delete_instance", "instance_id": "i9"})",
         "failed to parse cloud API response: ...", {"DELETE /instances/i9 |  | absent"}},
        {cfg("base_url", base("/as/503/html")), R"({"operation": "get_instance", "instance_id": "i9"})",
         "failed to parse cloud API response: ...", {"GET /instances/i9 |  | absent"}},
        {cfg("base_url", c + "/"), R"({"operation": "get_instance", "instance_id": "i9"})",
         R"({"message":"retrieved instance i9","provider":"generic","result":{"method":"GET","path":"//instances/i9"},"status":"200"})",
         {"GET //instances/i9 |  | absent"}},
        {cfg("base_url", c), R"({"operation": "get_instance"})", NodeError::missing_input("instance_id").to_string(), {}},
        {cfg("base_url", c), R"({"operation": "reboot"})",
         NodeError::invalid_input("operation",
                                  "list_instances, get_instance, start_instance, stop_instance, create_instance, delete_instance",
                                  "reboot").to_string(), {}},
        {cfg("base_url", c), R"({"operation": "delete_instance", "instance_id": ".."})",
         NodeError::invalid_input("instance_id", "a non-empty name other than '.' and '..'", "..").to_string(), {}},
        {cfg("base_url", "relative/path", key), R"({"operation": "list_instances"})", "cloud API request failed: ...", {}},
        {cfg("base_url", "http://192.168.77.1:8080", key), R"({"operation": "list_instances"})", "cloud API request failed: ...", {}},
    }, run, summary);
}

// The address and operation are valid, so the unreadable allow-list entry is the one thing that
// can fail. The error appears as the outcome of the run, and no request goes out under a list that
// was only partly understood.
TEST_F(EdgeApi, AnUnreadableAllowListFailsTheClientBuild) {
    ::setenv("VANTIRO_OUTBOUND_ALLOW", "not a valid entry!", 1);
    auto node = testing::make_node(*make_cloud_factory(), inputs_of(cfg("base_url", base())));
    auto r = run(*node, inputs_of(R"({"operation": "list_instances"})"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().find("failed to build HTTP client: invalid entry") != std::string::npos) << r.error().to_string();
}

TEST_F(EdgeApi, WarmingCountsLatenciesAndBound) {
    ::setenv("VANTIRO_OUTBOUND_ALLOW", "127.0.0.1", 1);
    auto node = testing::make_node(*make_edge_warming_factory(), inputs_of(R"({"concurrency": 2, "timeout_seconds": 5})"));
    // A 500 answer is an answer.
    auto r = run(*node, ValueMap{{"operation", Value("warm")}, {"url", Value(base("/status/500"))}});
    ASSERT_TRUE(r) << r.error().to_string();
    // With no "requests" input three are sent. All three were answered with status 500 and still
    // count as successes, since warming asks only whether the server replied.
    EXPECT_EQ(r->find("success_count")->as_int(), 3);
    EXPECT_EQ(r->find("failure_count")->as_int(), 0);
    EXPECT_EQ(r->find("message")->as_string(), fmt::format("Warmed {} with 3 requests", base("/status/500")));
    // Each warmed URL has one record in "results"; the counts at the top level add up those
    // records.
    const ValueMap& record = r->find("results")->as_array().front().as_object();
    EXPECT_EQ(record.find("success")->as_bool(), true);
    EXPECT_EQ(record.find("requests")->as_int(), 3);
    EXPECT_GT(record.find("avg_latency_ms")->as_float(), 0.0);
    EXPECT_TRUE(r->find("total_time_ms")->is_float());

    // A closed port: every request fails, with the mean time to failure.
    r = run(*node, inputs_of(R"({"operation": "warm", "url": "http://127.0.0.1:1/", "requests": 4})"));
    // The node itself succeeds even when every request fails: failures are data in the counts, not
    // an error.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->find("success_count")->as_int(), 0);
    EXPECT_EQ(r->find("failure_count")->as_int(), 4);
    const ValueMap& failed = r->find("results")->as_array().front().as_object();
    EXPECT_FALSE(failed.find("success")->as_bool());
    // A refused connection can fail almost at once, so zero is allowed here, while a real answer
    // above must take more than zero.
    EXPECT_GE(failed.find("avg_latency_ms")->as_float(), 0.0);

    // At most `concurrency` requests of one URL in flight.
    (void)run(*node, ValueMap{{"operation", Value("warm")}, {"url", Value(base("/slow/150"))}, {"requests", Value(6)}});
    // Asks the stub for the highest number of requests it handled at once, through a separate
    // client so that the reading does not pass through the node's own limit.
    base::http::HttpClientOptions options;
    options.policy.allow_loopback = true;
    auto client = base::http::HttpClient::create(*async::infra_shared_runtime(), options);
    base::http::HttpRequest most;
    most.url = base("/__max_inflight");
    const std::string most_seen = (*client)->send_blocking(most)->body;
    // The bound is 2. Whether two requests really overlap depends on timing, so 1 is accepted as
    // well; 3 or more would mean the limit does not hold.
    EXPECT_TRUE(most_seen == "1" || most_seen == "2") << most_seen;

    // check: one request whatever `requests` says, no total time.
    r = run(*node, inputs_of(R"({"operation": "check", "url": "http://127.0.0.1:1/", "requests": 9})"));
    ASSERT_TRUE(r);
    // Gathers the few fields of interest into one map so that a single comparison covers them. "t"
    // tells whether total_time_ms is present at all, which it is not for check.
    EXPECT_EQ(testing::outcome_json(ValueMap{{"s", *r->find("success_count")}, {"f", *r->find("failure_count")},
                                             {"m", *r->find("message")}, {"t", Value(r->contains("total_time_ms"))}}),
              R"({"f":1,"m":"http://127.0.0.1:1/ is not responsive","s":0,"t":false})");
    // A 204 has no body, but it is an answer and therefore counts as responsive.
    r = run(*node, ValueMap{{"operation", Value("check")}, {"url", Value(base("/status/204"))}});
    EXPECT_EQ(r->find("message")->as_string(), base("/status/204") + " is responsive");

    // batch: texts only, one after another; requests 0 sends nothing.
    r = run(*node, ValueMap{{"operation", Value("batch")}, {"requests", Value(1)},
                            {"urls", Value(core::ValueArray{Value(base("/status/200")), Value(5), Value("no-scheme")})}});
    ASSERT_TRUE(r);
    // The 5 is dropped because it is not a text, leaving two records. "no-scheme" is kept and
    // fails as a request, so with one request each there is one success and one failure.
    EXPECT_EQ(r->find("results")->as_array().size(), 2u);
    EXPECT_EQ(r->find("success_count")->as_int(), 1);
    EXPECT_EQ(r->find("failure_count")->as_int(), 1);
    EXPECT_EQ(r->find("message")->as_string(), "Warmed 2 endpoints");
    // The port is closed, so any request sent by mistake would show up as a failure.
    r = run(*node, inputs_of(R"({"operation": "warm", "url": "http://127.0.0.1:1/", "requests": 0})"));
    ASSERT_TRUE(r);
    const ValueMap& none = r->find("results")->as_array().front().as_object();
    // With nothing sent there is nothing to divide by, so the mean is fixed at a float zero, not
    // NaN.
    EXPECT_EQ(none.find("avg_latency_ms")->to_text(), "0.0");
    // Success here means that no request failed, which also holds when none was made.
    EXPECT_EQ(none.find("success")->as_bool(), true);
    EXPECT_EQ(none.find("failure_count")->as_int() + none.find("success_count")->as_int(), 0);
    EXPECT_EQ(r->find("message")->as_string(), "Warmed http://127.0.0.1:1/ with 0 requests");

    // A server that never answers in time: each request fails after the time-out.
    auto patient = testing::make_node(*make_edge_warming_factory(), inputs_of(R"({"concurrency": 1, "timeout_seconds": 1})"));
    r = run(*patient, ValueMap{{"operation", Value("warm")}, {"url", Value(base("/slow/1600"))}, {"requests", Value(2)}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->find("failure_count")->as_int(), 2);
    // The limit lies 100 ms under the expected 2000 ms, so that small timer differences do not
    // fail the test.
    EXPECT_GE(r->find("total_time_ms")->as_float(), 1900.0);  // two one-second time-outs, one after the other

    // Loopback is refused by the full guard once it is not allow-listed.
    ::unsetenv("VANTIRO_OUTBOUND_ALLOW");
    // The same node reached the stub while the variable was set, so the allow-list is read when
    // the node runs, not when it is created.
    r = run(*node, ValueMap{{"operation", Value("warm")}, {"url", Value(base("/status/200"))}, {"requests", Value(2)}});
    EXPECT_EQ(r->find("failure_count")->as_int(), 2);

    // Operation names are matched with their case. The number of requests must lie in 0 to 10000,
    // tested just outside at -1 and 10001, and it is checked even when there are no URLs to warm.
    // An empty URL list is valid and gives zero counts.
    struct Case {
        const char* in;
        std::string expected;
    } cases[] = {
        {R"({"operation": "WARM", "url": "x"})", NodeError::invalid_input("operation", "warm, check, batch", "WARM").to_string()},
        {R"({"operation": "warm"})", NodeError::missing_input("url").to_string()},
        {R"({"operation": "batch"})", NodeError::missing_input("urls").to_string()},
        {R"({"operation": "batch", "urls": "http://x/"})",
         NodeError::invalid_input("urls", "array of strings", R"(String("http://x/"))").to_string()},
        {R"({"operation": "warm", "url": "x", "requests": -1})",
         NodeError::invalid_input("requests", "an integer in 0..=10000", "-1").to_string()},
        {R"({"operation": "batch", "urls": [], "requests": 10001})",
         NodeError::invalid_input("requests", "an integer in 0..=10000", "10001").to_string()},
        {R"({"operation": "batch", "urls": []})",
         R"({"failure_count":0,"message":"Warmed 0 endpoints","results":[],"success_count":0,"total_time_ms":)"},
    };
    for (const auto& c : cases) {
        // Only the start is compared, because the last row ends in a measured time that differs
        // from run to run.
        const std::string got = testing::outcome_json(run(*node, inputs_of(c.in)));
        EXPECT_TRUE(got.starts_with(c.expected)) << c.in << "\n" << got;
    }
    // Settings outside their range are refused when the node is created, before any input is seen.
    // The factory is called directly here because the failure itself is what is examined.
    for (const char* config : {R"({"concurrency": 0})", R"({"concurrency": -3})", R"({"timeout_seconds": -1})"}) {
        auto created = make_edge_warming_factory()->create(inputs_of(config));
        ASSERT_FALSE(created) << config;
        EXPECT_EQ(created.error().kind(), core::NodeErrorKind::InvalidInput);
    }
    // A Float concurrency counts as absent (5).
    EXPECT_TRUE(make_edge_warming_factory()->create(inputs_of(R"({"concurrency": 0.0})")));
}

// Tests the task for a single request, without the node around it. The caller supplies the client
// and the semaphore, and the semaphore is what limits how many such tasks send at once.
TEST_F(EdgeApi, WarmRequestTaskHoldsAPermit) {
    ::setenv("VANTIRO_OUTBOUND_ALLOW", "127.0.0.1", 1);
    base::http::HttpClientOptions options;
    options.policy.allow_loopback = true;
    auto client = *base::http::HttpClient::create(*async::infra_shared_runtime(), options);
    // With a single permit, a task that failed to give it back would show at once in the count
    // below and would leave the second call waiting for good.
    auto permits = std::make_shared<async::Semaphore>(1);
    // block_on drives the coroutine to its end on the suite's runtime, so the probe is complete on
    // return. As in the node, a 503 is an answer and so a success.
    auto probe = async::block_on(**runtime_, warm_request_task(base("/status/503"), client, permits));
    EXPECT_TRUE(probe.success);
    EXPECT_GT(probe.latency_ms, 0.0);
    EXPECT_EQ(permits->available_permits(), 1u);
    // Uses the same semaphore again, now with a closed port; that it finishes at all shows that
    // the permit was free.
    probe = async::block_on(**runtime_, warm_request_task("http://127.0.0.1:1/", client, permits));
    EXPECT_FALSE(probe.success);
}

// An item that is null always fails, which makes it the way to drive the retries; any other item
// in the table is processed at the first attempt and comes back with its status.
TEST(BatchItemTask, RetriesPausesAndResults) {
    auto rt = *async::Runtime::create(async::RuntimeOptions{.worker_threads = 1});
    auto permits = std::make_shared<async::Semaphore>(2);
    // retries counts the attempts after the first, so 3 retries make 4 attempts. The three pauses
    // between them must take at least the 7 ms in at_least. Retrying needs the exact word "retry":
    // "Retry" gives one attempt, as does a retry count of 0.
    struct Case {
        Value item;
        const char* on_error;
        std::uint32_t retries;
        std::uint32_t attempts;
        std::string result;
        std::chrono::milliseconds at_least;
    } cases[] = {
        {Value(), "retry", 3, 4, "error: cannot process null item", std::chrono::milliseconds(7)},
        {Value(), "Retry", 3, 1, "error: cannot process null item", std::chrono::milliseconds(0)},
        {Value(), "retry", 0, 1, "error: cannot process null item", std::chrono::milliseconds(0)},
        {Value(7), "retry", 3, 1, R"({"item":7,"status":"processed"})", std::chrono::milliseconds(0)},
        {Value("x"), "skip", 0, 1, R"({"item":"x","status":"processed"})", std::chrono::milliseconds(0)},
    };
    for (const auto& c : cases) {
        // The steady clock never jumps back, so a change of the system time cannot spoil the lower
        // bound. No upper bound is tested, since a busy machine may take longer.
        const auto start = std::chrono::steady_clock::now();
        auto out = async::block_on(*rt, batch_item_task(c.item, c.on_error, c.retries, permits));
        EXPECT_GE(std::chrono::steady_clock::now() - start, c.at_least);
        EXPECT_EQ(out.attempts, c.attempts) << c.on_error;
        // Brings both kinds of result into one text, with the prefix "error: " marking a failure,
        // so that the table needs a single column for them.
        std::string shown;
        if (out.result) core::write_value_json(shown, *out.result);
        else shown = "error: " + out.result.error();
        EXPECT_EQ(shown, c.result);
        // Both permits must be back after each item, including one that failed on every attempt; a
        // lost permit would slow down or block the items that follow.
        EXPECT_EQ(permits->available_permits(), 2u);
    }
}

// The task is generic in its check: it takes a target and a function that returns an awaitable,
// and passes on whatever that yields. The single worker is enough because block_on waits on the
// test's own thread.
TEST(HealthTargetTask, RunsTheCheckOfOneTargetToCompletion) {
    auto rt = *async::Runtime::create(async::RuntimeOptions{.worker_threads = 1});
    // The target is taken by value, so the coroutine frame owns the text for as long as it runs.
    // The lambda captures nothing, since captures would live in the lambda object and not in the
    // frame.
    auto check = [](std::string target) -> boost::asio::awaitable<std::string> { co_return "checked " + target; };
    EXPECT_EQ(async::block_on(*rt, health_target_task(std::string("db"), check)), "checked db");
}

// Facts about the platform are open to any node, while environment variables can be read only when
// the node's settings name them. Two nodes show the difference: one with a list, one with none.
TEST(PlatformNode, FactsAndEnvironmentAllowList) {
    ::setenv("VANTIRO_EDGE_TEST_VISIBLE", "shown", 1);
    ::setenv("VANTIRO_EDGE_TEST_SECRET", "s3cret-value", 1);
    // The list names one variable that is set and one that is not, so that "allowed but unset" can
    // be told apart from "not allowed".
    auto open = testing::make_node(*make_platform_factory(),
                                   inputs_of(R"({"allowed_env_vars": ["VANTIRO_EDGE_TEST_VISIBLE", "VANTIRO_EDGE_TEST_UNSET"]})"));
    auto closed = testing::make_node(*make_platform_factory());
    // The env_var given here has no effect, because info does not read variables; the exact key
    // list below would show any extra entry.
    auto info = testing::run_node(*closed, inputs_of(R"({"operation": "info", "env_var": "HOME"})"));
    ASSERT_TRUE(info);
    std::vector<std::string> keys;
    for (const auto& [k, v] : *info) keys.emplace_back(k.view());
    // The map is walked in key order, so the expected names are in alphabetical order, and the
    // comparison fails if a fact is added or lost.
    EXPECT_EQ(keys, (std::vector<std::string>{"arch", "cpus", "dll_suffix", "exe_suffix", "family", "os"}));
    EXPECT_EQ(info->find("os")->as_string(), "linux");
    EXPECT_EQ(info->find("family")->as_string(), "unix");
    EXPECT_EQ(info->find("dll_suffix")->as_string(), ".so");
    EXPECT_GE(info->find("cpus")->as_int(), 1);
    // The number of processors depends on the machine, so only the first 8 characters, {"cpus":,
    // are compared.
    EXPECT_EQ(testing::outcome_json(testing::run_node(*closed, inputs_of(R"({"operation": "cpus"})"))).substr(0, 8),
              R"({"cpus":)");
    // The rows hold plain pointers to the nodes and do not own them; open and closed live until
    // the end of the test.
    struct Case {
        const core::Node* node;
        const char* in;
        std::string expected;
    } cases[] = {
        {open.get(), R"({"operation": "env", "env_var": "VANTIRO_EDGE_TEST_VISIBLE"})", R"({"value":"shown"})"},
        {open.get(), R"({"operation": "env", "env_var": "VANTIRO_EDGE_TEST_UNSET"})", R"({"value":""})"},
        {open.get(), R"({"operation": "env", "env_var": "VANTIRO_EDGE_TEST_SECRET"})",
         NodeError::invalid_input("env_var", "a variable named in the node's allowed_env_vars setting",
                                  "VANTIRO_EDGE_TEST_SECRET").to_string()},
        {closed.get(), R"({"operation": "env", "env_var": "VANTIRO_EDGE_TEST_VISIBLE"})",
         NodeError::invalid_input("env_var", "a variable named in the node's allowed_env_vars setting",
                                  "VANTIRO_EDGE_TEST_VISIBLE").to_string()},
        {open.get(), R"({"operation": "env"})", NodeError::missing_input("env_var").to_string()},
        {open.get(), R"({"operation": "env", "env_var": 3})", NodeError::missing_input("env_var").to_string()},
        {open.get(), R"({"operation": "os"})", R"({"os":"linux"})"},
        {open.get(), R"({"operation": "INFO"})",
         NodeError::invalid_input("operation", "info, os, arch, cpus, env", "INFO").to_string()},
    };
    for (const auto& c : cases) {
        const std::string got = testing::outcome_json(testing::run_node(*c.node, inputs_of(c.in)));
        EXPECT_EQ(got, c.expected) << c.in;
        // Looks for the value of the unlisted variable in every outcome: an error may name the
        // variable but must not show what it holds.
        EXPECT_EQ(got.find("s3cret"), std::string::npos);
    }
    // A single text in place of an array is refused at creation, so a mistaken setting does not
    // turn into an empty or a one-letter list unnoticed.
    EXPECT_FALSE(make_platform_factory()->create(inputs_of(R"({"allowed_env_vars": "HOME"})")));
}

}  // namespace
}  // namespace vantiro::nodes
