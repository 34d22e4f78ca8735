#pragma once
// Removing row values from database driver messages.
//
// Servers put row data into their errors: the duplicate value of a MySQL
// unique violation, the key values of a PostgreSQL constraint violation, the
// failing row of a not-null violation, the offending input of a data
// exception. These functions replace such values by kRedactionMarker, so a
// reader sees where something was taken out and a second pass recognises text
// already handled. All are pure, never fail, and may run on any thread.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantiro::redact {

inline constexpr std::string_view kRedactionMarker = "<redacted-by-redact_driver_error>";

// The entry point for an error that came from the database server: rules
// chosen by the class of `sqlstate` (its first two characters: 22 data
// exceptions, 23 integrity violations, anything else), for the display form
// or, with `debug_form`, the structural debug form of the error.
std::string redact_driver_error(std::string_view text, std::optional<std::string_view> sqlstate, bool debug_form);

// The pattern pass for the three value-bearing messages ("Duplicate entry
// '...' for key", "Key (...)=(...)", "Failing row contains (...)"); the text
// and whether anything changed.
std::pair<std::string, bool> redact_driver_message_values(std::string_view text);

// Replaces the double-quoted value after each occurrence of each prefix.
std::pair<std::string, bool> redact_quoted_fields(std::string_view text, const std::vector<std::string_view>& prefixes);

// Cuts the text after the first ")=(" (where a key listing turns into key
// values) and appends the marker.
std::pair<std::string, bool> cut_at_key_value_opening(std::string_view text);

}  // namespace vantiro::redact
