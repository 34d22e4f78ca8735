#pragma once
// What an MCP server offers: its tools, resources, identity and capability
// dimensions. Read from an object keyed by wire names (unknown members
// skipped; "input_schema", "mime_type" and "list_changed" accepted as
// aliases; a member given twice, also under its alias, refused) or from an
// array of the fields in order.
#include <optional>
#include <string>
#include <string_view>

#include "base/json/reader.hpp"
#include "mcp/json_form.hpp"

namespace vantiro::mcp {

struct ToolsCapability {
    bool list_changed = false;
    friend bool operator==(const ToolsCapability&, const ToolsCapability&) = default;
};
struct ResourcesCapability {
    bool list_changed = false;
    bool subscribe = false;
    friend bool operator==(const ResourcesCapability&, const ResourcesCapability&) = default;
};
struct PromptsCapability {
    bool list_changed = false;
    friend bool operator==(const PromptsCapability&, const PromptsCapability&) = default;
};
struct LoggingCapability {
    friend bool operator==(const LoggingCapability&, const LoggingCapability&) = default;
};
struct CompletionsCapability {
    friend bool operator==(const CompletionsCapability&, const CompletionsCapability&) = default;
};
struct ElicitationCapability {
    friend bool operator==(const ElicitationCapability&, const ElicitationCapability&) = default;
};

// A present dimension whose flags are all false differs from an absent one.
struct ServerCapabilities {
    std::optional<ToolsCapability> tools;
    std::optional<ResourcesCapability> resources;
    std::optional<PromptsCapability> prompts;
    std::optional<LoggingCapability> logging;
    std::optional<CompletionsCapability> completions;
    std::optional<ElicitationCapability> elicitation;
    friend bool operator==(const ServerCapabilities&, const ServerCapabilities&) = default;
};

struct ServerInfo {
    std::string name;
    std::string version;
    ServerCapabilities capabilities;
    friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

struct McpToolInfo {
    std::string name;
    std::string description;
    JsonValue input_schema;  // null when the tool gives none
    friend bool operator==(const McpToolInfo&, const McpToolInfo&) = default;
};

struct McpResourceInfo {
    std::string uri;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> mime_type;
    friend bool operator==(const McpResourceInfo&, const McpResourceInfo&) = default;
};

std::string to_json(const ServerCapabilities& c);
std::string to_json(const ServerInfo& s);
std::string to_json(const McpToolInfo& t);
std::string to_json(const McpResourceInfo& r);

// From a parsed value (errors without position); JSON values in map form.
base::json::JResult<ServerCapabilities> capabilities_from_value(const JsonValue& v);
base::json::JResult<ServerInfo> server_info_from_value(const JsonValue& v);
base::json::JResult<McpToolInfo> tool_info_from_value(const JsonValue& v);
base::json::JResult<McpResourceInfo> resource_info_from_value(const JsonValue& v);

// From a whole text (errors with the position where reading stopped).
base::json::JResult<ServerCapabilities> read_capabilities(std::string_view text);
base::json::JResult<ServerInfo> read_server_info(std::string_view text);
base::json::JResult<McpToolInfo> read_tool_info(std::string_view text);
base::json::JResult<McpResourceInfo> read_resource_info(std::string_view text);

// The server info of an initialize result, leniently: name "unknown" and
// version "0.0.0" unless "serverInfo" gives them as texts; capabilities
// that do not read stand as all absent.
ServerInfo server_info_from_initialize(const JsonValue& result);

}  // namespace vantiro::mcp
