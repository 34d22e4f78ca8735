#pragma once
// The debug form of a value: its kind and payload, as Integer(5),
// String("x"), Array([Integer(1)]), Object({"k": Bool(true)}) or Null. Used
// where a message shows a value of an unexpected kind.
#include <string>

#include "core/value.hpp"

namespace vantiro::core {

void append_value_debug_form(std::string& out, const Value& v);
std::string value_debug_form(const Value& value);

}  // namespace vantiro::core
