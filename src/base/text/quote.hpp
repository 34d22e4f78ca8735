#pragma once
// Debug-quoted text: the form in which reprs, debug texts and reader
// messages show a text.
#include <string>
#include <string_view>
#include <vector>

namespace vantiro::base {

// Which characters besides the common ones take an escape.
enum class QuoteEscapes {
    // Control characters below U+0020 and U+007F; every other byte, non-ASCII
    // and ill-formed ones included, is copied unchanged (messages and error
    // debug forms).
    Controls,
    // Every character that does not print (controls, format characters,
    // separators other than the plain space, private-use, unassigned) and
    // combining marks; each ill-formed UTF-8 sequence shows as U+FFFD (the
    // debug form of engine values).
    Unicode,
};

// Appends `s` between double quotes, escaping `"` and `\` with a backslash,
// tab, line feed, carriage return and NUL as \t \n \r \0, and the characters
// `escapes` names as \u{hex} (lower case, no leading zeros).
void append_debug_quoted(std::string& out, std::string_view s, QuoteEscapes escapes = QuoteEscapes::Controls);
std::string debug_quoted(std::string_view s);

// `["a", "b"]`: a list of texts in debug form.
std::string debug_list(const std::vector<std::string>& items);

}  // namespace vantiro::base
