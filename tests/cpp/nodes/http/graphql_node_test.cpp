// GraphQLNode against graphql-http (tests/peers/node/graphql_server.mjs) and
// the loopback test server's canned replies.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "core/node_api/execution_context.hpp"
#include "nodes/http/http_nodes.hpp"
#include "support/child_server.hpp"
#include "support/node_runner.hpp"

namespace vantiro::nodes {
namespace {

using core::NodeError;
using core::Value;
using core::ValueMap;
using testing::inputs_of;

// The two child servers and the runtime are started once for the suite and shared by its tests, so
// settings that belong to one test go into the node it makes.
class GraphQL : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        peer_ = new testing::ChildServer("node", std::string(VANTIRO_NODE_PEERS) + "/graphql_server.mjs");
        canned_ = new testing::ChildServer("python3", std::string(VANTIRO_TEST_SUPPORT) + "/http_test_server.py");
        runtime_ = new std::shared_ptr<async::Runtime>(*async::Runtime::create(async::RuntimeOptions{.worker_threads = 2}));
    }
    static void TearDownTestSuite() {
        delete peer_;
        delete canned_;
        delete runtime_;
    }
    // Both servers listen on loopback, which the nodes refuse to contact unless it is
    // allow-listed, so the variable has to be set before a test makes its nodes.
    void SetUp() override { ::setenv("VANTIRO_OUTBOUND_ALLOW", "127.0.0.1", 1); }
    void TearDown() override { ::unsetenv("VANTIRO_OUTBOUND_ALLOW"); }

    static core::NodePtr node(ValueMap config) { return testing::make_node(*make_graphql_factory(), std::move(config)); }
    // The second argument is further configuration as JSON text. The endpoint goes in last, so it
    // replaces one given there.
    static core::NodePtr node_at(const std::string& endpoint, std::string_view extra = "{}") {
        ValueMap config = inputs_of(extra);
        config.insert_or_assign(std::string_view("endpoint"), Value(endpoint));
        return node(std::move(config));
    }
    // Blocks until the node is done and gives either the output as JSON or the error's text, so
    // one string comparison covers success and failure alike.
    static std::string run(const core::Node& n, std::string_view in) {
        static const core::ExecutionContext ctx;
        return testing::outcome_json(async::block_on(**runtime_, n.execute(inputs_of(in), ctx)));
    }
    // The canned server's reply with this content and body.
    static std::string canned(const std::string& body) {
        std::string escaped;
        // Bytes are taken as unsigned because isalnum is undefined for negative values and the
        // format must give two digits: {"a becomes %7B%22a. Unescaped, a & or # in the body would
        // end the query parameter early.
        for (unsigned char c : body) {
            if (std::isalnum(c)) escaped += static_cast<char>(c);
            else escaped += fmt::format("%{:02X}", c);
        }
        return canned_->url("/typed?ct=application/json&body=" + escaped);
    }

    static testing::ChildServer* peer_;
    static testing::ChildServer* canned_;
    static std::shared_ptr<async::Runtime>* runtime_;
};
testing::ChildServer* GraphQL::peer_ = nullptr;
testing::ChildServer* GraphQL::canned_ = nullptr;
std::shared_ptr<async::Runtime>* GraphQL::runtime_ = nullptr;

TEST_F(GraphQL, QueriesMutationsVariablesAndErrors) {
    auto n = node_at(peer_->url("/graphql"), R"({"auth_type": "bearer", "auth_credentials": "tok"})");
    EXPECT_EQ(run(*n, R"({"query": "query Q($n: String) { hello(name: $n) }", "variables": {"n": "ann"},
                         "operation_name": "Q"})"),
              R"({"data":{"hello":"hello ann"}})");
    // Variables that are not an object do not fail the run: the query still goes out and hello
    // answers with its default.
    EXPECT_EQ(run(*n, R"({"query": "{ hello }", "variables": [1]})"), R"({"data":{"hello":"hello world"}})");
    EXPECT_EQ(run(*n, R"({"query": "mutation { add(name: \"two\") { id name } }"})"),
              R"({"data":{"add":{"id":2,"name":"two"}}})");
    EXPECT_EQ(run(*n, R"({"query": "{ headers }"})"), R"({"data":{"headers":"Bearer tok"}})");
    // Partial data with errors is a result; errors without data fail.
    EXPECT_EQ(run(*n, R"({"query": "{ hello fails }"})"),
              R"({"data":{"fails":null,"hello":"hello world"},"errors":[{"locations":[{"column":9,"line":1}],)"
              R"("message":"it failed","path":["fails"]}]})");
    EXPECT_EQ(run(*n, R"({"query": "{ nope }"})"),
              R"(node execution failed: GraphQL errors: [{"locations":[{"column":3,"line":1}],)"
              R"("message":"Cannot query field \"nope\" on type \"Query\"."}])");
    // The number is about 2^64, beyond a signed 64-bit integer, so it is carried as a double.
    EXPECT_EQ(run(*n, R"({"query": "{ big }"})"), R"({"data":{"big":1.8446744073709552e19}})");
    // A query that is not a string counts as missing.
    EXPECT_EQ(run(*n, R"({"query": 5})"), NodeError::missing_input("query").to_string());

    // Bearer without credentials sends no Authorization header.
    auto bare = node_at(peer_->url("/graphql"), R"({"auth_type": "BEARER"})");
    EXPECT_EQ(run(*bare, R"({"query": "{ headers }"})"), R"({"data":{"headers":"none"}})");
}

TEST_F(GraphQL, ReplyShapes) {
    // A run fails when errors are present while data is null or absent, even if the error list is
    // empty. Without errors, a reply lacking data, or one that is no object at all, gives data
    // null.
    struct Case {
        const char* reply;
        const char* expected;
    } cases[] = {
        {R"({"data": {"a": 1}})", R"({"data":{"a":1}})"},
        {R"({"data": null, "errors": [{"message": "m"}]})", R"(node execution failed: GraphQL errors: [{"message":"m"}])"},
        {R"({"errors": []})", "node execution failed: GraphQL errors: []"},
        {R"([1, 2])", R"({"data":null})"},
        {R"("text")", R"({"data":null})"},
        {R"({})", R"({"data":null})"},
        {R"({"data": {"n": -5}, "extensions": {"cost": 2}})", R"({"data":{"n":-5},"extensions":{"cost":2}})"},
    };
    for (const auto& c : cases) {
        auto n = node_at(canned(c.reply));
        EXPECT_EQ(run(*n, R"({"query": "{ a }"})"), c.expected) << c.reply;
    }
    // The comparison stops before the parser's own wording, which is not fixed here.
    auto gateway = node_at(peer_->url("/status/502"));
    EXPECT_TRUE(run(*gateway, R"({"query": "{ a }"})")
                    .starts_with("node execution failed: GraphQL response is not valid JSON (status 502 Bad Gateway): "));
    auto refused = node_at("http://127.0.0.1:1/graphql");
    EXPECT_TRUE(run(*refused, R"({"query": "{ a }"})")
                    .starts_with("node execution failed: GraphQL request to http://127.0.0.1:1/graphql failed: "));
    // A missing endpoint is reported when the node is created, before there is anything to run.
    auto missing = make_graphql_factory()->create({});
    EXPECT_EQ(missing.error(), NodeError::missing_input("endpoint"));
}

}  // namespace
}  // namespace vantiro::nodes
