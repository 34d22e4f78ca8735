#pragma once
// The debug text of a Value: the variant name, then (for every variant but
// Null) its payload in parentheses: Bool(true), Integer(5), Float(1.5),
// String("a\"b"), Bytes([1, 2]), Array([Integer(1)]), Object({"k": Null}).
// Shown in node errors, expression errors and database event texts.
#include <string>

#include "base/text/quote.hpp"
#include "core/value.hpp"

namespace vantiro::core {

// Texts inside (strings and object keys) are quoted with `escapes`: by
// default every character that does not print is escaped; the messages of
// nodes that show a value they refuse take Controls, which leaves non-ASCII
// text as it stands.
void append_value_debug(std::string& out, const Value& v, base::QuoteEscapes escapes = base::QuoteEscapes::Unicode);
std::string value_debug(const Value& v, base::QuoteEscapes escapes = base::QuoteEscapes::Unicode);

}  // namespace vantiro::core
