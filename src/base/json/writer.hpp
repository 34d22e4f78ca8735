#pragma once
// Canonical JSON writing: no white space, only the escapes JSON requires.
#include <string>
#include <string_view>

namespace vantiro::base::json {

// `"`, `\`, and U+0008, U+0009, U+000A, U+000C, U+000D as \" \\ \b \t \n \f \r;
// every other character below U+0020 as \u00XX (lower-case hex); everything
// else, non-ASCII included, as its UTF-8 bytes.
void write_string(std::string& out, std::string_view s);

}  // namespace vantiro::base::json
