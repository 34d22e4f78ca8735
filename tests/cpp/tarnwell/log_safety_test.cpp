// What the framework writes into logs, events and messages: password
// literals masked in SQL, record ids of classified keys digested, validated
// values quoted in bounded form; error context lines and column suggestions;
// the model registry's lookups; the logging presets and span attributes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/diag/capture.hpp"
#include "tarnwell/diagnostics/error_context.hpp"
#include "tarnwell/diagnostics/event_text.hpp"
#include "tarnwell/diagnostics/logging_config.hpp"
#include "tarnwell/diagnostics/sql_log_mask.hpp"
#include "tarnwell/model/registry.hpp"

using namespace vantiro;
using namespace vantiro::tarnwell;

namespace {

// Exercises the helpers that shape text before it is written out, using tables of inputs with
// exact expected results. The masking tests build their expectations from R, the redaction marker,
// and look at both the text and the changed() flag. The record id test takes its models from
// model_with_key and varies how the key is classified and flagged. The logging test captures the
// event that apply emits and reads its fields. The constant R is the only variable the tests
// share.
const std::string R(kPasswordRedaction);

TEST(SqlLogMask, PasswordLiteralsOfEveryShapeAreMasked) {
    // Each row gives the full masked statement, so a mask that swallows a neighbouring clause
    // fails just as one that leaves part of the literal. In the $pw$ rows the inner $x$ carries
    // another tag, so masking runs on to the closing $pw$, or to the end of the text when there is
    // none.
    const struct {
        std::string sql, masked;
    } cases[] = {
        // Quoted after PASSWORD, doubled quotes inside, the rest kept.
        {"ALTER USER bob PASSWORD 'it''s' VALID UNTIL 'infinity'", "ALTER USER bob PASSWORD " + R + " VALID UNTIL 'infinity'"},
        {"CREATE ROLE r WITH LOGIN PASSWORD \"dq\"\"x\"", "CREATE ROLE r WITH LOGIN PASSWORD " + R},
        {"alter role r password 'lower'", "alter role r password " + R},
        {"ALTER USER bob PASSWORD\t\n 'tabbed'", "ALTER USER bob PASSWORD\t\n " + R},
        // After IDENTIFIED BY.
        {"CREATE USER 'u'@'%' IDENTIFIED BY 'pw1';", "CREATE USER 'u'@'%' IDENTIFIED BY " + R + ";"},
        {"create user u identified by \"pw\"", "create user u identified by " + R},
        // After IDENTIFIED WITH a plugin BY: no boundary inside mysql_native_password.
        {"CREATE USER x IDENTIFIED WITH mysql_native_password BY 'pw'",
         "CREATE USER x IDENTIFIED WITH mysql_native_password BY " + R},
        // Dollar quotes, with and without a tag, across lines; a "$...$"
        // inside a tagged literal does not end it.
        {"ALTER ROLE a PASSWORD $$multi\nline$$;", "ALTER ROLE a PASSWORD " + R + ";"},
        {"ALTER ROLE a PASSWORD $pw$top\nsecret$pw$ LOGIN", "ALTER ROLE a PASSWORD " + R + " LOGIN"},
        {"ALTER ROLE a PASSWORD $pw$a$x$secret$pw$", "ALTER ROLE a PASSWORD " + R},
        {"ALTER ROLE a PASSWORD $pw$a$x$unterminated", "ALTER ROLE a PASSWORD " + R},
        // Escape strings, backslash escapes and doubled quotes inside.
        {"ALTER ROLE a PASSWORD E'x\\'y\\\\z' LOGIN", "ALTER ROLE a PASSWORD " + R + " LOGIN"},
        {"ALTER ROLE a PASSWORD e'it''s'", "ALTER ROLE a PASSWORD " + R},
        // Assignments, which would otherwise reach the log in clear.
        {"SET PASSWORD = 'plain'", "SET PASSWORD = " + R},
        {"ALTER USER x PASSWORD='x'", "ALTER USER x PASSWORD=" + R},
        {"SET PASSWORD FOR 'bob'@'localhost' = 'secret'", "SET PASSWORD FOR 'bob'@'localhost' = " + R},
        {"SET PASSWORD FOR bob = PASSWORD('secret')", "SET PASSWORD FOR bob = PASSWORD(" + R + ")"},
        {"SET PASSWORD = OLD_PASSWORD( \"secret\")", "SET PASSWORD = OLD_PASSWORD( " + R + ")"},
        // Several literals in one text.
        {"ALTER USER a PASSWORD 'one'; ALTER USER b PASSWORD 'two'",
         "ALTER USER a PASSWORD " + R + "; ALTER USER b PASSWORD " + R},
    };
    for (const auto& c : cases) {
        const auto masked = mask_password_literals(c.sql);
        EXPECT_TRUE(masked.changed()) << c.sql;
        EXPECT_EQ(masked.text(), c.masked) << c.sql;
        EXPECT_EQ(masked.text().find("secret"), std::string_view::npos) << c.sql;
    }
    // The rows above take their marker from R and would pass with another one; this line pins its
    // length at 38 bytes.
    EXPECT_EQ(R.size(), 38u);
}

TEST(SqlLogMask, TextsWithoutAPasswordLiteralAreReturnedAsTheyAre) {
    const std::string cases[] = {
        "SELECT id, password_hash FROM users WHERE id = 1",  // a column name, no literal after a keyword
        "SELECT * FROM t WHERE name = 'identified'",          // keyword inside a literal, nothing after it
        "UPDATE accounts SET balance = 1",                    // neither keyword
        "PW 'x'",                                             // 6 bytes
        "PASSWOR",                                            // 7 bytes
        "ALTER ROLE r PASSWORD NULL",
        "SELECT mypassword 'x'",  // no word boundary before the keyword
        "",
    };
    for (const auto& sql : cases) {
        // The result can point into the text it was given, so sql has to live for as long as
        // masked is read. The array keeps it alive here; a temporary string would be gone by the
        // next line.
        const auto masked = mask_password_literals(sql);
        EXPECT_FALSE(masked.changed()) << sql;
        EXPECT_EQ(masked.text(), sql);
        // Unchanged texts are the caller's own bytes, not a copy.
        EXPECT_EQ(masked.text().data(), sql.data()) << sql;
    }
}

TEST(SqlLogMask, ConcurrentFirstUseCompilesOnce) {
    std::vector<std::thread> threads;
    // Eight threads add to this count, so it is atomic. Each makes 50 calls and counts only exact
    // matches, which gives 8 * 50 = 400 when every call masked correctly.
    std::atomic<int> masked{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                if (mask_password_literals("ALTER USER u PASSWORD 'p'").text() == "ALTER USER u PASSWORD " + R) ++masked;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(masked.load(), 400);
}

// Builds a two-field model whose first field is the key under test, so callers can reach it as
// fields[0]. An empty level leaves the classification unset and lets the library's default decide.
// With primary false the field loses its key flag, and its name then decides whether it still
// counts as the key.
ModelDefinition model_with_key(FieldKind kind, std::optional<DataClassification> level, const char* name = "id",
                               bool primary = true) {
    ModelDefinition m("User", "users");
    FieldDef key(name, kind);
    key.is_primary_key = primary;
    key.classification = level;
    m.fields = {key, FieldDef("email", FieldKind::Text)};
    return m;
}

TEST(RecordIdText, ClassifiedTextKeysAreDigested) {
    const auto pii = model_with_key(FieldKind::Text, DataClassification::PII);
    const auto open = model_with_key(FieldKind::Text, std::nullopt);  // a key field defaults to Public
    // The copy gets a Public effective classification while its declared one is still PII. Its row
    // expects the plain text, so the effective value is the one that counts when both are set.
    auto policy_public = pii;
    policy_public.fields[0].effective_classification = DataClassification::Public;
    // Neither this model nor the next flags a primary key. A field called id is still taken as the
    // key and its value digested, while one called code is not, so the id is printed as it is
    // despite the PII level.
    const auto no_key = model_with_key(FieldKind::Text, DataClassification::PII, "code", false);
    const auto id_not_flagged = model_with_key(FieldKind::Text, DataClassification::GDPR, "id", false);
    const struct {
        const ModelDefinition* model;
        std::optional<core::Value> id;
        const char* text;
    } cases[] = {
        {&pii, std::nullopt, "<missing>"},
        {&pii, core::Value(), "<null>"},
        {&pii, core::Value(42), "42"},  // integers are never hashed
        {&pii, core::Value("alice@example.com"), "sha256:ff8d9819"},
        {&pii, core::Value("käse"), "sha256:28f37578"},
        {&open, core::Value("alice@example.com"), "alice@example.com"},
        {&policy_public, core::Value("alice@example.com"), "alice@example.com"},
        {&no_key, core::Value("alice@example.com"), "alice@example.com"},  // no key field: unclassified
        {&id_not_flagged, core::Value("alice@example.com"), "sha256:ff8d9819"},
        {&pii, core::Value(1.5), "Float(1.5)"},
        {&pii, core::Value(true), "Bool(true)"},
    };
    // A digest is written as sha256: and eight hex digits, and it depends on the text alone: the
    // PII and the GDPR model both give ff8d9819 for the same input. The integer, float and boolean
    // rows show that other kinds of value stay readable even for the PII model.
    for (const auto& c : cases) EXPECT_EQ(format_record_id_for_event(*c.model, c.id), c.text) << c.text;
    // The same key always gives the same text.
    EXPECT_EQ(format_record_id_for_event(pii, core::Value("bob")), format_record_id_for_event(pii, core::Value("bob")));
}

TEST(ValidationValueText, BoundedQuotedForms) {
    // Thirty bytes is the longest text shown whole; one more byte gives the first 30 and three
    // dots. The row with é has 29 + 2 + 1 = 32 bytes and is cut back to 29, because é takes up
    // bytes 30 and 31.
    const std::string thirty(30, 'a');
    const struct {
        core::Value value;
        std::string text;
    } cases[] = {
        {core::Value(), "null"},
        {core::Value(true), "true"},
        {core::Value(false), "false"},
        {core::Value(-7), "-7"},
        {core::Value(1.5), "1.5"},
        {core::Value(2.0), "2"},
        {core::Value("short"), "\"short\""},
        {core::Value(thirty), "\"" + thirty + "\""},
        {core::Value(thirty + "b"), "\"" + thirty + "...\""},
        // The 30th byte falls inside "é": only whole characters are kept.
        {core::Value(std::string(29, 'a') + "é" + "z"), "\"" + std::string(29, 'a') + "...\""},
        {core::Value(core::ValueArray{core::Value(1)}), "Array([Integer(1)])"},
    };
    for (const auto& c : cases) EXPECT_EQ(validation_value_text(c.value), c.text) << c.text;
}

TEST(ErrorContextLine, ModelAndTableWhenKnown) {
    EXPECT_EQ(error_context_line({"User", "users", {}}), "model: User, table: users");
    EXPECT_EQ(error_context_line({std::nullopt, "users", {}}), "table: users");
    EXPECT_EQ(error_context_line({"User", std::nullopt, {}}), "model: User");
    EXPECT_EQ(error_context_line({}), "no additional context");
    const ErrorContext base{"User", "users", {"old"}};
    // with_known_columns returns a changed copy: the new list replaces the old one instead of
    // adding to it, model is carried over, and base keeps its own list.
    const auto replaced = base.with_known_columns({"id", "email"});
    EXPECT_EQ(replaced.known_columns, (std::vector<std::string>{"id", "email"}));
    EXPECT_EQ(replaced.model, "User");
    EXPECT_EQ(base.known_columns, (std::vector<std::string>{"old"}));
}

TEST(ColumnSuggestion, EditDistanceInCharacters) {
    const struct {
        // Counting UTF-8 bytes would give 2 for café against cafe and 3 for 日本 against 日本語, since
        // é takes two bytes and 語 three; counted in characters both are 1. When one side is empty,
        // the distance is the length of the other.
        const char *a, *b;
        std::size_t distance;
    } cases[] = {{"flaw", "lawn", 2}, {"", "abc", 3}, {"abc", "", 3}, {"same", "same", 0},
                 {"café", "cafe", 1}, {"日本", "日本語", 1}, {"kitten", "sitting", 3}};
    for (const auto& c : cases) EXPECT_EQ(levenshtein_distance(c.a, c.b), c.distance) << c.a << " / " << c.b;
}

TEST(ColumnSuggestion, NearestKnownColumnBelowThree) {
    // Swapping two neighbouring letters costs two edits, so emial still reaches email, but nothing
    // in a list without email is near enough.
    const std::vector<std::string> id_email_name{"id", "email", "name"};
    const struct {
        const char* message;
        std::vector<std::string> columns;
        std::optional<std::string> suggestion;
    } cases[] = {
        {"column 'emial' does not exist", id_email_name, "Did you mean column 'email'?"},
        {"column 'emial' does not exist", {"id", "name"}, std::nullopt},
        {"column 'email' does not exist", id_email_name, "Did you mean column 'email'?"},  // exact: distance 0
        {"no such column: emial", id_email_name, "Did you mean column 'email'?"},         // after the last colon
        {"Unknown column ' emial ' in 'field list'", id_email_name, "Did you mean column 'email'?"},  // trimmed
        {"column 'nme' missing", {"nmxx", "name"}, "Did you mean column 'name'?"},  // nearest, though listed later
        {"column 'nme' missing", {"nmf", "nma"}, "Did you mean column 'nmf'?"},  // equal distance: first listed
        {"column 'zzzzzz' missing", id_email_name, std::nullopt},
        {"column 'x' missing", {}, std::nullopt},
        {"column 'unterminated", {"unterminated"}, "Did you mean column 'unterminated'?"},
    };
    // The wanted name is first cut out of the message: the text in the first pair of single
    // quotes, trimmed, or without quotes what follows the last colon. An opening quote without a
    // partner takes the rest of the message. The nearest column then wins: nme is 1 away from name
    // and 2 from nmxx.
    for (const auto& c : cases) EXPECT_EQ(suggest_column(c.message, c.columns), c.suggestion) << c.message;
}

TEST(ModelRegistryQueries, LookupByExactNameAndInertPolicyEntries) {
    ClassificationPolicy policy;
    // Order is not registered in this test, so its entry has no model to apply to, while the User
    // entry below does.
    policy.set("Order", "total", {DataClassification::Internal, false});
    policy.set("User", "email", {DataClassification::HighlyConfidential, false});
    ModelRegistry registry(policy);
    ModelDefinition user("User", "users");
    FieldDef id("id", FieldKind::Integer);
    id.is_primary_key = true;
    user.fields = {id, FieldDef("email", FieldKind::Text)};
    ASSERT_TRUE(registry.register_model(user, Dialect::Sqlite, "any_compat"));

    auto found = registry.get_model("User");
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)->name, "User");
    // Lookup is case-sensitive, so user does not find User, and the error repeats the name as it
    // was asked for.
    auto missing = registry.get_model("user");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), TarnWellErrorKind::NotFound);
    EXPECT_EQ(missing.error().to_string(), "not found: model not registered: user");

    using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;
    EXPECT_EQ(inert_policy_entries(policy, registry.model_names()), (Pairs{{"Order", "total"}}));
    EXPECT_EQ(inert_policy_entries(policy, {}), (Pairs{{"Order", "total"}, {"User", "email"}}));
    EXPECT_EQ(inert_policy_entries(ClassificationPolicy(), {"User"}), Pairs{});
    // Only the model name is compared: an unknown field of a registered model is not listed.
    ClassificationPolicy unknown_field;
    unknown_field.set("User", "nickname", {});
    EXPECT_EQ(inert_policy_entries(unknown_field, {"User"}), Pairs{});
    EXPECT_EQ(registry.unmatched_classification_policy_entries(),
              (std::vector<std::pair<std::string, std::string>>{{"Order", "total"}}));
}

TEST(LoggingPresets, PresetsLevelsAndTheAnnouncement) {
    // Names match exactly: upper case, a leading space and the empty text are refused, and warning
    // is a second spelling of warn. The optional level also picks the branch below: a value means
    // success, none means the error message.
    const struct {
        const char* text;
        std::optional<LogLevel> level;
    } levels[] = {{"error", LogLevel::Error}, {"warn", LogLevel::Warn},   {"warning", LogLevel::Warn},
                  {"info", LogLevel::Info},   {"debug", LogLevel::Debug}, {"trace", LogLevel::Trace},
                  {"WARN", std::nullopt},     {" info", std::nullopt},    {"", std::nullopt}};
    for (const auto& c : levels) {
        auto parsed = LoggingConfig::custom(c.text);
        if (c.level) {
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_EQ(parsed->level, *c.level);
        } else {
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_EQ(parsed.error(),
                      fmt::format("unknown log level: '{}'. Valid levels: error, warn, info, debug, trace", c.text));
        }
    }
    auto custom = *LoggingConfig::custom();
    EXPECT_EQ(custom.preset, "custom");
    EXPECT_EQ(custom.level, LogLevel::Debug);
    EXPECT_TRUE(custom.log_queries);
    EXPECT_FALSE(custom.log_results);
    EXPECT_TRUE(custom.log_timing);
    EXPECT_EQ(LoggingConfig::production().level, LogLevel::Error);
    EXPECT_FALSE(LoggingConfig::quiet().log_queries);

    // The capture has to be in place before apply runs, or the announcement would be gone before
    // it could be read.
    diag::ScopedCapture capture;
    LoggingConfig::apply(LoggingConfig::development());
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, diag::Level::Info);
    EXPECT_EQ(events[0].target, "vantiro_tarnwell::logging");
    EXPECT_EQ(events[0].message, "TarnWell logging configured");
    EXPECT_EQ(events[0].field_names(),
              (std::vector<std::string>{"preset", "log_queries", "log_results", "log_timing", "level"}));
    EXPECT_EQ(events[0].value("preset"), "development");
    // The level is written with a capital, unlike the lower-case names that custom accepts.
    EXPECT_EQ(events[0].value("level"), "Debug");
    for (const char* flag : {"log_queries", "log_results", "log_timing"}) EXPECT_EQ(events[0].value(flag), "true");
}

TEST(RagSpanAttributes, FiveAttributesInOrder) {
    // The braces give key, operation, system, count and direction, while the attributes come out
    // in another order: operation, system, direction, key, count.
    const auto attrs = rag_span_attributes({"cluster-7", "retrieve", "vantiro", 12, RetrievalDirection::IndexActivation});
    ASSERT_EQ(attrs.size(), 5u);
    const char* keys[] = {"gen_ai.operation.name", "gen_ai.system", "rag.retrieval.direction", "rag.index_key",
                          "rag.result_count"};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(attrs[i].first, keys[i]);
    EXPECT_EQ(std::get<std::string>(attrs[0].second), "retrieve");
    EXPECT_EQ(std::get<std::string>(attrs[1].second), "vantiro");
    EXPECT_EQ(std::get<std::string>(attrs[2].second), "index-activation");
    EXPECT_EQ(std::get<std::string>(attrs[3].second), "cluster-7");
    // The count has to be a signed 64-bit integer; std::get throws if the attribute holds another
    // type, so this checks the type as well as the 12.
    EXPECT_EQ(std::get<std::int64_t>(attrs[4].second), 12);
    EXPECT_EQ(std::get<std::string>(rag_span_attributes({"k", "o", "s", 0, RetrievalDirection::Reverse})[2].second),
              "reverse");
}

}  // namespace
