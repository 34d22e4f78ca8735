/*
 * Gives the SQL stores their common text and row handling: placeholder rewriting, sorting of
 * database errors, a host name and the decoding of execution rows. The functions share no state
 * and can be called in any order. Error classification picks a short kind first, then uses it for
 * both the log event and the returned message, with the redacted driver text going to the log
 * alone. Row decoding collects the columns, then checks the status and parses the metadata.
 */
#include "core/stores/sql/sql_helpers.hpp"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "base/diag/event.hpp"
#include "base/json/codec.hpp"
#include "base/redact/database_error.hpp"
#include "base/time/time_text.hpp"

namespace vantiro::core::stores {

// For example, "a = ? AND b = '?' AND c = ?" becomes "a = $1 AND b = '?' AND c = $2": the quoted
// mark is kept and uses up no number.
std::string core_qmark_to_dollar_placeholders(std::string_view sql) {
    std::string out;
    // Each placeholder grows by at least one character, so the spare 16 bytes spare short
    // statements a reallocation; a longer result still fits by growing.
    out.reserve(sql.size() + 16);
    bool in_literal = false;
    unsigned counter = 0;
    for (const char c : sql) {
        if (c == '\'') {
            in_literal = !in_literal;
            out += c;
        } else if (c == '?' && !in_literal) {
            ++counter;
            out += '$';
            out += std::to_string(counter);
        } else {
            out += c;
        }
    }
    return out;
}

// PostgreSQL reports the first two texts and SQLite the third, so one check serves both databases.
bool is_unique_violation(std::string_view message) noexcept {
    return message.find("already exists") != std::string_view::npos ||
           message.find("duplicate key") != std::string_view::npos ||
           message.find("UNIQUE constraint failed") != std::string_view::npos;
}

std::string_view task_queue_error_kind(const sql::SqlError& error) noexcept {
    using K = sql::SqlErrorKind;
    switch (error.kind()) {
        case K::Configuration:
        case K::Io:
        case K::Tls:
        case K::PoolClosed:
        case K::WorkerCrashed: return "connection_failed";
        case K::Database: {
            // SQLSTATE class 23 covers integrity constraint violations, such as 23505 for a
            // duplicate key. An error without a code counts as a backend error.
            const auto& code = error.code();
            if (code && code->size() >= 2 && code->starts_with("23")) return "constraint_violation";
            return "backend_error";
        }
        case K::PoolTimedOut: return "pool_timeout";
        default: return "protocol_error";
    }
}

std::string classify_task_queue_error(std::string_view operation, const sql::SqlError& error) {
    const std::string_view kind = task_queue_error_kind(error);
    const std::string redacted = redact::redact_database_error(error);
    VANTIRO_EVENT(diag::Level::Error, "vantiro_core::task_queue", "task queue backend error",
                  diag::str("operation", operation), diag::str("error_class", kind), diag::str("error", redacted));
    return fmt::format("{}: task queue {} failed", kind, operation);
}

std::string worker_hostname() {
    // The return copies the text into a std::string, so later changes to the environment do not
    // affect the result.
    if (const char* h = std::getenv("HOSTNAME")) return h;
    if (const char* h = std::getenv("HOST")) return h;
    return "unknown";
}

base::Result<ExecutionRecord, DurabilityError> execution_record_from_row(const sql::Row& row) {
    ExecutionRecord record;
    std::optional<DurabilityError> failure;
    // After the first failure the remaining reads do nothing, so the calls below can stand in a
    // plain list and the error names the first unreadable column. T is deduced from the
    // destination, whose type thus decides how the column is read.
    auto read = [&]<class T>(std::string_view name, T& out) {
        if (failure) return;
        auto v = row.get<T>(name);
        if (!v) {
            failure = DurabilityError::storage(fmt::format("column {}: {}", name, v.error().display()));
            return;
        }
        out = std::move(*v);
    };
    std::string status;
    std::optional<std::int64_t> duration;
    std::int64_t node_count = 0;
    std::string metadata;
    read("run_id", record.run_id);
    read("workflow_hash", record.workflow_hash);
    read("status", status);
    read("started_at", record.started_at);
    read("completed_at", record.completed_at);
    read("duration_us", duration);
    read("node_count", node_count);
    read("error", record.error);
    read("metadata", metadata);
    // This check has to precede any use of the locals, which hold only their defaults when a read
    // was skipped.
    if (failure) return base::unexpected(std::move(*failure));
    if (duration) record.duration_us = static_cast<std::uint64_t>(*duration);
    record.node_count = static_cast<std::uint64_t>(node_count);
    // The match is exact and case-sensitive: "running" would end in the unknown status error.
    if (status == "Running") {
        record.status = ExecutionStatus::Running;
    } else if (status == "Completed") {
        record.status = ExecutionStatus::Completed;
    } else if (status == "Failed") {
        record.status = ExecutionStatus::Failed;
    } else if (status == "Cancelled") {
        record.status = ExecutionStatus::Cancelled;
    } else {
        return base::unexpected(DurabilityError::storage(fmt::format("unknown execution status: {}", status)));
    }
    // Parsed after the status, so a row with both a bad status and bad metadata reports the
    // status.
    auto parsed = base::json::from_json<TextMap>(metadata);
    if (!parsed) return base::unexpected(DurabilityError::serialization(parsed.error().to_string()));
    record.metadata = std::move(*parsed);
    return record;
}

}  // namespace vantiro::core::stores
