/*
 * Writes an XML element tree as one canonical byte string, so that equal content gives equal bytes
 * for hashing or signature checks. The recursive writer works out which namespace declarations an
 * element needs, writes the start tag with declarations before attributes, then the children in
 * document order, then the end tag. The list of bindings already written travels down the
 * recursion as a parameter, so siblings never see each other's declarations. Output is only ever
 * appended to the caller's string.
 */
#include "enterprise/sso/exclusive_c14n.hpp"

#include <algorithm>

namespace vantiro::enterprise::sso {

namespace {

// Absent (the default namespace) first, then named prefixes bytewise.
bool prefix_less(const InclusivePrefix& a, const InclusivePrefix& b) {
    if (!a) return b.has_value();
    if (!b) return false;
    return *a < *b;
}

// Expects at most one entry per prefix, since the first match is taken. The child list built in
// render keeps to this by dropping overridden entries.
const NamespaceBinding* rendered_entry(const std::vector<NamespaceBinding>& r, const InclusivePrefix& p) {
    for (const auto& b : r) {
        if (b.prefix == p) return &b;
    }
    return nullptr;
}

void append_qname(std::string& out, const std::optional<std::string>& prefix, std::string_view local) {
    if (prefix) {
        out += *prefix;
        out += ':';
    }
    out += local;
}

// Recurses once per element level, so stack use grows with the depth of the tree.
void render(const XmlElement& e, const std::vector<NamespaceBinding>& rendered,
            const std::vector<InclusivePrefix>& inclusive, std::string& out) {
    // Candidate prefixes: the element's, its prefixed attributes', the list's.
    std::vector<InclusivePrefix> candidates;
    candidates.reserve(1 + e.attributes.size() + inclusive.size());
    candidates.push_back(e.prefix);
    for (const auto& a : e.attributes) {
        if (a.prefix) candidates.push_back(a.prefix);
    }
    candidates.insert(candidates.end(), inclusive.begin(), inclusive.end());
    std::stable_sort(candidates.begin(), candidates.end(), prefix_less);
    // std::unique removes only neighbouring duplicates, so it relies on the sort just before. The
    // sorted order is also the order in which declarations are written.
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

    static const std::string empty;
    std::vector<NamespaceBinding> declared;
    for (const auto& p : candidates) {
        const std::string* bound = e.namespace_of(p);
        const std::string& uri = bound != nullptr ? *bound : empty;
        const NamespaceBinding* have = rendered_entry(rendered, p);
        // A named prefix is written when it is bound and no output ancestor wrote the same URI. If
        // an ancestor wrote p as "u1" and p is "u2" here, the declaration is written again with
        // "u2".
        if (p) {
            if (uri.empty()) continue;
            if (have != nullptr && have->uri == uri) continue;
            declared.push_back({p, uri});
        } else if (!uri.empty()) {
            if (have != nullptr && have->uri == uri) continue;
            declared.push_back({std::nullopt, uri});
        } else if (have != nullptr && !have->uri.empty()) {
            declared.push_back({std::nullopt, std::string()});
        }
    }

    std::string qname;
    append_qname(qname, e.prefix, e.local_name);
    out += '<';
    out += qname;
    for (const auto& d : declared) {
        out += d.prefix ? " xmlns:" : " xmlns";
        if (d.prefix) out += *d.prefix;
        out += "=\"";
        append_escaped_attribute_value(out, d.uri);
        out += '"';
    }
    if (!e.attributes.empty()) {
        // Sorts pointers, so the tree stays untouched and no attribute is copied.
        std::vector<const XmlAttribute*> attrs;
        attrs.reserve(e.attributes.size());
        for (const auto& a : e.attributes) attrs.push_back(&a);
        std::stable_sort(attrs.begin(), attrs.end(),
                         [&](const XmlAttribute* a, const XmlAttribute* b) { return attribute_order(e, *a, *b); });
        for (const auto* a : attrs) {
            out += ' ';
            append_qname(out, a->prefix, a->local_name);
            out += "=\"";
            append_escaped_attribute_value(out, a->value);
            out += '"';
        }
    }
    out += '>';

    // Children see the declarations made here; without any, the same list.
    std::vector<NamespaceBinding> own_rendered;
    const std::vector<NamespaceBinding>* child_rendered = &rendered;
    if (!declared.empty()) {
        own_rendered.reserve(rendered.size() + declared.size());
        for (const auto& b : rendered) {
            // A binding declared here replaces the inherited one of the same prefix. Keeping both
            // would let rendered_entry find the outdated URI first.
            if (std::none_of(declared.begin(), declared.end(), [&](const auto& d) { return d.prefix == b.prefix; })) {
                own_rendered.push_back(b);
            }
        }
        own_rendered.insert(own_rendered.end(), declared.begin(), declared.end());
        // own_rendered outlives the loop over the children, so the pointer stays valid through the
        // whole recursion below.
        child_rendered = &own_rendered;
    }
    for (const auto& child : e.children) {
        if (const auto* t = child.text()) append_escaped_text(out, t->text);
        else render(*child.element(), *child_rendered, inclusive, out);
    }
    out += "</";
    out += qname;
    out += '>';
}

}  // namespace

void canonicalize_exclusive(const XmlElement& e, const std::vector<NamespaceBinding>& rendered,
                            const std::vector<InclusivePrefix>& inclusive, std::string& out) {
    render(e, rendered, inclusive, out);
}

// Tab, line feed and carriage return become character references because an XML parser turns the
// literal characters in an attribute into spaces. '>' stays as it is.
void append_escaped_attribute_value(std::string& out, std::string_view v) {
    for (char c : v) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '"': out += "&quot;"; break;
            case '\t': out += "&#x9;"; break;
            case '\n': out += "&#xA;"; break;
            case '\r': out += "&#xD;"; break;
            default: out += c;
        }
    }
}

// Carriage return is written as a reference because a parser would read a literal one as a line
// feed. Tabs, line feeds and quotes stay literal in text.
void append_escaped_text(std::string& out, std::string_view v) {
    for (char c : v) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\r': out += "&#xD;"; break;
            default: out += c;
        }
    }
}

}  // namespace vantiro::enterprise::sso
