// PDFReaderNode: the text of a PDF file, page by page, with an optional page
// range and the document information dictionary. All PDF work runs as one
// job on the blocking pool.
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include "base/text/utf8.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/file/file_io.hpp"
#include "nodes/file/file_nodes.hpp"
#include "nodes/file/pdf_reader.hpp"

namespace vantiro::nodes {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// Shared by the node's type_name and the factory's metadata, so both report the same name.
constexpr std::string_view kTypeName = "PDFReaderNode";
// The keys the factory reads from the configuration.
constexpr std::string_view kConfigurationKeys[] = {"extract_metadata", "pages"};

// The node asks for the long texts and the factory for the short ones; the flag changes
// descriptions only, so names and types agree in both.
std::vector<core::ParamDef> ports_in(bool long_texts) {
    return {port("file_path", ParamType::of(ParamKind::String), true, {}, "Path to the PDF file"),
            port("pages", ParamType::of(ParamKind::String), false, {},
                 long_texts ? "Page range (e.g. 1-5, 1,3,5, 1-3,7)" : "Page range (e.g. 1-5, 1,3,5)"),
            port("extract_metadata", ParamType::of(ParamKind::Bool), false, {},
                 "Whether to extract PDF metadata (default: false)")};
}
// These names must match the keys read_pdf_document inserts. "pages" is an array of objects here,
// whereas the input of that name is a range text.
std::vector<core::ParamDef> ports_out(bool long_texts) {
    return {port("text", ParamType::of(ParamKind::String), false, {}, "Full extracted text"),
            port("pages", ParamType::array_of(ParamKind::Object), false, {},
                 long_texts ? "Array of page objects with page_number and text" : "Array of page objects"),
            port("page_count", ParamType::of(ParamKind::Integer), false, {},
                 long_texts ? "Total number of pages in the PDF" : "Total number of pages"),
            port("metadata", ParamType::of(ParamKind::Object), false, {},
                 long_texts ? "PDF metadata (author, title, etc.)" : "PDF metadata")};
}

// poppler reports problems through one process-wide function; the last
// message of the calling thread becomes the parser's error text instead of
// a line on standard error.
thread_local std::string last_poppler_message;

// Each message overwrites the one before, so a load that reports several problems leaves only the
// last.
void keep_poppler_message(const std::string& message, void* /*closure*/) { last_poppler_message = message; }

// The handler is global to the process, so it is installed once however many jobs start together;
// the messages still stay apart because the variable it writes is per thread.
void route_poppler_messages() {
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function(keep_poppler_message, nullptr); });
}

// The length is passed explicitly because a poppler byte_array carries no terminating null.
std::string utf8_of(const poppler::ustring& text) {
    const poppler::byte_array bytes = text.to_utf8();
    return base::utf8_lossy(std::string_view(bytes.data(), bytes.size()));
}

// The information dictionary's text entries, keyed by name.
ValueMap info_metadata(const poppler::document& doc) {
    ValueMap out;
    for (const std::string& key : doc.info_keys()) {
        std::string value = utf8_of(doc.info_key(key));
        // Blank entries are left out, so a dictionary with nothing but blank values gives an empty
        // map, which the caller turns into no metadata.
        if (!value.empty()) out.insert_or_assign(base::utf8_lossy(key), Value(value));
    }
    return out;
}

}  // namespace

// Runs in a fixed order: read the bytes, open the document, extract every page's text, resolve the
// selection, then build the outputs. The selection comes after opening because its upper limit is
// the document's own page count.
NodeOutcome<ValueMap> read_pdf_document(const std::filesystem::path& resolved, const std::string& shown,
                                        const std::optional<std::string>& pages, bool extract_metadata) {
    // The cap is INT_MAX because poppler takes the data length as an int; a larger size would not
    // survive the cast below.
    auto read = file_io::read_bounded(resolved, static_cast<std::uint64_t>(INT_MAX));
    if (!read) return base::unexpected(io_failure(fmt::format("failed to read PDF file '{}'", shown), read.error().text));
    if (read->refusal == file_io::ReadRefusal::TooLarge) {
        return base::unexpected(io_failure(fmt::format("failed to read PDF file '{}'", shown),
                                           fmt::format("file larger than {} bytes", INT_MAX)));
    }
    // poppler does not copy raw data, so these bytes must outlive `doc`. `read` is declared first
    // and therefore destroyed after it.
    const std::vector<std::uint8_t>& bytes = read->bytes;

    route_poppler_messages();
    // Pool threads are reused, so a message left by an earlier document would otherwise be
    // reported for this one. Clearing, loading and reading it back must all stay on the same
    // thread.
    last_poppler_message.clear();
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(
        reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size())));
    // A null test alone is not enough: poppler returns a document object for a file that still
    // needs its password, and that object is locked.
    if (doc == nullptr || doc->is_locked()) {
        std::string why = doc != nullptr ? "the document is encrypted and needs a password"
                          : last_poppler_message.empty() ? "not a readable PDF document"
                                                         : last_poppler_message;
        return base::unexpected(io_failure(fmt::format("failed to parse PDF '{}'", shown), std::move(why)));
    }
    const int count = doc->pages();
    const auto page_count = static_cast<std::uint64_t>(count < 0 ? 0 : count);
    std::vector<std::string> texts;
    texts.reserve(page_count);
    // Every page adds exactly one entry, an empty string if the page cannot be created, so page n
    // is always at texts[n - 1].
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        // poppler ends a page's text with line breaks and a form feed; the
        // page text is what stands before them.
        const std::string text = page != nullptr ? utf8_of(page->text()) : std::string();
        texts.emplace_back(base::trim_white_space_end(text));
    }

    std::vector<std::uint64_t> selected;
    if (pages) {
        auto parsed = parse_page_ranges(*pages, page_count);
        if (!parsed) return base::unexpected(std::move(parsed.error()));
        selected = std::move(*parsed);
    } else {
        for (std::uint64_t n = 1; n <= page_count; ++n) selected.push_back(n);
    }
    std::string text;
    core::ValueArray page_values;
    page_values.reserve(selected.size());
    for (std::uint64_t n : selected) {
        // n is at least 1 on both routes, so n - 1 cannot wrap. Mixing an element with a temporary
        // makes the expression a copy, which the const reference keeps alive for this iteration.
        const std::string& page_text = n <= texts.size() ? texts[n - 1] : std::string();
        // Empty pages add neither text nor separator but still get their object below: pages "A",
        // "", "B" give the text "A\nB" and three entries in `pages`.
        if (!page_text.empty()) {
            if (!text.empty()) text.push_back('\n');
            text += page_text;
        }
        page_values.emplace_back(ValueMap{{"page_number", Value(static_cast<std::int64_t>(n))}, {"text", Value(page_text)}});
    }
    // Stays a default Value both when metadata was not requested and when the document has no
    // usable entries; the output key is set either way.
    Value metadata;
    if (extract_metadata) {
        ValueMap info = info_metadata(*doc);
        if (!info.empty()) metadata = Value(std::move(info));
    }
    ValueMap out;
    out.insert_or_assign(std::string_view("metadata"), std::move(metadata));
    // This is the document's total, not the number selected: "1-2" on a ten-page file reports 10
    // with two page objects.
    out.insert_or_assign(std::string_view("page_count"), Value(static_cast<std::int64_t>(page_count)));
    out.insert_or_assign(std::string_view("pages"), Value(std::move(page_values)));
    out.insert_or_assign(std::string_view("text"), Value(text));
    return out;
}

namespace {

// Holds the configured defaults and lets each execution override them from its inputs, then hands
// the actual reading to read_pdf_document on the blocking pool.
class PdfReaderNode final : public core::nodes::PortedNode {
public:
    PdfReaderNode(bool extract_metadata, std::optional<std::string> pages)
        : PortedNode(ports_in(true), ports_out(true), kConfigurationKeys), extract_metadata_(extract_metadata), pages_(std::move(pages)) {}
    std::string_view type_name() const override { return kTypeName; }

    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        auto path = get_required_string(in, "file_path");
        if (!path) co_return base::unexpected(std::move(path.error()));
        bool metadata = extract_metadata_;
        // An input wins only when it is a Bool, so false can switch off a configured true; a value
        // of another kind is ignored and the configured setting stands.
        if (const Value* v = in.find("extract_metadata"); v != nullptr && v->is_bool()) metadata = v->as_bool();
        std::optional<std::string> pages = pages_;
        // Works on a copy of the configured range, which remains in force when the input yields no
        // string.
        if (auto given = get_optional_string(in, "pages")) pages = std::move(given);
        auto checked = guarded_path(*path, "file_path");
        if (!checked) co_return base::unexpected(std::move(checked.error()));
        // The job owns all it needs and does not capture the node or refer to the coroutine's
        // locals. `resolved` is the path that gets opened; `shown` keeps the caller's spelling for
        // error texts.
        auto job = [resolved = std::move(*checked), shown = std::move(*path), pages = std::move(pages), metadata]() {
            return read_pdf_document(resolved, shown, pages, metadata);
        };
        co_return co_await blocking_job("PDF read", std::move(job));
    }

private:
    // Default from the configuration, read but not changed by execute, so one execution's override
    // does not carry over to the next.
    bool extract_metadata_;
    std::optional<std::string> pages_;
};

// Publishes the node's metadata and turns a configuration into a node, reading the same two keys
// that kConfigurationKeys lists.
class PdfReaderFactory final : public core::nodes::MetadataFactory {
public:
    PdfReaderFactory()
        : MetadataFactory(core::nodes::make_metadata(kTypeName, "Extracts text content from PDF files", "file",
                                                     core::nodes::without_descriptions(ports_in(false)),
                                                     core::nodes::without_descriptions(ports_out(false)),
                                                     {"file", "pdf", "text", "io"})) {}
    // A missing or non-Bool "extract_metadata" becomes false rather than an error. The range text
    // is stored unparsed, so a malformed one shows up when the node executes, not here.
    core::CreateResult create(ValueMap config) const override {
        bool metadata = false;
        if (const Value* v = config.find("extract_metadata"); v != nullptr && v->is_bool()) metadata = v->as_bool();
        return core::NodePtr(std::make_unique<PdfReaderNode>(metadata, get_optional_string(config, "pages")));
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_pdf_reader_factory() { return std::make_unique<PdfReaderFactory>(); }
void register_pdf_reader(core::NodeRegistry& registry) { (void)registry.register_factory(make_pdf_reader_factory()); }

}  // namespace vantiro::nodes
