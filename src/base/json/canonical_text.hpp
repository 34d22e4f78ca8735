#pragma once
// Canonical JSON text: object members sorted by the UTF-8 bytes of their
// keys, "," and ":" without blanks, every non-ASCII character escaped as
// \uXXXX (UTF-16 code units, lower-case hex). The same value gives the same
// bytes as a writer that sorts keys and escapes non-ASCII characters, so
// digests over this text agree across implementations.
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_value.hpp"

namespace vantiro::base::json {

// Deepest nesting of arrays and objects the writer descends into.
inline constexpr int k_canonical_max_depth = 512;

// nullopt when the value nests deeper than k_canonical_max_depth.
std::optional<std::string> canonical_json_text(const JsonValue& v);
// An object's members (later duplicates of a key replace earlier ones).
std::optional<std::string> canonical_json_object(const JsonValue::Object& members);

// Replaces every non-ASCII character of a JSON text by \uXXXX escapes
// (surrogate pairs above U+FFFF); escapes already present are kept as
// they are.
std::string escape_non_ascii_json(std::string_view text);

// Floats as the shortest digits that read back to the same double:
// positional with at least one fractional digit for decimal exponents
// -4..15 ("0.0001", "1.5", "1000000000000000.0"), otherwise d.ddde±XX
// ("1e+16", "1.5e-07").
void append_canonical_float(std::string& out, double v);

}  // namespace vantiro::base::json
