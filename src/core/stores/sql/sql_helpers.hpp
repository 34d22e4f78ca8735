#pragma once
// Small helpers shared by the SQL stores of the workflow infrastructure.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/sql/error.hpp"
#include "base/sql/row.hpp"
#include "core/stores/durability_error.hpp"
#include "core/stores/execution_store.hpp"

namespace vantiro::core::stores {

// Rewrites every "?" outside a single-quoted literal into "$1", "$2", ...
// in order of appearance. A single quote toggles the literal state (so a
// doubled quote leaves it as it was); nothing else is special.
std::string core_qmark_to_dollar_placeholders(std::string_view sql);

// Whether an error text says that the object or row is already there
// ("already exists", "duplicate key", "UNIQUE constraint failed";
// case-sensitive): a concurrent creator got there first.
bool is_unique_violation(std::string_view message) noexcept;
inline bool is_already_exists_error(std::string_view message) noexcept { return is_unique_violation(message); }

// The short kind of a task-queue database failure: "connection_failed",
// "constraint_violation", "backend_error", "pool_timeout" or
// "protocol_error".
std::string_view task_queue_error_kind(const sql::SqlError& error) noexcept;
// Logs the redacted error at ERROR ("task queue backend error", fields
// operation, error_class, error) and returns "{kind}: task queue {operation}
// failed"; the message carries no driver text.
std::string classify_task_queue_error(std::string_view operation, const sql::SqlError& error);

// HOSTNAME, else HOST (an empty value counts as set), else "unknown".
std::string worker_hostname();

// One row of `_vantiro_executions` (the nine columns by name) as a record.
// Storage "column {name}: {driver message}" for an unreadable column, Storage
// "unknown execution status: {text}", Serialization for metadata that is not
// a JSON object of texts.
base::Result<ExecutionRecord, DurabilityError> execution_record_from_row(const sql::Row& row);

}  // namespace vantiro::core::stores
