// McpCanonicalToolInfo, McpCanonicalResourceInfo,
// McpCanonicalServerCapabilities and McpCanonicalServerInfo: what an MCP
// server reports about itself, in the wire form of the engine's records.
// Immutable and unhashable; equality compares the records.
#include <fmt/format.h>

#include "python/core/arguments.hpp"
#include "python/mcp/classes.hpp"
#include "python/plumbing/arguments.hpp"
#include "python/plumbing/errors.hpp"
#include "python/plumbing/record_forms.hpp"

namespace vantiro::py {
namespace {

// Both branches return a new reference, so the caller owns the result either way; that is why None
// goes through Py_NewRef.
PyObject* optional_text(const std::optional<std::string>& s) { return s ? py_str(*s) : Py_NewRef(Py_None); }

// Turns the engine's JSON text into Python objects with json.loads, so to_dict shows the same keys
// and values as to_json. A failed import or parse returns nullptr with the Python exception set.
PyObject* loads_text(const std::string& text) {
    PyRef json = PyRef::steal(PyImport_ImportModule("json"));
    if (!json) return nullptr;
    // The s# format reads a pointer and a Py_ssize_t from the variable arguments, hence the cast;
    // the explicit length lets the text hold NUL characters. The parentheses make a one-element
    // argument tuple.
    return PyObject_CallMethod(json.get(), "loads", "(s#)", text.data(), static_cast<Py_ssize_t>(text.size()));
}

constexpr auto from_json_arguments = arguments("from_json", "json_str");
// The order here fixes the args indexes in tool_new: name is 0, description 1, input_schema 2. The
// default texts do not supply the values: an omitted argument arrives as nullptr and tool_new
// picks the default itself, so change the two together.
constexpr auto tool_arguments =
    arguments("McpCanonicalToolInfo", "name", Parameter{"description", "\"\""}, Parameter{"input_schema", "None"});
constexpr auto resource_arguments = arguments("McpCanonicalResourceInfo", "uri", "name", Parameter{"description", "None"},
                                              Parameter{"mime_type", "None"});
// caps_new reads these by position, so the order is tied to its flags indexes and the count to its
// arrays of ten. A parameter added in the middle shifts the indexes after it.
constexpr auto caps_arguments = arguments(
    "McpCanonicalServerCapabilities", Parameter{"tools", "False"}, Parameter{"tools_list_changed", "False"},
    Parameter{"resources", "False"}, Parameter{"resources_list_changed", "False"},
    Parameter{"resources_subscribe", "False"}, Parameter{"prompts", "False"}, Parameter{"prompts_list_changed", "False"},
    Parameter{"logging", "False"}, Parameter{"completions", "False"}, Parameter{"elicitation", "False"});
constexpr auto server_arguments =
    arguments("McpCanonicalServerInfo", "name", "version", Parameter{"capabilities", "None"});

// Shared from_json of the four classes: Def is the class that wraps the record, Read the engine
// function that parses the text. A refused argument and bad JSON leave by different exits, the
// first with the error set while the argument was read, the second through raise_deserialization.
template <class Def, auto Read>
PyObject* from_json_static(const CallArgs& call) {
    PyObject* arg = single_argument(from_json_arguments, call);
    if (arg == nullptr) return nullptr;
    auto text = str_argument(arg, "json_str");
    if (!text) return nullptr;
    auto record = Read(*text);
    if (!record) return raise_deserialization(record.error());
    return Def::wrap(std::move(*record));
}

constexpr const char* kFromJsonDoc = "Deserialize from a JSON string.";

// --- McpCanonicalToolInfo ---------------------------------------------------------

std::optional<mcp::McpToolInfo> tool_new(const CallArgs& call) {
    PyObject* args[3];
    if (!extract_arguments(tool_arguments, call, args)) return std::nullopt;
    auto name = str_argument(args[0], "name");
    if (!name) return std::nullopt;
    std::string description;
    // Only omission gives the empty description. None does not count as omitted here and goes to
    // str_argument like any other value, unlike input_schema below.
    if (args[1] != nullptr) {
        auto d = str_argument(args[1], "description");
        if (!d) return std::nullopt;
        description = std::move(*d);
    }
    // Starting from an empty object means that a tool given no schema, or None, carries {} rather
    // than no schema at all.
    base::json::JsonValue schema = mcp::make_object({});
    if (args[2] != nullptr && args[2] != Py_None) {
        auto s = py_to_mcp_json(args[2], "invalid JSON: ");
        if (!s) return std::nullopt;
        schema = std::move(*s);
    }
    // The values go in by position, so the order must match the members of McpToolInfo. Name and
    // description are both strings, and a swap would still compile.
    return mcp::McpToolInfo{std::move(*name), std::move(description), std::move(schema)};
}

PyObject* tool_name(const mcp::McpToolInfo& v) { return py_str(v.name); }
PyObject* tool_description(const mcp::McpToolInfo& v) { return py_str(v.description); }
PyObject* tool_input_schema(const mcp::McpToolInfo& v) { return mcp_json_to_py(v.input_schema); }
PyObject* tool_to_json(const mcp::McpToolInfo& v) { return py_str(mcp::to_json(v)); }
PyObject* tool_to_dict(const mcp::McpToolInfo& v) { return loads_text(mcp::to_json(v)); }
// The schema is left out, so two tools that compare unequal can print alike: same name and
// description, different input_schema.
PyObject* tool_repr(const mcp::McpToolInfo& v) {
    return py_str(fmt::format("McpCanonicalToolInfo(name='{}', description='{}')", v.name, v.description));
}

const ClassItem tool_items[] = {
    McpCanonicalToolInfoClass::getter<&tool_name>("name", "The tool name."),
    McpCanonicalToolInfoClass::getter<&tool_description>("description", "The description (may be empty)."),
    McpCanonicalToolInfoClass::getter<&tool_input_schema>("input_schema", "The input schema as a Python value."),
    McpCanonicalToolInfoClass::method<&tool_to_json>("to_json", "The tool's JSON text."),
    McpCanonicalToolInfoClass::method<&tool_to_dict>("to_dict", "The tool as a dict."),
    McpCanonicalToolInfoClass::static_method<&from_json_static<McpCanonicalToolInfoClass, &mcp::read_tool_info>>(from_json_arguments, kFromJsonDoc),
};
// The comparison is set with no hash slot beside it. CPython does not inherit a hash for a type
// that defines its own comparison, which keeps these objects out of sets and dict keys.
const PyType_Slot tool_slots[] = {
    McpCanonicalToolInfoClass::constructor<&tool_new>(),
    McpCanonicalToolInfoClass::unary_slot<Py_tp_repr, &tool_repr>(),
    McpCanonicalToolInfoClass::richcompare_slot<&value_richcompare<McpCanonicalToolInfoClass>>(),
};

// --- McpCanonicalResourceInfo -----------------------------------------------------

std::optional<mcp::McpResourceInfo> resource_new(const CallArgs& call) {
    PyObject* args[4];
    if (!extract_arguments(resource_arguments, call, args)) return std::nullopt;
    auto uri = str_argument(args[0], "uri");
    if (!uri) return std::nullopt;
    auto name = str_argument(args[1], "name");
    if (!name) return std::nullopt;
    // The result has two layers: an empty outer optional means the argument was refused and an
    // exception is set, an empty inner one means that no description was given. Only the outer
    // layer is tested here; the inner one goes into the record as it is.
    auto description = optional_str_argument(args[2], "description");
    if (!description) return std::nullopt;
    auto mime_type = optional_str_argument(args[3], "mime_type");
    if (!mime_type) return std::nullopt;
    return mcp::McpResourceInfo{std::move(*uri), std::move(*name), std::move(*description), std::move(*mime_type)};
}

PyObject* resource_uri(const mcp::McpResourceInfo& v) { return py_str(v.uri); }
PyObject* resource_name(const mcp::McpResourceInfo& v) { return py_str(v.name); }
// A description that is present but empty comes back as an empty string; None stands only for a
// missing one.
PyObject* resource_description(const mcp::McpResourceInfo& v) { return optional_text(v.description); }
PyObject* resource_mime_type(const mcp::McpResourceInfo& v) { return optional_text(v.mime_type); }
PyObject* resource_to_json(const mcp::McpResourceInfo& v) { return py_str(mcp::to_json(v)); }
PyObject* resource_to_dict(const mcp::McpResourceInfo& v) { return loads_text(mcp::to_json(v)); }
PyObject* resource_repr(const mcp::McpResourceInfo& v) {
    return py_str(fmt::format("McpCanonicalResourceInfo(uri='{}', name='{}')", v.uri, v.name));
}

const ClassItem resource_items[] = {
    McpCanonicalResourceInfoClass::getter<&resource_uri>("uri", "The resource URI."),
    McpCanonicalResourceInfoClass::getter<&resource_name>("name", "The resource name."),
    McpCanonicalResourceInfoClass::getter<&resource_description>("description", "The description, or None."),
    McpCanonicalResourceInfoClass::getter<&resource_mime_type>("mime_type", "The MIME type, or None."),
    McpCanonicalResourceInfoClass::method<&resource_to_json>("to_json",
                                                            "The resource's JSON text."),
    McpCanonicalResourceInfoClass::method<&resource_to_dict>("to_dict", "The resource as a dict."),
    McpCanonicalResourceInfoClass::static_method<&from_json_static<McpCanonicalResourceInfoClass, &mcp::read_resource_info>>(from_json_arguments, kFromJsonDoc),
};
const PyType_Slot resource_slots[] = {
    McpCanonicalResourceInfoClass::constructor<&resource_new>(),
    McpCanonicalResourceInfoClass::unary_slot<Py_tp_repr, &resource_repr>(),
    McpCanonicalResourceInfoClass::richcompare_slot<&value_richcompare<McpCanonicalResourceInfoClass>>(),
};

// --- McpCanonicalServerCapabilities -----------------------------------------------

std::optional<mcp::ServerCapabilities> caps_new(const CallArgs& call) {
    PyObject* args[10];
    if (!extract_arguments(caps_arguments, call, args)) return std::nullopt;
    // Zero initialisation makes an omitted flag False, which is why the loop can skip nullptr
    // entries.
    bool flags[10] = {};
    for (int i = 0; i < 10; ++i) {
        if (args[i] == nullptr) continue;
        // The name comes from the argument table, so an error names the argument at position i; i
        // = 4 gives resources_subscribe.
        auto b = bool_argument(args[i], caps_arguments.parameters[i].name);
        if (!b) return std::nullopt;
        flags[i] = *b;
    }
    mcp::ServerCapabilities c;
    // A detail flag counts only with its parent. tools=True with tools_list_changed=True sets
    // flags 0 and 1 and stores ToolsCapability{true}; tools_list_changed=True alone sets flag 1,
    // so tools stays empty and has_tools() returns False.
    if (flags[0]) c.tools = mcp::ToolsCapability{flags[1]};
    // Both values are bool and go in by position, list_changed first and subscribe second, so a
    // swap would compile unnoticed. resources=True with resources_subscribe=True sets flags 2 and
    // 4 and stores ResourcesCapability{false, true}.
    if (flags[2]) c.resources = mcp::ResourcesCapability{flags[3], flags[4]};
    if (flags[5]) c.prompts = mcp::PromptsCapability{flags[6]};
    // This capability and the next two have no detail flags; the empty struct is stored only to
    // mark them as present.
    if (flags[7]) c.logging = mcp::LoggingCapability{};
    if (flags[8]) c.completions = mcp::CompletionsCapability{};
    if (flags[9]) c.elicitation = mcp::ElicitationCapability{};
    return c;
}

// Member points to one of the optional members of ServerCapabilities, so one template serves the
// six has_ methods. It tests presence alone: tools with list_changed false still counts as
// offered.
template <auto Member>
PyObject* caps_has(const mcp::ServerCapabilities& v) {
    return PyBool_FromLong((v.*Member).has_value());
}
PyObject* caps_to_json(const mcp::ServerCapabilities& v) { return py_str(mcp::to_json(v)); }
// Shows presence only, without the list_changed and subscribe details, so unequal records can
// print alike. fmt writes a bool in lower case, as in tools=true.
PyObject* caps_repr(const mcp::ServerCapabilities& v) {
    return py_str(fmt::format(
        "McpCanonicalServerCapabilities(tools={}, resources={}, prompts={}, logging={}, completions={}, elicitation={})",
        v.tools.has_value(), v.resources.has_value(), v.prompts.has_value(), v.logging.has_value(),
        v.completions.has_value(), v.elicitation.has_value()));
}

using Caps = mcp::ServerCapabilities;
const ClassItem caps_items[] = {
    McpCanonicalServerCapabilitiesClass::method<&caps_has<&Caps::tools>>(
        "has_tools", "True when the server offers tools."),
    McpCanonicalServerCapabilitiesClass::method<&caps_has<&Caps::resources>>(
        "has_resources", "True when the server offers resources."),
    McpCanonicalServerCapabilitiesClass::method<&caps_has<&Caps::prompts>>(
        "has_prompts", "True when the server offers prompts."),
    McpCanonicalServerCapabilitiesClass::method<&caps_has<&Caps::logging>>(
        "has_logging", "True when the server offers logging."),
    McpCanonicalServerCapabilitiesClass::method<&caps_has<&Caps::completions>>(
        "has_completions", "True when the server offers completions."),
    McpCanonicalServerCapabilitiesClass::method<&caps_has<&Caps::elicitation>>(
        "has_elicitation", "True when the server offers elicitation."),
    McpCanonicalServerCapabilitiesClass::method<&caps_to_json>(
        "to_json", "The capabilities' JSON text."),
    McpCanonicalServerCapabilitiesClass::static_method<&from_json_static<McpCanonicalServerCapabilitiesClass, &mcp::read_capabilities>>(from_json_arguments, kFromJsonDoc),
};
const PyType_Slot caps_slots[] = {
    McpCanonicalServerCapabilitiesClass::constructor<&caps_new>(),
    McpCanonicalServerCapabilitiesClass::unary_slot<Py_tp_repr, &caps_repr>(),
    McpCanonicalServerCapabilitiesClass::richcompare_slot<&value_richcompare<McpCanonicalServerCapabilitiesClass>>(),
};

// --- McpCanonicalServerInfo -------------------------------------------------------

std::optional<mcp::ServerInfo> server_new(const CallArgs& call) {
    PyObject* args[3];
    if (!extract_arguments(server_arguments, call, args)) return std::nullopt;
    auto name = str_argument(args[0], "name");
    if (!name) return std::nullopt;
    auto version = str_argument(args[1], "version");
    if (!version) return std::nullopt;
    // Default-constructed capabilities stand for a server that declares none; an omitted argument
    // and None both keep them.
    mcp::ServerCapabilities caps;
    if (args[2] != nullptr && args[2] != Py_None) {
        auto c = McpCanonicalServerCapabilitiesClass::copy_out(args[2]);
        // An empty result means the argument was refused. Its name is noted after the failure,
        // because before it there is no error to tie the name to.
        if (!c) {
            note_argument("capabilities");
            return std::nullopt;
        }
        caps = std::move(*c);
    }
    return mcp::ServerInfo{std::move(*name), std::move(*version), std::move(caps)};
}

PyObject* server_name(const mcp::ServerInfo& v) { return py_str(v.name); }
PyObject* server_version(const mcp::ServerInfo& v) { return py_str(v.version); }
PyObject* server_capabilities(const mcp::ServerInfo& v) { return McpCanonicalServerCapabilitiesClass::wrap(v.capabilities); }
PyObject* server_to_json(const mcp::ServerInfo& v) { return py_str(mcp::to_json(v)); }
PyObject* server_repr(const mcp::ServerInfo& v) {
    return py_str(fmt::format("McpCanonicalServerInfo(name='{}', version='{}')", v.name, v.version));
}

const ClassItem server_items[] = {
    McpCanonicalServerInfoClass::getter<&server_name>("name", "The server name."),
    McpCanonicalServerInfoClass::getter<&server_version>("version", "The server version."),
    McpCanonicalServerInfoClass::getter<&server_capabilities>("capabilities", "The declared capabilities (a copy)."),
    McpCanonicalServerInfoClass::method<&server_to_json>("to_json", "The server info's JSON text."),
    McpCanonicalServerInfoClass::static_method<&from_json_static<McpCanonicalServerInfoClass, &mcp::read_server_info>>(from_json_arguments, kFromJsonDoc),
};
const PyType_Slot server_slots[] = {
    McpCanonicalServerInfoClass::constructor<&server_new>(),
    McpCanonicalServerInfoClass::unary_slot<Py_tp_repr, &server_repr>(),
    McpCanonicalServerInfoClass::richcompare_slot<&value_richcompare<McpCanonicalServerInfoClass>>(),
};

}  // namespace

// A static member has to be defined in a namespace that encloses its class, so the specs stand
// outside the unnamed namespace that holds the tables. Keep the tables above them: variables in
// one source file are initialised from top to bottom. The designated initialisers must also keep
// their order.
const ClassSpec McpCanonicalToolInfoClass::spec = McpCanonicalToolInfoClass::make_spec({
    .name = "McpCanonicalToolInfo",
    .qualifier = "vantiro._vantiro",
    .doc = "One tool an MCP server lists.",
    .constructor_arguments = tool_arguments,
    .immutable = true,
    .items = {tool_items, tool_slots},
});
const ClassSpec McpCanonicalResourceInfoClass::spec = McpCanonicalResourceInfoClass::make_spec({
    .name = "McpCanonicalResourceInfo",
    .qualifier = "vantiro._vantiro",
    .doc = "One resource an MCP server lists.",
    .constructor_arguments = resource_arguments,
    .immutable = true,
    .items = {resource_items, resource_slots},
});
const ClassSpec McpCanonicalServerCapabilitiesClass::spec = McpCanonicalServerCapabilitiesClass::make_spec({
    .name = "McpCanonicalServerCapabilities",
    .qualifier = "vantiro._vantiro",
    .doc = "The capabilities an MCP server declares.",
    .constructor_arguments = caps_arguments,
    .immutable = true,
    .items = {caps_items, caps_slots},
});
const ClassSpec McpCanonicalServerInfoClass::spec = McpCanonicalServerInfoClass::make_spec({
    .name = "McpCanonicalServerInfo",
    .qualifier = "vantiro._vantiro",
    .doc = "An MCP server's name, version and capabilities.",
    .constructor_arguments = server_arguments,
    .immutable = true,
    .items = {server_items, server_slots},
});

}  // namespace vantiro::py
