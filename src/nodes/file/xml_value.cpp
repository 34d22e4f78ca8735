/*
 * Turns XML text into a value tree through libxml2's SAX callbacks, and writes a value back as
 * indented XML. While reading, a start tag pushes an entry on a stack of open elements, text
 * collects in the top entry, and an end tag pops it, reduces it to a value and files it under its
 * parent, or in the result for the root. One parse state, passed as user data, carries the stack
 * and the first failure between callbacks. After the parser is freed, xml_to_value turns that
 * state into a tree or an error text. The writer and the path walk share no state with the reader.
 */
#include "nodes/file/xml_value.hpp"

#include <climits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include "base/text/number_text.hpp"
#include "base/text/utf8.hpp"
#include "base/xml/libxml_init.hpp"

namespace vantiro::nodes::xml {
namespace {

using core::Value;
using core::ValueMap;

// Building a string_view from a null pointer is undefined, so null becomes an empty view.
std::string_view as_view(const xmlChar* s) { return s == nullptr ? std::string_view() : reinterpret_cast<const char*>(s); }

// An element whose end tag has not arrived yet. The map gathers attributes and finished children,
// while text stays apart until on_end, because it can arrive in several pieces.
struct OpenElement {
    std::string name;
    ValueMap map;
    std::string text;
    bool empty_tag = false;  // written as <name/>
};

// What the SAX callbacks build. The callbacks never throw into libxml2: a
// failure is recorded and the parser stopped.
struct ParseState {
    xmlParserCtxtPtr ctxt = nullptr;
    std::vector<OpenElement> open;
    ValueMap result;
    std::optional<std::string> root;
    bool seen_element = false;
    std::optional<std::string> failure;   // ours (depth, entities)
    std::optional<std::string> xml_error; // libxml2's first error
    int xml_error_code = 0;

    // Keeps the first failure only, since later ones may be consequences of it. Needs ctxt to be
    // set, which xml_to_value does before parsing starts.
    void fail(std::string text) {
        if (!failure) failure = std::move(text);
        xmlStopParser(ctxt);
    }
};

ParseState& state_of(void* user) { return *static_cast<ParseState*>(user); }

// Runs a callback body: no exception may cross libxml2's C frames, so one
// (out of memory) fails the parse instead.
template <class Body>
void guarded(ParseState& st, Body&& body) noexcept {
    try {
        body();
    } catch (...) {
        // Building the message can itself run out of memory, hence the second try; the parser is
        // stopped either way.
        try {
            st.fail("XML parse error: out of memory");
        } catch (...) {
            xmlStopParser(st.ctxt);
        }
    }
}

void on_start(void* user, const xmlChar* name, const xmlChar** atts) {
    ParseState& st = state_of(user);
    if (st.failure) return;
    guarded(st, [&] {
        // The check runs before the push, so the 127th nested element is accepted and the 128th
        // fails. This also bounds the depth of the tree that is built.
        if (st.open.size() >= static_cast<std::size_t>(kMaxElementDepth)) {
            st.fail(fmt::format("XML parse error: elements nested deeper than {} levels", kMaxElementDepth));
            return;
        }
        OpenElement e;
        e.name = std::string(as_view(name));
        if (atts != nullptr) {
            // SAX1 passes attributes as a flat array of name, value, name, value, ended by a null
            // name, hence the step of two. The "@" prefix keeps an attribute apart from a child
            // element of the same name.
            for (const xmlChar** a = atts; a[0] != nullptr; a += 2) {
                e.map.insert_or_assign(std::string("@").append(as_view(a[0])), Value(as_view(a[1])));
            }
        }
        // libxml2 reports the start tag before it consumes its end: "/>"
        // marks an empty-element tag.
        const xmlParserInputPtr in = st.ctxt->input;
        e.empty_tag = in != nullptr && in->cur != nullptr && in->cur < in->end && in->cur[0] == '/';
        if (st.open.empty() && !st.root) st.root = e.name;
        st.seen_element = true;
        st.open.push_back(std::move(e));
    });
}

// Files a finished value under the innermost element still open. Call it only after the element
// itself has been popped, or the value would land inside its own entry.
void place(ParseState& st, std::string_view name, Value value) {
    if (!st.open.empty()) {
        insert_xml_child(st.open.back().map, name, std::move(value));
    } else {
        st.result.insert_or_assign(name, std::move(value));
    }
}

void on_end(void* user, const xmlChar* /*name*/) {
    ParseState& st = state_of(user);
    if (st.failure || st.open.empty()) return;
    guarded(st, [&] {
        OpenElement e = std::move(st.open.back());
        st.open.pop_back();
        Value value;
        // The two spellings of an empty element differ in the tree: a self-closing tag without
        // attributes stays Null, while a start and end tag with nothing between them gives an
        // empty Object.
        if (e.empty_tag) {
            if (!e.map.empty()) value = Value(std::move(e.map));
        } else {
            // Pieces on both sides of a child were joined before this trim: text "a", child b,
            // then text "c" gives "#text" = "ac" beside b. Trimming also drops the whitespace that
            // indentation leaves between children.
            const std::string_view text = base::trim_white_space(e.text);
            if (!text.empty()) e.map.insert_or_assign(std::string_view("#text"), Value(text));
            // Text alone collapses to a plain String. With an attribute or child present the map
            // has more than one entry, so the Object form is kept and the text stays under
            // "#text".
            if (e.map.size() == 1 && e.map.begin()->first.view() == "#text") {
                value = e.map.begin()->second;
            } else {
                value = Value(std::move(e.map));
            }
        }
        place(st, st.open.empty() ? std::string_view(*st.root) : std::string_view(e.name), std::move(value));
    });
}

// Text and CDATA sections both become the element's text.
void on_text(void* user, const xmlChar* ch, int len) {
    ParseState& st = state_of(user);
    // Text outside the root element has no open entry to go to and is ignored.
    if (st.failure || st.open.empty()) return;
    guarded(st, [&] { st.open.back().text.append(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(len)); });
}

// Called for a reference to an entity that is neither predefined nor a
// character reference: such entities are never expanded.
void on_reference(void* user, const xmlChar* name) {
    ParseState& st = state_of(user);
    guarded(st, [&] { st.fail(fmt::format("unsupported entity reference '&{};'", as_view(name))); });
}

// Answering null for each lookup makes even an entity declared in the document's own DTD look
// undeclared, so a reference to it ends in on_error or on_reference instead of being expanded.
xmlEntityPtr no_entity(void* /*user*/, const xmlChar* /*name*/) { return nullptr; }

// libxml2 fills the context's last error before it calls the handler.
void on_error(void* user, const char* /*format*/, ...) {
    ParseState& st = state_of(user);
    guarded(st, [&] {
        const xmlError& error = st.ctxt->lastError;
        std::string_view message = error.message != nullptr ? std::string_view(error.message) : "malformed document";
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.remove_suffix(1);
        // Tested before the level filter below, because libxml2 can report an undeclared entity as
        // a mere warning, which that filter would drop.
        if (error.code == XML_ERR_UNDECLARED_ENTITY || error.code == XML_WAR_UNDECLARED_ENTITY) {
            // Entities beyond the predefined five are never expanded.
            st.fail(fmt::format("unsupported entity reference: {}", message));
            return;
        }
        // Warnings and namespace complaints do not fail a parse, since names are kept as written
        // and no prefix is resolved. Of the remaining errors the first is kept.
        if (error.level < XML_ERR_ERROR || error.domain == XML_FROM_NAMESPACE || st.xml_error) return;
        st.xml_error = fmt::format("{} at line {} column {}", message, error.line, error.int2);
        st.xml_error_code = error.code;
    });
}

// The stack runs from the root inwards, so the names come out outermost first, as in "a, b" for b
// left open inside a.
std::string unclosed_names(const std::vector<OpenElement>& open) {
    std::string out;
    for (const OpenElement& e : open) {
        if (!out.empty()) out += ", ";
        out += e.name;
    }
    return out;
}

// Covers scalar kinds only; write_element handles Null, Array and Object before it gets here. Any
// other kind adds nothing, which leaves an empty element.
void append_scalar_text(std::string& out, const Value& v) {
    switch (v.kind()) {
    case core::ValueKind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case core::ValueKind::Integer: out += std::to_string(v.as_int()); return;
    case core::ValueKind::Float: out += escape_xml(base::plain_float_text(v.as_float())); return;
    case core::ValueKind::String: out += escape_xml(v.as_string()); return;
    default: return;
    }
}

// Here depth sets the indentation and level counts recursion. They part ways at arrays, which add
// a level but no indentation, so the nesting limit has to be tested on level.
bool write_element(std::string& out, std::string_view name, const Value& value, int depth, int level) {
    if (level > kMaxValueDepth) return false;
    const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
    switch (value.kind()) {
    case core::ValueKind::Null:
        out.append(indent).append("<").append(name).append("/>\n");
        return true;
    // An array has no element of its own: each item is written under the same name, so item = [1,
    // 2] gives two item elements in a row. An empty array writes nothing, and nested arrays
    // flatten.
    case core::ValueKind::Array:
        for (const Value& e : value.as_array()) {
            if (!write_element(out, name, e, depth, level + 1)) return false;
        }
        return true;
    case core::ValueKind::Object: {
        // Members are sorted into attributes, text and children before anything is written,
        // because attributes belong in the start tag wherever they sit in the map. The views and
        // pointers borrow from value, which must stay unchanged until the children are written.
        std::string attributes;
        const Value* text = nullptr;
        std::vector<std::pair<std::string_view, const Value*>> children;
        for (const auto& [key, member] : value.as_object()) {
            const std::string_view k = key.view();
            if (!k.empty() && k.front() == '@') {
                if (member.is_string()) {
                    attributes.append(" ").append(k.substr(1)).append("=\"").append(escape_xml(member.as_string()));
                    attributes.append("\"");
                }
            } else if (k == "#text") {
                if (member.is_string()) text = &member;
            } else {
                children.emplace_back(k, &member);
            }
        }
        out.append(indent).append("<").append(name).append(attributes);
        if (!children.empty()) {
            out.append(">\n");
            // Beside children the text gets a line of its own, one step deeper than the tag.
            // Without children it is written tight against the tags, so no whitespace is added to
            // it.
            if (text != nullptr) out.append(indent).append("  ").append(escape_xml(text->as_string())).append("\n");
            for (const auto& [child_name, child] : children) {
                if (!write_element(out, child_name, *child, depth + 1, level + 1)) return false;
            }
            out.append(indent).append("</").append(name).append(">\n");
        } else if (text != nullptr) {
            out.append(">").append(escape_xml(text->as_string())).append("</").append(name).append(">\n");
        } else {
            out.append("/>\n");
        }
        return true;
    }
    default:
        out.append(indent).append("<").append(name).append(">");
        append_scalar_text(out, value);
        out.append("</").append(name).append(">\n");
        return true;
    }
}

}  // namespace

base::Result<core::Value, std::string> xml_to_value(std::string_view text) {
    // Empty or blank input counts as an empty document rather than an error. It also means the
    // chunk loop below has at least one byte to feed.
    if (base::trim_white_space(text).empty()) return Value(ValueMap{});

    base::xml::ensure_libxml2_initialized();

    ParseState st;
    xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(nullptr, nullptr, nullptr, 0, nullptr);
    if (ctxt == nullptr) return base::unexpected(std::string("XML parse error: out of memory"));
    st.ctxt = ctxt;
    // Element callbacks without namespace processing (names stay as
    // written); no network, no DTD loading; the
    // text's own encoding (values hold UTF-8) whatever the declaration says.
    xmlCtxtUseOptions(ctxt, XML_PARSE_SAX1 | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                                XML_PARSE_IGNORE_ENC);
    // Substitution only decodes the predefined entities and character
    // references in attribute values: no other entity is ever known (see
    // no_entity), so nothing is expanded or fetched.
    ctxt->replaceEntities = 1;
    ctxt->loadsubset = 0;
    ctxt->validate = 0;
    ctxt->userData = &st;
    xmlSAXHandler& sax = *ctxt->sax;
    // Clearing the whole table removes libxml2's default tree-building callbacks, so just the ones
    // set below run. It has to follow the options call, since the options that silence errors can
    // null the error callbacks.
    sax = xmlSAXHandler{};
    sax.initialized = 1;
    sax.startElement = on_start;
    sax.endElement = on_end;
    sax.characters = on_text;
    sax.cdataBlock = on_text;
    sax.ignorableWhitespace = on_text;
    sax.reference = on_reference;
    sax.getEntity = no_entity;
    sax.getParameterEntity = no_entity;
    sax.error = on_error;
    sax.fatalError = on_error;
    sax.warning = on_error;
    xmlSwitchEncoding(ctxt, XML_CHAR_ENCODING_UTF8);

    // xmlParseChunk takes its length as an int, so the text goes in pieces of at most 2^30 bytes,
    // which fit. A text of 2^30 + 5 bytes takes two calls, and only the second, with 5 bytes, is
    // flagged as last.
    constexpr std::size_t kChunk = 1U << 30;
    std::size_t at = 0;
    do {
        const std::size_t n = std::min(kChunk, text.size() - at);
        const bool last = at + n == text.size();
        xmlParseChunk(ctxt, text.data() + at, static_cast<int>(n), last ? 1 : 0);
        at += n;
    } while (at < text.size() && !st.failure && !st.xml_error);
    // Entity declarations of a DTD are kept (never used) in a document that
    // the context does not own.
    if (ctxt->myDoc != nullptr) xmlFreeDoc(ctxt->myDoc);
    ctxt->myDoc = nullptr;
    xmlFreeParserCtxt(ctxt);

    // Our own failure outranks libxml2's error, because stopping the parser early can leave a less
    // helpful error behind it.
    if (st.failure) return base::unexpected(std::move(*st.failure));
    if (st.xml_error) {
        // A document without any element (only a declaration or comments).
        if (!st.seen_element &&
            (st.xml_error_code == XML_ERR_DOCUMENT_EMPTY || st.xml_error_code == XML_ERR_DOCUMENT_END)) {
            return Value(ValueMap{});
        }
        // Input that ends with elements still open is reported by their names instead of by
        // libxml2's message.
        if (!st.open.empty() && (st.xml_error_code == XML_ERR_TAG_NOT_FINISHED ||
                                 st.xml_error_code == XML_ERR_DOCUMENT_END)) {
            return base::unexpected(fmt::format("XML parse error: unclosed tags: {}", unclosed_names(st.open)));
        }
        return base::unexpected(fmt::format("XML parse error: {}", *st.xml_error));
    }
    // Catches open elements when no error was recorded, so a partial tree is not returned as a
    // result.
    if (!st.open.empty()) {
        return base::unexpected(fmt::format("XML parse error: unclosed tags: {}", unclosed_names(st.open)));
    }
    return Value(std::move(st.result));
}

void insert_xml_child(core::ValueMap& parent, std::string_view name, core::Value child) {
    Value* existing = parent.find(name);
    if (existing == nullptr) {
        parent.insert_or_assign(name, std::move(child));
    } else if (existing->is_array()) {
        // An Array here means the name has already repeated: the values on_end passes in are Null,
        // String or Object, never an Array. A caller passing an Array as the first child would
        // have later ones appended into it.
        existing->as_array().push_back(std::move(child));
    } else {
        core::ValueArray pair;
        pair.reserve(2);
        // Moving out of the slot is fine because the assignment below overwrites it. The earlier
        // child goes in first to keep document order.
        pair.push_back(std::move(*existing));
        pair.push_back(std::move(child));
        *existing = Value(std::move(pair));
    }
}

std::string escape_xml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the ampersand of an entity just written is not escaped again.
    // Quotes are covered too, which lets the same function serve attribute values and text.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

bool write_xml_element(std::string& out, std::string_view name, const core::Value& value, int depth) {
    // Indentation can start at any depth, but the nesting count starts at 0 for each call.
    return write_element(out, name, value, depth, 0);
}

core::Value select_xml_path(const core::Value& tree, std::string_view path) {
    const Value* current = &tree;
    std::size_t at = 0;
    // The bound includes path.size() so that an empty path or a trailing slash still runs through
    // as an empty segment. For "a/b" the segments start at 0 and 2, then at becomes 4 and the loop
    // ends.
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(at, end - at);
        at = end + 1;
        if (segment.empty()) continue;
        // Only Objects can be stepped into. A segment that meets an Array, as repeated elements
        // produce, gives Null; there is no index syntax.
        if (!current->is_object()) return Value();
        current = current->as_object().find(segment);
        if (current == nullptr) return Value();
    }
    // Returns a copy, so the result stays valid after the caller's tree is gone.
    return *current;
}

}  // namespace vantiro::nodes::xml
