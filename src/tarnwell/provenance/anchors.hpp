#pragma once
// Grep-stable anchors: the references a derives-from edge names its two ends
// by. An anchor must stay findable by a plain text search of the source tree:
// a § section heading, or a path with a named symbol ("::", a named "#"
// fragment, a call-like "name("). Bare line citations ("src/a.rs:42",
// "doc.md#L3-L9") and name-blind mesh handles are refused.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vantiro::tarnwell::provenance {

struct AnchorError {
    enum class Kind : unsigned char { Empty, MeshTuple, BareLineNumber, NotGrepStable } kind;
    std::string anchor;  // trimmed; empty for Empty
    std::string scheme;  // MeshTuple: the refused scheme, lower case ("vq" or "zq")
    std::string to_string() const;
};

// Whether some part of the text names a symbol (see anchors.cpp for the rules).
bool has_named_symbol(std::string_view text);
inline bool is_grep_stable(std::string_view text) { return has_named_symbol(text); }

base::Result<base::Unit, AnchorError> parse_provenance_anchor(std::string_view anchor);

}  // namespace vantiro::tarnwell::provenance
