/*
 * Reads MCP capability, server, tool and resource records from JSON and writes them back as text.
 * Each record reader builds a list of field specs whose callbacks store into a local record, then
 * hands it to read_fields, which does the matching, duplicate and length checks for the object and
 * array forms alike. The public functions that take text go through read_text, which parses, calls
 * the matching from_value function and adds a position to its errors. The writers append to a
 * string in a fixed key order. server_info_from_initialize is the lenient way in: it falls back to
 * defaults where the others return an error.
 */
#include "mcp/info.hpp"

#include <array>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "base/json/codec.hpp"

namespace vantiro::mcp {

namespace bj = base::json;
using bj::JResult;
using bj::JsonError;
using base::unexpected;
using base::Unit;

namespace {

// One field of a record read from a parsed value.
struct FieldSpec {
    // The wire name, which is also the one given in duplicate and missing errors, even when the
    // member came under its alias.
    std::string_view name;
    std::string_view alias;  // empty: none
    bool required;
    // Stores the value; null handling is the field's own.
    std::function<JResult<Unit>(const JsonValue&)> take;
};

// Reads an object (unknown members skipped) or an array of the fields in
// order into the fields' slots.
JResult<Unit> read_fields(const JsonValue& v, std::string_view record, std::vector<FieldSpec>& fields) {
    if (v.kind() == JsonValue::Kind::Object) {
        // A name and its alias share one entry here, so {"listChanged":true,"list_changed":true}
        // is refused as a duplicate just like a repeated name.
        std::vector<bool> seen(fields.size(), false);
        for (const auto& [key, item] : v.as_object()) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (key != fields[i].name && (fields[i].alias.empty() || key != fields[i].alias)) continue;
                if (seen[i]) return unexpected(bj::duplicate_field(fields[i].name));
                seen[i] = true;
                if (auto r = fields[i].take(item); !r) return r;
                break;
            }
        }
        // Checked only after the whole object is read, since members may come in any order. With
        // several missing, the first in field order is reported.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!seen[i] && fields[i].required) return unexpected(bj::missing_field(fields[i].name));
        }
        return Unit{};
    }
    if (v.kind() == JsonValue::Kind::Array) {
        const auto& items = v.as_array();
        // Position decides the field, so the order of the specs in each reader is part of the
        // array format. Stopping at the first absent item works because the readers list required
        // fields before optional ones. For McpToolInfo, ["x"] sets the name and leaves the rest at
        // their defaults, while [] fails with invalid length 0.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i >= items.size()) {
                if (fields[i].required) {
                    return unexpected(bj::invalid_length(
                        i, fmt::format("struct {} with {} elements", record, fields.size())));
                }
                break;
            }
            if (auto r = fields[i].take(items[i]); !r) return r;
        }
        // Surplus items are noticed only after the known ones are read, so a bad item within range
        // is reported ahead of the excess length.
        if (items.size() > fields.size()) return unexpected(bj::invalid_length(items.size(), "fewer elements in array"));
        return Unit{};
    }
    return unexpected(bj::invalid_type(v.unexpected(), fmt::format("struct {}", record)));
}

// The returned function holds a reference to the slot, so the record must outlive the field list;
// the readers here keep both as locals of one call. The slot is assigned only when the conversion
// succeeds.
template <class T>
std::function<JResult<Unit>(const JsonValue&)> into(T& slot) {
    return [&slot](const JsonValue& item) -> JResult<Unit> {
        auto x = bj::Codec<T>::from_value(item);
        if (!x) return unexpected(std::move(x.error()));
        slot = std::move(*x);
        return Unit{};
    };
}

// Takes a JSON value of whatever kind and stores a copy in map form, so two schemas that differ
// only in the order of their keys end up the same.
std::function<JResult<Unit>(const JsonValue&)> into_json(JsonValue& slot) {
    return [&slot](const JsonValue& item) -> JResult<Unit> {
        slot = item;
        to_map_form(slot);
        return Unit{};
    };
}

// A dimension: null is absent; otherwise read by `read`.
template <class Cap>
std::function<JResult<Unit>(const JsonValue&)> into_dimension(std::optional<Cap>& slot,
                                                               JResult<Cap> (*read)(const JsonValue&)) {
    return [&slot, read](const JsonValue& item) -> JResult<Unit> {
        // {"tools":null} therefore reads as no tools dimension, while {"tools":{}} gives a present
        // one with its flag false.
        if (item.is_null()) {
            slot.reset();
            return Unit{};
        }
        auto x = read(item);
        if (!x) return unexpected(std::move(x.error()));
        slot = std::move(*x);
        return Unit{};
    };
}

JResult<ToolsCapability> read_tools(const JsonValue& v) {
    ToolsCapability c;
    std::vector<FieldSpec> f{{"listChanged", "list_changed", false, into(c.list_changed)}};
    if (auto r = read_fields(v, "ToolsCapability", f); !r) return unexpected(std::move(r.error()));
    return c;
}
JResult<PromptsCapability> read_prompts(const JsonValue& v) {
    PromptsCapability c;
    std::vector<FieldSpec> f{{"listChanged", "list_changed", false, into(c.list_changed)}};
    if (auto r = read_fields(v, "PromptsCapability", f); !r) return unexpected(std::move(r.error()));
    return c;
}
JResult<ResourcesCapability> read_resources(const JsonValue& v) {
    ResourcesCapability c;
    std::vector<FieldSpec> f{{"listChanged", "list_changed", false, into(c.list_changed)},
                             {"subscribe", "", false, into(c.subscribe)}};
    if (auto r = read_fields(v, "ResourcesCapability", f); !r) return unexpected(std::move(r.error()));
    return c;
}
// With no fields to match, an object is accepted whatever its members are, but an array only when
// empty: [] reads, [1] fails with invalid length 1.
template <class Cap>
JResult<Cap> read_marker(const JsonValue& v, std::string_view record) {
    std::vector<FieldSpec> none;
    if (auto r = read_fields(v, record, none); !r) return unexpected(std::move(r.error()));
    return Cap{};
}
JResult<LoggingCapability> read_logging(const JsonValue& v) { return read_marker<LoggingCapability>(v, "LoggingCapability"); }
JResult<CompletionsCapability> read_completions(const JsonValue& v) {
    return read_marker<CompletionsCapability>(v, "CompletionsCapability");
}
JResult<ElicitationCapability> read_elicitation(const JsonValue& v) {
    return read_marker<ElicitationCapability>(v, "ElicitationCapability");
}

// Parses a whole text, reads the record from it, and gives a reading failure
// the position where the value ended.
template <class T>
JResult<T> read_text(std::string_view text, JResult<T> (*from_value)(const JsonValue&)) {
    bj::Reader r(text);
    // This calls read_json_value rather than parse_json because the map form folds repeated
    // members into the last one, and read_fields could then no longer refuse them.
    auto v = bj::read_json_value(r);
    if (!v) return unexpected(std::move(v.error()));
    auto out = from_value(*v);
    if (!out) return unexpected(r.fix_position(std::move(out.error())));
    // Text after the value is checked last, so a record error is reported ahead of it, and
    // trailing text fails even a record that read well.
    if (auto e = r.end(); !e) return unexpected(std::move(e.error()));
    return out;
}

// The flags of one object share `first`, which the first write clears, so commas fall only between
// members.
void write_flag(std::string& out, std::string_view key, bool v, bool& first) {
    if (!first) out += ',';
    first = false;
    bj::write_string(out, key);
    out += v ? ":true" : ":false";
}

void write_capabilities(std::string& out, const ServerCapabilities& c) {
    out += '{';
    bool first = true;
    // Starts a member and leaves its value to the code that follows. It tracks commas through the
    // outer `first`; each nested object needs its own `f`, or its first flag would begin with a
    // comma.
    auto open = [&](std::string_view key) {
        if (!first) out += ',';
        first = false;
        bj::write_string(out, key);
        out += ':';
    };
    if (c.tools) {
        open("tools");
        bool f = true;
        out += '{';
        write_flag(out, "listChanged", c.tools->list_changed, f);
        out += '}';
    }
    if (c.resources) {
        open("resources");
        bool f = true;
        out += '{';
        write_flag(out, "listChanged", c.resources->list_changed, f);
        write_flag(out, "subscribe", c.resources->subscribe, f);
        out += '}';
    }
    if (c.prompts) {
        open("prompts");
        bool f = true;
        out += '{';
        write_flag(out, "listChanged", c.prompts->list_changed, f);
        out += '}';
    }
    // The comma operator keeps both the key and the empty object under the if. Tools with
    // list_changed set plus logging give {"tools":{"listChanged":true},"logging":{}}.
    if (c.logging) open("logging"), out += "{}";
    if (c.completions) open("completions"), out += "{}";
    if (c.elicitation) open("elicitation"), out += "{}";
    out += '}';
}

}  // namespace

// No dimension is required, so {} and [] both read as all absent. One dimension that does not read
// fails the whole call.
JResult<ServerCapabilities> capabilities_from_value(const JsonValue& v) {
    ServerCapabilities c;
    std::vector<FieldSpec> f{{"tools", "", false, into_dimension(c.tools, &read_tools)},
                             {"resources", "", false, into_dimension(c.resources, &read_resources)},
                             {"prompts", "", false, into_dimension(c.prompts, &read_prompts)},
                             {"logging", "", false, into_dimension(c.logging, &read_logging)},
                             {"completions", "", false, into_dimension(c.completions, &read_completions)},
                             {"elicitation", "", false, into_dimension(c.elicitation, &read_elicitation)}};
    if (auto r = read_fields(v, "ServerCapabilities", f); !r) return unexpected(std::move(r.error()));
    return c;
}

JResult<ServerInfo> server_info_from_value(const JsonValue& v) {
    ServerInfo s;
    // Unlike a single dimension, a null here does not count as absent: it reaches
    // capabilities_from_value and fails as an invalid type.
    auto caps = [&s](const JsonValue& item) -> JResult<Unit> {
        auto c = capabilities_from_value(item);
        if (!c) return unexpected(std::move(c.error()));
        s.capabilities = std::move(*c);
        return Unit{};
    };
    std::vector<FieldSpec> f{{"name", "", true, into(s.name)},
                             {"version", "", true, into(s.version)},
                             {"capabilities", "", false, caps}};
    if (auto r = read_fields(v, "ServerInfo", f); !r) return unexpected(std::move(r.error()));
    return s;
}

JResult<McpToolInfo> tool_info_from_value(const JsonValue& v) {
    McpToolInfo t;
    std::vector<FieldSpec> f{{"name", "", true, into(t.name)},
                             {"description", "", false, into(t.description)},
                             {"inputSchema", "input_schema", false, into_json(t.input_schema)}};
    if (auto r = read_fields(v, "McpToolInfo", f); !r) return unexpected(std::move(r.error()));
    return t;
}

JResult<McpResourceInfo> resource_info_from_value(const JsonValue& v) {
    McpResourceInfo res;
    std::vector<FieldSpec> f{{"uri", "", true, into(res.uri)},
                             {"name", "", true, into(res.name)},
                             {"description", "", false, into(res.description)},
                             {"mimeType", "mime_type", false, into(res.mime_type)}};
    if (auto r = read_fields(v, "McpResourceInfo", f); !r) return unexpected(std::move(r.error()));
    return res;
}

JResult<ServerCapabilities> read_capabilities(std::string_view text) { return read_text(text, &capabilities_from_value); }
JResult<ServerInfo> read_server_info(std::string_view text) { return read_text(text, &server_info_from_value); }
JResult<McpToolInfo> read_tool_info(std::string_view text) { return read_text(text, &tool_info_from_value); }
JResult<McpResourceInfo> read_resource_info(std::string_view text) {
    return read_text(text, &resource_info_from_value);
}

std::string to_json(const ServerCapabilities& c) {
    std::string out;
    write_capabilities(out, c);
    return out;
}

std::string to_json(const ServerInfo& s) {
    std::string out = "{\"name\":";
    bj::write_string(out, s.name);
    out += ",\"version\":";
    bj::write_string(out, s.version);
    out += ",\"capabilities\":";
    write_capabilities(out, s.capabilities);
    out += '}';
    return out;
}

std::string to_json(const McpToolInfo& t) {
    std::string out = "{\"name\":";
    bj::write_string(out, t.name);
    if (!t.description.empty()) {
        out += ",\"description\":";
        bj::write_string(out, t.description);
    }
    // Written even when the schema is null, whereas an empty description is dropped above and
    // reads back as empty.
    out += ",\"inputSchema\":";
    bj::write_json_value(out, t.input_schema);
    out += '}';
    return out;
}

std::string to_json(const McpResourceInfo& r) {
    std::string out = "{\"uri\":";
    bj::write_string(out, r.uri);
    out += ",\"name\":";
    bj::write_string(out, r.name);
    // Tested for presence, not content: an empty description is still written as "", unlike that
    // of a tool.
    if (r.description) {
        out += ",\"description\":";
        bj::write_string(out, *r.description);
    }
    if (r.mime_type) {
        out += ",\"mimeType\":";
        bj::write_string(out, *r.mime_type);
    }
    out += '}';
    return out;
}

ServerInfo server_info_from_initialize(const JsonValue& result) {
    ServerInfo info{"unknown", "0.0.0", {}};
    if (result.kind() != JsonValue::Kind::Object) return info;
    if (const JsonValue* si = result.find("serverInfo"); si && si->kind() == JsonValue::Kind::Object) {
        // Name and version are taken separately, so a serverInfo with a text name and a numeric
        // version keeps the name and reports version 0.0.0.
        if (const JsonValue* n = si->find("name"); n && n->kind() == JsonValue::Kind::String) info.name = n->as_string();
        if (const JsonValue* v = si->find("version"); v && v->kind() == JsonValue::Kind::String) {
            info.version = v->as_string();
        }
    }
    // Capabilities are all or nothing: in {"tools":{},"logging":5} the unreadable logging loses
    // tools as well. A failure here leaves the name and version found above in place.
    if (const JsonValue* caps = result.find("capabilities")) {
        if (auto c = capabilities_from_value(*caps)) info.capabilities = std::move(*c);
    }
    return info;
}

}  // namespace vantiro::mcp
