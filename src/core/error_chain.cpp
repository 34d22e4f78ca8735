/*
 * Sorts each link by its run-time type: one that wraps a SqlError goes to the database-error
 * renderer, while another link is reduced to its display text and passed through two text filters.
 * The chain walk repeats the same test to know where to stop.
 */
#include "core/error_chain.hpp"

#include "base/redact/database_error.hpp"
#include "base/redact/driver_error_redact.hpp"
#include "base/redact/url_mask.hpp"
#include "base/sql/error.hpp"

namespace vantiro::core {

namespace {
const sql::SqlError* as_driver_error(const ErrorSource& error) {
    const auto* link = dynamic_cast<const ErrorSourceOf<sql::SqlError>*>(&error);
    return link ? &link->error() : nullptr;
}
}  // namespace

std::string redact_chain_link_text(std::string_view text) {
    return redact::mask_db_url_text(redact::redact_driver_message_values(text).first);
}

std::string redact_chain_link(const ErrorSource& error) {
    if (const sql::SqlError* driver = as_driver_error(error)) return redact::redact_database_error(*driver);
    return redact_chain_link_text(error.to_string());
}

std::string render_error_source_chain(const ErrorSource* first_cause) {
    std::string out;
    for (const ErrorSource* cause = first_cause; cause != nullptr; cause = cause->source()) {
        out += " -> ";
        out += redact_chain_link(*cause);
        // Tested after the append, so the driver error's own text is still shown.
        if (as_driver_error(*cause)) break;
    }
    return out;
}

}  // namespace vantiro::core
