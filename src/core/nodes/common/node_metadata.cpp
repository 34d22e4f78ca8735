/*
 * Assembles port and metadata records for built-in node types, copying the metadata's text views
 * into owned strings so that callers may pass short-lived text.
 */
#include "core/nodes/common/node_metadata.hpp"

#include <utility>

namespace vantiro::core::nodes {

// An empty `default_value` means no default at all, which differs from a default that holds a Null
// value.
ParamDef port(std::string_view name, ParamType type, bool required, std::optional<Value> default_value,
              std::optional<std::string> description) {
    ParamDef def;
    def.name = SharedText(name);
    def.param_type = std::move(type);
    def.description = std::move(description);
    def.default_value = std::move(default_value);
    def.required = required;
    return def;
}

// Works on its own by-value list: a caller passing a named list keeps its descriptions, while a
// moved-in list is stripped without copying.
std::vector<ParamDef> without_descriptions(std::vector<ParamDef> ports) {
    for (auto& p : ports) p.description.reset();
    return ports;
}

NodeMetadata make_metadata(std::string_view type_name, std::string_view description, std::string_view category,
                           std::vector<ParamDef> inputs, std::vector<ParamDef> outputs,
                           std::vector<std::string> tags, std::string_view version) {
    NodeMetadata meta;
    meta.type_name = std::string(type_name);
    meta.description = std::string(description);
    meta.category = std::string(category);
    meta.inputs = std::move(inputs);
    meta.outputs = std::move(outputs);
    meta.version = std::string(version);
    meta.author = std::string(kCoreAuthor);
    meta.tags = std::move(tags);
    return meta;
}

}  // namespace vantiro::core::nodes
