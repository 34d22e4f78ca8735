#pragma once
// Building the descriptions of built-in node types: their ports (ParamDef)
// and their registry metadata (NodeMetadata).
//
// A built-in type declares its ports twice: the node instance reports them
// with descriptions, the registry's metadata reports the same ports without.
// Write the instance list once with descriptions and derive the metadata's
// list with without_descriptions().
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_api/node.hpp"
#include "core/value.hpp"

namespace vantiro::core::nodes {

inline constexpr std::string_view kCoreAuthor = "Vantiro Authors";
inline constexpr std::string_view kCoreVersion = "0.1.0";

// One port.
ParamDef port(std::string_view name, ParamType type, bool required = false,
              std::optional<Value> default_value = {}, std::optional<std::string> description = {});

// The same ports with every description removed (names, kinds, required
// flags and defaults unchanged).
std::vector<ParamDef> without_descriptions(std::vector<ParamDef> ports);

// Metadata of a built-in type: author "Vantiro Authors" and, unless given,
// version "0.1.0". The ports are taken as they are.
NodeMetadata make_metadata(std::string_view type_name, std::string_view description, std::string_view category,
                           std::vector<ParamDef> inputs, std::vector<ParamDef> outputs,
                           std::vector<std::string> tags, std::string_view version = kCoreVersion);

}  // namespace vantiro::core::nodes
