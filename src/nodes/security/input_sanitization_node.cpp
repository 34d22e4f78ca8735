// InputSanitizationNode: an untrusted text cleaned for HTML (an allow-list
// sanitiser over the standard fragment parser), an SQL string literal, a
// file name or a URL, with what was changed.
#include <gumbo.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/text/utf8.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/security/security_family.hpp"
#include "nodes/web/html_document.hpp"

namespace vantiro::nodes::security {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// --- html ------------------------------------------------------------------

struct HtmlPolicy {
    // Names of the elements that may be written. The transparent comparator lets these sets be
    // searched with a string_view without building a string.
    std::set<std::string, std::less<>> elements;
    std::set<std::string, std::less<>> removed_with_content{"script", "style"};
    std::set<std::string, std::less<>> global_attributes{"lang", "title"};
    // Extra attributes by element name, added to the global ones. An entry has no effect unless
    // its element is allowed too: tfoot is not in the default elements, so its entry matters when
    // a caller allows that tag.
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> element_attributes;
    std::set<std::string, std::less<>> url_schemes;
    std::string link_rel = "noopener noreferrer";
};

// Built once, on first use, and then shared read-only; html_mode copies it before making changes.
const HtmlPolicy& default_policy() {
    static const HtmlPolicy policy = [] {
        HtmlPolicy p;
        p.elements = {"a", "abbr", "acronym", "area", "article", "aside", "b", "bdi", "bdo", "blockquote", "br",
                      "caption", "center", "cite", "code", "col", "colgroup", "data", "dd", "del", "details", "dfn",
                      "div", "dl", "dt", "em", "figcaption", "figure", "footer", "h1", "h2", "h3", "h4", "h5", "h6",
                      "header", "hgroup", "hr", "i", "img", "ins", "kbd", "li", "map", "mark", "nav", "ol", "p",
                      "pre", "q", "rp", "rt", "rtc", "ruby", "s", "samp", "small", "span", "strike", "strong",
                      "sub", "summary", "sup", "table", "tbody", "td", "th", "thead", "time", "tr", "tt", "u",
                      "ul", "var", "wbr"};
        const std::set<std::string, std::less<>> cell = {"align", "char", "charoff"};
        p.element_attributes = {
            {"a", {"href", "hreflang"}},
            {"bdo", {"dir"}},
            {"blockquote", {"cite"}},
            {"col", {"align", "char", "charoff", "span"}},
            {"colgroup", {"align", "char", "charoff", "span"}},
            {"del", {"cite", "datetime"}},
            {"hr", {"align", "size", "width"}},
            {"img", {"align", "alt", "height", "src", "width"}},
            {"ins", {"cite", "datetime"}},
            {"ol", {"start"}},
            {"q", {"cite"}},
            {"table", {"align", "char", "charoff", "summary"}},
            {"tbody", cell},
            {"td", {"align", "char", "charoff", "colspan", "headers", "rowspan"}},
            {"tfoot", cell},
            {"th", {"align", "char", "charoff", "colspan", "headers", "rowspan", "scope"}},
            {"thead", cell},
            {"tr", cell},
        };
        // "javascript" and "data" are not listed, so sanitize_node drops URL attributes that use
        // them.
        p.url_schemes = {"bitcoin", "ftp", "ftps", "geo", "http", "https", "im", "irc", "ircs", "magnet", "mailto",
                         "mms", "mx", "news", "nntp", "openpgp4fpr", "sip", "sms", "smsto", "ssh", "tel", "url",
                         "webcal", "wtai", "xmpp"};
        return p;
    }();
    return policy;
}

// Asked after an attribute has been allowed. The default policy admits href, src and cite from
// this list; the other names make sure that the scheme test applies if a policy ever allows them.
bool url_attribute(std::string_view name) {
    return name == "href" || name == "src" || name == "cite" || name == "longdesc" || name == "action" ||
           name == "formaction" || name == "poster" || name == "background" || name == "usemap";
}

// The URL's scheme in lower case, read as a browser reads it (leading
// controls and spaces skipped, tabs and line breaks ignored anywhere, so
// "java\tscript:" has a scheme); nothing for a relative URL.
std::optional<std::string> url_scheme(std::string_view url) {
    // " HTTP:x" gives "http". "a/b:c" stops at the '/', "1a:" at its first character and "page"
    // has no colon, so these count as relative and give nothing.
    std::size_t at = 0;
    while (at < url.size() && static_cast<unsigned char>(url[at]) <= 0x20) ++at;
    std::string scheme;
    for (; at < url.size(); ++at) {
        const char c = url[at];
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (c == ':') break;
        const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                        (!scheme.empty() && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
        if (!ok) return std::nullopt;
        scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    if (at == url.size() || scheme.empty()) return std::nullopt;
    return scheme;
}

void sanitize_children(std::string& out, const GumboNode* parent, const HtmlPolicy& policy);

// Writes a node from the parsed tree instead of editing the input text, so markup reaches the
// output through the allow-list here. Calls sanitize_children for what lies inside, which calls
// back for each child.
void sanitize_node(std::string& out, const GumboNode* node, const HtmlPolicy& policy) {
    switch (node->type) {
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: {
            const std::string name = web::element_name(node);
            // Must come before the next test, which drops the tags but keeps the children; there
            // the code inside a script element would come out as visible text.
            if (web::is_html_element(node) && policy.removed_with_content.contains(name)) return;
            // An element that is not allowed is unwrapped: with the default policy <font>hi</font>
            // becomes hi. Elements outside the HTML namespace, such as those in SVG, are unwrapped
            // even when their name is on the list.
            if (!web::is_html_element(node) || !policy.elements.contains(name)) {
                sanitize_children(out, node, policy);
                return;
            }
            out += '<';
            out += name;
            const auto per_element = policy.element_attributes.find(name);
            const GumboVector& attrs = node->v.element.attributes;
            for (unsigned i = 0; i < attrs.length; ++i) {
                const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
                if (a->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
                const std::string_view attr = a->name;
                const bool allowed = policy.global_attributes.contains(attr) ||
                                     (per_element != policy.element_attributes.end() && per_element->second.contains(attr));
                // The input's rel is dropped on links because a fixed one is written after the
                // loop. HTML parsers keep the first of two equal attributes, so the input's would
                // win if both were written.
                if (!allowed || (name == "a" && attr == "rel")) continue;
                if (url_attribute(attr)) {
                    const auto scheme = url_scheme(a->value);
                    // A missing scheme means a relative URL, which is kept. Otherwise just this
                    // attribute is left out; the element and its other attributes stay.
                    if (scheme && !policy.url_schemes.contains(*scheme)) continue;
                }
                out += ' ';
                out += attr;
                out += "=\"";
                web::append_html_escaped(out, a->value, true);
                out += '"';
            }
            // Written for every link, even one without href or with its href dropped.
            if (name == "a") {
                out += " rel=\"";
                web::append_html_escaped(out, policy.link_rel, true);
                out += '"';
            }
            out += '>';
            // Void elements such as br and img have no content and take no end tag.
            if (web::is_void_element(node)) return;
            sanitize_children(out, node, policy);
            out += "</";
            out += name;
            out += '>';
            return;
        }
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
            // Always escaped: a raw-text parent may have been dropped, and
            // text must never turn back into markup.
            web::append_html_escaped(out, node->v.text.text, false);
            return;
        default:  // comments and anything else go
            return;
    }
}

void sanitize_children(std::string& out, const GumboNode* parent, const HtmlPolicy& policy) {
    const GumboVector& children = web::child_nodes(parent);
    for (unsigned i = 0; i < children.length; ++i)
        sanitize_node(out, static_cast<const GumboNode*>(children.data[i]), policy);
}

// Parses the text as if it stood inside body, then writes the children of the root but not the
// root itself. The tree belongs to the parser output, so it is released after the walk, with the
// same options and thus the same allocator. If there is no parse result, the output is empty.
std::string sanitize_html(std::string_view input, const HtmlPolicy& policy) {
    GumboOptions options = kGumboDefaultOptions;
    options.fragment_context = GUMBO_TAG_BODY;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    GumboOutput* parsed = gumbo_parse_with_options(&options, input.data(), input.size());
    std::string out;
    if (parsed != nullptr) {
        sanitize_children(out, parsed->root, policy);
        gumbo_destroy_output(&options, parsed);
    }
    return out;
}

// Used for the notes alone; what is removed is decided by the policy. Entries must be lower case,
// because they are looked up in lowered text.
constexpr std::array<std::string_view, 13> kDangerous = {
    "<script", "javascript:", "onerror=", "onload=", "onclick=", "onmouseover=", "<iframe", "<object", "<embed",
    "vbscript:", "<svg/onload", "<img/src/onerror", "data:text/html"};

void html_mode(std::string_view input, const std::vector<std::string>& allow, std::string& out,
               std::vector<std::string>& notes) {
    // `custom` is declared at function level because `policy` may point to it until the sanitiser
    // has run.
    const HtmlPolicy* policy = &default_policy();
    HtmlPolicy custom;
    if (!allow.empty()) {
        custom = default_policy();
        // A non-empty list replaces the default elements instead of adding to them, while
        // attributes and URL schemes stay as they were. With {"b", "script"} the result allows b
        // alone.
        custom.elements.clear();
        // script and style always go with their content; naming them here
        // cannot make them allowed.
        for (const std::string& name : allow)
            if (!custom.removed_with_content.contains(name)) custom.elements.insert(name);
        policy = &custom;
    }
    out = sanitize_html(input, *policy);
    if (out == input) return;
    const std::string in_lower = unicode_lower(input);
    const std::string out_lower = unicode_lower(out);
    for (const std::string_view p : kDangerous) {
        // A pattern is noted if it was in the input and is gone from the output. An onclick=
        // dropped from a tag is noted, but not if the same text also stands in the visible content
        // and so survives.
        if (in_lower.find(p) != std::string::npos && out_lower.find(p) == std::string::npos)
            notes.push_back(fmt::format("removed dangerous pattern: {}", p));
    }
    // Covers changes that match no pattern, such as <a href="/x">y</a>, which differs from the
    // input just by the rel it gains.
    if (notes.empty()) notes.emplace_back("HTML tags stripped or modified");
}

// --- sql_safe --------------------------------------------------------------

constexpr std::array<std::string_view, 10> kSqlPatterns = {"union select", "drop table", "insert into", "delete from",
                                                           "update set",   "1=1",        "or 1=1",      "' or '",
                                                           "-- ",          "/*"};

// sql_mode reports once per character, so this keeps one note for each kind, in order of first
// appearance.
void note_once(std::vector<std::string>& notes, std::string note) {
    if (std::find(notes.begin(), notes.end(), note) == notes.end()) notes.push_back(std::move(note));
}

void sql_mode(std::string_view input, std::string& out, std::vector<std::string>& notes) {
    // Only ASCII characters are escaped or dropped, so a byte walk sees the
    // same characters as a walk over scalar values.
    for (const char c : input) {
        // "O'Brien; 50%" becomes "O''Brien 50\%", with notes for the quote, the semicolon and the
        // percent sign. No enclosing quotes are added.
        switch (c) {
            case '"': case '%': case '*': case '/': case '\\': case '_':
                out += '\\';
                out += c;
                note_once(notes, fmt::format("'{}' escaped", c));
                break;
            case '\'':
                out += "''";
                note_once(notes, "single quote escaped");
                break;
            case ';':
                note_once(notes, "semicolons removed");
                break;
            default:
                out += c;
        }
    }
    // Looks at the input, not the result, and removes nothing. "or 1=1" passes through unchanged
    // yet gets two notes, one for "1=1" and one for "or 1=1", so notes can be present while
    // changes_made is false.
    const std::string lowered = unicode_lower(input);
    for (const std::string_view p : kSqlPatterns)
        if (lowered.find(p) != std::string::npos) notes.push_back(fmt::format("SQL injection pattern detected: {}", p));
}

// --- filename --------------------------------------------------------------

bool remove_all(std::string& s, std::string_view what) {
    // One pass from left to right: "..." loses its first two dots and keeps the third. `what` must
    // not be empty, because an empty match would not advance i and the loop would not end.
    std::string out;
    out.reserve(s.size());
    bool changed = false;
    for (std::size_t i = 0; i < s.size();) {
        if (s.compare(i, what.size(), what) == 0) {
            i += what.size();
            changed = true;
        } else {
            out.push_back(s[i++]);
        }
    }
    s = std::move(out);
    return changed;
}

bool remove_chars(std::string& s, std::string_view chars) {
    const auto before = s.size();
    std::erase_if(s, [&](char c) { return chars.find(c) != std::string_view::npos; });
    // Nothing is added or replaced here, so a different size is enough to show that something was
    // removed.
    return s.size() != before;
}

void filename_mode(std::string_view input, std::string& out, std::vector<std::string>& notes) {
    // "../etc/passwd" becomes "/etc/passwd" and then "etcpasswd", with a note for each of the two
    // steps.
    out = std::string(input);
    if (remove_all(out, "..")) notes.emplace_back("path traversal sequences removed");
    if (remove_chars(out, "/\\")) notes.emplace_back("path separators removed");
    // The explicit length is needed: built from the literal alone, the view would end at the null
    // byte and be empty.
    if (remove_chars(out, std::string_view("\0", 1))) notes.emplace_back("null bytes removed");
    if (remove_chars(out, "\"*:<>?|")) notes.emplace_back("illegal filename characters removed");
    // Trimming spaces and outer dots leaves no note: ".bashrc" becomes "bashrc" with an empty
    // list, though run still reports a change. A name made of dots alone ends up empty.
    std::string_view name = base::trim_white_space(out);
    while (!name.empty() && name.front() == '.') name.remove_prefix(1);
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    // The view points into `out`, so a separate string is built from it before `out` is
    // overwritten.
    out = std::string(name);
}

// --- url -------------------------------------------------------------------

void url_mode(std::string_view input, std::string& out, std::vector<std::string>& notes) {
    const std::string lowered = unicode_lower(input);
    for (const std::string_view scheme : {"javascript:", "vbscript:", "data:text/html"}) {
        // A blocked URL leaves the output empty. The note quotes the scheme as it was typed, up to
        // the first colon.
        if (lowered.starts_with(scheme)) {
            notes.push_back(fmt::format("dangerous URL scheme blocked: {}", input.substr(0, input.find(':'))));
            return;
        }
    }
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char ch : input) {
        // The unsigned value is needed twice: std::isalnum is undefined for negative arguments,
        // and the shift below must give an index from 0 to 15.
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) && c < 0x80) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    if (out != input) notes.emplace_back("unsafe URL characters encoded");
}

NodeOutcome<ValueMap> run(const ValueMap& in, const Value& /*setting*/) {
    auto input = get_required_string(in, "input");
    if (!input) return base::unexpected(std::move(input.error()));
    auto mode = get_required_string(in, "sanitization_type");
    if (!mode) return base::unexpected(std::move(mode.error()));
    std::vector<std::string> allow;
    // Lenient on purpose of type: a value that is not an array counts as no list, and entries that
    // are not strings are skipped. html is the one mode that uses the list.
    if (const Value* a = in.find("allow_tags"); a != nullptr && a->is_array())
        for (const Value& v : a->as_array())
            if (v.is_string()) allow.emplace_back(v.as_string());
    std::string out;
    std::vector<std::string> notes;
    if (*mode == "html") html_mode(*input, allow, out, notes);
    else if (*mode == "sql_safe") sql_mode(*input, out, notes);
    else if (*mode == "filename") filename_mode(*input, out, notes);
    else if (*mode == "url") url_mode(*input, out, notes);
    else return base::unexpected(not_one_of("sanitization_type", "html, sql_safe, filename, or url", *mode));
    ValueArray removed;
    for (auto& n : notes) removed.emplace_back(Value(n));
    ValueMap result;
    // Compares the texts instead of counting notes, since a mode can change text without a note or
    // add a note without a change.
    result.insert_or_assign(std::string_view("changes_made"), Value(out != *input));
    result.insert_or_assign(std::string_view("sanitized"), Value(out));
    result.insert_or_assign(std::string_view("removed_elements"), Value(std::move(removed)));
    return result;
}

}  // namespace

// The port names must match the keys used in run. allow_tags and sanitization_type are declared
// here, but their values are checked there.
SecurityNodeType input_sanitization_node_type() {
    return {
        "InputSanitizationNode",
        "HTML/SQL/filename/URL input sanitization for XSS and injection prevention",
        {"security", "sanitization", "xss", "injection"},
        {port("input", ParamType::of(ParamKind::String), true, {}, "Raw input to sanitize"),
         port("sanitization_type", ParamType::of(ParamKind::String), true, {}, "html, sql_safe, filename, or url"),
         port("allow_tags", ParamType::array_of(ParamKind::String), false, {}, "HTML tags to allow (for html mode)")},
        {port("sanitized", ParamType::of(ParamKind::String), false, {}, "Sanitized output"),
         port("changes_made", ParamType::of(ParamKind::Bool), false, {}, "Whether the input was modified"),
         port("removed_elements", ParamType::array_of(ParamKind::String), false, {}, "List of elements that were removed")},
        std::nullopt,
        {},
        run,
    };
}

}  // namespace vantiro::nodes::security
