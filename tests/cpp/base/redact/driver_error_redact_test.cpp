#include "base/redact/driver_error_redact.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace vantiro::redact;

namespace {

const std::string M(kRedactionMarker);

struct Case {
    std::string text;
    std::optional<std::string> code;
    bool debug_form;
    std::string expected;
};

TEST(DriverErrorRedact, RulesBySqlstateClass) {
    const Case cases[] = {
        // Value patterns without a code.
        {"Duplicate entry 'abc' for key 'users.name'", std::nullopt, false,
         "Duplicate entry '" + M + "' for key 'users.name'"},
        {"Key (id)=(42) is not present in table orders", std::nullopt, false,
         "Key (id)=(" + M + ") is not present in table orders"},
        {"Failing row contains (1, bob, null).", std::nullopt, false, "Failing row contains (" + M + ")."},
        // Class 23 cuts at the key values.
        {"Key (id)=(42) is not present in table orders", "23503", false, "Key (id)=(" + M},
        // A message cut short after the opening.
        {"Duplicate entry 'abc", std::nullopt, false, "Duplicate entry '" + M},
        // Two violations: one replacement from the first opening to the last closing.
        {"Duplicate entry 'a' for key 'k1'; Duplicate entry 'b' for key 'k2'", std::nullopt, false,
         "Duplicate entry '" + M + "' for key 'k2'"},
        // Lower case is redacted; an upper-case closing does not close.
        {"duplicate entry 'x' for key 'k'", std::nullopt, false, "duplicate entry '" + M + "' for key 'k'"},
        {"Duplicate entry 'x' FOR KEY 'k'", std::nullopt, false, "Duplicate entry '" + M},
        // Class 22, display form: the double-quote rule.
        {"invalid input syntax for type integer: \"12a\"", "22P02", false,
         "invalid input syntax for type integer: \"" + M + "\""},
        {"invalid input syntax for type integer: \"12a", "22P02", false,
         "invalid input syntax for type integer: \"" + M},
        // Class 22, debug form: field values, escaped quotes stay inside.
        {R"(Database(DatabaseError { message: "bad \"x\" input", detail: Some("row 1"), hint: None, where: Some("w"), query: "SELECT 1" }))",
         "22P02", true,
         R"(Database(DatabaseError { message: ")" + M + R"(", detail: Some(")" + M + R"("), hint: None, where: Some(")" + M +
             R"("), query: ")" + M + R"(" }))"},
        // Class 23 without any value-bearing shape comes back unchanged.
        {"null value violates constraint", "23502", false, "null value violates constraint"},
        // Class 23 single quotes.
        {"violates constraint 'secret value'", "23000", false, "violates constraint '" + M + "'"},
        // Class 23 parenthesis rule.
        {"violates check (a > 5)", "23514", false, "violates check (" + M},
        // MySQL unique violation with its SQLSTATE.
        {"Duplicate entry 'abc' for key 'users.name'", "23000", false, "Duplicate entry '" + M + "' for key 'users.name'"},
        // Other classes: value patterns only.
        {"relation \"t\" does not exist", "42P01", false, "relation \"t\" does not exist"},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> code;
        if (c.code) code = *c.code;
        EXPECT_EQ(redact_driver_error(c.text, code, c.debug_form), c.expected) << c.text;
    }
}

TEST(DriverErrorRedact, AlreadyRedactedTextIsStable) {
    const std::string once = "Key (id)=(" + M + ") is not present";
    auto [text, changed] = redact_driver_message_values(once);
    EXPECT_EQ(text, once);
    EXPECT_FALSE(changed);
    auto [plain, plain_changed] = redact_driver_message_values("nothing to see");
    EXPECT_EQ(plain, "nothing to see");
    EXPECT_FALSE(plain_changed);
}

TEST(DriverErrorRedact, QuotedFieldsAndKeyCut) {
    auto [t, c] = redact_quoted_fields(R"(detail: Some("a\"b"), x)", {"detail: Some(\""});
    EXPECT_EQ(t, "detail: Some(\"" + M + "\"), x");
    EXPECT_TRUE(c);
    auto [open, oc] = redact_quoted_fields(R"(query: "unterminated)", {"query: \""});
    EXPECT_EQ(open, "query: \"" + M);
    auto [cut, cc] = cut_at_key_value_opening("Key (a, b)=(1, 2) exists");
    EXPECT_EQ(cut, "Key (a, b)=(" + M);
    EXPECT_TRUE(cc);
}

}  // namespace
