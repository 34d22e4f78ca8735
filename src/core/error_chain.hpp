#pragma once
// The cause chain of an error as text fit to show: each cause as " -> " and
// its text, with row values redacted and connection URLs masked. A database
// driver error ends the chain (its own causes are internal to the driver).
#include <string>
#include <string_view>

#include "core/error_source.hpp"

namespace vantiro::core {

// One link: a database driver error through the database-error renderer;
// any other error's display text with value-bearing driver messages redacted
// and URLs masked.
std::string redact_chain_link(const ErrorSource& error);
// The same for the display text of an error that is not a driver error.
std::string redact_chain_link_text(std::string_view text);

// " -> {link}" for `first_cause` and each cause after it, up to and
// including the first database driver error; empty for no cause.
std::string render_error_source_chain(const ErrorSource* first_cause);

}  // namespace vantiro::core
