#pragma once
// The debug text of a Value: the variant name, then (for every variant but
// Null) its payload in parentheses: Bool(true), Integer(5), Float(1.5),
// String("a\"b"), Bytes([1, 2]), Array([Integer(1)]), Object({"k": Null}).
// Shown in node errors, expression errors and database event texts.
#include <string>

#include "core/value.hpp"

namespace vantiro::core {

void append_value_debug(std::string& out, const Value& v);
std::string value_debug(const Value& v);

}  // namespace vantiro::core
