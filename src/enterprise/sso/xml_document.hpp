#pragma once
// The small XML tree the SAML signature verifier works on: elements and text
// only (comments, processing instructions and the XML declaration are never
// stored), every element carrying its in-scope namespace bindings so that a
// subtree can be matched, copied or canonicalised on its own.
//
// The text is read with libxml2's pull reader with DTD loading, entity
// substitution and network access off; a document type declaration anywhere
// is refused. At most 100 elements may be open at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantiro::enterprise::sso {

struct NamespaceBinding {
    std::optional<std::string> prefix;  // absent: the default namespace
    std::string uri;                    // may be empty (an undeclaration)

    friend bool operator==(const NamespaceBinding&, const NamespaceBinding&) = default;
};

// In-scope bindings: the parent's list followed by the element's own
// declarations in start-tag order. Elements that declare nothing share their
// parent's list.
using NamespaceBindings = std::shared_ptr<const std::vector<NamespaceBinding>>;

struct XmlAttribute {
    std::string local_name;
    std::optional<std::string> prefix;
    std::string value;  // attribute-value normalised
};

struct XmlNode;

struct XmlElement {
    std::string local_name;
    std::optional<std::string> prefix;
    NamespaceBindings bindings;  // never null
    std::vector<XmlAttribute> attributes;
    std::vector<XmlNode> children;

    // The URI bound to `prefix` (absent: the default namespace) here: the
    // last binding with that prefix; none when there is none or its URI is
    // empty.
    const std::string* namespace_of(const std::optional<std::string>& prefix) const;
    // Same expanded name: local name, and the namespace of the element's own
    // prefix. An element whose prefix has no binding matches nothing.
    bool is_named(std::string_view ns_uri, std::string_view local) const;
};

struct XmlText {
    std::string text;
};

struct XmlNode {
    std::variant<XmlElement, XmlText> value;

    const XmlElement* element() const { return std::get_if<XmlElement>(&value); }
    XmlElement* element() { return std::get_if<XmlElement>(&value); }
    const XmlText* text() const { return std::get_if<XmlText>(&value); }
};

// Why a document was refused: a malformed document, or one nested too deep.
struct XmlParseError {
    enum class Kind : std::uint8_t { Malformed, TooDeep };
    Kind kind;
    std::string message;
};

inline constexpr std::size_t k_max_xml_depth = 100;

// The root element (the last top-level element completed), or the refusal.
std::variant<XmlElement, XmlParseError> parse_saml_document(std::string_view bytes);

// Prefix (before the first ":") and local name; the error is the UTF-8 fault.
struct QualifiedName {
    std::optional<std::string> prefix;
    std::string local;
};
std::variant<QualifiedName, std::string> split_qualified_name(std::string_view name);

// The element children of `parent` with the expanded name, in document order.
std::vector<const XmlElement*> child_elements_named(const XmlElement& parent, std::string_view ns_uri,
                                                    std::string_view local);
const XmlElement* first_child_named(const XmlElement& parent, std::string_view ns_uri, std::string_view local);

// The first attribute, in start-tag order, with that local name, whatever
// its prefix.
const std::string* attribute_value(const XmlElement& e, std::string_view local);

// The element's own text nodes joined, trimmed of Unicode white space.
std::string text_content(const XmlElement& e);

// True when `a` sorts before `b`: by namespace URI (empty without a bound
// prefix), then by local name, bytewise.
bool attribute_order(const XmlElement& e, const XmlAttribute& a, const XmlAttribute& b);

// Deep copy (the bindings lists are immutable and shared).
XmlElement clone_element(const XmlElement& e);

}  // namespace vantiro::enterprise::sso
