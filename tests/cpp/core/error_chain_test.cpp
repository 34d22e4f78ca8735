/*
 * Checks how a chain of error causes is rendered as one line of " -> " steps, outermost first.
 * Credentials in URLs are masked, and a database driver error is cut at its first sensitive value.
 */
#include "core/error_chain.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "base/redact/driver_error_redact.hpp"
#include "base/sql/error.hpp"

namespace vantiro::core {
namespace {

sql::SqlError duplicate_key() {
    sql::DatabaseErrorFields f;
    f.code = "23505";
    f.message = "duplicate key value violates unique constraint \"users_pkey\"";
    f.detail = "Key (email)=(bob@example.com) already exists.";
    return sql::SqlError::database(std::move(f));
}

TEST(ErrorChain, DriverErrorsAreRedactedAndEndTheChain) {
    // step failed -> insert failed (with a URL) -> driver error -> (not shown)
    auto driver = std::make_shared<ErrorSourceOf<sql::SqlError>>(duplicate_key());
    TextErrorSource top("step failed",
                        std::make_shared<TextErrorSource>("insert failed at postgres://app:pw@db/main", driver));
    // The driver's detail stops at the opening parenthesis of the key's value: the marker replaces
    // the value and the rest of the sentence too.
    const std::string chain = render_error_source_chain(&top);
    EXPECT_EQ(chain, " -> step failed -> insert failed at postgres://***@db/main -> error returned from database: "
                     "duplicate key value violates unique constraint \"users_pkey\"\nDETAIL:  Key (email)=(" +
                         std::string(redact::kRedactionMarker));
    // A null source is valid input and renders as an empty string.
    EXPECT_EQ(render_error_source_chain(nullptr), "");

    TextErrorSource a("a", std::make_shared<TextErrorSource>("b", std::make_shared<TextErrorSource>("c")));
    EXPECT_EQ(render_error_source_chain(&a), " -> a -> b -> c");
}

}  // namespace
}  // namespace vantiro::core
