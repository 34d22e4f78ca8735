/*
 * Reports a finished bulk write as events and returns the same numbers as a value, with the first
 * error redacted and shortened once for both.
 */
#include "tarnwell/events/bulk_outcome.hpp"

#include "base/diag/event.hpp"
#include "base/redact/driver_error_redact.hpp"
#include "base/text/utf8.hpp"

namespace vantiro::tarnwell {

namespace {
constexpr std::string_view kTarget = "vantiro_tarnwell::nodes::bulk";
constexpr std::size_t kMaxErrorChars = 256;
}  // namespace

std::string bulk_error_excerpt(std::string_view error) {
    // Redaction sees the whole message; cutting first could leave half of a quoted value that it
    // no longer recognises.
    std::string text = redact::redact_driver_message_values(error).first;
    // `at` is a byte offset while the loop counts characters: 300 two-byte characters are cut at
    // byte 512.
    std::size_t at = 0;
    for (std::size_t chars = 0; at < text.size() && chars < kMaxErrorChars; ++chars) at = base::utf8_next(text, at).end;
    text.resize(at);
    return text;
}

BulkOutcome log_bulk_outcome(std::string_view operation, std::string_view model, std::int64_t attempted,
                             std::int64_t succeeded, std::int64_t failed, std::optional<std::string_view> first_error) {
    BulkOutcome outcome{operation, std::string(model), attempted, succeeded, failed, std::nullopt};
    if (first_error) outcome.first_error = bulk_error_excerpt(*first_error);
    VANTIRO_INFO(kTarget, "tarnwell.bulk.complete", diag::str("operation", operation), diag::str("model", model),
                 diag::display("attempted", attempted), diag::display("succeeded", succeeded), diag::display("failed", failed));
    // Zero and negative counts give no warning: 3 items that changed 5 rows arrive as -2.
    if (failed > 0) {
        VANTIRO_WARN(kTarget, "tarnwell.bulk.partial_failure", diag::str("operation", operation),
                     diag::str("model", model), diag::display("attempted", attempted), diag::display("failed", failed),
                     diag::str("first_error", outcome.first_error ? *outcome.first_error : std::string("unknown")));
    }
    return outcome;
}

}  // namespace vantiro::tarnwell
