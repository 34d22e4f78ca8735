#pragma once
// How node types read their input maps and report bad inputs: a required
// port that is absent is MissingInput; a port of the wrong kind is
// InvalidInput with the port name, the expected-kind word and the kind name of
// what is there (a present Null is a value of kind "null").
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "core/node_api/node_error.hpp"
#include "core/value.hpp"

namespace vantiro::core::nodes {

template <class T>
using InputResult = base::Result<T, NodeError>;

NodeError invalid_kind(std::string_view name, std::string_view expected, const Value* found);

// Present (any kind), else MissingInput.
InputResult<const Value*> require(const ValueMap& inputs, std::string_view name);
// Required and of one kind; "integer" accepts only Integer, "number" Integer
// or Float (as a double).
InputResult<std::string_view> require_string(const ValueMap& inputs, std::string_view name);
InputResult<std::int64_t> require_integer(const ValueMap& inputs, std::string_view name);
InputResult<double> require_number(const ValueMap& inputs, std::string_view name);
InputResult<const ValueArray*> require_array(const ValueMap& inputs, std::string_view name);
InputResult<const ValueMap*> require_object(const ValueMap& inputs, std::string_view name);

// Optional ports: used only when present with the right kind; absent or of
// another kind they count as not given.
std::optional<std::string_view> optional_string(const ValueMap& inputs, std::string_view name);
std::optional<std::int64_t> optional_integer(const ValueMap& inputs, std::string_view name);
const ValueArray* optional_array(const ValueMap& inputs, std::string_view name);

// The "operation" port: absent is MissingInput, not a String InvalidInput
// "string", an unknown name InvalidInput with "one of: a, b, c" and the given
// text as got. Returns the index of the operation in `operations`.
InputResult<std::size_t> require_operation(const ValueMap& inputs, std::span<const std::string_view> operations);

// A map with one entry, `result`.
ValueMap result_map(Value result);

}  // namespace vantiro::core::nodes
