// The text of built statements where it differs by dialect or where its
// exact form matters (casts, order of values, refusals); what the text does
// on a real database is statements_test.cpp's business.
#include <gtest/gtest.h>

#include "tarnwell/statements/aggregate.hpp"
#include "tarnwell/statements/ddl.hpp"
#include "tarnwell/statements/express_helpers.hpp"
#include "tarnwell/statements/read.hpp"
#include "tarnwell/statements/write.hpp"

using namespace vantiro;
using namespace vantiro::tarnwell;
using core::Value;
using core::ValueArray;
using core::ValueMap;

namespace {

// Shared model for the tests below. Field order matters, because tests reach `name` as fields[1]
// and `tenant_id` as fields[2]. The soft-delete column turns deletes into updates, and
// with_timestamps adds the `created_at` and `updated_at` columns seen in the expected SQL.
ModelDefinition docs(Dialect dialect, std::string mode = "native") {
    ModelDefinition m("Doc", "docs");
    FieldDef id("id", FieldKind::Uuid);
    id.is_primary_key = true;
    FieldDef gone("deleted_at", FieldKind::Timestamp);
    gone.is_soft_delete = true;
    m.fields = {id, FieldDef("name", FieldKind::Text), FieldDef("tenant_id", FieldKind::Text), gone};
    m.dialect = dialect;
    m.pg_type_mode = std::move(mode);
    m.is_multi_tenant = true;
    m.with_timestamps();
    return m;
}

// Nests to form operator filters: obj({{"name", obj({{"$gt", "a"}})}}) asks for names greater than
// "a".
Value obj(std::initializer_list<std::pair<std::string_view, Value>> entries) { return Value(ValueMap(entries)); }

TEST(StatementText, PerDialect) {
    struct Case {
        Dialect dialect;
        std::string mode;
        // Holding the builder as a function lets one table cover reads, counts, deletes and
        // upserts, each run on a model made for the row's dialect and mode.
        std::function<std::string(const ModelDefinition&)> build;
        std::string expected;
    };
    // The `false` goes with the `"deleted_at" IS NULL` in the expected text; the count below
    // passes `true` and has no such condition.
    auto read = [](const ModelDefinition& m) { return build_read(m, Value("k"), false)->sql; };
    // Two operators on one uuid column show two kinds of cast. On native Postgres LIKE needs text,
    // so the column is cast, while `$ne` casts the parameter to UUID and leaves the column as it
    // is.
    auto like = [](const ModelDefinition& m) {
        return build_count(m, obj({{"id", obj({{"$like", "a%"}, {"$ne", "b"}})}}), true)->sql;
    };
    // The result is a pair, and only its statement is compared here. The model has a soft-delete
    // column, so the text is an UPDATE that sets `deleted_at` and still skips rows already
    // deleted.
    auto del = [](const ModelDefinition& m) { return build_delete(m, Value("k"))->first.sql; };
    // The tenant column is passed so that a conflict with another tenant's row changes nothing.
    // Postgres does this with one WHERE on the update; MySQL has no WHERE there, so each column is
    // wrapped in an IF that falls back to its own value.
    auto upsert = [](const ModelDefinition& m) {
        return build_upsert(m, ValueMap{{"id", "k"}, {"name", "n"}, {"tenant_id", "t"}}, std::string("tenant_id"),
                            std::nullopt)
            ->sql;
    };
    // In `any_compat` mode the `::text` and `::UUID` casts go away, yet the timestamps written by
    // a delete keep `::TIMESTAMPTZ`. In the upserts `id`, `tenant_id` and `created_at` are
    // inserted but left out of the update list, so a conflict keeps the stored creation time.
    const std::vector<Case> cases = {
        {Dialect::Postgres, "native", read,
         R"(SELECT "id"::text AS "id", "name", "tenant_id", "deleted_at"::text AS "deleted_at", "created_at"::text AS "created_at", "updated_at"::text AS "updated_at" FROM "docs" WHERE "id" = ?::UUID AND "deleted_at" IS NULL)"},
        {Dialect::Postgres, "any_compat", read,
         R"(SELECT "id", "name", "tenant_id", "deleted_at", "created_at", "updated_at" FROM "docs" WHERE "id" = ? AND "deleted_at" IS NULL)"},
        {Dialect::MySql, "native", read,
         "SELECT `id`, `name`, `tenant_id`, `deleted_at`, `created_at`, `updated_at` FROM `docs` WHERE `id` = ? AND "
         "`deleted_at` IS NULL"},
        {Dialect::Postgres, "native", like, R"(SELECT COUNT(*) as count FROM "docs" WHERE "id"::text LIKE ? AND "id" != ?::UUID)"},
        {Dialect::Sqlite, "native", like, R"(SELECT COUNT(*) as count FROM "docs" WHERE "id" LIKE ? AND "id" != ?)"},
        {Dialect::Postgres, "any_compat", del,
         R"(UPDATE "docs" SET "deleted_at" = ?::TIMESTAMPTZ, "updated_at" = ?::TIMESTAMPTZ WHERE "id" = ? AND "deleted_at" IS NULL)"},
        {Dialect::Sqlite, "native", del,
         R"(UPDATE "docs" SET "deleted_at" = ?, "updated_at" = ? WHERE "id" = ? AND "deleted_at" IS NULL)"},
        {Dialect::MySql, "native", del,
         "UPDATE `docs` SET `deleted_at` = ?, `updated_at` = ? WHERE `id` = ? AND `deleted_at` IS NULL"},
        {Dialect::Postgres, "native", upsert,
         R"(INSERT INTO "docs" ("id", "name", "tenant_id", "created_at", "updated_at") VALUES (?::UUID, ?, ?, ?::TIMESTAMPTZ, ?::TIMESTAMPTZ) ON CONFLICT("id") DO UPDATE SET "name" = excluded."name", "updated_at" = excluded."updated_at" WHERE "docs"."tenant_id" = excluded."tenant_id")"},
        {Dialect::MySql, "native", upsert,
         "INSERT INTO `docs` (`id`, `name`, `tenant_id`, `created_at`, `updated_at`) VALUES (?, ?, ?, ?, ?) ON DUPLICATE "
         "KEY UPDATE `name` = IF(`tenant_id` = VALUES(`tenant_id`), VALUES(`name`), `name`), `updated_at` = "
         "IF(`tenant_id` = VALUES(`tenant_id`), VALUES(`updated_at`), `updated_at`)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.build(docs(c.dialect, c.mode)), c.expected);
}

TEST(StatementText, ConflictClauseForms) {
    EXPECT_EQ(*build_conflict_clause(Dialect::Sqlite, "t", "id", {}, std::nullopt), R"(ON CONFLICT("id") DO NOTHING)");
    // MySQL has no DO NOTHING form, so an empty update list becomes an assignment of the key to
    // itself.
    EXPECT_EQ(*build_conflict_clause(Dialect::MySql, "t", "id", {}, std::nullopt), "ON DUPLICATE KEY UPDATE `id` = `id`");
    EXPECT_EQ(*build_conflict_clause(Dialect::MySql, "t", "id", {"a", "b"}, std::nullopt),
              "ON DUPLICATE KEY UPDATE `a` = VALUES(`a`), `b` = VALUES(`b`)");
    // The message names the argument at fault and nests the validator's own message, which is why
    // the prefix appears twice. The rejected name `a b` itself is not repeated.
    auto bad = build_conflict_clause(Dialect::Postgres, "t", "id", {"a b"}, std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(),
              "invalid SQL identifier: upsert conflict clause argument `update_columns` is not usable as a SQL "
              "identifier: invalid SQL identifier: SQL identifier contains invalid characters (must match "
              "[a-zA-Z_][a-zA-Z0-9_]*)");
}

TEST(StatementText, ValuesFollowPlaceholders) {
    ModelDefinition m = docs(Dialect::Postgres, "any_compat");
    // The new data also carries `tenant_id` = "x", which must not reach the SET list: a row cannot
    // be moved to another tenant by an update. The filter's "t1" is the tenant value that gets
    // bound.
    auto upd = build_update(m, obj({{"id", 5}, {"tenant_id", "t1"}}), obj({{"tenant_id", "x"}, {"name", "B"}}),
                            std::string("tenant_id"));
    ASSERT_TRUE(upd);
    EXPECT_EQ(upd->sql,
              R"(UPDATE "docs" SET "name" = ?, "updated_at" = ?::TIMESTAMPTZ WHERE "id" = ? AND "tenant_id" = ?)");
    // Values must stand in the order of the `?` marks: the SET values first, then the filter.
    // values[1] is the generated `updated_at`, which differs on each run and so is not compared.
    ASSERT_EQ(upd->values.size(), 4u);
    EXPECT_EQ(upd->values[0], Value("B"));
    EXPECT_EQ(upd->values[2], Value(5));
    EXPECT_EQ(upd->values[3], Value("t1"));
    // Hints run parallel to the values. The two SET values are hinted as text, the timestamp being
    // converted by its cast in the SQL, and the two filter values carry no hint.
    EXPECT_EQ(upd->cast_hints, (std::vector<std::optional<CastHint>>{CastHint::Text, CastHint::Text, {}, {}}));

    auto bulk = build_bulk_delete(m, {Value("a"), Value("b"), Value("c")});
    // Three ids plus the two timestamps of a soft delete, `deleted_at` and `updated_at`, make
    // five.
    EXPECT_EQ(bulk->values.size(), 5u);
    auto list = build_list(m, std::nullopt, std::nullopt, std::nullopt, 10, 20, true);
    // Limit and offset are bound as parameters, limit first, not written into the text.
    EXPECT_EQ(list->values, (std::vector<Value>{Value(10), Value(20)}));
    // Only one argument is negative in each of these two calls, so the message must name that one.
    EXPECT_EQ(build_list(m, std::nullopt, std::nullopt, std::nullopt, -1, 0, true).error().to_string(),
              "query build error: LIMIT must be non-negative, got -1");
    EXPECT_EQ(build_list(m, std::nullopt, std::nullopt, std::nullopt, 0, -3, true).error().to_string(),
              "query build error: OFFSET must be non-negative, got -3");
}

TEST(StatementText, Refusals) {
    ModelDefinition m = docs(Dialect::Sqlite);
    struct Case {
        // Builders report failure through the result, so the calls run while the table is being
        // built and the loop only inspects what came back.
        base::Result<StatementParts, TarnWellError> result;
        std::string expected;
    };
    auto count = [&](Value f) { return build_count(m, f, false); };
    // Operand types are strict: the integer 1 does not pass for a boolean, nor a plain string for
    // a one-element array. A null filter or an empty id list is refused, since a delete without
    // conditions would reach every row.
    const std::vector<Case> cases = {
        {count(Value(3)), "invalid filter operator: filter must be an object"},
        {count(obj({{"name", obj({{"$regex", "x"}})}})), "invalid filter operator: unknown operator: $regex"},
        {count(obj({{"name", obj({{"$in", "x"}})}})), "invalid filter operator: $in requires an array value"},
        {count(obj({{"name", obj({{"$null", 1}})}})), "invalid filter operator: $null requires a boolean value"},
        {build_delete_by_filter(m, Value()), "query build error: filter-based delete requires at least one condition"},
        {build_bulk_delete(m, {}), "query build error: bulk delete requires at least one id"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result) << c.expected;
        EXPECT_EQ(c.result.error().to_string(), c.expected);
    }
    // A multi-tenant model without a tenant is an error; the statement is not passed on without
    // the predicate.
    EXPECT_EQ(append_tenant_predicate(m, {"SELECT 1 WHERE a = ?", {}}, std::nullopt).error().to_string(),
              "tenant required: model Doc is multi-tenant but no tenant_id was provided");
    // The set carries the names met so far between calls. The first `n` is recorded and accepted,
    // the second is found there and refused.
    std::set<std::string> seen;
    EXPECT_TRUE(check_output_name_unique(seen, "n"));
    EXPECT_FALSE(check_output_name_unique(seen, "n"));
}

TEST(StatementText, ClassifiedColumnsNeedClearanceOutsideEquality) {
    ModelDefinition m = docs(Dialect::Sqlite);
    // fields[1] is `name`; the other columns stay unclassified.
    m.fields[1].classification = DataClassification::PII;
    // A range test on a classified column is refused because it would let a caller narrow down the
    // value step by step.
    auto range = build_count(m, obj({{"name", obj({{"$gt", "a"}})}}), false);
    ASSERT_FALSE(range);
    EXPECT_EQ(range.error().kind(), TarnWellErrorKind::ClassifiedColumnRefused);
    EXPECT_NE(range.error().to_string().find("referenced in WHERE range/ordering filter"), std::string::npos);
    // The message identifies the column by fingerprint, so the same helper can be used to match it
    // to a name.
    EXPECT_NE(range.error().to_string().find(identifier_fingerprint("name")), std::string::npos);
    // Equality and `$in` pass without clearance, because the caller must already know the value to
    // ask for it.
    EXPECT_TRUE(build_count(m, obj({{"name", "a"}}), false));
    EXPECT_TRUE(build_count(m, obj({{"name", obj({{"$in", Value(ValueArray{"a"})}})}}), false));
    // Sorting by the column gives away the order of its values, so it is refused like a range.
    EXPECT_FALSE(build_list(m, std::nullopt, std::string("name"), std::nullopt, 1, 0, false));
    // The same `$gt` on unclassified columns passes, which ties the refusal to the classification
    // and not to the operator.
    EXPECT_TRUE(build_count(m, obj({{"id", obj({{"$gt", "a"}})}, {"tenant_id", obj({{"$gt", "a"}})}}), false));
    {
        // The clearance is tied to this object, and the braces limit its life to the two calls
        // below, which were refused without it.
        CallerClearanceScope cleared(DataClassification::PII);
        EXPECT_TRUE(build_count(m, obj({{"name", obj({{"$gt", "a"}})}}), false));
        EXPECT_TRUE(build_list(m, std::nullopt, std::string("name"), std::nullopt, 1, 0, false));
    }
    // The clearance object has been destroyed by now, so this flag on the column is what lets the
    // range filter through.
    m.fields[1].allows_query_reference = true;
    EXPECT_TRUE(build_count(m, obj({{"name", obj({{"$gt", "a"}})}}), false));
}

TEST(StatementText, VectorLiterals) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: accepted
    };
    // An empty list is valid, with or without spaces. A lone `[` must not count as both brackets.
    // Elements are trimmed before they are checked, so `[1, abc]` reports "abc" without its space,
    // and `inf` and `NaN` are refused although they are common spellings of floating-point values.
    const Case cases[] = {
        {"[1, 2.5, -3]", nullptr},
        {"[]", nullptr},
        {" [  ] ", nullptr},
        {"1,2", "vector literal must be bracketed as `[..]`, got \"1,2\""},
        {"[", "vector literal must be bracketed as `[..]`, got \"[\""},
        {"[1,,2]", "vector literal element \"\" is not a finite number"},
        {"[1, abc]", "vector literal element \"abc\" is not a finite number"},
        {"[inf]", "vector literal element \"inf\" is not a finite number"},
        {"[NaN]", "vector literal element \"NaN\" is not a finite number"},
    };
    for (const auto& c : cases) {
        auto r = parse_vector_literal(c.text);
        if (!c.error) EXPECT_TRUE(r) << c.text;
        else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().to_string(), c.error);
        }
    }
    // The array has the two elements that the type asks for, so only the NaN can cause the
    // refusal. The reported index counts from zero.
    auto arr = check_vector_value("emb", FieldType::vector(2), Value(ValueArray{1.0, std::nan("")}));
    ASSERT_FALSE(arr);
    EXPECT_EQ(arr.error().to_string(),
              "query build error: invalid vector value for field 'emb': element at index 1 is non-finite");
    const std::string now = current_timestamp_value().as_string().data();
    // The UTC offset is spelled out as `+00:00`, not `Z`. The text needs at least six characters,
    // or the subtraction wraps around and substr throws.
    EXPECT_EQ(now.substr(now.size() - 6), "+00:00");
}

}  // namespace

namespace {

TEST(StatementText, TableDdlPerDialect) {
    // One column for each feature that changes the DDL: an integer key, a unique column, an
    // indexed column and a provenance column.
    auto model = [](Dialect d) {
        ModelDefinition m("User", "users");
        FieldDef id("id", FieldKind::Integer);
        id.is_primary_key = true;
        id.is_nullable = false;
        FieldDef email("email", FieldKind::Text);
        email.is_nullable = false;
        email.is_unique = true;
        FieldDef name("name", FieldKind::Text);
        name.is_indexed = true;
        // This one field yields two columns, `src` and `src_provenance`.
        m.fields = {id, email, name, FieldDef("src", FieldType::provenance(FieldKind::Text))};
        m.dialect = d;
        return m;
    };
    auto sqlite = build_table_ddl(model(Dialect::Sqlite));
    ASSERT_TRUE(sqlite);
    // The unique constraint is written inside the table, while the plain index is a statement of
    // its own that must follow the table it refers to. The key is declared non-nullable, yet the
    // text has no NOT NULL beside PRIMARY KEY.
    EXPECT_EQ(*sqlite, (std::vector<std::string>{
                           R"(CREATE TABLE IF NOT EXISTS "users" ("id" INTEGER PRIMARY KEY, "email" TEXT NOT NULL UNIQUE, "name" TEXT, "src" TEXT, "src_provenance" TEXT))",
                           R"(CREATE INDEX IF NOT EXISTS "idx_users_name" ON "users" ("name"))"}));
    auto pg = build_table_ddl(model(Dialect::Postgres));
    // Only the start of the statement is compared; the key becomes BIGSERIAL so that Postgres
    // numbers the rows.
    EXPECT_TRUE((*pg)[0].starts_with(R"(CREATE TABLE IF NOT EXISTS "users" ("id" BIGSERIAL PRIMARY KEY, "email" TEXT NOT NULL UNIQUE)"));
    auto my = build_table_ddl(model(Dialect::MySql));
    ASSERT_TRUE(my);
    // On MySQL the table text is the second statement, not the first. The unique column is a
    // VARCHAR(255), because MySQL cannot put a unique key on a whole TEXT column.
    EXPECT_NE((*my)[1].find("`id` BIGINT AUTO_INCREMENT PRIMARY KEY, `email` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE "
                            "@@KEY_COLLATION@@ NOT NULL UNIQUE"),
              std::string::npos)
        << (*my)[1];
    // The last statement releases a prepared statement. Those belong to one session in MySQL, so
    // the list has to be run in order on a single connection.
    EXPECT_NE(my->back().find("DEALLOCATE"), std::string::npos);
    // Plain text columns hold any text, whatever the server's default set.
    EXPECT_NE((*my)[1].find(") DEFAULT CHARACTER SET utf8mb4'"), std::string::npos) << (*my)[1];
    // A combined index name over 63 bytes is refused although each part is valid.
    ModelDefinition long_names = model(Dialect::Sqlite);
    // The index name is built as `idx_<table>_<column>`: 4 + 40 + 1 + 30 = 75 characters, over the
    // limit of 63. fields[2] is the indexed column, so its name is the one that counts.
    long_names.table_name = std::string(40, 't');
    long_names.fields[2].name = std::string(30, 'n');
    auto refused = build_table_ddl(long_names);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), TarnWellErrorKind::InvalidIdentifier);
}

}  // namespace

namespace {

TEST(StatementText, AggregatesPerDialect) {
    auto orders = [](Dialect d, std::string mode = "any_compat") {
        ModelDefinition m("Order", "orders");
        FieldDef id("id", FieldKind::Uuid);
        id.is_primary_key = true;
        m.fields = {id, FieldDef("qty", FieldKind::Integer), FieldDef("category", FieldKind::Text),
                    FieldDef("at", FieldKind::Timestamp)};
        m.dialect = d;
        m.pg_type_mode = std::move(mode);
        return m;
    };
    // MySQL returns the sum of integers as a decimal and Postgres may return numeric, so both are
    // cast back to an integer. SQLite needs no cast.
    EXPECT_EQ(build_sum_by(orders(Dialect::MySql), "qty", "category", std::nullopt)->sql,
              "SELECT `category`, CAST(SUM(`qty`) AS SIGNED) as `sum` FROM `orders` GROUP BY `category`");
    EXPECT_EQ(build_sum_by(orders(Dialect::Sqlite), "qty", "category", std::nullopt)->sql,
              R"(SELECT "category", SUM("qty") as "sum" FROM "orders" GROUP BY "category")");
    EXPECT_EQ(build_sum_by(orders(Dialect::Postgres), "qty", "category", std::nullopt)->sql,
              R"(SELECT "category", SUM("qty")::bigint as "sum" FROM "orders" GROUP BY "category")");
    const ModelDefinition native = orders(Dialect::Postgres, "native");
    // For a uuid the cast sits inside MIN, so the text forms are compared.
    EXPECT_EQ(*aggregate_expression(native, AggregateOp::Min, "id"), R"(MIN("id"::text))");
    // For a timestamp the cast sits outside, so values are compared as times and only the winner
    // becomes text.
    EXPECT_EQ(*aggregate_expression(native, AggregateOp::Max, "at"), R"(MAX("at")::text)");
    EXPECT_EQ(*aggregate_expression(orders(Dialect::MySql), AggregateOp::Avg, "qty"), "CAST(AVG(`qty`) AS DOUBLE)");
    // Grouping by the qualified name points at the stored column, not at the text output that
    // shares the name `at`.
    EXPECT_EQ(build_count_by(native, "at", std::nullopt)->sql,
              R"(SELECT "at"::text AS "at", COUNT(*) as "count" FROM "orders" GROUP BY "orders"."at")");

    struct Case {
        base::Result<StatementParts, TarnWellError> result;
        std::string expected;
    };
    const ModelDefinition m = orders(Dialect::Sqlite);
    // With two unknown columns the summed one is reported first. `count` is refused as a group key
    // because the model has no such column. Column names and aliases that fail appear as
    // fingerprints, while the duplicate output name `sum_qty`, made from operator and column, is
    // shown as it is.
    const std::vector<Case> cases = {
        {build_sum_by(m, "nope", "alsonope", std::nullopt),
         fmt::format("query build error: unknown column in SUM ({})", identifier_fingerprint("nope"))},
        {build_count_by(m, "count", std::nullopt),
         fmt::format("query build error: unknown column in GROUP BY ({})", identifier_fingerprint("count"))},
        {build_aggregate(m, {}, {}, std::nullopt), "query build error: aggregate query requires at least one AggregateSpec"},
        {build_aggregate(m, {{AggregateOp::Sum, "*", std::nullopt}}, {}, std::nullopt),
         "query build error: SUM does not support wildcard field \"*\"; specify a column name"},
        {build_aggregate(m, {{AggregateOp::Sum, "qty", std::nullopt}, {AggregateOp::Sum, "qty", std::nullopt}}, {},
                         std::nullopt),
         "query build error: duplicate output column name in aggregate SELECT list: sum_qty — a GROUP BY key and an "
         "aggregate alias (or two aliases) cannot share a name, because the result rows are keyed by column name and "
         "one of the two would be silently discarded"},
        {build_aggregate(m, {{AggregateOp::Count, "*", std::string("x; DROP")}}, {}, std::nullopt),
         fmt::format("query build error: invalid aggregate alias ({}) (must match [a-zA-Z_][a-zA-Z0-9_]*)",
                     identifier_fingerprint("x; DROP"))},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result) << c.expected;
        EXPECT_EQ(c.result.error().to_string(), c.expected);
    }
    // Without an alias, `*` is spelled `star` in the output name, since `count_*` would not be a
    // valid identifier.
    EXPECT_EQ(build_aggregate(m, {{AggregateOp::Count, "*", std::nullopt}}, {}, std::nullopt)->sql,
              R"(SELECT COUNT(*) as "count_star" FROM "orders")");
}

TEST(StatementText, KeyCoercion) {
    auto keyed = [](FieldType t) {
        ModelDefinition m("K", "k");
        FieldDef id("id", std::move(t));
        id.is_primary_key = true;
        m.fields = {id};
        return m;
    };
    const auto int_key = keyed(FieldKind::Integer), text_key = keyed(FieldKind::Text), uuid_key = keyed(FieldKind::Uuid);
    struct Case {
        // The row holds a reference, so the models must outlive the table; that is why they are
        // named locals above it and not temporaries inside it.
        const ModelDefinition& model;
        Value key;
        std::string expected;  // the coerced value's text, or the error
    };
    auto refused = [](const char* text) {
        return fmt::format("query build error: primary key 'id' expects Integer but received string '{}' which cannot be "
                           "parsed as i64 (model: 'K')",
                           text);
    };
    // An integer key given as a string must parse completely: a single sign and leading zeros are
    // fine, but spaces, fractions, a double sign and an empty string are not. 9223372036854775808
    // is one more than the largest 64-bit signed integer. The number 4.5 is not a string and
    // passes through unchanged. Text keys turn integers into strings, and a uuid key refuses them.
    const std::vector<Case> cases = {
        {int_key, "42", "42"},   {int_key, "+7", "7"},        {int_key, "-0", "0"},
        {int_key, "007", "7"},   {int_key, "4.2", refused("4.2")}, {int_key, " 42", refused(" 42")},
        {int_key, "", refused("")}, {int_key, "9223372036854775808", refused("9223372036854775808")},
        {int_key, "+-5", refused("+-5")}, {int_key, 42, "42"},  {int_key, 4.5, "4.5"},
        {text_key, 42, "\"42\""}, {text_key, -5, "\"-5\""},   {text_key, "abc", "\"abc\""},
        {uuid_key, 42, "query build error: primary key 'id' is Uuid and cannot accept an integer id (model: 'K')"},
    };
    for (const auto& c : cases) {
        auto r = coerce_primary_key_value(c.model, c.key);
        // Strings are put in quotes so that the text "42" and the integer 42 cannot be mistaken
        // for each other in the comparison.
        std::string got;
        if (!r) got = r.error().to_string();
        else if (r->is_string()) got = "\"" + std::string(r->as_string()) + "\"";
        else got = r->to_text();
        EXPECT_EQ(got, c.expected) << c.key.to_text();
    }
    EXPECT_EQ(*coerce_primary_key_value(int_key, "42"), Value(42));
}

}  // namespace

namespace {

TEST(ExpressHelpers, ConditionsToFilter) {
    // Each operator takes its values differently: In keeps all three, IsNull reads its own flag
    // and needs none, and Ne uses the first and ignores the rest.
    auto f = conditions_to_filter({{"n", {Value(1), Value(2), Value(3)}, {FilterOpKind::In}},
                                   {"m", {}, {FilterOpKind::IsNull, false}},
                                   {"k", {Value("x"), Value("ignored")}, {FilterOpKind::Ne}}});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->to_text(), Value(ValueMap{{"n", obj({{"$in", Value(ValueArray{1, 2, 3})}})},
                                           {"m", obj({{"$null", false}})},
                                           {"k", obj({{"$ne", "x"}})}})
                                .to_text());
    // Eq without a value is an error, because leaving the condition out would widen the query
    // unnoticed.
    auto none = conditions_to_filter({{"email", {}, {FilterOpKind::Eq}}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(),
              fmt::format("invalid filter operator: filter condition on column ({}) uses operator Eq but carries no "
                          "value; a value-less condition would be silently dropped from the query",
                          identifier_fingerprint("email")));
    // IsNull is the exception: its flag says everything, so an empty value list is fine.
    EXPECT_TRUE(conditions_to_filter({{"email", {}, {FilterOpKind::IsNull, true}}}));
    // Two bounds on one column are both kept; the same operator twice is refused.
    auto range = conditions_to_filter({{"a", {Value(1)}, {FilterOpKind::Eq}}, {"a", {Value(5)}, {FilterOpKind::Lt}}});
    ASSERT_TRUE(range);
    // Eq is written out as `$eq` here, so that it can share one object with `$lt`.
    EXPECT_EQ(range->to_text(), Value(ValueMap{{"a", obj({{"$eq", 1}, {"$lt", 5}})}}).to_text());
    EXPECT_FALSE(conditions_to_filter({{"a", {Value(1)}, {FilterOpKind::Gt}}, {"a", {Value(5)}, {FilterOpKind::Gt}}}));
}

TEST(ExpressHelpers, TenantPredicatePlacement) {
    ModelDefinition m = docs(Dialect::Sqlite);
    struct Case {
        std::string sql;
        std::string expected;
    };
    // The tenant condition goes to the front of WHERE, so its `?` comes before those already there
    // and its value must be bound first. In the first case that means the tenant, then x. Without
    // a WHERE, one is inserted ahead of GROUP BY or ORDER BY, or added at the end.
    const std::vector<Case> cases = {
        {"SELECT a FROM t WHERE x = ? GROUP BY a", R"(SELECT a FROM t WHERE "tenant_id" = ? AND x = ? GROUP BY a)"},
        {"SELECT a FROM t GROUP BY a LIMIT 3", R"(SELECT a FROM t WHERE "tenant_id" = ? GROUP BY a LIMIT 3)"},
        {"SELECT a FROM t ORDER BY a LIMIT ?", R"(SELECT a FROM t WHERE "tenant_id" = ? ORDER BY a LIMIT ?)"},
        {"SELECT COUNT(*) FROM t", R"(SELECT COUNT(*) FROM t WHERE "tenant_id" = ?)"},
    };
    for (const auto& c : cases) EXPECT_EQ(*inject_express_tenant_predicate(c.sql, m), c.expected);
    ModelDefinition native = docs(Dialect::Postgres, "native");
    // Pointing the tenant at the uuid column shows that the cast follows the type of the column.
    native.tenant_column = "id";
    EXPECT_EQ(*inject_express_tenant_predicate("SELECT 1", native), R"(SELECT 1 WHERE "id" = ?::UUID)");
    ModelDefinition bad = m;
    bad.tenant_column = "tenant id";
    EXPECT_FALSE(inject_express_tenant_predicate("SELECT 1", bad));
}

TEST(ExpressHelpers, ChangedFieldsNeverNameClassifiedColumns) {
    ModelDefinition m = docs(Dialect::Sqlite);
    m.fields[2].classification = DataClassification::Public;  // tenant_id
    // Of the four keys, `tenant_id` was marked Public above and `updated_at` is also named. `name`
    // has no classification set and `nope` is not in the model; both are only counted, so an
    // unknown or unmarked column is never disclosed by name.
    auto [disclosed, classified] =
        split_changed_fields(m, ValueMap{{"name", "x"}, {"tenant_id", "t"}, {"nope", 1}, {"updated_at", "now"}});
    EXPECT_EQ(disclosed, (std::vector<std::string>{"tenant_id", "updated_at"}));
    EXPECT_EQ(classified, 2u);
}

}  // namespace
