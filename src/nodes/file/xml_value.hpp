#pragma once
// XML text to and from the value tree of XMLParserNode.
//
// The tree: the document is an Object holding its root element under the
// root's name. An element is an Object of "@name" attributes (Strings), one
// entry per distinct child name (a repeated name holds an Array in document
// order) and "#text" (its text, trimmed, when not empty); an element with
// only text is that String, an empty-element tag without attributes is Null.
// Names are qualified names as written; no namespace is resolved.
//
// Reading goes through libxml2 with no DTD loaded, no entity other than the
// five predefined ones and character references, and no network; nesting is
// bounded, so no input can exhaust the stack.
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/value.hpp"

namespace vantiro::nodes::xml {

// Deepest element nesting a document may have; deeper documents fail.
inline constexpr int kMaxElementDepth = 127;
// Deepest nesting of Objects and Arrays that generation descends into.
inline constexpr int kMaxValueDepth = 256;

// The document's tree, or the failure text ("XML parse error: ..." for
// malformed markup, unclosed elements and excessive nesting; a reference to
// an entity that is not predefined fails with a text of its own).
base::Result<core::Value, std::string> xml_to_value(std::string_view text);

// Adds a child's value under `name`: the first stays single, the second
// makes an Array [first, second], later ones are appended.
void insert_xml_child(core::ValueMap& parent, std::string_view name, core::Value child);

// "&" first, then "<", ">", the double quote and the apostrophe as entities.
std::string escape_xml(std::string_view text);

// Appends one element (and everything inside it) at `depth` (two spaces of
// indentation per level). False, with `out` unspecified, when the value nests
// deeper than kMaxValueDepth.
bool write_xml_element(std::string& out, std::string_view name, const core::Value& value, int depth);

// A copy of the part of `tree` at the slash-separated key path (empty
// segments dropped; no segment gives the whole tree), or Null.
core::Value select_xml_path(const core::Value& tree, std::string_view path);

}  // namespace vantiro::nodes::xml
