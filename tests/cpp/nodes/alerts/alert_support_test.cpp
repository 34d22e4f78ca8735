/*
 * Pins down how alert metadata is filtered and rendered, how severities and retry counts are read,
 * and how mail addresses, headers and bodies become message text. Most checks compare exact text,
 * so the wording of a refusal is part of the contract as much as the accepted values. The mail
 * tests first parse mailboxes, then build whole messages from them with the time passed in as an
 * argument, which keeps the Date header predictable.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "nodes/alerts/alert_support.hpp"
#include "nodes/alerts/mail_text.hpp"

namespace vantiro::nodes::alerts {
namespace {

TEST(AlertSupport, ContextFieldsByVariant) {
    const ValueMap meta{{"a", Value(true)},          {"b", Value(2.0)},   {"c", Value(-3)},
                        {"d", Value("x")},           {"e", Value()},      {"f", Value(ValueArray{})},
                        {"g", Value(0.75)},          {"h", Value(std::numeric_limits<double>::quiet_NaN())},
                        {"i", Value(-INFINITY)}};
    // One map goes through both filters. The first keeps just the integer and the string; the
    // second also takes booleans and floating-point numbers, with 2.0 shortened to "2" and NaN and
    // infinity spelled out. Null and the array are dropped by both.
    EXPECT_EQ(alert_context_fields(meta), (ContextFields{{"c", "-3"}, {"d", "x"}}));
    EXPECT_EQ(discord_context_fields(meta), (ContextFields{{"a", "true"}, {"b", "2"}, {"c", "-3"}, {"d", "x"},
                                                           {"g", "0.75"}, {"h", "NaN"}, {"i", "-inf"}}));
}

TEST(AlertSupport, SeverityAndRetrySetting) {
    EXPECT_EQ(severity_class("error"), SeverityClass::Error);
    // The match is case-sensitive, and an unknown or empty severity falls back to Info instead of
    // failing.
    EXPECT_EQ(severity_class("Error"), SeverityClass::Info);
    EXPECT_EQ(severity_class(""), SeverityClass::Info);
    const struct {
        Value value;
        std::uint32_t retries;
    } cases[] = {{Value(3.5), 3}, {Value("5"), 3}, {Value(0), 0}, {Value((std::int64_t{1} << 32) + 1), 1}};
    // A float or a string counts as unset and gives the default of 3, while 0 is kept as a real
    // setting. The last row is 2^32 + 1, which keeps just its low 32 bits and becomes 1.
    for (const auto& c : cases) EXPECT_EQ(*read_max_retries(ValueMap{{"max_retries", c.value}}), c.retries);
    EXPECT_EQ(read_max_retries(ValueMap{}).value(), 3u);
    // A negative count is refused outright; it neither falls back to the default nor wraps.
    const auto refused = read_max_retries(ValueMap{{"max_retries", Value(-1)}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              NodeError::invalid_input("max_retries", "non-negative integer", "-1").to_string());
    EXPECT_TRUE(rfc3339_now().ends_with("+00:00"));
    EXPECT_NE(new_alert_id(), new_alert_id());
}

TEST(MailText, MailboxesAndTheirRefusals) {
    // A row with an empty error is one that must parse; the others must fail with exactly that
    // text.
    const struct {
        std::string_view text;
        std::string_view address;
        std::string_view name;
        std::string_view error;
    } cases[] = {
        {"ops@example.org", "ops@example.org", "", ""},
        {" Ops Bot <ops@example.org> ", "ops@example.org", "Ops Bot", ""},
        {"\"Bot, Ops\" <ops@example.org>", "ops@example.org", "Bot, Ops", ""},
        {"no-at-sign", "", "", "Missing domain or user"},
        {"@example.org", "", "", "Missing domain or user"},
        {"Name <a@example.org", "", "", "Unbalanced angle bracket"},
        {"a@example.org>", "", "", "Unbalanced angle bracket"},
        {"a@example.org, b@example.org", "", "", "Invalid input"},
        {"a@example.org\r\nBcc: b@example.org", "", "", "Invalid input"},
        {"a(b)@example.org", "", "", "Invalid email user"},
        {"a@exa_mple..org", "", "", "Invalid email domain"},
    };
    for (const auto& c : cases) {
        const auto box = parse_mailbox(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(box) << c.text;
            EXPECT_EQ(box->address, c.address);
            EXPECT_EQ(box->display_name, c.name);
        } else {
            ASSERT_FALSE(box) << c.text;
            EXPECT_EQ(box.error(), c.error) << c.text;
        }
    }
}

TEST(MailText, HeaderTextsNeverBreakTheHeader) {
    EXPECT_EQ(encode_header_text("disk full"), "disk full");
    // The line break forces the whole text into a base64 encoded word, so the Bcc part stays
    // inside the value and cannot start a header of its own.
    const std::string hostile = encode_header_text("a\r\nBcc: x@example.org");
    EXPECT_EQ(hostile.find('\n'), std::string::npos);
    EXPECT_TRUE(hostile.starts_with("=?UTF-8?B?"));
    // Long non-ASCII text folds into several words, never cutting a character.
    const std::string folded = encode_header_text(std::string(40, 'x') + "é" + std::string(40, 'y'));
    // The joint between two encoded words: one closes, CRLF and a space continue the same header,
    // and the next opens.
    EXPECT_NE(folded.find("?=\r\n =?UTF-8?B?"), std::string::npos);

    const Mailbox from{"Ops", "ops@example.org"}, to{"", "oncall@example.org"};
    // The last argument is the time in Unix seconds, so 0 gives the 1970 date checked below.
    const std::string plain = build_plain_message(from, to, "s", "one\ntwo", 0);
    EXPECT_NE(plain.find("From: \"Ops\" <ops@example.org>\r\n"), std::string::npos);
    EXPECT_NE(plain.find("Date: Thu, 01 Jan 1970 00:00:00 +0000\r\n"), std::string::npos);
    // Bare "\n" in the body becomes CRLF, and a final CRLF is added.
    EXPECT_TRUE(plain.ends_with("Content-Transfer-Encoding: 7bit\r\n\r\none\r\ntwo\r\n"));
    EXPECT_NE(build_plain_message(from, to, "s", "é", 0).find("base64"), std::string::npos);
    // ASCII alone does not keep a body in 7bit: a single line of 300 characters switches to base64
    // as well.
    EXPECT_NE(build_plain_message(from, to, "s", std::string(300, 'x'), 0).find("base64"), std::string::npos);
}

}  // namespace
}  // namespace vantiro::nodes::alerts
