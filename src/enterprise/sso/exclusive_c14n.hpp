#pragma once
// Exclusive XML canonicalisation 1.0 without comments over the verifier's
// document tree: which namespace declarations each element writes (the
// prefixes it visibly uses or that the inclusive prefix list names, less
// those an output ancestor already wrote with the same URI), declarations and
// attributes in canonical order, start and end tags for empty elements, and
// the canonical escaping of text and attribute values. The tree holds no
// comments or processing instructions, so none are written. Pure; cannot fail.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enterprise/sso/xml_document.hpp"

namespace vantiro::enterprise::sso {

// A prefix of the inclusive list; absent stands for "#default".
using InclusivePrefix = std::optional<std::string>;

// Appends the canonical form of `e` and everything below it to `out`.
// `rendered` lists the bindings output ancestors already wrote (empty for the
// apex).
void canonicalize_exclusive(const XmlElement& e, const std::vector<NamespaceBinding>& rendered,
                            const std::vector<InclusivePrefix>& inclusive, std::string& out);

void append_escaped_attribute_value(std::string& out, std::string_view v);
void append_escaped_text(std::string& out, std::string_view v);

}  // namespace vantiro::enterprise::sso
