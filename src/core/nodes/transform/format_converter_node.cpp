/*
 * Turns a value into JSON text or parses JSON text back into a value, as the `operation` input
 * selects. A run goes from execute_node into the coroutine run, whose frame holds the input map
 * while convert reads it by reference. convert checks both inputs before doing any work, then
 * returns either a result map or the error.
 */
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json/codec.hpp"
#include "core/nodes/common/inputs.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "core/nodes/transform/data_nodes.hpp"
#include "core/value_json.hpp"

namespace vantiro::core {

namespace {

using nodes::port;

constexpr std::string_view kTypeName = "FormatConverterNode";

constexpr std::array<std::string_view, 2> kOperations = {"serialize", "deserialize"};
// The values are positions in kOperations and must follow its order. The enum is unscoped so that
// the index from require_operation compares with it directly.
enum Operation : std::size_t { Serialize = 0, Deserialize = 1 };

std::vector<ParamDef> input_ports() {
    return {
        port("data", ParamType::of(ParamKind::Any), true, {}, "The data to convert"),
        port("operation", ParamType::of(ParamKind::String), true, {}, "\"serialize\" or \"deserialize\""),
    };
}

std::vector<ParamDef> output_ports() {
    return {port("result", ParamType::of(ParamKind::Any), false, {}, "The converted data")};
}

NodeResult convert(const ValueMap& inputs) {
    auto data = nodes::require(inputs, "data");
    if (!data) return base::unexpected(std::move(data.error()));
    auto operation = nodes::require_operation(inputs, kOperations);
    if (!operation) return base::unexpected(std::move(operation.error()));

    if (*operation == Serialize) {
        // The value's JSON form (compact, keys in order, bytes as base64,
        // non-finite floats as null); writing it cannot fail.
        return nodes::result_map(Value(base::json::to_json(**data)));
    }
    // Only deserializing restricts the kind of `data`; this check must come before as_string
    // below.
    if (!(*data)->is_string()) return base::unexpected(nodes::invalid_kind("data", "string (JSON)", *data));
    auto parsed = base::json::from_json<Value>((*data)->as_string());
    if (!parsed) {
        // Text that does not parse is an execution failure carrying the parser's message, distinct
        // from the invalid-kind error for data that is no string.
        return base::unexpected(
            NodeError::execution_failed(fmt::format("deserialization failed: {}", parsed.error().to_string())));
    }
    // The parsed value is the result itself, of whatever kind the text described.
    return nodes::result_map(std::move(*parsed));
}

// Owns the inputs until the execution ends.
NodeTask run(ValueMap inputs) {
    co_return convert(inputs);
}

NodeTask execute_node(ValueMap inputs, const ExecutionContext&) { return run(std::move(inputs)); }

}  // namespace

std::unique_ptr<NodeFactory> make_format_converter_factory() {
    return nodes::make_stateless_node_factory({
        .type_name = std::string(kTypeName),
        .description = "Convert Value to/from JSON string",
        .category = "transform",
        .tags = {"transform", "format", "json"},
        .inputs = input_ports(),
        .outputs = output_ports(),
        .execute = &execute_node,
        .never_waits = true,
    });
}

}  // namespace vantiro::core
