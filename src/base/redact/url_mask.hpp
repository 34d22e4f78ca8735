#pragma once
// Masking connection URLs and file paths in free text (error messages, log
// lines, configuration echoes) before it leaves the process. Pure; never fail.
#include <cstddef>
#include <string>
#include <string_view>

namespace vantiro::redact {

inline constexpr std::string_view kUnparseableDbUrl = "<unparseable-db-url>";

// Rewrites every "scheme://..." URL in `text` without credentials, query or
// fragment: "scheme://***@host:port/path" ("***@" only when the URL carried a
// user name or password). A URL that does not parse becomes
// "<unparseable-db-url>"; a "://" with no scheme before it makes the result end
// with " <unparseable-db-url>".
std::string mask_db_url_text(std::string_view text);

// Replaces certificate subject values ("CN=<masked>") and file-system paths
// ("<path>", or "<path>/name" for a harmless configuration or log file name).
std::string mask_path_text(std::string_view text);

// The position of the first tab, line feed, form feed, carriage return, space,
// double quote, apostrophe, closing parenthesis or backtick at or after
// `start`, or the text's length.
std::size_t find_url_end(std::string_view text, std::size_t start) noexcept;

}  // namespace vantiro::redact
