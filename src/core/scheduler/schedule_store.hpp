/*
 * Defines the asynchronous writes a schedule store has to offer and the error they can end with.
 * Each operation yields either an empty success or a ScheduleStoreError, so an expected failure
 * reaches the awaiting caller as a value to check. The error holds one of five cases, and its text
 * is a fixed prefix for the case followed by the message or schedule id.
 */
#pragma once
// ScheduleStore: the contract of a persisted schedule store that an
// embedding application may attach to a workflow scheduler. The scheduler's
// admin verbs write it before the in-memory table; a store must report an
// id it does not hold with the NotFound kind.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/case_error.hpp"
#include "base/result.hpp"

namespace vantiro::core {

// Listed in the same order as the case structs handed to CaseError below.
enum class ScheduleStoreErrorKind : std::uint8_t { Database, Json, NotFound, SchemaMigration, InvariantViolated };

namespace schedule_store_error {
struct Database {
    std::string message;  // the driver error, already redacted
    friend bool operator==(const Database&, const Database&) = default;
};
struct Json {
    std::string message;
    friend bool operator==(const Json&, const Json&) = default;
};
struct NotFound {
    // The bare id, not a sentence: to_string() puts "schedule not found: " before it.
    std::string schedule_id;
    friend bool operator==(const NotFound&, const NotFound&) = default;
};
struct SchemaMigration {
    std::string message;
    friend bool operator==(const SchemaMigration&, const SchemaMigration&) = default;
};
struct InvariantViolated {
    std::string message;
    friend bool operator==(const InvariantViolated&, const InvariantViolated&) = default;
};
}  // namespace schedule_store_error

class ScheduleStoreError
    : public base::CaseError<ScheduleStoreErrorKind, schedule_store_error::Database, schedule_store_error::Json,
                             schedule_store_error::NotFound, schedule_store_error::SchemaMigration,
                             schedule_store_error::InvariantViolated> {
public:
    using CaseError::CaseError;
    using Database = schedule_store_error::Database;
    using Json = schedule_store_error::Json;
    using NotFound = schedule_store_error::NotFound;
    using SchemaMigration = schedule_store_error::SchemaMigration;
    using InvariantViolated = schedule_store_error::InvariantViolated;

    std::string to_string() const {
        return visit([](const Database& e) { return fmt::format("database error: {}", e.message); },
                     [](const Json& e) { return fmt::format("json error: {}", e.message); },
                     [](const NotFound& e) { return fmt::format("schedule not found: {}", e.schedule_id); },
                     [](const SchemaMigration& e) { return fmt::format("schema migration failed: {}", e.message); },
                     [](const InvariantViolated& e) {
                         return fmt::format("schedule store invariant violated: {}", e.message);
                     });
    }
};

// An implementation written as a coroutine does nothing until the awaitable is awaited or spawned,
// so dropping the returned object also drops the write.
template <class T>
using ScheduleStoreOp = boost::asio::awaitable<base::Result<T, ScheduleStoreError>>;

class ScheduleStore {
public:
    virtual ~ScheduleStore() = default;
    // The strings are taken by value so that a coroutine owns them in its frame and the caller's
    // originals may go away while it is suspended. cron_expr is plain text, so the type does not
    // show whether it has been parsed.
    virtual ScheduleStoreOp<base::Unit> update_cron(std::string schedule_id, std::string cron_expr) = 0;
    // Success carries no data, so the caller cannot tell from it whether the flag actually
    // changed.
    virtual ScheduleStoreOp<base::Unit> set_enabled(std::string schedule_id, bool enabled) = 0;
    virtual ScheduleStoreOp<base::Unit> remove(std::string schedule_id) = 0;
};

}  // namespace vantiro::core
