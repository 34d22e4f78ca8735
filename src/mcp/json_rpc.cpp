/*
 * Reads and writes JSON-RPC records, leaving the field rules to the record codecs and adding what
 * those lack. The id codec picks a number or a text by the value's JSON kind. Each record reader
 * parses first and, only on success, brings the free JSON inside the record into map form; a
 * failed read returns its error unchanged. The writers only serialize and do not call `validate`,
 * so a caller that needs the result/error rule checked calls it.
 */
#include "mcp/json_rpc.hpp"

#include <fmt/format.h>

namespace vantiro::base::json {

JResult<mcp::JsonRpcId> Codec<mcp::JsonRpcId>::from_value(const JsonValue& v) {
    if (v.kind() == JsonValue::Kind::String) return mcp::JsonRpcId::text(v.as_string());
    if (v.kind() == JsonValue::Kind::Number) {
        const Number& n = v.as_number();
        if (n.kind == Number::Kind::I64) return mcp::JsonRpcId::number(n.i);
        // Ids are stored signed, so an unsigned value passes only up to 9223372036854775807;
        // 9223372036854775808 would turn negative in the cast and instead falls through to the
        // error.
        if (n.kind == Number::Kind::U64 && n.u <= static_cast<std::uint64_t>(INT64_MAX)) {
            return mcp::JsonRpcId::number(static_cast<std::int64_t>(n.u));
        }
    }
    return unexpected(custom_error(std::string(mcp::kBadIdMessage)));
}

void Codec<mcp::JsonRpcId>::write(std::string& out, const mcp::JsonRpcId& id) {
    if (id.is_number()) {
        fmt::format_to(std::back_inserter(out), "{}", id.as_number());
    } else {
        write_string(out, id.as_text());
    }
}

}  // namespace vantiro::base::json

namespace vantiro::mcp {

namespace bj = base::json;

std::string JsonRpcId::key() const { return bj::to_json(*this); }

bj::JResult<std::optional<JsonRpcId>> id_from_value(const JsonValue& v) {
    return bj::Codec<std::optional<JsonRpcId>>::from_value(v);
}

JsonRpcError JsonRpcError::method_not_found(std::string_view method) {
    return {METHOD_NOT_FOUND, fmt::format("Method not found: {}", method), std::nullopt};
}

// Tests presence, not value: a result holding JSON null counts as present, so `success` with a
// null result passes.
std::optional<std::string_view> JsonRpcResponse::validate() const {
    if (result && error) return "JsonRpcResponse cannot have both result and error";
    if (!result && !error) return "JsonRpcResponse must have either result or error";
    return std::nullopt;
}

namespace {
void map_form(std::optional<JsonValue>& v) {
    if (v) to_map_form(*v);
}
void map_form(JsonRpcError& e) { map_form(e.data); }
}  // namespace

bj::JResult<JsonRpcRequest> read_request(std::string_view text) {
    auto r = bj::from_json<JsonRpcRequest>(text);
    if (r) map_form(r->params);
    return r;
}

bj::JResult<JsonRpcResponse> read_response(std::string_view text) {
    auto r = bj::from_json<JsonRpcResponse>(text);
    if (r) {
        map_form(r->result);
        // The error's data sits one level deeper than result, so it needs its own conversion.
        if (r->error) map_form(*r->error);
    }
    return r;
}

bj::JResult<JsonRpcError> read_error(std::string_view text) {
    auto r = bj::from_json<JsonRpcError>(text);
    if (r) map_form(*r);
    return r;
}

bj::JResult<JsonRpcError> error_from_value(const JsonValue& v) {
    auto r = bj::from_json_value<JsonRpcError>(v);
    if (r) map_form(*r);
    return r;
}

bj::JResult<JsonRpcId> read_id(std::string_view text) { return bj::from_json<JsonRpcId>(text); }

std::string write_request(const JsonRpcRequest& r) { return bj::to_json(r); }
std::string write_response(const JsonRpcResponse& r) { return bj::to_json(r); }
std::string write_error(const JsonRpcError& e) { return bj::to_json(e); }
std::string write_id(const JsonRpcId& id) { return bj::to_json(id); }

}  // namespace vantiro::mcp
