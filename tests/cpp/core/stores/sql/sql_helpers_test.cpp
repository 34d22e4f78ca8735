/*
 * Checks the small helpers the SQL stores share: placeholder rewriting, error classification, the
 * worker's host name, time texts and the decoding of an execution row. Nearly all cases call a
 * helper directly and compare its result with a literal. Only the row cases need a database, an
 * in-memory SQLite one, and they select constants under column names, so no schema has to exist.
 * The host name case changes the process environment and puts it back at its end.
 */
#include "core/stores/sql/sql_helpers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/time/time_text.hpp"
#include "store_backends.hpp"

namespace vantiro::core::stores {
namespace {

// Numbers count only the marks outside single-quoted literals, so `('?', ?)` yields $1, not $2. A
// doubled quote does not end the literal, and the eleven marks take the counter into two digits.
TEST(SqlHelpers, QmarkRewriting) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"x = ? AND y = ?", "x = $1 AND y = $2"},
        {"VALUES ('?', ?)", "VALUES ('?', $1)"},
        {"'it''s ?' = ?", "'it''s ?' = $1"},
        {"?,?,?,?,?,?,?,?,?,?,?", "$1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11"},
        {"SELECT 'é?' || ?", "SELECT 'é?' || $1"},
        {"", ""},
        {"no marks", "no marks"},
    };
    for (const auto& c : cases) EXPECT_EQ(core_qmark_to_dollar_placeholders(c.in), c.out);
}

TEST(SqlHelpers, UniqueViolationTexts) {
    EXPECT_TRUE(is_unique_violation("relation \"t\" already exists"));
    EXPECT_TRUE(is_unique_violation("duplicate key value violates unique constraint"));
    EXPECT_TRUE(is_unique_violation("UNIQUE constraint failed: t.id"));
    // The match is case-sensitive: the same words as the line above, in lower case, are refused.
    EXPECT_FALSE(is_unique_violation("unique constraint failed: t.id"));
}

TEST(SqlHelpers, TaskQueueErrorKinds) {
    auto database = [](std::optional<std::string> code) {
        sql::DatabaseErrorFields f;
        f.code = std::move(code);
        // The message carries a row value on purpose: the classified texts expected below hold
        // only the kind and the operation, so the value must not show up there.
        f.message = "Key (id)=(secret) already exists";
        return sql::SqlError::database(std::move(f));
    };
    EXPECT_EQ(task_queue_error_kind(database("23505")), "constraint_violation");
    EXPECT_EQ(task_queue_error_kind(database("42P01")), "backend_error");
    // An error with no code gets the same fallback kind as one with an unrelated code.
    EXPECT_EQ(task_queue_error_kind(database(std::nullopt)), "backend_error");
    EXPECT_EQ(task_queue_error_kind(sql::SqlError(sql::SqlErrorKind::PoolTimedOut, {})), "pool_timeout");
    EXPECT_EQ(task_queue_error_kind(sql::SqlError(sql::SqlErrorKind::PoolClosed, {})), "connection_failed");
    EXPECT_EQ(task_queue_error_kind(sql::SqlError(sql::SqlErrorKind::ColumnNotFound, "x")), "protocol_error");
    EXPECT_EQ(classify_task_queue_error("claim_query", sql::SqlError(sql::SqlErrorKind::PoolTimedOut, {})),
              "pool_timeout: task queue claim_query failed");
    EXPECT_EQ(classify_task_queue_error("submit", database("23505")), "constraint_violation: task queue submit failed");
}

TEST(SqlHelpers, WorkerHostname) {
    const char* saved_hostname = std::getenv("HOSTNAME");
    const char* saved_host = std::getenv("HOST");
    // Copied because later setenv and unsetenv calls may invalidate what getenv returned;
    // afterwards the pointers serve only as "was set" flags.
    const std::string a = saved_hostname ? saved_hostname : "", b = saved_host ? saved_host : "";
    ::setenv("HOSTNAME", "", 1);
    // A HOSTNAME that is set but empty still wins; HOST is consulted only once HOSTNAME is unset.
    EXPECT_EQ(worker_hostname(), "");
    ::unsetenv("HOSTNAME");
    ::setenv("HOST", "h2", 1);
    EXPECT_EQ(worker_hostname(), "h2");
    ::unsetenv("HOST");
    EXPECT_EQ(worker_hostname(), "unknown");
    if (saved_hostname) ::setenv("HOSTNAME", a.c_str(), 1);
    if (saved_host) ::setenv("HOST", b.c_str(), 1);
}

TEST(SqlHelpers, TimeTexts) {
    // Huge offsets clamp to the ends of the range instead of wrapping around.
    EXPECT_EQ(base::utc_seconds_ago(UINT64_MAX), "1970-01-01T00:00:00Z");
    EXPECT_EQ(base::utc_seconds_from_now(UINT64_MAX), "9999-12-31T23:59:59Z");
    EXPECT_GT(base::utc_seconds_from_now(60), base::utc_now_iso8601());
}

TEST(SqlHelpers, ExecutionRecordFromRow) {
    auto pool = *testing::run(sql::Pool::connect("sqlite::memory:"));
    auto row_of = [&](std::string select) {
        // If the query fails, raw() records the failure and returns no rows, so at(0) throws and
        // ends the test.
        return testing::raw(pool, sql::Query(std::move(select))).rows.at(0);
    };
    auto ok = execution_record_from_row(
        row_of("SELECT 'r' AS run_id, 'h' AS workflow_hash, 'Failed' AS status, 't' AS started_at, NULL AS "
               "completed_at, 7 AS duration_us, 2 AS node_count, 'boom' AS error, '{}' AS metadata"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, ExecutionStatus::Failed);
    EXPECT_EQ(ok->duration_us, 7u);
    EXPECT_TRUE(ok->metadata.empty());
    // With only run_id present, the error names workflow_hash, the first column found missing.
    auto missing = execution_record_from_row(row_of("SELECT 'r' AS run_id"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "storage error: column workflow_hash: no column found for name: workflow_hash");
    auto typed = execution_record_from_row(
        row_of("SELECT 'r' AS run_id, 'h' AS workflow_hash, 'Failed' AS status, 't' AS started_at, NULL AS "
               "completed_at, 'x' AS duration_us, 2 AS node_count, NULL AS error, '{}' AS metadata"));
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().to_string(),
              "storage error: column duration_us: error occurred while decoding column duration_us: mismatched "
              "types: expected INTEGER, found TEXT");
    // The NULL duration and error are accepted here; what fails is the number inside otherwise
    // valid metadata JSON, reported as Serialization rather than as a column error.
    auto number = execution_record_from_row(
        row_of("SELECT 'r' AS run_id, 'h' AS workflow_hash, 'Failed' AS status, 't' AS started_at, NULL AS "
               "completed_at, NULL AS duration_us, 2 AS node_count, NULL AS error, '{\"a\": 1}' AS metadata"));
    ASSERT_FALSE(number);
    EXPECT_EQ(number.error().kind(), DurabilityError::Kind::Serialization);
}

}  // namespace
}  // namespace vantiro::core::stores
