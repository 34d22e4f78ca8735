/*
 * Looks up named entries in an input map and turns them into typed values or a NodeError. The
 * required readers share one path: `require` settles absence first, then the reader tests the
 * kind, and only then takes the typed value. The optional readers fold absence and wrong kind into
 * one empty answer. Pointers and string views handed back refer into the caller's map, so they
 * hold only while that entry stays alive and unchanged.
 */
#include "core/nodes/common/inputs.hpp"

#include <string>

namespace vantiro::core::nodes {

// A null `found` is worded like a present Null, so the result of a failed lookup can be passed in
// directly.
NodeError invalid_kind(std::string_view name, std::string_view expected, const Value* found) {
    return NodeError::invalid_input(std::string(name), std::string(expected),
                                    std::string(found ? found->kind_name() : "null"));
}

InputResult<const Value*> require(const ValueMap& inputs, std::string_view name) {
    const Value* v = inputs.find(name);
    if (v == nullptr) return base::unexpected(NodeError::missing_input(std::string(name)));
    return v;
}

InputResult<std::string_view> require_string(const ValueMap& inputs, std::string_view name) {
    auto v = require(inputs, name);
    if (!v) return base::unexpected(std::move(v.error()));
    if (!(*v)->is_string()) return base::unexpected(invalid_kind(name, "string", *v));
    return (*v)->as_string();
}

InputResult<std::int64_t> require_integer(const ValueMap& inputs, std::string_view name) {
    auto v = require(inputs, name);
    if (!v) return base::unexpected(std::move(v.error()));
    if (!(*v)->is_int()) return base::unexpected(invalid_kind(name, "integer", *v));
    return (*v)->as_int();
}

InputResult<double> require_number(const ValueMap& inputs, std::string_view name) {
    auto v = require(inputs, name);
    if (!v) return base::unexpected(std::move(v.error()));
    // Integers are widened, and beyond 2^53 a double cannot hold each of them: 9007199254740993
    // arrives as 9007199254740992.
    if ((*v)->is_int()) return static_cast<double>((*v)->as_int());
    if ((*v)->is_float()) return (*v)->as_float();
    return base::unexpected(invalid_kind(name, "number", *v));
}

InputResult<const ValueArray*> require_array(const ValueMap& inputs, std::string_view name) {
    auto v = require(inputs, name);
    if (!v) return base::unexpected(std::move(v.error()));
    if (!(*v)->is_array()) return base::unexpected(invalid_kind(name, "array", *v));
    return &(*v)->as_array();
}

InputResult<const ValueMap*> require_object(const ValueMap& inputs, std::string_view name) {
    auto v = require(inputs, name);
    if (!v) return base::unexpected(std::move(v.error()));
    if (!(*v)->is_object()) return base::unexpected(invalid_kind(name, "object", *v));
    return &(*v)->as_object();
}

std::optional<std::string_view> optional_string(const ValueMap& inputs, std::string_view name) {
    const Value* v = inputs.find(name);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->as_string();
}

std::optional<std::int64_t> optional_integer(const ValueMap& inputs, std::string_view name) {
    const Value* v = inputs.find(name);
    if (v == nullptr || !v->is_int()) return std::nullopt;
    return v->as_int();
}

// Null means not given; an empty array yields a non-null pointer, so callers can tell the two
// apart.
const ValueArray* optional_array(const ValueMap& inputs, std::string_view name) {
    const Value* v = inputs.find(name);
    if (v == nullptr || !v->is_array()) return nullptr;
    return &v->as_array();
}

// Compares exactly, case included, and the first match wins. With operations "add" and "sub", the
// input "sub" gives 1, while "mul" fails with "one of: add, sub". Callers that branch on the index
// depend on the order of `operations`.
InputResult<std::size_t> require_operation(const ValueMap& inputs, std::span<const std::string_view> operations) {
    auto op = require_string(inputs, "operation");
    if (!op) return base::unexpected(std::move(op.error()));
    for (std::size_t i = 0; i < operations.size(); ++i) {
        if (operations[i] == *op) return i;
    }
    std::string expected = "one of: ";
    for (std::size_t i = 0; i < operations.size(); ++i) {
        if (i > 0) expected += ", ";
        expected += operations[i];
    }
    return base::unexpected(NodeError::invalid_input("operation", std::move(expected), std::string(*op)));
}

ValueMap result_map(Value result) {
    ValueMap out;
    out.insert_or_assign(SharedText("result"), std::move(result));
    return out;
}

}  // namespace vantiro::core::nodes
