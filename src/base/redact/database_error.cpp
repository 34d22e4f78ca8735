/*
 * Builds the outgoing text by running the driver-message redaction first, then path masking for
 * errors not from the server, then URL masking on the result.
 */
#include "base/redact/database_error.hpp"

#include <optional>
#include <string_view>

#include "base/redact/driver_error_redact.hpp"
#include "base/redact/url_mask.hpp"

namespace vantiro::redact {

namespace {

std::string redacted(const sql::SqlError& error, std::string text, bool debug_form) {
    // Stays empty for errors without a server SQLSTATE, which leaves redact_driver_error with its
    // pattern pass alone.
    std::optional<std::string_view> code;
    if (error.is_database() && error.code()) code = *error.code();
    text = redact_driver_error(text, code, debug_form);
    if (!error.is_database()) text = mask_path_text(text);
    return mask_db_url_text(text);
}

}  // namespace

std::string redact_database_error(const sql::SqlError& error) { return redacted(error, error.display(), false); }

std::string redact_database_error_debug(const sql::SqlError& error) { return redacted(error, error.debug(), true); }

}  // namespace vantiro::redact
