#pragma once
// An HTML document parsed by gumbo (the HTML standard's tree construction
// with its error recovery), and what the scraping node reads of its
// elements: names, attributes, text and inner HTML.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gumbo.h>

namespace vantiro::nodes::web {

class HtmlDocument {
public:
    // Parses `html` as a whole document (never fails; missing html, head and
    // body elements are implied).
    explicit HtmlDocument(std::string_view html);
    ~HtmlDocument();
    HtmlDocument(const HtmlDocument&) = delete;
    HtmlDocument& operator=(const HtmlDocument&) = delete;

    // Calls `visit` for every element in document order until it returns false.
    void for_each_element(const std::function<bool(const GumboNode*)>& visit) const;

private:
    std::string text_;  // gumbo's tree points into it
    GumboOutput* output_ = nullptr;
};

bool is_element(const GumboNode* node);
bool is_html_element(const GumboNode* node);
// The element's local name as the document spells it: lower case for HTML
// elements, the standard's mixed case for SVG elements.
std::string element_name(const GumboNode* element);
// The value of the attribute named exactly `name`; names of HTML elements'
// attributes are lower case, so a mixed-case name never matches them.
std::optional<std::string_view> attribute_value(const GumboNode* element, std::string_view name);
// The attribute whose name equals `name` without regard to ASCII case.
std::optional<std::string_view> attribute_value_any_case(const GumboNode* element, std::string_view name);
// The element's parent element; null for the root element.
const GumboNode* parent_element(const GumboNode* element);
// The element's element children in order (the contents of a template).
const GumboVector& child_nodes(const GumboNode* element);

// `text` with A-Z lower-cased (names in HTML compare without ASCII case).
std::string ascii_lowered(std::string_view text);

// Elements that have no end tag and no content (br, img, ...).
bool is_void_element(const GumboNode* element);
// Text escaped as the HTML fragment serialisation writes it: "&" and
// U+00A0 always, "<" and ">" in text, '"' in attribute values.
void append_html_escaped(std::string& out, std::string_view text, bool attribute);

// Every text node below the element, in document order, joined as is.
std::string text_content(const GumboNode* element);
// The element's children serialised by the HTML fragment serialisation
// algorithm (without the element's own tags).
std::string inner_html(const GumboNode* element);

}  // namespace vantiro::nodes::web
