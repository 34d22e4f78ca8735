// JSON-RPC, info and capability records: exact wire texts, reader messages
// and equality; the error type's texts.
#include <gtest/gtest.h>

#include "mcp/error.hpp"
#include "mcp/info.hpp"
#include "mcp/json_rpc.hpp"

namespace vantiro::mcp {
namespace {

// Uses EXPECT because an ASSERT cannot return from a function with a result. If the read succeeded
// after all, the placeholder is returned, so the caller's comparison fails with readable text
// instead of asking a success for its error.
template <class R>
std::string error_of(const R& r) {
    EXPECT_FALSE(r.has_value());
    return r ? std::string("<no error>") : r.error().to_string();
}

// The writer has a fixed member order: jsonrpc, method, params, id for requests and jsonrpc, id,
// result, error for responses. Absent members are left out, apart from the id of a response.
TEST(JsonRpcRecords, WrittenTexts) {
    EXPECT_EQ(write_request(JsonRpcRequest::notification("notifications/initialized")),
              R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(write_request(JsonRpcRequest::make("tools/list", std::nullopt, JsonRpcId::number(3))),
              R"({"jsonrpc":"2.0","method":"tools/list","id":3})");
    // The input has name before arguments, while the written text has them sorted by key. Object
    // member order does not survive parsing.
    auto params = *parse_json(R"({"name":"read_file","arguments":{"path":"/tmp/a"}})");
    EXPECT_EQ(write_request(JsonRpcRequest::make("tools/call", params, JsonRpcId::number(2))),
              R"({"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"path":"/tmp/a"},"name":"read_file"},"id":2})");
    // A response without an id still writes "id":null, whereas a request without one drops the
    // member and so becomes a notification.
    EXPECT_EQ(write_response(JsonRpcResponse{}), R"({"jsonrpc":"2.0","id":null})");
    EXPECT_EQ(write_response(JsonRpcResponse::failure(std::nullopt, JsonRpcError::parse_error())),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
    // A result that is present but null is written out, which differs from a result that is
    // absent. An empty text id is also a real id and is kept.
    EXPECT_EQ(write_response(JsonRpcResponse::success(JsonRpcId::text(""), JsonValue::null())),
              R"({"jsonrpc":"2.0","id":"","result":null})");
    // The writer does not check its input: a response with both members set is written with both.
    // Callers that need the exclusive rule must ask validate(), which returns the complaint as
    // text.
    JsonRpcResponse both = JsonRpcResponse::success(JsonRpcId::number(1), make_object({}));
    both.error = JsonRpcError::internal_error("x");
    EXPECT_EQ(write_response(both), R"({"jsonrpc":"2.0","id":1,"result":{},"error":{"code":-32603,"message":"x"}})");
    EXPECT_EQ(both.validate(), "JsonRpcResponse cannot have both result and error");
    // Newline, quote and control characters are escaped, while the two UTF-8 bytes and the slash
    // go through unchanged.
    EXPECT_EQ(write_request(JsonRpcRequest::make("m", json_string("a\nb\"c\x01\xc3\xa9/"), std::nullopt)),
              "{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":\"a\\nb\\\"c\\u0001\xc3\xa9/\"}");
    EXPECT_EQ(JsonRpcError::method_not_found("tools/list").message, "Method not found: tools/list");
    EXPECT_EQ(JsonRpcError::method_not_found("tools/list").code, -32601);
}

TEST(JsonRpcRecords, ReadingRules) {
    // Null counts as absent for both params and id, so this is a notification, and writing it
    // again drops both members.
    auto n = read_request(R"({"jsonrpc":"2.0","method":"m","params":null,"id":null})");
    ASSERT_TRUE(n);
    EXPECT_TRUE(n->is_notification());
    EXPECT_FALSE(n->params);
    EXPECT_EQ(write_request(*n), R"({"jsonrpc":"2.0","method":"m"})");

    // The reader requires the jsonrpc member but does not compare its value, so "1.0" is accepted
    // here.
    auto old = read_request(R"({"jsonrpc":"1.0","method":"x","id":"a"})");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->id, JsonRpcId::text("a"));

    // A record may also arrive as an array, with its values in field order: jsonrpc, method,
    // params, id.
    auto arr = read_request(R"(["2.0","ping",null,7])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->id, JsonRpcId::number(7));
    EXPECT_FALSE(arr->params);

    // A repeated key inside params is accepted and the last value wins, so b ends as 3. This is
    // unlike the record's own fields, where a repeat is an error.
    auto sorted = read_request(R"({"jsonrpc":"2.0","method":"m","params":{"b":1,"a":2,"b":3}})");
    ASSERT_TRUE(sorted);
    EXPECT_EQ(write_request(*sorted), R"({"jsonrpc":"2.0","method":"m","params":{"a":2,"b":3}})");

    // The reader turns a null result into an absent one, so a success carrying null does not
    // survive being written and read back. It then counts as neither success nor error, and
    // validate() objects.
    auto nullresult = read_response(R"({"jsonrpc":"2.0","id":1,"result":null})");
    ASSERT_TRUE(nullresult);
    EXPECT_FALSE(nullresult->is_success());
    EXPECT_EQ(nullresult->validate(), "JsonRpcResponse must have either result or error");
    auto noid = read_response(R"({"jsonrpc":"2.0","result":{}})");
    ASSERT_TRUE(noid);
    EXPECT_EQ(write_response(*noid), R"({"jsonrpc":"2.0","id":null,"result":{}})");

    // Null data is treated as absent and disappears when the error is written.
    auto e = read_error(R"({"code":-32601,"message":"m","data":null})");
    ASSERT_TRUE(e);
    EXPECT_EQ(write_error(*e), R"({"code":-32601,"message":"m"})");
    // 2147483647 is the largest 32-bit signed code. One more is refused in the ReaderMessages
    // test.
    EXPECT_TRUE(read_error(R"({"code":2147483647,"message":"m"})"));

    // Ids cover the full signed 64-bit range, and both ends must come back exact, which a detour
    // through double would not manage.
    EXPECT_EQ(read_request(R"({"jsonrpc":"2.0","id":9223372036854775807,"method":"a"})")->id,
              JsonRpcId::number(INT64_MAX));
    EXPECT_EQ(read_request(R"({"jsonrpc":"2.0","id":-9223372036854775808,"method":"a"})")->id,
              JsonRpcId::number(INT64_MIN));
}

// Peers and logs may see these texts, so wording and position are both compared. The reported
// column depends on the kind of error, as the cases show.
TEST(JsonRpcRecords, ReaderMessages) {
    // An id of the wrong kind is reported at the character after the value, here the closing
    // brace: the id 1.0 fills columns 36 to 38 and the error says 39. An unknown or repeated field
    // is reported at the end of its key instead.
    const std::string bad_id = "data did not match any variant of untagged enum JsonRpcId";
    struct Case {
        std::string text;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {R"({"jsonrpc":"2.0","method":"a","id":9223372036854775808})", bad_id + " at line 1 column 55"},
             {R"({"jsonrpc":"2.0","method":"a","id":1.0})", bad_id + " at line 1 column 39"},
             {R"({"jsonrpc":"2.0","method":"a","id":true})", bad_id + " at line 1 column 40"},
             {R"({"jsonrpc":"2.0","method":"a","id":[1]})", bad_id + " at line 1 column 39"},
             {R"({"jsonrpc":"2.0","method":"x","extra":1})",
              "unknown field `extra`, expected one of `jsonrpc`, `method`, `params`, `id` at line 1 column 37"},
             {R"({"method":"x"})", "missing field `jsonrpc` at line 1 column 14"},
             {R"({"jsonrpc":"2.0","jsonrpc":"2.0","method":"x"})", "duplicate field `jsonrpc` at line 1 column 26"},
             {"", "EOF while parsing a value at line 1 column 0"},
             {R"({"jsonrpc":"2.0","method":"x"} x)", "trailing characters at line 1 column 32"},
         }) {
        EXPECT_EQ(error_of(read_request(c.text)), c.message) << c.text;
    }
    // The array form needs its full length for a response. The column, 7, is the closing bracket.
    EXPECT_EQ(error_of(read_response(R"(["2.0"])")),
              "invalid length 1, expected struct JsonRpcResponse with 4 elements at line 1 column 7");
    EXPECT_EQ(error_of(read_response(R"({"jsonrpc":"2.0","id":1,"extra":1})")),
              "unknown field `extra`, expected one of `jsonrpc`, `id`, `result`, `error` at line 1 column 31");
    // This code is one above the 32-bit maximum. The next two show that a number written with a
    // fraction is refused, even when the fraction is zero.
    EXPECT_FALSE(read_error(R"({"code":2147483648,"message":"m"})"));
    EXPECT_FALSE(read_error(R"({"code":-32700.5,"message":"m"})"));
    EXPECT_FALSE(read_error(R"({"code":-32601.0,"message":"m"})"));
    // A bare id read on its own carries no position.
    EXPECT_EQ(error_of(read_id("1.5")), bad_id);
    // The brackets are left unclosed, so getting the recursion message rather than an end-of-input
    // one shows that nesting is cut off by depth first. The search ignores the position in the
    // message.
    std::string deep(128, '[');
    EXPECT_NE(error_of(read_request(R"({"jsonrpc":"2.0","method":"m","params":)" + deep)).find("recursion limit exceeded"),
              std::string::npos);
}

// Number 7 and text "7" are different ids, and key() must keep them apart too, or a table keyed by
// it would mix up two requests.
TEST(JsonRpcRecords, IdKindsDiffer) {
    EXPECT_NE(JsonRpcId::number(7), JsonRpcId::text("7"));
    EXPECT_NE(JsonRpcId::number(7).key(), JsonRpcId::text("7").key());
    auto a = read_request(R"({"jsonrpc":"2.0","method":"m","params":{"x":1}})");
    auto b = read_request(R"({"jsonrpc":"2.0","method":"m","params":{"x":1.0}})");
    // The integer 1 and the floating point 1.0 are different JSON values here, so the requests
    // holding them are unequal.
    EXPECT_NE(*a, *b);
}

TEST(InfoRecords, WrittenTexts) {
    ServerCapabilities caps;
    EXPECT_EQ(to_json(caps), "{}");
    EXPECT_EQ(to_json(ServerInfo{"n", "1", caps}), R"({"name":"n","version":"1","capabilities":{}})");
    // The braces fill the capability fields by position. For resources the first is listChanged
    // and the second subscribe, as the expected text shows. Logging has no members and is written
    // as an empty object.
    caps.tools = ToolsCapability{true};
    caps.resources = ResourcesCapability{false, true};
    caps.logging = LoggingCapability{};
    EXPECT_EQ(to_json(ServerInfo{"files", "1.0.0", caps}),
              R"({"name":"files","version":"1.0.0","capabilities":{"tools":{"listChanged":true},"resources":{"listChanged":false,"subscribe":true},"logging":{}}})");
    // An empty description is left out, but a null schema is written, since inputSchema belongs to
    // the written form of a tool. Reading the text back gives an equal record.
    EXPECT_EQ(to_json(McpToolInfo{"t", "", JsonValue::null()}), R"({"name":"t","inputSchema":null})");
    EXPECT_EQ(to_json(McpResourceInfo{"file:///a", "a", std::nullopt, std::nullopt}), R"({"uri":"file:///a","name":"a"})");
    EXPECT_EQ(*read_tool_info(R"({"name":"t","inputSchema":null})"), (McpToolInfo{"t", "", JsonValue::null()}));
}

TEST(InfoRecords, ReadingRules) {
    // An empty object announces the capability with its flags false. A null, by contrast, means
    // the capability is not there, so the two records compare unequal.
    auto tools_empty = read_capabilities(R"({"tools":{}})");
    ASSERT_TRUE(tools_empty);
    EXPECT_EQ(to_json(*tools_empty), R"({"tools":{"listChanged":false}})");
    EXPECT_EQ(*read_capabilities(R"({"tools":null})"), ServerCapabilities{});
    EXPECT_NE(*tools_empty, ServerCapabilities{});
    // Both list_changed and listChanged are read, but the writer uses the second spelling, so a
    // read and a write normalise the name.
    EXPECT_TRUE(read_capabilities(R"({"tools":{"list_changed":true}})")->tools->list_changed);
    EXPECT_EQ(to_json(*read_capabilities(R"({"resources":{"subscribe":true,"list_changed":true}})")),
              R"({"resources":{"listChanged":true,"subscribe":true}})");
    auto mixed = read_capabilities(R"({"tools":null,"prompts":{"listChanged":true}})");
    EXPECT_FALSE(mixed->tools);
    EXPECT_TRUE(mixed->prompts->list_changed);
    // Logging accepts an object with members it does not know and keeps just the fact that logging
    // is offered.
    EXPECT_TRUE(read_capabilities(R"({"logging":{"level":"debug"}})")->logging);
    // Unknown capabilities are ignored rather than refused, which lets a newer server announce
    // more than this reader knows.
    EXPECT_EQ(*read_capabilities(R"({"experimental":{},"sampling":{}})"), ServerCapabilities{});
    // In array form tools comes first and resources second. Positions missing at the end read as
    // absent.
    auto arr = read_capabilities(R"([null,{"subscribe":true}])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->resources, (ResourcesCapability{false, true}));
    EXPECT_FALSE(arr->tools);
    // The schema has two accepted spellings as well. Equality of tools ignores the key order
    // inside the schema but, as with requests, tells 1 from 1.0.
    EXPECT_EQ(*read_tool_info(R"({"name":"t","input_schema":{"type":"object"}})"),
              *read_tool_info(R"({"name":"t","inputSchema":{"type":"object"}})"));
    EXPECT_EQ(*read_tool_info(R"({"name":"t","inputSchema":{"a":1,"b":2}})"),
              *read_tool_info(R"({"name":"t","inputSchema":{"b":2,"a":1}})"));
    EXPECT_NE(*read_tool_info(R"({"name":"t","inputSchema":{"a":1}})"),
              *read_tool_info(R"({"name":"t","inputSchema":{"a":1.0}})"));
    // The unknown size member is skipped, unlike unknown fields of a JSON-RPC record, which are
    // errors.
    auto res = read_resource_info(R"({"uri":"u","name":"n","mimeType":null,"size":3})");
    ASSERT_TRUE(res);
    EXPECT_FALSE(res->mime_type);
    EXPECT_EQ(*read_server_info(R"({"name":"s","version":"1"})"), (ServerInfo{"s", "1", {}}));
    // An array holding just the name is enough for a tool, since the later fields have defaults.
    // The empty array is refused in the next test because the name is required.
    EXPECT_TRUE(read_tool_info(R"(["t"])"));
}

TEST(InfoRecords, ReaderMessages) {
    struct Case {
        base::json::JResult<ServerCapabilities> got;
        std::string message;
    };
    // The two spellings are one field, so using both is a duplicate and is reported under the main
    // name. The column is that of the last closing brace, 51, not the end of the second key, 43.
    // The inputSchema case below behaves the same way, with 45 instead of 42.
    EXPECT_EQ(error_of(read_capabilities(R"({"tools":{"listChanged":true,"list_changed":false}})")),
              "duplicate field `listChanged` at line 1 column 51");
    EXPECT_NE(error_of(read_capabilities(R"({"tools":true})")).find("struct ToolsCapability"), std::string::npos);
    // Null is fine for a whole capability but not for a flag within it, which must be a boolean if
    // it is given.
    EXPECT_FALSE(read_capabilities(R"({"tools":{"listChanged":null}})"));
    EXPECT_FALSE(read_capabilities(R"({"logging":[1]})"));
    EXPECT_FALSE(read_capabilities(R"({"logging":true})"));
    EXPECT_NE(error_of(read_capabilities("null")).find("struct ServerCapabilities"), std::string::npos);
    EXPECT_EQ(error_of(read_tool_info(R"({"name":"t","inputSchema":1,"input_schema":2})")),
              "duplicate field `inputSchema` at line 1 column 45");
    EXPECT_EQ(error_of(read_resource_info(R"({"uri":"a"})")), "missing field `name` at line 1 column 11");
    EXPECT_EQ(error_of(read_server_info(R"({"version":"1"})")), "missing field `name` at line 1 column 15");
    // Leaving out capabilities gives the defaults, but an explicit null is an error. The same
    // holds for a tool's description on the next line.
    EXPECT_FALSE(read_server_info(R"({"name":"s","version":"1","capabilities":null})"));
    EXPECT_FALSE(read_tool_info(R"({"name":"t","description":null})"));
    EXPECT_EQ(error_of(read_tool_info("[]")), "invalid length 0, expected struct McpToolInfo with 3 elements at line 1 column 2");
    EXPECT_EQ(error_of(read_tool_info(R"({"name":"t"} x)")), "trailing characters at line 1 column 14");
    EXPECT_EQ(error_of(read_tool_info("")), "EOF while parsing a value at line 1 column 0");
    // Whitespace moves the column of the end-of-input error: three blanks give column 3, while
    // empty text gives column 0.
    EXPECT_EQ(error_of(read_tool_info("   ")), "EOF while parsing a value at line 1 column 3");
}

// This conversion returns a record rather than a result: each part that is missing or of the wrong
// type falls back to a default, so a sloppy initialize answer still yields usable info.
TEST(InfoRecords, ServerInfoFromInitialize) {
    auto info = server_info_from_initialize(*parse_json(R"({"protocolVersion":"2025-06-18"})"));
    EXPECT_EQ(info, (ServerInfo{"unknown", "0.0.0", {}}));
    // Fallback is decided by type, not content. The empty name is a string and stays, while the
    // number 3 is not one and becomes "0.0.0".
    info = server_info_from_initialize(*parse_json(R"({"serverInfo":{"name":"","version":3}})"));
    EXPECT_EQ(info.name, "");
    EXPECT_EQ(info.version, "0.0.0");
    // Capabilities are read as a whole. The bad listChanged value discards the valid logging entry
    // as well, leaving an empty record.
    info = server_info_from_initialize(*parse_json(R"({"capabilities":{"tools":{"listChanged":"yes"},"logging":{}}})"));
    EXPECT_EQ(info.capabilities, ServerCapabilities{});
    info = server_info_from_initialize(*parse_json(R"({"capabilities":"all"})"));
    EXPECT_EQ(info.capabilities, ServerCapabilities{});
    info = server_info_from_initialize(*parse_json(R"({"capabilities":{"experimental":{},"logging":{}}})"));
    EXPECT_TRUE(info.capabilities.logging);
}

TEST(McpErrorText, Variants) {
    EXPECT_EQ(McpError::json_rpc(-32601, "Method not found: x").to_string(),
              "MCP JSON-RPC error: code=-32601 message=Method not found: x");
    // There are two timeout variants: one prints a count of milliseconds as given, the other
    // formats a duration with a fitting unit.
    EXPECT_EQ(McpError::timeout(30000).to_string(), "MCP operation timed out after 30000ms");
    EXPECT_EQ(McpError::timeout_duration(std::chrono::milliseconds(1500)).to_string(),
              "MCP operation timed out after 1.5s");
    EXPECT_EQ(McpError::timeout_duration(std::chrono::seconds(30)).to_string(), "MCP operation timed out after 30s");
    EXPECT_EQ(McpError::transport_rebound(1).to_string(),
              "MCP elicitation transport rebound; 1 pending request(s) failed \u2014 caller must re-issue");
    // protocol() and invalid_message() read the same as text, so the text alone does not tell a
    // caller which of them it was.
    EXPECT_EQ(McpError::protocol("response missing result").to_string(), "MCP protocol error: response missing result");
    EXPECT_EQ(McpError::invalid_message("x").to_string(), "MCP protocol error: x");
    EXPECT_EQ(McpError::transport("").to_string(), "MCP transport error: ");
    EXPECT_EQ(McpError::not_connected().to_string(), "MCP client is not connected");
    EXPECT_EQ(McpError::request_cancelled("r", "why").to_string(), "MCP elicitation cancelled (request_id=r): why");
    EXPECT_EQ(McpError::elicitation_timeout("r").to_string(), "MCP elicitation timed out (request_id=r)");
    // A JSON reader error is wrapped with its position intact, so the log still points at the
    // place in the message.
    EXPECT_EQ(McpError::json(read_response(R"({"id":1})").error()).to_string(),
              "MCP serialization error: missing field `jsonrpc` at line 1 column 8");
    // The unit is the largest that keeps the number at one or more: 1500 microseconds print as
    // 1.5ms, and 12 nanoseconds stay in ns.
    EXPECT_EQ(duration_text(std::chrono::microseconds(1500)), "1.5ms");
    EXPECT_EQ(duration_text(std::chrono::nanoseconds(12)), "12ns");
}

}  // namespace
}  // namespace vantiro::mcp
