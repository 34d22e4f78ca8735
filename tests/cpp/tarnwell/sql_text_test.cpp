/*
 * Checks the exact text and results of the SQL text helpers: identifier validation and quoting,
 * fingerprints that stand in for sensitive text, the rewriting of `?` to `$n`, and the type hints
 * read from casts. Tables of cases drive most tests, and each loop prints its input on failure.
 * Error messages are compared whole, so a change of wording fails here. Fingerprints are checked
 * by shape, equality and difference, without fixing a hash value.
 */
#include "tarnwell/sql_text.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace vantiro::tarnwell;

namespace {

TEST(Identifiers, ValidationTable) {
    struct Case {
        std::string name;
        const char* error;  // nullptr: valid
    };
    // 63 is the longest length accepted; the table's 64-character name is the first refused.
    const std::string ok63(63, 'a');
    // Length is judged before characters: 69 letters plus `-` reports 70 characters, not the bad
    // dash.
    const std::vector<Case> cases = {
        {"users", nullptr},
        {"_", nullptr},
        {"a1", nullptr},
        {"Mixed_Case_9", nullptr},
        {ok63, nullptr},
        {"", "invalid SQL identifier: SQL identifier must not be empty"},
        {std::string(64, 'a'), "invalid SQL identifier: SQL identifier exceeds maximum length of 63 characters (got 64 characters)"},
        {std::string(69, 'a') + "-", "invalid SQL identifier: SQL identifier exceeds maximum length of 63 characters (got 70 characters)"},
        {"1abc", "invalid SQL identifier: SQL identifier contains invalid characters (must match [a-zA-Z_][a-zA-Z0-9_]*)"},
        {"a-b", "invalid SQL identifier: SQL identifier contains invalid characters (must match [a-zA-Z_][a-zA-Z0-9_]*)"},
        {"a b", "invalid SQL identifier: SQL identifier contains invalid characters (must match [a-zA-Z_][a-zA-Z0-9_]*)"},
        {"a\"b", "invalid SQL identifier: SQL identifier contains invalid characters (must match [a-zA-Z_][a-zA-Z0-9_]*)"},
        {"naïve", "invalid SQL identifier: SQL identifier contains invalid characters (must match [a-zA-Z_][a-zA-Z0-9_]*)"},
    };
    for (const auto& c : cases) {
        auto r = validate_sql_identifier(c.name);
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().to_string(), c.error) << c.name;
        } else {
            EXPECT_TRUE(r) << c.name;
        }
    }
    EXPECT_EQ(*quote_sql_identifier("users", Dialect::MySql), "`users`");
    EXPECT_EQ(*quote_sql_identifier("users", Dialect::Postgres), "\"users\"");
    EXPECT_EQ(*quote_sql_identifier("users", Dialect::Sqlite), "\"users\"");
    // Quoting validates first, so an embedded quote is refused rather than escaped.
    EXPECT_FALSE(quote_sql_identifier("a\"; DROP", Dialect::Postgres));
}

TEST(Fingerprints, StableAndFreeOfTheText) {
    // regex_match must cover the whole string, so a fingerprint holds nothing beyond the length
    // and eight lower-case hex digits.
    const std::regex ident("len=\\d+\\+h=[0-9a-f]{8}");
    EXPECT_TRUE(std::regex_match(identifier_fingerprint(""), ident));
    EXPECT_EQ(identifier_fingerprint("users").substr(0, 6), "len=5+");
    EXPECT_EQ(identifier_fingerprint("users"), identifier_fingerprint("users"));
    // Both names have length 5, so only the hash part can tell them apart.
    EXPECT_NE(identifier_fingerprint("users"), identifier_fingerprint("usera"));

    // Leading white space is skipped and the first word is upper-cased.
    EXPECT_EQ(sql_fingerprint("\nselect * from t").substr(0, 11), "sql=SELECT+");
    EXPECT_EQ(sql_fingerprint("").substr(0, 19), "sql=<empty>+len=0+h");
    // Blank text has no keyword but keeps its real length, which separates it from the empty
    // string.
    EXPECT_EQ(sql_fingerprint("   ").substr(0, 19), "sql=<empty>+len=3+h");
    EXPECT_NE(sql_fingerprint(""), sql_fingerprint("   "));
    // Only ASCII letters are upper-cased. The é takes two bytes, so this prefix is 12 bytes long.
    EXPECT_EQ(sql_fingerprint("sélect 1").substr(0, 12), "sql=SéLECT+");
    const auto a = sql_fingerprint("SELECT * FROM t WHERE secret = 'hunter2'");
    EXPECT_EQ(a.find("hunter2"), std::string::npos);
    EXPECT_NE(a, sql_fingerprint("SELECT * FROM t WHERE secret = 'hunter3'"));
}

TEST(Fingerprints, DatabaseIgnoresCredentialsQueryAndSchemeCase) {
    const auto base = database_fingerprint("postgres://u:p@db.example:5432/app");
    // The two letters `db` are followed by 16 more characters.
    EXPECT_EQ(base.size(), 18u);
    EXPECT_EQ(base.substr(0, 2), "db");
    EXPECT_EQ(database_fingerprint("postgres://other:pw@db.example:5432/app?sslmode=require"), base);
    EXPECT_EQ(database_fingerprint("POSTGRES://u:p@db.example:5432/app"), base);
    // The scheme is compared without case, the host with it.
    EXPECT_NE(database_fingerprint("postgres://u:p@DB.example:5432/app"), base);
    EXPECT_NE(database_fingerprint("postgres://u:p@db.example:5433/app"), base);
    EXPECT_NE(database_fingerprint("postgres://u:p@db.example:5432/other"), base);
    // Without a scheme the result is a fixed text instead of a hash.
    EXPECT_EQ(database_fingerprint("user@host:5432"), "db_unnormalizable");
    EXPECT_EQ(database_fingerprint("sqlite::memory:"), database_fingerprint("sqlite://:memory:"));
    // Unlike the fingerprint, this form stays readable, minus credentials and query.
    EXPECT_EQ(cache_namespace_for_url("postgres://u:secret@h:5432/db?sslmode=require"), "postgres://h:5432/db");
}

TEST(Placeholders, TranslationTable) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A `?` inside quotes, dollar quotes or comments stays. An unclosed dollar quote runs to the
    // end of the text, while a lone `$` opens nothing. Numbering counts only the `?` marks, so an
    // existing `$1` does not push the next one to `$2`.
    const std::vector<Case> cases = {
        {"SELECT ? , ?", "SELECT $1 , $2"},
        {"SELECT '?', \"a?\", ?", "SELECT '?', \"a?\", $1"},
        {"SELECT 'it''s ?' || ?", "SELECT 'it''s ?' || $1"},
        {"SELECT $fn$ ? $fn$, ?", "SELECT $fn$ ? $fn$, $1"},
        {"SELECT $fn$ ? unclosed", "SELECT $fn$ ? unclosed"},
        {"SELECT ? -- what?\n, ?", "SELECT $1 -- what?\n, $2"},
        {"SELECT ? /* ? */ , ?", "SELECT $1 /* ? */ , $2"},
        {"SELECT $1, ?", "SELECT $1, $1"},
        {"SELECT ? -- tail?", "SELECT $1 -- tail?"},
        {"SELECT $ ?", "SELECT $ $1"},
    };
    for (const auto& c : cases) {
        auto r = translate_placeholders(c.in, Dialect::Postgres);
        ASSERT_TRUE(r) << c.in;
        EXPECT_EQ(*r, c.out) << c.in;
        EXPECT_EQ(*translate_placeholders(c.in, Dialect::MySql), c.in);
        EXPECT_EQ(*translate_placeholders(c.in, Dialect::Sqlite), c.in);
    }
    EXPECT_EQ(qmark_to_dollar_placeholders("? 'it''s ?" "?' \"?\" ?", Dialect::Postgres), "$1 'it''s ?" "?' \"$2\" $3");
}

TEST(Placeholders, LimitOf65535) {
    std::string sql = "SELECT ?";
    // One `?` is already there, so starting at 1 gives exactly 65535.
    for (int i = 1; i < 65535; ++i) sql += ",?";
    auto ok = translate_placeholders(sql, Dialect::Postgres);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->ends_with(",$65535"));
    sql += ",?";
    auto over = translate_placeholders(sql, Dialect::Postgres);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().to_string(), "SQL exceeds Postgres `?` placeholder limit (count=65536, max=65535)");
    // Same refusal, reported as a query build error.
    auto as_error = translate_placeholders_or_error(sql, Dialect::Postgres);
    ASSERT_FALSE(as_error);
    EXPECT_EQ(as_error.error().to_string(),
              "query build error: SQL exceeds Postgres `?` placeholder limit (count=65536, max=65535)");
}

TEST(CastHints, Table) {
    using H = std::optional<CastHint>;
    struct Case {
        const char* sql;
        std::vector<H> hints;
    };
    // Slot i holds the hint for `$i+1`, and the highest number found sets the length: `$2::uuid`
    // alone gives an empty slot, then Uuid. Casting `$1` to both uuid and numeric leaves no hint,
    // while a later bare `$1` keeps it. Quoted and commented text is skipped, but a `$$` body is
    // read.
    const std::vector<Case> cases = {
        {"UPDATE t SET a = $1 WHERE id = $2::uuid", {H(), CastHint::Uuid}},
        {"SELECT $2::uuid", {H(), CastHint::Uuid}},
        {"SELECT $1 :: double precision", {CastHint::Float8}},
        {"SELECT $1::double", {H()}},
        {"SELECT $1::timestamp with time zone", {CastHint::Timestamp}},
        {"SELECT $1::varchar(255)", {CastHint::Text}},
        {"SELECT $1::float, $2::INT4, $3::int8, $4::smallint, $5::bool, $6::bytea, $7::jsonb, $8::date",
         {CastHint::Float4, CastHint::Int4, CastHint::Int8, CastHint::Int2, CastHint::Bool, CastHint::Bytes, CastHint::Json,
          CastHint::Date}},
        {"SELECT $1::uuid, $1::numeric", {H()}},
        {"SELECT $1::uuid, $1", {CastHint::Uuid}},
        {"SELECT '$1::uuid', $2 -- $3::uuid", {H(), H()}},
        {"SELECT $$ $1::uuid $$", {CastHint::Uuid}},
        {"SELECT $0::uuid", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_sql_cast_hints(c.sql), c.hints) << c.sql;
    EXPECT_EQ(normalize_type_name("  Double \t\n PRECISION "), "double precision");
}

}  // namespace
