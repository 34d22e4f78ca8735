/*
 * Parses HTML text with gumbo, owns the resulting tree, and turns parts of it back into strings.
 * The element walk hands out raw node pointers, which the free functions take as their argument.
 * Those pointers, and the string views that attribute lookups return, refer to memory of the tree,
 * so they must not outlive the HtmlDocument they came from. Serialising is a mutual recursion
 * between serialize_node and serialize_children that appends to one output string; append_text
 * gathers plain text by a recursion of its own.
 */
#include "nodes/web/html_document.hpp"

#include <array>
#include <vector>

namespace vantiro::nodes::web {

HtmlDocument::HtmlDocument(std::string_view html) : text_(html) {
    // The parse reads the member copy, not the argument, because the tree keeps pointers into its
    // source text. text_ is therefore filled first, and it must not change while output_ exists.
    output_ = gumbo_parse_with_options(&kGumboDefaultOptions, text_.data(), text_.size());
}

HtmlDocument::~HtmlDocument() {
    // The options must be the ones used for parsing, as they carry the deallocator. This body runs
    // before text_ is destroyed, so the source text outlives the tree.
    if (output_ != nullptr) gumbo_destroy_output(&kGumboDefaultOptions, output_);
}

bool is_element(const GumboNode* node) {
    return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

bool is_html_element(const GumboNode* node) {
    // The type test comes first because v is a union: v.element may be read only on element and
    // template nodes.
    return is_element(node) && node->v.element.tag_namespace == GUMBO_NAMESPACE_HTML;
}

const GumboVector& child_nodes(const GumboNode* element) {
    // Takes a document, element or template node. Other node types keep different data in the
    // union and have no child vector to return.
    return element->type == GUMBO_NODE_DOCUMENT ? element->v.document.children : element->v.element.children;
}

// Walks with an explicit stack, so nesting depth costs heap memory rather than call stack. Each
// entry pairs a node with the index of its next child to look at. An element is visited before its
// descendants, and the document node itself is never passed to visit.
void HtmlDocument::for_each_element(const std::function<bool(const GumboNode*)>& visit) const {
    // Depth first, children in order: the order in which the parser made them.
    std::vector<std::pair<const GumboNode*, unsigned>> stack;
    stack.emplace_back(output_->document, 0);
    while (!stack.empty()) {
        auto& [node, next] = stack.back();
        const GumboVector& children = child_nodes(node);
        if (next >= children.length) {
            stack.pop_back();
            continue;
        }
        // The index advances before the push below. emplace_back may reallocate the stack and
        // leave node and next dangling, so neither may be used after it.
        const auto* child = static_cast<const GumboNode*>(children.data[next++]);
        if (!is_element(child)) continue;
        if (!visit(child)) return;
        stack.emplace_back(child, 0);
    }
}

namespace {

// Changes only A to Z and ignores the locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// The attribute's qualified name: foreign attributes keep their prefix.
std::string attribute_name(const GumboAttribute* a) {
    switch (a->attr_namespace) {
        case GUMBO_ATTR_NAMESPACE_XLINK: return std::string("xlink:") + a->name;
        case GUMBO_ATTR_NAMESPACE_XML: return std::string("xml:") + a->name;
        case GUMBO_ATTR_NAMESPACE_XMLNS:
            // The bare declaration has the name xmlns and must not get a prefix; a name such as
            // xlink in this namespace becomes xmlns:xlink.
            return std::string_view(a->name) == "xmlns" ? std::string("xmlns") : std::string("xmlns:") + a->name;
        default: return a->name;
    }
}

bool is_void_element_impl(const GumboNode* e) {
    // The tag alone does not decide: a foreign element that shares a tag with a void HTML element
    // still gets its children and end tag written.
    if (!is_html_element(e)) return false;
    switch (e->v.element.tag) {
        case GUMBO_TAG_AREA: case GUMBO_TAG_BASE: case GUMBO_TAG_BASEFONT: case GUMBO_TAG_BGSOUND:
        case GUMBO_TAG_BR: case GUMBO_TAG_COL: case GUMBO_TAG_EMBED: case GUMBO_TAG_FRAME: case GUMBO_TAG_HR:
        case GUMBO_TAG_IMG: case GUMBO_TAG_INPUT: case GUMBO_TAG_KEYGEN: case GUMBO_TAG_LINK: case GUMBO_TAG_META:
        case GUMBO_TAG_PARAM: case GUMBO_TAG_SOURCE: case GUMBO_TAG_TRACK: case GUMBO_TAG_WBR:
            return true;
        default: return false;
    }
}

// Text inside these is written as it stands (scripting counts as disabled,
// so noscript is not among them).
bool is_raw_text_parent(const GumboNode* e) {
    if (e == nullptr || !is_html_element(e)) return false;
    switch (e->v.element.tag) {
        case GUMBO_TAG_STYLE: case GUMBO_TAG_SCRIPT: case GUMBO_TAG_XMP: case GUMBO_TAG_IFRAME:
        case GUMBO_TAG_NOEMBED: case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_PLAINTEXT:
            return true;
        default: return false;
    }
}

constexpr std::string_view kNbsp = "\xC2\xA0";

// One pass over the input, appending as it goes, so the ampersand of an entity just written is
// never escaped again. For example, a<b changes in text but stays as it is in an attribute value,
// where only the double quote needs replacing.
void escape_impl(std::string& out, std::string_view text, bool attribute) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '&') {
            out += "&amp;";
        } else if (text.substr(i, 2) == kNbsp) {
            out += "&nbsp;";
            // U+00A0 takes two bytes in UTF-8. Without this step the second byte would be copied
            // after the entity and leave invalid UTF-8.
            ++i;
        } else if (attribute && c == '"') {
            out += "&quot;";
        } else if (!attribute && c == '<') {
            out += "&lt;";
        } else if (!attribute && c == '>') {
            out += "&gt;";
        } else {
            out += c;
        }
    }
}

void serialize_children(std::string& out, const GumboNode* parent);

void serialize_node(std::string& out, const GumboNode* node, const GumboNode* parent) {
    switch (node->type) {
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: {
            const std::string name = element_name(node);
            out += '<';
            out += name;
            const GumboVector& attrs = node->v.element.attributes;
            for (unsigned i = 0; i < attrs.length; ++i) {
                const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
                out += ' ';
                out += attribute_name(a);
                out += "=\"";
                escape_impl(out, a->value, true);
                out += '"';
            }
            out += '>';
            // Void elements end after the start tag: an end tag for br would be read as a further
            // element when the output is parsed again.
            if (is_void_element_impl(node)) return;
            serialize_children(out, node);
            out += "</";
            out += name;
            out += '>';
            return;
        }
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
            // The direct parent decides. inner_html passes its own element as the parent, so the
            // content of a script comes out unescaped even though the script's tags are not
            // written.
            if (is_raw_text_parent(parent)) {
                out += node->v.text.text;
            } else {
                escape_impl(out, node->v.text.text, false);
            }
            return;
        case GUMBO_NODE_COMMENT:
            out += "<!--";
            out += node->v.text.text;
            out += "-->";
            return;
        default: return;
    }
}

void serialize_children(std::string& out, const GumboNode* parent) {
    const GumboVector& children = child_nodes(parent);
    for (unsigned i = 0; i < children.length; ++i) {
        serialize_node(out, static_cast<const GumboNode*>(children.data[i]), parent);
    }
}

// Comments add nothing, while the text of script and style elements counts like any other. No
// separator is put between elements: two paragraphs holding "one" and "two" give "onetwo".
void append_text(std::string& out, const GumboNode* node) {
    const GumboVector& children = child_nodes(node);
    for (unsigned i = 0; i < children.length; ++i) {
        const auto* child = static_cast<const GumboNode*>(children.data[i]);
        switch (child->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
            case GUMBO_NODE_CDATA: out += child->v.text.text; break;
            case GUMBO_NODE_ELEMENT:
            case GUMBO_NODE_TEMPLATE: append_text(out, child); break;
            default: break;
        }
    }
}

}  // namespace

std::string element_name(const GumboNode* element) {
    const GumboElement& e = element->v.element;
    if (e.tag != GUMBO_TAG_UNKNOWN) {
        // gumbo's tag table holds lower-case names, so the mixed case of an SVG name has to be
        // recovered from the source text. Elements the parser implied have no source text and fall
        // through to the table.
        if (e.tag_namespace == GUMBO_NAMESPACE_SVG && e.original_tag.length > 0) {
            GumboStringPiece piece = e.original_tag;
            // Cuts the piece down from the whole tag to its name, in place; piece is a copy, so
            // the tree keeps its original range.
            gumbo_tag_from_original_text(&piece);
            // A null result means that the name has no special SVG spelling, so the normal name
            // applies.
            if (const char* adjusted = gumbo_normalize_svg_tagname(&piece)) return adjusted;
        }
        return gumbo_normalized_tagname(e.tag);
    }
    GumboStringPiece piece = e.original_tag;
    gumbo_tag_from_original_text(&piece);
    if (e.tag_namespace == GUMBO_NAMESPACE_SVG) {
        if (const char* adjusted = gumbo_normalize_svg_tagname(&piece)) return adjusted;
    }
    // The tokenizer lower-cases every tag name before the tree sees it.
    return ascii_lowered(std::string_view(piece.data, piece.length));
}

std::optional<std::string_view> attribute_value(const GumboNode* element, std::string_view name) {
    const GumboVector& attrs = element->v.element.attributes;
    for (unsigned i = 0; i < attrs.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
        // Compares the prefixed name, so an XLink href is found as xlink:href and not as href. An
        // attribute present with an empty value gives an empty view, which differs from nullopt
        // for an absent one.
        if (attribute_name(a) == name) return std::string_view(a->value);
    }
    return std::nullopt;
}

std::optional<std::string_view> attribute_value_any_case(const GumboNode* element, std::string_view name) {
    const GumboVector& attrs = element->v.element.attributes;
    for (unsigned i = 0; i < attrs.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
        if (iequals(attribute_name(a), name)) return std::string_view(a->value);
    }
    return std::nullopt;
}

const GumboNode* parent_element(const GumboNode* element) {
    const GumboNode* p = element->parent;
    // The parent of the root element is the document node, which is not an element, so the climb
    // ends there with null.
    return (p != nullptr && is_element(p)) ? p : nullptr;
}

std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

std::string text_content(const GumboNode* element) {
    std::string out;
    append_text(out, element);
    return out;
}

std::string inner_html(const GumboNode* element) {
    std::string out;
    serialize_children(out, element);
    return out;
}

bool is_void_element(const GumboNode* element) { return is_void_element_impl(element); }

void append_html_escaped(std::string& out, std::string_view text, bool attribute) { escape_impl(out, text, attribute); }

}  // namespace vantiro::nodes::web
