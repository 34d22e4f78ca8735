// Method dispatch, result shapes, parameter errors and inbound routing of
// the MCP server core.
#include <gtest/gtest.h>

#include "base/diag/capture.hpp"
#include "base/metrics/registry.hpp"
#include "test_server.hpp"

namespace vantiro::mcp {
namespace {

using testing::json;
using testing::reply;
using testing::TestHandler;

// The default argument is evaluated on each call, so every core made without a handler gets a
// fresh one and no state passes from test to test. A test that wants to change the handler later
// makes its own and keeps a copy of the pointer.
std::shared_ptr<McpServerCore> core(std::shared_ptr<TestHandler> h = std::make_shared<TestHandler>(),
                                    McpServerOptions options = {}) {
    return McpServerCore::create(std::move(h), std::move(options));
}

// A known protocol version is echoed back. An unknown, non-string or missing one is answered with
// 2025-06-18, not with an error, and the client decides whether it can go on.
TEST(McpServerDispatch, InitializeNegotiatesAndAnnouncesWhatIsRegistered) {
    auto c = core();
    struct Case {
        std::string params;
        std::string version;
    };
    const Case cases[] = {
        {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"}, {R"({"protocolVersion":"2099-01-01"})", "2025-06-18"},
        {R"({"protocolVersion":7})", "2025-06-18"},           {"{}", "2025-06-18"},
        {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"}, {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
    };
    // The same core is initialised again for each case, so a repeated initialize is accepted and
    // each answer depends on that request's own version.
    for (const auto& k : cases) {
        EXPECT_EQ(reply(*c, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + k.params + "}"),
                  R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":")" +
                      k.version + R"(","serverInfo":{"name":"test","version":"1.0"}}})")
            << k.params;
    }
    EXPECT_EQ(reply(*c, R"({"jsonrpc":"2.0","id":2,"method":"initialize"})").find("2025-06-18") != std::string::npos, true);
    // Capabilities of the client are kept, replaced by each initialize.
    reply(*c, R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"capabilities":{"roots":{}}}})");
    // The capabilities kept by the core are the client's own object, unchanged, and are separate
    // from what the server announces.
    EXPECT_EQ(json_text(c->client_capabilities()), R"({"roots":{}})");

    auto h = std::make_shared<TestHandler>();
    // The first count is zero, and tools disappears from the announced capabilities. The
    // announcement follows these counts, not the lists: the default handler does list resources
    // and prompts in the next test, yet announces tools alone.
    h->counts = {0, 1, 1};
    auto both = core(h);
    // Binding a transport for elicitation happens before initialize here and adds no entry to the
    // announced capabilities.
    both->elicitation()->bind_transport(nullptr);
    EXPECT_EQ(reply(*both, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"),
              R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"prompts":{"listChanged":false},"resources":{"listChanged":false,"subscribe":false}},"protocolVersion":"2025-06-18","serverInfo":{"name":"test","version":"1.0"}}})");
}

// Replies are compared as whole texts, so the sorted member order inside result is part of what is
// pinned.
TEST(McpServerDispatch, ListsAndShapesResults) {
    auto c = core();
    // Ping ignores its params, method names are case-sensitive, and the cursor of tools/list has
    // no effect. A tool result that is an object with a content member is passed through as it is,
    // while 42 is wrapped as a text item with isError false. The last case has both required
    // params, so it gets past the parameter checks and fails because this handler offers no
    // completion.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[1]})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
        {R"({"jsonrpc":"2.0","id":"s","method":"shutdown"})", R"({"jsonrpc":"2.0","id":"s","result":null})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"Ping"})",
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: Ping"}})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})",
         R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"inputSchema":{"type":"object"},"name":"search"},{"description":"a tool","inputSchema":null,"name":"t"}]}})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})",
         R"({"jsonrpc":"2.0","id":1,"result":{"resources":[{"mimeType":"text/plain","name":"a","uri":"mem://a"}]}})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})",
         R"({"jsonrpc":"2.0","id":1,"result":{"prompts":[{"arguments":[{"description":"the x","name":"x","required":true},{"name":"y"}],"name":"p"},{"description":"no args","name":"q"}]}})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t"}})",
         R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"ok","type":"text"}],"isError":false}})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","arguments":{"answer":42}}})",
         R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"42","type":"text"}],"isError":false}})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","arguments":{"answer":{"content":1,"z":2}}}})",
         R"({"jsonrpc":"2.0","id":1,"result":{"content":1,"z":2}})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"broken"}})",
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"tool execution error: broken"}})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":""}})",
         R"({"jsonrpc":"2.0","id":1,"result":{"contents":[{"mimeType":"text/plain","text":"{\"k\":1}","uri":""}]}})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"prompts/get","params":{"name":"p"}})",
         R"({"jsonrpc":"2.0","id":1,"result":{"messages":[{"content":{"text":"hi","type":"text"},"role":"user"}]}})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"completion/complete","params":{"ref":{},"argument":{}}})",
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: completion/complete"}})"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(reply(*c, in), out) << in;
}

// Parameters are checked before the handler is asked. That is why completion/complete answers with
// -32602 here, although the same handler gives -32601 once its params are complete. Null params
// count as missing, while an empty array counts as params that lack the member.
TEST(McpServerDispatch, ParameterErrorsAnswerInvalidParams) {
    auto c = core();
    const std::pair<std::string, std::string> cases[] = {
        {R"("method":"tools/call")", "tools/call requires params"},
        {R"("method":"tools/call","params":null)", "tools/call requires params"},
        {R"("method":"tools/call","params":{"name":7})", "tools/call missing name"},
        {R"("method":"tools/call","params":[])", "tools/call missing name"},
        {R"("method":"resources/read","params":null)", "resources/read requires params"},
        {R"("method":"resources/read","params":{"uri":1})", "resources/read missing uri"},
        {R"("method":"prompts/get")", "prompts/get requires params"},
        {R"("method":"prompts/get","params":{})", "prompts/get missing name"},
        {R"("method":"logging/setLevel")", "logging/setLevel requires params.level"},
        {R"("method":"logging/setLevel","params":{"level":3})", "logging/setLevel requires params.level"},
        {R"("method":"logging/setLevel","params":{"level":"INFO"})",
         R"(unknown logging level \"INFO\"; expected one of debug, info, notice, warning, error, critical, alert, emergency)"},
        {R"("method":"completion/complete")", "completion/complete requires params"},
        {R"("method":"completion/complete","params":{"argument":1})", "completion/complete requires params.ref"},
        {R"("method":"completion/complete","params":{"ref":null})", "completion/complete requires params.argument"},
        {R"("method":"resources/subscribe","params":{"uri":"  "})", "resources/subscribe requires a non-empty params.uri"},
        {R"("method":"resources/unsubscribe")", "resources/unsubscribe requires a non-empty params.uri"},
        {R"("method":"elicitation/result")", "elicitation/result requires params"},
        {R"("method":"elicitation/result","params":{"requestId":7})", "elicitation/result missing requestId"},
        {R"("method":"elicitation/result","params":[])", "elicitation/result missing requestId"},
        {R"("method":"elicitation/cancel","params":null)", "elicitation/cancel requires params"},
        {R"("method":"elicitation/cancel","params":{})", "elicitation/cancel missing requestId"},
    };
    // Each case is a fragment of a request, completed here. The expected message is pasted into
    // JSON text unescaped, which is why the quotes around INFO carry backslashes in the table.
    for (const auto& [in, message] : cases) {
        EXPECT_EQ(reply(*c, R"({"jsonrpc":"2.0","id":1,)" + in + "}"),
                  R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":")" + message + R"("}})")
            << in;
    }
    // The refused level changes left the default in place. Level names must match exactly, in
    // lower case.
    EXPECT_EQ(c->log_level(), McpLogLevel::Info);
    EXPECT_EQ(reply(*c, R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel","params":{"level":"emergency"}})"),
              R"({"jsonrpc":"2.0","id":1,"result":{}})");
    EXPECT_EQ(c->log_level(), McpLogLevel::Emergency);
}

TEST(McpServerDispatch, SubscriptionsAndCompletion) {
    auto h = std::make_shared<TestHandler>();
    auto c = core(h);
    // Subscribing twice leaves one entry. The URI is stored with its spaces, since blanks matter
    // just for the check that it is not empty.
    for (int i = 0; i < 2; ++i) reply(*c, R"({"jsonrpc":"2.0","id":1,"method":"resources/subscribe","params":{"uri":" a "}})");
    // Removing a URI that was not subscribed leaves the set unchanged.
    reply(*c, R"({"jsonrpc":"2.0","id":1,"method":"resources/unsubscribe","params":{"uri":"never"}})");
    EXPECT_EQ(c->subscriptions(), std::set<std::string>{" a "});

    h->completes = true;
    // A completion answer carries at most 100 values. With 150 the list is cut and hasMore becomes
    // true even though the handler said false. With exactly 100 nothing is cut, so the handler's
    // false stands.
    for (int n : {150, 100}) {
        // The handler is shared by both rounds, so its answer is reset, or the second round would
        // start with 150 values already in it.
        h->completion = {};
        for (int i = 0; i < n; ++i) h->completion.values.push_back(std::to_string(i));
        h->completion.has_more = false;
        auto r = json(reply(*c, R"({"jsonrpc":"2.0","id":1,"method":"completion/complete","params":{"ref":1,"argument":2}})"));
        // The reference points into r, so r has to stay alive until the checks are done.
        const JsonValue& completion = *r.find("result")->find("completion");
        EXPECT_EQ(completion.find("values")->as_array().size(), 100u);
        EXPECT_EQ(completion.find("hasMore")->as_bool(), n == 150);
        // No total is made up from the number of values when the handler gives none, even when the
        // list was cut.
        EXPECT_EQ(completion.find("total"), nullptr);
    }
}

TEST(McpServerDispatch, InboundRoutingAndParseErrors) {
    auto c = core();
    // Log events are collected from here on, because an unmatched response has no other visible
    // effect: its reply is empty either way.
    testing::GlobalCapture capture;
    // Responses get no reply; numeric ids never match a server request.
    EXPECT_EQ(reply(*c, R"({"jsonrpc":"2.0","id":5,"result":{}})"), "");
    // The slot is registered under its id before the response arrives, since a response with no
    // waiting slot is reported as unmatched.
    auto slot = c->expect_response("srv-1");
    // A response with both members goes to the waiting slot as an error, so the error takes
    // precedence over the result.
    EXPECT_EQ(reply(*c, R"({"jsonrpc":"2.0","id":"srv-1","result":{},"error":{"code":1,"message":"m"}})"), "");
    // The first response used up the slot, so a second one with the same id is unmatched and
    // cannot overwrite the first.
    EXPECT_EQ(reply(*c, R"({"jsonrpc":"2.0","id":"srv-1","result":{}})"), "");
    auto got = slot->try_receive();
    // Two layers are checked: that something was delivered, and that what was delivered is an
    // error and not a value.
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ(got->error().code, 1);
    auto outcomes = capture.events_with_message("inbound JSON-RPC response matched no pending server request");
    // Two events from three responses: the numeric id 5 counts as a missing id, the repeated srv-1
    // as unknown, and the matched one logs no such event.
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].value("outcome"), "MissingId");
    EXPECT_EQ(outcomes[1].value("outcome"), "UnknownId");
    // This direct call comes after the events were fetched, so it does not disturb the count
    // above.
    EXPECT_EQ(c->complete_pending_request(JsonRpcResponse{"2.0", JsonRpcId::text("x"), std::nullopt, std::nullopt}),
              McpServerCore::MatchOutcome::UnknownId);

    // The id is null even where the bad message contains a readable one, because the reply is
    // built without any part of the request.
    const std::string parse_error = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
    // The cases are text that is not JSON, a batch array, an object that has neither method nor
    // result, an unknown field, and a fractional id. Batches are not supported, so the valid ping
    // inside the array is not run.
    for (std::string_view bad : {"not json", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", R"({"jsonrpc":"2.0","id":1})",
                                 R"({"jsonrpc":"2.0","id":1,"method":"ping","extra":1})", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})"}) {
        EXPECT_EQ(reply(*c, bad), parse_error) << bad;
    }
    // "method" with "result" is a request; notifications get no reply.
    EXPECT_EQ(reply(*c, R"({"jsonrpc":"2.0","id":"t","method":"ping","result":1})"), parse_error);
    // An unknown method in a notification is dropped without a reply. A null id counts as no id,
    // so the next request is a notification too.
    EXPECT_EQ(reply(*c, R"({"jsonrpc":"2.0","method":"nope"})"), "");
    EXPECT_EQ(reply(*c, R"({"jsonrpc":"2.0","id":null,"method":"nope"})"), "");
    // The id comes back with its type intact: text "7" must not turn into the number 7.
    EXPECT_EQ(reply(*c, R"({"jsonrpc":"2.0","id":"7","method":"ping"})"), R"({"jsonrpc":"2.0","id":"7","result":{}})");
}

// Each error kind has its own code and object shape, and the texts differ from those of
// to_string(), so a change to one does not carry over to the other.
TEST(McpServerDispatch, ErrorObjectsOfEveryVariant) {
    struct Case {
        McpError error;
        std::string expected;
    };
    // A json_rpc error keeps its own code, and a serialization error moves its detail into data
    // behind the fixed message. Elicitation errors put the request id, or the pending count, into
    // data so that a client need not parse the message. One literal uses the delimiter j because
    // its text contains a closing parenthesis followed by a quote, which would end a plain raw
    // string.
    const Case cases[] = {
        {McpError::transport("t"), R"({"code":-32603,"message":"transport: t"})"},
        {McpError::connection("c"), R"({"code":-32603,"message":"transport: c"})"},
        {McpError::invalid_message("i"), R"({"code":-32602,"message":"i"})"},
        {McpError::serialization("s"), R"({"code":-32700,"message":"Parse error","data":"s"})"},
        {McpError::json_rpc(-5, "m"), R"({"code":-5,"message":"m"})"},
        {McpError::tool_not_found("x"), R"({"code":-32601,"message":"tool not found: x"})"},
        {McpError::timeout(30000), R"({"code":-32603,"message":"timed out after 30000ms"})"},
        {McpError::timeout_duration(std::chrono::milliseconds(1500)), R"({"code":-32603,"message":"timed out after 1.5s"})"},
        {McpError::not_connected(), R"({"code":-32603,"message":"client not connected"})"},
        {McpError::request_cancelled("r", "why"),
         R"({"code":-32800,"message":"request cancelled (request_id=r): why","data":{"reason":"why","requestId":"r"}})"},
        {McpError::schema_validation("r", "bad"),
         R"({"code":-32602,"message":"schema validation failed: bad","data":{"error":"bad","requestId":"r"}})"},
        {McpError::elicitation_timeout("r"), R"j({"code":-32001,"message":"elicitation timed out (request_id=r)","data":{"requestId":"r"}})j"},
        {McpError::transport_rebound(2), R"({"code":-32002,"message":"elicitation transport rebound; 2 request(s) failed","data":{"pendingCount":2}})"},
    };
    for (const auto& k : cases) EXPECT_EQ(write_error(mcp_error_to_jsonrpc(k.error)), k.expected) << k.error.to_string();
}

TEST(McpServerDispatch, MetricsLabelEachDispatch) {
    // Set up before the registry is fetched, since the counters are read from that global object.
    metrics::observability_init_global();
    auto registry = metrics::global_registry();
    auto count = [&](std::string tool, std::string_view metric = "vantiro_mcp_requests_total") {
        return registry->counter_value(metric, {{"tool", tool}, {"transport", "server"}});
    };
    // The registry is global and other tests dispatch requests too, so the starting values are
    // taken first and the checks compare differences.
    const auto before_search = count("search"), before_call = count("tools/call"), before_unknown = count("unknown");
    const auto before_errors = count("tools/call", "vantiro_mcp_errors_total");
    auto c = core();
    // These four messages cover the labels. The search call is counted under its tool name and the
    // failing call under the method name. An unknown method is counted as "unknown" even as a
    // notification, which gets no reply.
    reply(*c, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search"}})");
    reply(*c, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"broken"}})");
    reply(*c, R"({"jsonrpc":"2.0","method":"Ping"})");
    // A response is not a dispatch. Counting it as "unknown" would make that difference 2 instead
    // of 1.
    reply(*c, R"({"jsonrpc":"2.0","id":1,"result":{}})");
    EXPECT_EQ(count("search") - before_search, 1u);
    EXPECT_EQ(count("tools/call") - before_call, 1u);
    EXPECT_EQ(count("tools/call", "vantiro_mcp_errors_total") - before_errors, 1u);
    EXPECT_EQ(count("unknown") - before_unknown, 1u);
    // This reads the histogram's total rather than a difference, so earlier tests may have added
    // to it and just a lower bound can be checked.
    EXPECT_GE(registry->histogram_count("vantiro_mcp_request_duration_seconds", {{"tool", "search"}, {"transport", "server"}}), 1u);
    EXPECT_EQ(registry->help("vantiro_mcp_requests_total"), "Total MCP JSON-RPC dispatches, by tool/transport.");
    // Pins the rendered series name with its label order, tool before transport, but leaves the
    // value out because it depends on what ran before.
    EXPECT_NE(registry->render_prometheus().find("vantiro_mcp_requests_total{tool=\"search\",transport=\"server\"}"),
              std::string::npos);
}

}  // namespace
}  // namespace vantiro::mcp
