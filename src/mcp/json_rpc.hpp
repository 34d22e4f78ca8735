#pragma once
// JSON-RPC 2.0 records: every message an MCP peer sends or receives.
//
// Written compact, members in declaration order: a request leaves out absent
// "params" and "id"; a response always writes "id" (null when absent) and
// leaves out absent "result" and "error"; an error object leaves out absent
// "data". Read from an object (unknown members refused, a member given twice
// refused, null meaning absent for every optional member) or from an array of
// the fields in order. The version text is never compared.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "base/json/record.hpp"
#include "mcp/json_form.hpp"

namespace vantiro::mcp {

// A request id: a signed 64-bit integer or a text; 7 and "7" differ.
struct JsonRpcId {
    std::variant<std::int64_t, std::string> value;

    static JsonRpcId number(std::int64_t n) { return {n}; }
    static JsonRpcId text(std::string s) { return {std::move(s)}; }
    bool is_number() const { return value.index() == 0; }
    std::int64_t as_number() const { return std::get<0>(value); }
    const std::string& as_text() const { return std::get<1>(value); }
    // The id's JSON text ("7" or "\"7\""): a key that tells the two kinds apart.
    std::string key() const;
    friend bool operator==(const JsonRpcId&, const JsonRpcId&) = default;
};

// The reader's message for an id of any other JSON form.
inline constexpr std::string_view kBadIdMessage = "data did not match any variant of untagged enum JsonRpcId";

// The id of a parsed member: null gives none.
base::json::JResult<std::optional<JsonRpcId>> id_from_value(const JsonValue& v);

struct JsonRpcError {
    std::int32_t code = 0;
    std::string message;
    std::optional<JsonValue> data;

    static constexpr std::int32_t PARSE_ERROR = -32700;
    static constexpr std::int32_t INVALID_REQUEST = -32600;
    static constexpr std::int32_t METHOD_NOT_FOUND = -32601;
    static constexpr std::int32_t INVALID_PARAMS = -32602;
    static constexpr std::int32_t INTERNAL_ERROR = -32603;

    static JsonRpcError parse_error() { return {PARSE_ERROR, "Parse error", std::nullopt}; }
    static JsonRpcError invalid_request() { return {INVALID_REQUEST, "Invalid Request", std::nullopt}; }
    static JsonRpcError method_not_found(std::string_view method);
    static JsonRpcError invalid_params(std::string message) { return {INVALID_PARAMS, std::move(message), std::nullopt}; }
    static JsonRpcError internal_error(std::string message) { return {INTERNAL_ERROR, std::move(message), std::nullopt}; }

    friend bool operator==(const JsonRpcError&, const JsonRpcError&) = default;

    static constexpr std::string_view json_name = "JsonRpcError";
    static constexpr bool json_deny_unknown_fields = true;
    static constexpr auto json_fields() {
        using S = JsonRpcError;
        using namespace base::json;
        return std::tuple{field("code", &S::code), field("message", &S::message),
                          field("data", &S::data, kDefault | kSkipIfNone)};
    }
};

struct JsonRpcRequest {
    std::string jsonrpc = "2.0";
    std::string method;
    std::optional<JsonValue> params;
    std::optional<JsonRpcId> id;

    static JsonRpcRequest make(std::string method, std::optional<JsonValue> params, std::optional<JsonRpcId> id) {
        return {"2.0", std::move(method), std::move(params), std::move(id)};
    }
    static JsonRpcRequest notification(std::string method, std::optional<JsonValue> params = std::nullopt) {
        return {"2.0", std::move(method), std::move(params), std::nullopt};
    }
    bool is_notification() const { return !id.has_value(); }
    friend bool operator==(const JsonRpcRequest&, const JsonRpcRequest&) = default;

    static constexpr std::string_view json_name = "JsonRpcRequest";
    static constexpr bool json_deny_unknown_fields = true;
    static constexpr auto json_fields() {
        using S = JsonRpcRequest;
        using namespace base::json;
        return std::tuple{field("jsonrpc", &S::jsonrpc), field("method", &S::method),
                          field("params", &S::params, kDefault | kSkipIfNone),
                          field("id", &S::id, kDefault | kSkipIfNone)};
    }
};

struct JsonRpcResponse {
    std::string jsonrpc = "2.0";
    std::optional<JsonRpcId> id;
    std::optional<JsonValue> result;
    std::optional<JsonRpcError> error;

    // A null result is kept as a present null.
    static JsonRpcResponse success(std::optional<JsonRpcId> id, JsonValue result) {
        return {"2.0", std::move(id), std::move(result), std::nullopt};
    }
    static JsonRpcResponse failure(std::optional<JsonRpcId> id, JsonRpcError error) {
        return {"2.0", std::move(id), std::nullopt, std::move(error)};
    }
    bool is_success() const { return result.has_value(); }
    bool is_error() const { return error.has_value(); }
    // Exactly one of result and error; else the failing rule's text.
    std::optional<std::string_view> validate() const;
    friend bool operator==(const JsonRpcResponse&, const JsonRpcResponse&) = default;

    static constexpr std::string_view json_name = "JsonRpcResponse";
    static constexpr bool json_deny_unknown_fields = true;
    static constexpr auto json_fields() {
        using S = JsonRpcResponse;
        using namespace base::json;
        // The id may be left out of an object but not of the array form.
        return std::tuple{field("jsonrpc", &S::jsonrpc), field("id", &S::id),
                          field("result", &S::result, kDefault | kSkipIfNone),
                          field("error", &S::error, kDefault | kSkipIfNone)};
    }
};

// Whole-text readers and writers. Free JSON values (params, result, data) come
// back in map form.
base::json::JResult<JsonRpcRequest> read_request(std::string_view text);
base::json::JResult<JsonRpcResponse> read_response(std::string_view text);
base::json::JResult<JsonRpcError> read_error(std::string_view text);
base::json::JResult<JsonRpcId> read_id(std::string_view text);
base::json::JResult<JsonRpcError> error_from_value(const JsonValue& v);
std::string write_request(const JsonRpcRequest& r);
std::string write_response(const JsonRpcResponse& r);
std::string write_error(const JsonRpcError& e);
std::string write_id(const JsonRpcId& id);

}  // namespace vantiro::mcp

namespace vantiro::base::json {

template <>
struct Codec<mcp::JsonRpcId> {
    static std::string_view expecting() { return "JsonRpcId"; }
    static JResult<mcp::JsonRpcId> from_value(const JsonValue& v);
    // Untagged: the whole value is read first; an unmatched form fails without
    // a position of its own (an enclosing record adds one).
    static JResult<mcp::JsonRpcId> read(Reader& r) {
        auto v = read_json_value(r);
        if (!v) return unexpected(std::move(v.error()));
        return from_value(*v);
    }
    static void write(std::string& out, const mcp::JsonRpcId& id);
};

}  // namespace vantiro::base::json
