#pragma once
// The work of PDFReaderNode: reading a document and its page-range texts
// ("1-3, 5, +7").
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nodes/common/node_helpers.hpp"

namespace vantiro::nodes {

// The selected page numbers of a document with `page_count` pages, ascending
// and distinct. Pieces are separated by ","; blank pieces are skipped; the
// first bad piece ends the parse with InvalidInput naming "pages".
NodeOutcome<std::vector<std::uint64_t>> parse_page_ranges(std::string_view text, std::uint64_t page_count);

// Reads the PDF at `resolved` (errors name `shown`, the path as given) and
// gives the node's outputs: `text` (the selected pages' non-empty texts
// joined by line feeds), `pages`, `page_count` and `metadata` (the
// information dictionary's text entries, or Null). A document that needs a
// password fails as unparsable. Blocks.
NodeOutcome<ValueMap> read_pdf_document(const std::filesystem::path& resolved, const std::string& shown,
                                        const std::optional<std::string>& pages, bool extract_metadata);

}  // namespace vantiro::nodes
