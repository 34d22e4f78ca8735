/*
 * Reads XML bytes through libxml2's pull reader into a tree of XmlElement values, and offers the
 * lookups that work on that tree. parse_saml_document keeps the open elements on a stack:
 * build_element makes each one from the reader's position, text is added to the innermost, and a
 * finished element moves into its parent or becomes the root. Elements carry the namespace
 * bindings in scope, so names can be compared by URI without walking back up. The lookups return
 * pointers into the tree, which must outlive them unchanged.
 */
#include "enterprise/sso/xml_document.hpp"

#include <algorithm>
#include <mutex>

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include "base/text/utf8.hpp"

namespace vantiro::enterprise::sso {

namespace {

constexpr std::string_view k_doctype_refused = "DOCTYPE/DTD is not permitted in SAML responses";

// libxml2's global setup must finish before parsers run on several threads; call_once makes
// concurrent first callers wait for it.
void init_libxml_once() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// libxml2 hands a namespace URI's "&" back as the reference "&#38;".
std::string namespace_uri(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        // compare stops at the end of the string, so a short tail is no overrun. Output is not
        // scanned again: "a&#38;b" gives "a&b", and "&#38;#38;" gives "&#38;", not "&".
        if (raw.compare(i, 5, "&#38;") == 0) {
            out += '&';
            i += 5;
        } else {
            out += raw[i++];
        }
    }
    return out;
}

std::string_view view(const xmlChar* s) {
    return s == nullptr ? std::string_view{} : std::string_view(reinterpret_cast<const char*>(s));
}

struct ReaderDeleter {
    void operator()(xmlTextReaderPtr r) const { xmlFreeTextReader(r); }
};

// The first fatal message the reader reports (its later ones follow from it).
struct ErrorSink {
    std::string message;
    static void on_error(void* self, xmlErrorPtr err) {
        auto* sink = static_cast<ErrorSink*>(self);
        // Levels below fatal are dropped. The stored text ends in a position and so is not empty,
        // which lets an empty message mean that no fatal error has occurred.
        if (err == nullptr || err->level < XML_ERR_FATAL || !sink->message.empty()) return;
        std::string m = err->message != nullptr ? err->message : "unknown XML error";
        while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
        sink->message = fmt_line(m, err->line, err->int2);
    }
    static std::string fmt_line(const std::string& m, int line, int column) {
        return m + " at line " + std::to_string(line) + " column " + std::to_string(column);
    }
};

XmlParseError malformed(std::string m) { return {XmlParseError::Kind::Malformed, std::move(m)}; }

// Builds the element the reader stands on; the reader is left on it.
std::variant<XmlElement, std::string> build_element(xmlTextReaderPtr r, const XmlElement* parent) {
    XmlElement e;
    auto qn = split_qualified_name(view(xmlTextReaderConstName(r)));
    if (auto* err = std::get_if<std::string>(&qn)) return std::move(*err);
    auto& name = std::get<QualifiedName>(qn);
    e.local_name = std::move(name.local);
    e.prefix = std::move(name.prefix);

    std::vector<NamespaceBinding> own;
    if (xmlTextReaderHasAttributes(r) == 1) {
        while (xmlTextReaderMoveToNextAttribute(r) == 1) {
            std::string_view aname = view(xmlTextReaderConstName(r));
            std::string value(view(xmlTextReaderConstValue(r)));
            // Namespace declarations go to own and not to e.attributes, so attribute lookups and
            // ordering do not see them.
            if (aname == "xmlns") {
                own.push_back({std::nullopt, namespace_uri(value)});
                continue;
            }
            if (aname.starts_with("xmlns:")) {
                auto p = aname.substr(6);
                if (!base::is_valid_utf8(p)) return std::string("invalid utf-8 sequence in namespace prefix");
                own.push_back({std::string(p), namespace_uri(value)});
                continue;
            }
            auto an = split_qualified_name(aname);
            if (auto* err = std::get_if<std::string>(&an)) return std::move(*err);
            auto& a = std::get<QualifiedName>(an);
            e.attributes.push_back({std::move(a.local), std::move(a.prefix), std::move(value)});
        }
        xmlTextReaderMoveToElement(r);
    }
    // An element without declarations shares its parent's list. Otherwise the list is copied and
    // extended, since siblings may share the old one. New bindings go last: with p bound to A
    // outside and B here, the list is p=A, p=B, and the backward search in namespace_of finds B.
    if (own.empty()) {
        e.bindings = parent != nullptr ? parent->bindings : std::make_shared<const std::vector<NamespaceBinding>>();
    } else {
        std::vector<NamespaceBinding> all;
        if (parent != nullptr) all = *parent->bindings;
        for (auto& b : own) all.push_back(std::move(b));
        e.bindings = std::make_shared<const std::vector<NamespaceBinding>>(std::move(all));
    }
    return e;
}

}  // namespace

const std::string* XmlElement::namespace_of(const std::optional<std::string>& p) const {
    const auto& list = *bindings;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        // The innermost binding decides, even when its URI is empty: xmlns="" cancels an outer
        // default namespace, so the search must stop here and not go on to the outer one.
        if (it->prefix == p) return it->uri.empty() ? nullptr : &it->uri;
    }
    return nullptr;
}

// Compares the namespace URI, not the prefix, so documents may choose their own prefixes. An
// element in no namespace does not match, even for an empty ns_uri.
bool XmlElement::is_named(std::string_view ns_uri, std::string_view local) const {
    if (local_name != local) return false;
    const std::string* uri = namespace_of(prefix);
    return uri != nullptr && *uri == ns_uri;
}

std::variant<QualifiedName, std::string> split_qualified_name(std::string_view name) {
    if (!base::is_valid_utf8(name)) return std::string("invalid utf-8 sequence in name");
    QualifiedName q;
    // Splits at the first colon: "a:b:c" gives prefix "a" and local name "b:c". The string
    // alternative of the result is the error message.
    if (auto colon = name.find(':'); colon != std::string_view::npos) {
        q.prefix = std::string(name.substr(0, colon));
        q.local = std::string(name.substr(colon + 1));
    } else {
        q.local = std::string(name);
    }
    return q;
}

std::variant<XmlElement, XmlParseError> parse_saml_document(std::string_view bytes) {
    // Refused before the reader sees the internal subset at all; the reader's
    // own node check below covers encodings other than ASCII-compatible ones.
    if (bytes.find("<!DOCTYPE") != std::string_view::npos) return malformed(std::string(k_doctype_refused));
    init_libxml_once();
    // No DTD loading, no entity substitution, no network: only the five
    // predefined entities and character references resolve.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    std::unique_ptr<xmlTextReader, ReaderDeleter> reader{
        xmlReaderForMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, options)};
    if (!reader) return malformed("XML reader could not be created");
    ErrorSink sink;
    xmlTextReaderSetStructuredErrorHandler(reader.get(), &ErrorSink::on_error, &sink);
    xmlTextReaderPtr r = reader.get();

    std::vector<XmlElement> stack;
    std::optional<XmlElement> root;
    auto append_text = [&](std::string_view t) {
        // Text outside the root has no element to hold it and is dropped.
        if (stack.empty()) return;
        auto& kids = stack.back().children;
        kids.push_back(XmlNode{XmlText{std::string(t)}});
    };

    for (;;) {
        const int rc = xmlTextReaderRead(r);
        if (rc == 0) break;
        if (rc < 0) return malformed(sink.message.empty() ? "ill-formed XML" : sink.message);
        switch (xmlTextReaderNodeType(r)) {
            case XML_READER_TYPE_ELEMENT: {
                // The reader sends no end event for an element written as <a/>, so it must be
                // attached at once. Pushed onto the stack, it would wrongly take in the siblings
                // that follow.
                const bool empty = xmlTextReaderIsEmptyElement(r) == 1;
                // The parent pointer refers into the stack and is used only during this call; the
                // push_back below may move the elements.
                auto built = build_element(r, stack.empty() ? nullptr : &stack.back());
                if (auto* err = std::get_if<std::string>(&built)) return malformed(std::move(*err));
                auto& el = std::get<XmlElement>(built);
                if (empty) {
                    if (stack.empty()) root = std::move(el);
                    else stack.back().children.push_back(XmlNode{std::move(el)});
                    break;
                }
                stack.push_back(std::move(el));
                // The size counts open elements including the root, so k_max_xml_depth of them are
                // allowed and one more is refused.
                if (stack.size() > k_max_xml_depth) {
                    return XmlParseError{XmlParseError::Kind::TooDeep,
                                         "element nesting exceeds depth " + std::to_string(k_max_xml_depth)};
                }
                break;
            }
            case XML_READER_TYPE_END_ELEMENT: {
                if (stack.empty()) return malformed("unbalanced end tag");
                // Moved out before pop_back destroys it; afterwards stack.back() is the parent.
                // For <a><b>t</b></a>, b moves into a at its end tag, then a becomes the root.
                XmlElement done = std::move(stack.back());
                stack.pop_back();
                if (stack.empty()) root = std::move(done);
                else stack.back().children.push_back(XmlNode{std::move(done)});
                break;
            }
            case XML_READER_TYPE_TEXT:
            case XML_READER_TYPE_CDATA:
            case XML_READER_TYPE_WHITESPACE:
            case XML_READER_TYPE_SIGNIFICANT_WHITESPACE: append_text(view(xmlTextReaderConstValue(r))); break;
            case XML_READER_TYPE_DOCUMENT_TYPE: return malformed(std::string(k_doctype_refused));
            case XML_READER_TYPE_ENTITY_REFERENCE:
                // Only reachable with declared entities, which are never allowed.
                return malformed("entity references other than the predefined ones are not permitted");
            default: break;  // comments, processing instructions
        }
    }
    // Refuses the tree if a fatal error was recorded, even though the reader reached the end
    // normally.
    if (!sink.message.empty()) return malformed(sink.message);
    if (!root) return malformed("no root element");
    return std::move(*root);
}

std::vector<const XmlElement*> child_elements_named(const XmlElement& parent, std::string_view ns_uri,
                                                    std::string_view local) {
    std::vector<const XmlElement*> out;
    for (const auto& n : parent.children) {
        if (const auto* e = n.element(); e != nullptr && e->is_named(ns_uri, local)) out.push_back(e);
    }
    return out;
}

// Looks at direct children only and stops at the first match; child_elements_named shows whether
// there are more.
const XmlElement* first_child_named(const XmlElement& parent, std::string_view ns_uri, std::string_view local) {
    for (const auto& n : parent.children) {
        if (const auto* e = n.element(); e != nullptr && e->is_named(ns_uri, local)) return e;
    }
    return nullptr;
}

// Matches on the local name alone, and the first match in document order is returned. An attribute
// with an empty value gives a pointer to an empty string, an absent one gives null.
const std::string* attribute_value(const XmlElement& e, std::string_view local) {
    for (const auto& a : e.attributes) {
        if (a.local_name == local) return &a.value;
    }
    return nullptr;
}

// Takes only the element's own text: <a>x<b>y</b>z</a> gives "xz". Joining before trimming keeps
// blanks between the pieces.
std::string text_content(const XmlElement& e) {
    std::string joined;
    for (const auto& n : e.children) {
        if (const auto* t = n.text()) joined += t->text;
    }
    return std::string(base::trim_white_space(joined));
}

// Orders by namespace URI, then local name, as canonical XML requires. Unprefixed attributes are
// in no namespace, whatever the default is, so they come first. With x bound to "urn:b" and y to
// "urn:a", the order is id, y:z, x:a. Equal names give false, as a sort comparator must.
bool attribute_order(const XmlElement& e, const XmlAttribute& a, const XmlAttribute& b) {
    static const std::string empty;
    auto ns = [&](const XmlAttribute& x) -> const std::string& {
        if (!x.prefix) return empty;
        const std::string* u = e.namespace_of(x.prefix);
        return u != nullptr ? *u : empty;
    };
    const std::string& na = ns(a);
    const std::string& nb = ns(b);
    if (na != nb) return na < nb;
    return a.local_name < b.local_name;
}

XmlElement clone_element(const XmlElement& e) { return e; }

}  // namespace vantiro::enterprise::sso
