/*
 * Streams an archive member through libxml2's push parser and passes its SAX2 events to an
 * XmlHandler, which travels as the parser's user data. The callbacks convert libxml2's pointers to
 * string views without copying the text. A handler can end the reading from inside a callback: its
 * flag and the halted parser make the chunk loop stop the archive stream too. The outcome is then
 * chosen in a fixed order: the handler's error, the archive's error, a deliberate stop as success,
 * and last an XML error.
 */
#include "nodes/spreadsheet/workbook/xml_stream.hpp"

#include <memory>
#include <vector>

#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include "base/xml/libxml_init.hpp"

namespace vantiro::nodes::spreadsheet {
namespace {

// libxml2 passes a null URI for names without a namespace, and building a string_view from null is
// undefined.
std::string_view view(const xmlChar* s) {
    return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

XmlHandler& handler_of(void* ctx) { return *static_cast<XmlHandler*>(ctx); }

void on_start(void* ctx, const xmlChar* local, const xmlChar* /*prefix*/, const xmlChar* uri, int /*nb_ns*/,
              const xmlChar** /*namespaces*/, int nb_attributes, int /*nb_defaulted*/, const xmlChar** attributes) {
    // Five entries per attribute: local name, prefix, URI, value start, value end.
    XmlAttr small[16];
    std::vector<XmlAttr> large;
    XmlAttr* attrs = small;
    if (nb_attributes > 16) {
        large.resize(static_cast<std::size_t>(nb_attributes));
        attrs = large.data();
    }
    for (int i = 0; i < nb_attributes; ++i) {
        // The third attribute, i = 2, starts at entry 10. Values are not null-terminated, so the
        // length comes from the two pointers.
        const xmlChar** a = attributes + 5 * i;
        attrs[i] = {view(a[0]), view(a[2]),
                    std::string_view(reinterpret_cast<const char*>(a[3]), static_cast<std::size_t>(a[4] - a[3]))};
    }
    handler_of(ctx).start(view(local), view(uri), std::span<const XmlAttr>(attrs, static_cast<std::size_t>(nb_attributes)));
}

void on_end(void* ctx, const xmlChar* local, const xmlChar* /*prefix*/, const xmlChar* uri) {
    handler_of(ctx).end(view(local), view(uri));
}

void on_text(void* ctx, const xmlChar* chars, int len) {
    handler_of(ctx).text(std::string_view(reinterpret_cast<const char*>(chars), static_cast<std::size_t>(len)));
}

void on_doctype(void* ctx, const xmlChar* /*name*/, const xmlChar* /*external_id*/, const xmlChar* /*system_id*/) {
    handler_of(ctx).fail(WorkbookError::failed("document type declarations are not accepted"));
}

xmlEntityPtr no_entity(void* /*ctx*/, const xmlChar* /*name*/) { return nullptr; }

// Keeps libxml2 from printing; the message is read later from the parser's last error.
void quiet(void* /*ctx*/, xmlErrorPtr /*error*/) {}

struct ParserFree {
    void operator()(xmlParserCtxt* p) const { xmlFreeParserCtxt(p); }
};

}  // namespace

void XmlHandler::fail(WorkbookError error) {
    // The first error wins, so a later one cannot hide the cause.
    if (!failure_) failure_ = std::move(error);
    stop();
}

void XmlHandler::stop() {
    stopped_ = true;
    // `parser_` is set only while chunks are streamed; at other times just the flag changes.
    if (parser_ != nullptr) xmlStopParser(static_cast<xmlParserCtxt*>(parser_));
}

const XmlAttr* XmlHandler::find(std::span<const XmlAttr> attrs, std::string_view local, std::string_view uri) {
    for (const XmlAttr& a : attrs) {
        if (a.local == local && (uri.empty() || a.uri == uri)) return &a;
    }
    return nullptr;
}

WorkbookResult<base::Unit> parse_xml_member(const ZipArchive& archive, std::string_view member, XmlHandler& handler) {
    base::xml::ensure_libxml2_initialized();

    xmlSAXHandler sax{};
    // Without this mark libxml2 ignores the namespace-aware element callbacks.
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = on_start;
    sax.endElementNs = on_end;
    sax.characters = on_text;
    sax.cdataBlock = on_text;
    sax.internalSubset = on_doctype;
    sax.externalSubset = on_doctype;
    sax.getEntity = no_entity;
    sax.getParameterEntity = no_entity;
    sax.serror = quiet;

    std::unique_ptr<xmlParserCtxt, ParserFree> parser(xmlCreatePushParserCtxt(&sax, &handler, nullptr, 0, nullptr));
    if (!parser) return base::unexpected(WorkbookError::failed("cannot create an XML parser"));
    xmlCtxtUseOptions(parser.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    // Clears the state of an earlier parse, so a handler can be used again; data its subclass
    // gathered stays.
    handler.parser_ = parser.get();
    handler.stopped_ = false;
    handler.failure_.reset();

    auto xml_failure = [&]() -> WorkbookError {
        const xmlError* e = xmlCtxtGetLastError(parser.get());
        std::string text = e != nullptr && e->message != nullptr ? std::string(e->message) : std::string("malformed XML");
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return WorkbookError::failed(fmt::format("{}: {}", member, text));
    };

    bool broken = false;
    auto streamed = archive.stream(member, [&](std::string_view chunk) {
        if (xmlParseChunk(parser.get(), chunk.data(), static_cast<int>(chunk.size()), 0) != 0 || handler.stopped_) {
            // A stop requested by the handler can also make xmlParseChunk return an error, so only
            // a failure without such a request counts as broken XML.
            broken = !handler.stopped_;
            return false;
        }
        return true;
    });
    handler.parser_ = nullptr;
    if (handler.failure_) return base::unexpected(std::move(*handler.failure_));
    if (!streamed) return base::unexpected(std::move(streamed.error()));
    // After a deliberate stop the rest of the document is never checked for being well formed.
    if (handler.stopped_) return base::Unit{};
    // The empty final chunk tells the parser that the input is complete, which exposes a document
    // cut off midway. It is skipped when the XML is already broken. Callbacks may still run during
    // it, hence the further checks of `failure_`.
    if (broken || xmlParseChunk(parser.get(), nullptr, 0, 1) != 0 || parser->wellFormed == 0) {
        if (handler.failure_) return base::unexpected(std::move(*handler.failure_));
        return base::unexpected(xml_failure());
    }
    if (handler.failure_) return base::unexpected(std::move(*handler.failure_));
    return base::Unit{};
}

}  // namespace vantiro::nodes::spreadsheet
