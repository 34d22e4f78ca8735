/*
 * Checks a value against a small schema and reports what does not fit as text. execute_node moves
 * the inputs into the coroutine run; validate fetches `data` and `schema` from them, and
 * violations does the comparing with the help of string_entry and schema_type_matches. Mismatches
 * end up in an ordinary output map, while a missing input or a schema that is no object makes the
 * run fail.
 */
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/nodes/common/inputs.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "core/nodes/transform/data_nodes.hpp"

namespace vantiro::core {

namespace {

using nodes::port;

constexpr std::string_view kTypeName = "SchemaValidatorNode";

std::vector<ParamDef> input_ports() {
    return {
        port("data", ParamType::of(ParamKind::Any), true, {}, "The data to validate"),
        port("schema", ParamType::of(ParamKind::Object), true, {}, "The validation schema"),
    };
}

std::vector<ParamDef> output_ports() {
    return {
        port("valid", ParamType::of(ParamKind::Bool), false, {}, "Whether the data matches the schema"),
        port("errors", ParamType::array_of(ParamKind::String), false, {}, "Array of error description strings"),
    };
}

// Type words match exactly and case-sensitively; "float" and "number" take
// integers too, and no word matches bytes.
bool schema_type_matches(std::string_view word, const Value& value) {
    // Integer 5 matches "number", but Float 5.0 does not match "integer", whole or not. A word not
    // listed here matches no value, so a schema using one always yields a type error for the value
    // it is applied to.
    switch (value.kind()) {
        case ValueKind::Null: return word == "null";
        case ValueKind::Bool: return word == "bool" || word == "boolean";
        case ValueKind::Integer: return word == "integer" || word == "float" || word == "number";
        case ValueKind::Float: return word == "float" || word == "number";
        case ValueKind::String: return word == "string";
        case ValueKind::Bytes: return false;
        case ValueKind::Array: return word == "array";
        case ValueKind::Object: return word == "object";
    }
    return false;
}

// The String entry `key` of a schema object, if there is one.
const Value* string_entry(const ValueMap& schema, std::string_view key) {
    const Value* v = schema.find(key);
    // An entry of another kind counts as absent, so a schema with "type": 5 sets no type rule
    // instead of causing an error.
    return v != nullptr && v->is_string() ? v : nullptr;
}

// Every violation in the order found. One level deep: a property's own
// "required" and "properties" are not examined.
ValueArray violations(const Value& data, const ValueMap& schema) {
    ValueArray errors;
    if (const Value* type = string_entry(schema, "type"); type && !schema_type_matches(type->as_string(), data)) {
        errors.emplace_back(fmt::format("expected type '{}', got '{}'", type->as_string(), data.kind_name()));
    }
    // Other kinds have no fields to check, and as_object below needs an object. A schema without
    // "type" therefore accepts any non-object.
    if (!data.is_object()) return errors;
    const ValueMap& object = data.as_object();

    if (const Value* required = schema.find("required"); required && required->is_array()) {
        for (const Value& key : required->as_array()) {
            // Entries that are not strings are skipped. A key listed twice and missing is reported
            // twice.
            if (key.is_string() && !object.contains(key.as_string())) {
                errors.emplace_back(fmt::format("missing required field: '{}'", key.as_string()));
            }
        }
    }
    if (const Value* properties = schema.find("properties"); properties && properties->is_object()) {
        for (const auto& [name, sub_schema] : properties->as_object()) {
            const Value* field = object.find(name.view());
            // An absent field is no violation here; only "required" reports absence. Fields of the
            // data that "properties" does not name are never looked at.
            if (field == nullptr || !sub_schema.is_object()) continue;
            const Value* type = string_entry(sub_schema.as_object(), "type");
            // For data {"age": "x"} and a property age of type "integer", the word does not match
            // a String and one error naming the field is added. The loop then goes on, so one bad
            // field does not hide the next.
            if (type && !schema_type_matches(type->as_string(), *field)) {
                errors.emplace_back(fmt::format("field '{}': expected type '{}', got '{}'", name.view(),
                                                type->as_string(), field->kind_name()));
            }
        }
    }
    return errors;
}

NodeResult validate(const ValueMap& inputs) {
    auto data = nodes::require(inputs, "data");
    if (!data) return base::unexpected(std::move(data.error()));
    auto schema = nodes::require_object(inputs, "schema");
    if (!schema) return base::unexpected(std::move(schema.error()));

    ValueArray errors = violations(**data, **schema);
    // Must be read before `errors` is moved into the map; a moved-from array could look empty and
    // make bad data appear valid.
    const bool valid = errors.empty();
    ValueMap out;
    out.insert_or_assign(std::string_view("errors"), Value(std::move(errors)));
    out.insert_or_assign(std::string_view("valid"), Value(valid));
    // The map is built by hand because this node has two outputs, `valid` and `errors`, and both
    // are set on every successful run, `errors` being empty when the data fits.
    return out;
}

// Owns the inputs until the execution ends.
NodeTask run(ValueMap inputs) {
    co_return validate(inputs);
}

NodeTask execute_node(ValueMap inputs, const ExecutionContext&) { return run(std::move(inputs)); }

}  // namespace

std::unique_ptr<NodeFactory> make_schema_validator_factory() {
    return nodes::make_stateless_node_factory({
        .type_name = std::string(kTypeName),
        .description = "Basic type validation",
        .category = "transform",
        .tags = {"transform", "validation", "schema"},
        .inputs = input_ports(),
        .outputs = output_ports(),
        .execute = &execute_node,
        .never_waits = true,
    });
}

}  // namespace vantiro::core
