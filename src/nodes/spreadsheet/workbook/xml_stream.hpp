#pragma once
// Event-driven reading of the XML members of a workbook. Documents with a
// document type declaration are refused (workbooks never carry one), so no
// entity other than the five predefined ones and character references is
// ever expanded, and nothing is fetched from the network.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nodes/spreadsheet/workbook.hpp"
#include "nodes/spreadsheet/workbook/zip_archive.hpp"

namespace vantiro::nodes::spreadsheet {

struct XmlAttr {
    std::string_view local;
    std::string_view uri;
    std::string_view value;
};

class XmlHandler {
public:
    virtual ~XmlHandler() = default;
    virtual void start(std::string_view local, std::string_view uri, std::span<const XmlAttr> attrs) = 0;
    virtual void end(std::string_view local, std::string_view uri) = 0;
    // Character data (entity references resolved), possibly in several pieces.
    virtual void text(std::string_view /*chars*/) {}

    // Ends the reading with this error (called from a callback).
    void fail(WorkbookError error);
    // Stops the reading without an error (the handler has all it needs).
    void stop();

    // The value of attribute `local` (any namespace when `uri` is empty).
    static const XmlAttr* find(std::span<const XmlAttr> attrs, std::string_view local, std::string_view uri = {});

private:
    friend WorkbookResult<base::Unit> parse_xml_member(const ZipArchive&, std::string_view, XmlHandler&);
    void* parser_ = nullptr;
    bool stopped_ = false;
    std::optional<WorkbookError> failure_;
};

// Reads the archive member as XML, streaming, into `handler`.
WorkbookResult<base::Unit> parse_xml_member(const ZipArchive& archive, std::string_view member, XmlHandler& handler);

}  // namespace vantiro::nodes::spreadsheet
