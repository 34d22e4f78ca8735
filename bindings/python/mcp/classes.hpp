#pragma once
// The MCP classes of the module: the JSON-RPC records, the canonical info
// records, the transport handle and the client; and the conversions between
// Python values and the engine's JSON values that they share.
#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/info.hpp"
#include "mcp/json_rpc.hpp"
#include "python/plumbing/class_def.hpp"

namespace vantiro::py {

struct JsonRpcIdClass : ClassDef<JsonRpcIdClass, mcp::JsonRpcId> {
    static const ClassSpec spec;
};
struct JsonRpcRequestClass : ClassDef<JsonRpcRequestClass, mcp::JsonRpcRequest> {
    static const ClassSpec spec;
};
struct JsonRpcResponseClass : ClassDef<JsonRpcResponseClass, mcp::JsonRpcResponse> {
    static const ClassSpec spec;
};
struct JsonRpcErrorClass : ClassDef<JsonRpcErrorClass, mcp::JsonRpcError> {
    static const ClassSpec spec;
};
struct McpCanonicalToolInfoClass : ClassDef<McpCanonicalToolInfoClass, mcp::McpToolInfo> {
    static const ClassSpec spec;
};
struct McpCanonicalResourceInfoClass : ClassDef<McpCanonicalResourceInfoClass, mcp::McpResourceInfo> {
    static const ClassSpec spec;
};
struct McpCanonicalServerCapabilitiesClass
    : ClassDef<McpCanonicalServerCapabilitiesClass, mcp::ServerCapabilities> {
    static const ClassSpec spec;
};
struct McpCanonicalServerInfoClass : ClassDef<McpCanonicalServerInfoClass, mcp::ServerInfo> {
    static const ClassSpec spec;
};

// --- conversions -----------------------------------------------------------------

// A Python value through `json.dumps` and the engine's strict reader, in map
// form. An exception of the import or of `dumps` propagates; text the reader
// refuses raises ValueError "{prefix}{reader message}". nullopt with the
// error set.
std::optional<base::json::JsonValue> py_to_mcp_json(PyObject* value, std::string_view prefix);
// The value's compact text through `json.loads` (a new object every time).
PyObject* mcp_json_to_py(const base::json::JsonValue& value);
// The id rule: a JsonRpcId, an int within 64 signed bits (bool included) or
// a str; else ValueError `message`.
std::optional<mcp::JsonRpcId> json_rpc_id_from_py(PyObject* value, const char* message);
// ValueError "deserialization failed: {reader message}".
PyObject* raise_deserialization(const base::json::JsonError& e);
PyObject* py_str(std::string_view text);
// A sequence of str (a str itself refused: TypeError "Can't extract `str` to
// `Vec`"); nullopt with the error set and the argument noted.
std::optional<std::vector<std::string>> str_list_argument(PyObject* value, const char* parameter);
// An optional `str` argument: missing or None gives none. nullopt with the
// error set (naming `parameter`) for anything else.
std::optional<std::optional<std::string>> optional_str_argument(PyObject* value, const char* parameter);

}  // namespace vantiro::py
