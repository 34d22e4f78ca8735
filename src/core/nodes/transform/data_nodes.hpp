#pragma once
// Factories of the built-in transform node types that work on structured
// values: path access, field mapping, schema checks and JSON conversion.
// Each factory ignores the configuration it is given and never fails.
#include <memory>

#include "core/node_api/node.hpp"

namespace vantiro::core {

// "JSONTransformNode": the value at a dotted path of `data`, or null.
std::unique_ptr<NodeFactory> make_json_transform_factory();
// "DataMapperNode": a new object of values copied from source paths of
// `data` to target keys.
std::unique_ptr<NodeFactory> make_data_mapper_factory();
// "SchemaValidatorNode": checks `data` against a one-level schema of type
// words, required keys and per-property types; violations are reported as
// data (`valid`, `errors`), never as a failure.
std::unique_ptr<NodeFactory> make_schema_validator_factory();
// "FormatConverterNode": a value to compact JSON text and back.
std::unique_ptr<NodeFactory> make_format_converter_factory();

}  // namespace vantiro::core
