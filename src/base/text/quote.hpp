#pragma once
// Debug-quoted text: the form in which reprs and reader messages show a text.
#include <string>
#include <string_view>
#include <vector>

namespace vantiro::base {

// Appends `s` between double quotes, escaping `"` and `\` with a backslash,
// tab, line feed, carriage return and NUL as \t \n \r \0, and every other
// control character (below U+0020, U+007F) as \u{hex} (lower case, no leading
// zeros). Other characters, non-ASCII included, are copied unchanged.
void append_debug_quoted(std::string& out, std::string_view s);
std::string debug_quoted(std::string_view s);

// `["a", "b"]`: a list of texts in debug form.
std::string debug_list(const std::vector<std::string>& items);

}  // namespace vantiro::base
