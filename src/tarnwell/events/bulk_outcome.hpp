#pragma once
// The one report of a finished bulk write: an INFO event
// "tarnwell.bulk.complete" with its counts, and, when some items did not take
// effect, a WARN event "tarnwell.bulk.partial_failure" carrying the first
// error with the driver's literal values redacted and cut to 256 characters
// (never inside a character).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantiro::tarnwell {

struct BulkOutcome {
    std::string_view operation;  // "bulk_create", "bulk_update", "bulk_delete", "bulk_upsert"
    std::string model;
    std::int64_t attempted = 0;
    std::int64_t succeeded = 0;
    // As the caller counts it; may be negative (a statement touched more rows than there were items).
    std::int64_t failed = 0;
    std::optional<std::string> first_error;
};

// `operation` must outlive the outcome (a literal).
BulkOutcome log_bulk_outcome(std::string_view operation, std::string_view model, std::int64_t attempted,
                             std::int64_t succeeded, std::int64_t failed, std::optional<std::string_view> first_error);

// The first error as a bulk report carries it: values redacted, at most 256 characters.
std::string bulk_error_excerpt(std::string_view error);

}  // namespace vantiro::tarnwell
