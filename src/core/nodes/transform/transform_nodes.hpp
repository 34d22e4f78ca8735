#pragma once
// Registration of the transform family of built-in node types.
#include "base/result.hpp"
#include "core/node_api/node_registry.hpp"

namespace vantiro::core {

// Registers JSONTransformNode, TextTransformNode, DataMapperNode,
// SchemaValidatorNode, FormatConverterNode, ArrayOperationsNode,
// StringOperationsNode and MathOperationsNode, in this order. Stops at the
// first refused registration and returns its error; the types after it are
// then not registered.
base::Result<base::Unit, DuplicateNodeType> register_transform_nodes(NodeRegistry& registry);

}  // namespace vantiro::core
