#include "base/redact/database_error.hpp"

#include <gtest/gtest.h>

#include "base/redact/driver_error_redact.hpp"

using namespace vantiro;
using sql::SqlError;
using sql::SqlErrorKind;

namespace {

const std::string M(redact::kRedactionMarker);

SqlError server_error(std::optional<std::string> code, std::string message) {
    sql::DatabaseErrorFields f;
    f.code = std::move(code);
    f.message = std::move(message);
    return SqlError::database(std::move(f));
}

TEST(DatabaseErrorDisplay, EveryKindLeavesWithoutSecrets) {
    const struct {
        SqlError error;
        std::string expected;
    } cases[] = {
        {SqlError(SqlErrorKind::PoolTimedOut, {}), "pool timed out while waiting for an open connection"},
        {SqlError(SqlErrorKind::Configuration, "bad url postgres://bob:hunter2@db:5432/app?sslmode=disable"),
         "error with configuration: bad url postgres://***@db:5432/app"},
        {SqlError(SqlErrorKind::Io, "could not open /var/lib/app/data.db"),
         "error communicating with database: could not open <path>"},
        // Server messages keep their paths.
        {server_error("58P01", "could not open file /var/lib/pg/base/1"),
         "error returned from database: could not open file /var/lib/pg/base/1"},
        {server_error("23000", "Duplicate entry 'bob@example.com' for key 'users.email'"),
         "error returned from database: Duplicate entry '" + M + "' for key 'users.email'"},
        {server_error("22P02", "invalid input syntax for type integer: \"4x2\""),
         "error returned from database: invalid input syntax for type integer: \"" + M + "\""},
        {server_error(std::nullopt, "Failing row contains (7, secret)."),
         "error returned from database: Failing row contains (" + M + ")."},
    };
    for (const auto& c : cases) EXPECT_EQ(redact::redact_database_error(c.error), c.expected);
}

TEST(DatabaseErrorDisplay, DebugFormRedactsServerFields) {
    sql::DatabaseErrorFields f;
    f.code = "22P02";
    f.message = "invalid input syntax for type integer: \"4x2\"";
    f.detail = "the row had \"secret\"";
    f.query = "INSERT INTO t VALUES ('4x2')";
    const auto text = redact::redact_database_error_debug(SqlError::database(f));
    EXPECT_EQ(text.find("4x2"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_NE(text.find("detail: Some(\"" + M + "\")"), std::string::npos) << text;
    EXPECT_NE(text.find("query: \"" + M + "\""), std::string::npos) << text;
}

}  // namespace
