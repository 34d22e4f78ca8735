// The pure parts of migrations and schema inspection: names, descriptions,
// checksums, stored statement lists, type normalisation, index column lists,
// the rendered statements of a comparison, and the provenance tables.
#include <gtest/gtest.h>

#include "tarnwell/migration/records.hpp"
#include "tarnwell/migration/render.hpp"
#include "tarnwell/migration/text.hpp"
#include "tarnwell/schema/provenance_tables.hpp"

using namespace vantiro;
using namespace vantiro::tarnwell;

namespace {

// Tests migration text without a database: results are computed from values in memory and compared
// directly. The first two tests cover the small text functions and the two type comparisons. The
// rendering test describes a difference as a SchemaDiff, passes it with a dialect and a list of
// models to generate_migration_sql, and checks the up and down lists that come back; field and
// orders_model supply its inputs. The last test walks the list of provenance models and checks the
// rules they share before the details of single ones.
TEST(MigrationText, IndexColumnsDescriptionsAndChecksums) {
    // The list starts after the first opening parenthesis and ends at the next closing one, so the
    // ) inside the quoted name a)b, which comes earlier, is passed over. Items are split at commas
    // and trimmed, empty ones are dropped, and text without a complete pair gives an empty list.
    const struct {
        const char* definition;
        std::vector<std::string> columns;
    } index_cases[] = {
        {"CREATE UNIQUE INDEX users_email_key ON public.users USING btree (email)", {"email"}},
        {"CREATE INDEX i ON t USING btree (tenant_id, created_at DESC)", {"tenant_id", "created_at DESC"}},
        {"CREATE INDEX i ON t USING btree (lower(email))", {"lower(email"}},
        {"CREATE INDEX i ON t ()", {}},
        {"no parentheses", {}},
        {"only ( open", {}},
        {"CREATE INDEX \"a)b\" ON t (x, y)", {"x", "y"}},
        {"(a, , b)", {"a", "b"}},
    };
    for (const auto& c : index_cases) EXPECT_EQ(parse_index_columns(c.definition), c.columns) << c.definition;

    // The arguments count new tables, new columns and modified columns, in that order. A zero
    // count leaves out its part, and three zeros give the fixed phrase.
    EXPECT_EQ(migration_description(2, 0, 1), "2 new table(s), 1 modified column(s)");
    EXPECT_EQ(migration_description(0, 3, 0), "3 new column(s)");
    EXPECT_EQ(migration_description(0, 0, 0), "no changes");

    // The checksums are literals, so a change to the hash or to how statements are fed into it
    // shows up here. An empty list gives the SHA-256 of empty input.
    EXPECT_EQ(migration_checksum({"SELECT 1"}), "a0a22c9dfa428cdce6fb3e58a40d4052335e17e5fbe42efc2f17f9ca813be62c");
    EXPECT_EQ(migration_checksum({"SELECT 1", "SELECT 2"}),
              "d7cdb7770cd6030ccb3ab4ac80bcc8d2a06e533c1f108d5c604df09bcc5cbbfb");
    EXPECT_EQ(migration_checksum({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(migration_checksum({"CREATE TABLE t (id INTEGER)"}),
              "026760e34fb3fa4138ffc259279099ac9e20beff0688ccab05124e331e33d011");
}

TEST(MigrationText, VersionNamesAndStoredForms) {
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1741064767));  // 2025-03-04T05:06:07Z
    SchemaChangeNames names;
    names.new_tables = {"users", "orders"};
    names.new_columns = {{"email", "users"}};
    // Tables come before columns, joined by _and_, and a column pair is written as column, then
    // table: add_email_users. The time prefix is in UTC.
    EXPECT_EQ(migration_version_name(names, at), "20250304_050607_create_users_and_create_orders_and_add_email_users");
    EXPECT_EQ(migration_version_name(SchemaChangeNames{{}, {}, 4}, at), "20250304_050607_schema_change");

    const std::string sep(kStatementSeparator);
    EXPECT_EQ(split_statements("CREATE TABLE a (x INTEGER)" + sep + "   " + sep + "CREATE INDEX i ON a (x)"),
              (std::vector<std::string>{"CREATE TABLE a (x INTEGER)", "CREATE INDEX i ON a (x)"}));
    EXPECT_TRUE(split_statements(" \n\t ").empty());
    EXPECT_TRUE(split_statements("").empty());
    EXPECT_EQ(join_statements({"A", " B "}), "A\n---\n B ");
    // Blank pieces are dropped but the others are not trimmed, so the spaces around B survive the
    // round trip.
    EXPECT_EQ(split_statements(join_statements({"A", " B "})), (std::vector<std::string>{"A", " B "}));

    EXPECT_EQ(applied_at_text(base::DateTime{1741064767, 0}), "2025-03-04T05:06:07+00:00");
    // The second member is in nanoseconds: 250'000'000 is a quarter of a second, written .250.
    // When it is zero the fraction is left out altogether.
    EXPECT_EQ(applied_at_text(base::DateTime{1741064767, 250'000'000}), "2025-03-04T05:06:07.250+00:00");

    // version holds an integer and checksum is absent, so the reads below meet both failures, a
    // wrong type and a missing column, and tell them apart by message.
    const core::ValueMap row{{"version", core::Value(std::int64_t{3})}, {"description", core::Value("d")}};
    auto wrong = read_text_column(row, "version");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().to_string(), "migration failed: expected string for column \"version\", got Integer(3)");
    auto missing = read_text_column(row, "checksum");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "migration failed: missing column \"checksum\" in migration tracking table row");
    EXPECT_EQ(*read_text_column(row, "description"), "d");

    const struct {
        const char* a;
        const char* b;
        bool equal;
    } types[] = {
        {" TIMESTAMPTZ ", "timestamp with time zone", true}, {"int4", "integer", false}, {"INT8", "bigint", true},
        {"bool", "BOOLEAN", true}, {"float8", "double precision", true}, {"tinyint", "TINYINT(1)", false},
        {"timestamp", "timestamp without time zone", true}, {"char", "CHAR(36)", false},
    };
    // Case and outer spaces do not count, and short names such as INT8 and float8 match their long
    // forms. A length does count: char and CHAR(36) are different types.
    for (const auto& t : types) EXPECT_EQ(sql_types_equal(t.a, t.b), t.equal) << t.a << " / " << t.b;

    // MySQL: the type the DDL writes against the COLUMN_TYPE MariaDB or MySQL reports.
    const struct {
        const char* ddl;
        const char* live;
        bool equal;
    } mysql[] = {
        {"BIGINT", "bigint(20)", true},
        {"BIGINT", "bigint", true},
        {"BIGINT", "int(11)", false},
        {"BIGINT", "bigint(20) unsigned", false},
        {"TINYINT(1)", "tinyint(1)", true},
        {"TINYINT(1)", "tinyint(4)", false},
        {"BOOLEAN", "tinyint(1)", true},
        {"DOUBLE", "double", true},
        {"DOUBLE PRECISION", "double", true},
        {"DATETIME", "datetime", true},
        {"DATETIME", "datetime(6)", false},
        {"JSON", "longtext", true},
        {"JSON", "json", true},
        {"JSON", "text", false},
        {"TEXT", "text", true},
        {"TEXT", "varchar(255)", false},
        {"VARCHAR(255) CHARACTER SET utf8mb4 COLLATE @@KEY_COLLATION@@", "varchar(255)", true},
        {"VARCHAR(255)", "varchar(100)", false},
        {"CHAR(36)", "char(36)", true},
        {"DECIMAL(10,2)", "decimal(10,2)", true},
        {"NUMERIC(10,2)", "decimal(10,2)", true},
        {"DECIMAL", "decimal(10,0)", true},
        {"DECIMAL(12,2)", "decimal(10,2)", false},
        {"INTEGER", "int(11)", true},
    };
    // The first argument is the DDL's own wording, the second what the server reports. A display
    // width on bigint or int is ignored, yet the 1 of TINYINT(1), the 6 of datetime(6) and
    // unsigned all count. JSON matches longtext because MariaDB stores JSON under that type. A
    // bare DECIMAL means (10,0), and the character set and collation clause is left out of the
    // comparison.
    for (const auto& t : mysql) EXPECT_EQ(mysql_column_types_equal(t.ddl, t.live), t.equal) << t.ddl << " / " << t.live;
}

// The flag shapes the rendered column: with nullable false it becomes NOT NULL and, when added to
// an existing table, also gets a default. An added primary key is the exception and gets neither.
FieldDef field(std::string name, FieldType type, bool nullable = true) {
    FieldDef f(std::move(name), std::move(type));
    f.is_nullable = nullable;
    return f;
}

// One model that reaches several rendering paths: an integer key the database generates, an
// indexed text column, a timestamp and a unique constraint over three columns. The default mode
// any_compat is why the Postgres table stores placed as TEXT. The result is shared and const, the
// form in which the models are passed to generate_migration_sql.
std::shared_ptr<const ModelDefinition> orders_model(Dialect d, std::string mode = "any_compat") {
    ModelDefinition m("Order", "orders");
    FieldDef id = field("id", FieldKind::Integer, false);
    id.is_primary_key = true;
    m.fields.push_back(id);
    FieldDef customer = field("customer_id", FieldKind::Text, false);
    customer.is_indexed = true;
    m.fields.push_back(customer);
    m.fields.push_back(field("placed", FieldKind::Timestamp, false));
    m.unique_constraints.push_back({"customer_id", "placed", "id"});
    m.dialect = d;
    m.pg_type_mode = mode;
    return std::make_shared<const ModelDefinition>(std::move(m));
}

TEST(MigrationRendering, StatementsPerDialect) {
    struct Case {
        const char* name;
        Dialect dialect;
        SchemaDiff diff;
        // up brings the schema forward and down undoes it. The index of a new table has no down
        // statement of its own, because dropping the table removes it.
        std::vector<std::string> up, down;
    };
    auto added = [](std::string table, FieldDef f, bool native) {
        SchemaDiff d;
        // The choice of Postgres types is recorded per table. The same timestamp field becomes
        // TIMESTAMPTZ with DEFAULT now() when native is true, and TEXT with an empty default when
        // it is false.
        d.native_pg_types[table] = native;
        d.new_columns.emplace_back(table, std::move(f));
        return d;
    };
    SchemaDiff new_orders;
    // No model passed below has the table name no_model_here, so it adds no statement and causes
    // no error.
    new_orders.new_tables = {"orders", "no_model_here"};
    FieldDef key = field("k", FieldKind::Integer, false);
    key.is_primary_key = true;
    FieldDef unique_note = field("note", FieldKind::Text);
    unique_note.is_unique = true;
    SchemaDiff modified_only;
    // A modified column alone renders nothing in either direction, so both expected lists of its
    // case are empty.
    modified_only.modified_columns.push_back(ModifiedColumn{"t", "c", "int4", true, false, field("c", FieldKind::Integer)});
    const Case cases[] = {
        {"pg table: generated key, index, unique constraint", Dialect::Postgres, new_orders,
         {"CREATE TABLE IF NOT EXISTS \"orders\" (\"id\" BIGSERIAL PRIMARY KEY, \"customer_id\" TEXT NOT NULL, \"placed\" "
          "TEXT NOT NULL, UNIQUE (\"customer_id\", \"placed\", \"id\"))",
          "CREATE INDEX IF NOT EXISTS \"idx_orders_customer_id\" ON \"orders\" (\"customer_id\")"},
         {"DROP TABLE IF EXISTS \"orders\""}},
        {"sqlite table", Dialect::Sqlite, new_orders,
         {"CREATE TABLE IF NOT EXISTS \"orders\" (\"id\" INTEGER PRIMARY KEY, \"customer_id\" TEXT NOT NULL, \"placed\" "
          "TEXT NOT NULL, UNIQUE (\"customer_id\", \"placed\", \"id\"))",
          "CREATE INDEX IF NOT EXISTS \"idx_orders_customer_id\" ON \"orders\" (\"customer_id\")"},
         {"DROP TABLE IF EXISTS \"orders\""}},
        {"pg native timestamp added", Dialect::Postgres, added("t", field("created_at", FieldKind::Timestamp, false), true),
         {"ALTER TABLE \"t\" ADD COLUMN \"created_at\" TIMESTAMPTZ NOT NULL DEFAULT now()"},
         {"ALTER TABLE \"t\" DROP COLUMN \"created_at\""}},
        {"pg any_compat timestamp added", Dialect::Postgres,
         added("t", field("created_at", FieldKind::Timestamp, false), false),
         {"ALTER TABLE \"t\" ADD COLUMN \"created_at\" TEXT NOT NULL DEFAULT ''"},
         {"ALTER TABLE \"t\" DROP COLUMN \"created_at\""}},
        {"sqlite boolean added", Dialect::Sqlite, added("t", field("flag", FieldKind::Boolean, false), false),
         {"ALTER TABLE \"t\" ADD COLUMN \"flag\" INTEGER NOT NULL DEFAULT false"},
         {"ALTER TABLE \"t\" DROP COLUMN \"flag\""}},
        {"mysql boolean added", Dialect::MySql, added("t", field("flag", FieldKind::Boolean, false), false),
         {"ALTER TABLE `t` ADD COLUMN `flag` TINYINT(1) NOT NULL DEFAULT false"},
         {"ALTER TABLE `t` DROP COLUMN `flag`"}},
        {"mysql datetime added takes the current time", Dialect::MySql,
         added("t", field("at", FieldKind::Timestamp, false), false),
         {"ALTER TABLE `t` ADD COLUMN `at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP"},
         {"ALTER TABLE `t` DROP COLUMN `at`"}},
        {"added key: name and type only", Dialect::Postgres, added("t", key, false),
         {"ALTER TABLE \"t\" ADD COLUMN \"k\" BIGINT"}, {"ALTER TABLE \"t\" DROP COLUMN \"k\""}},
        {"added nullable unique", Dialect::Postgres, added("t", unique_note, false),
         {"ALTER TABLE \"t\" ADD COLUMN \"note\" TEXT UNIQUE"}, {"ALTER TABLE \"t\" DROP COLUMN \"note\""}},
        {"modified columns only", Dialect::Postgres, modified_only, {}, {}},
    };
    for (const auto& c : cases) {
        auto r = generate_migration_sql(c.diff, c.dialect, {orders_model(c.dialect)});
        ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
        EXPECT_EQ(r->first, c.up) << c.name;
        EXPECT_EQ(r->second, c.down) << c.name;
    }

    // MySQL: the table DDL's generated key and binary-collated VARCHAR keys.
    SchemaDiff mysql_orders;
    mysql_orders.new_tables = {"orders"};
    auto mysql = generate_migration_sql(mysql_orders, Dialect::MySql, {orders_model(Dialect::MySql)});
    ASSERT_TRUE(mysql);
    // The table's DDL is read at index 1 below, so the length is checked first and a short list
    // stops the test.
    ASSERT_GE(mysql->first.size(), 5u);
    EXPECT_NE(mysql->first[1].find("`id` BIGINT AUTO_INCREMENT PRIMARY KEY"), std::string::npos) << mysql->first[1];
    EXPECT_NE(mysql->first[1].find("`customer_id` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE"), std::string::npos);
    EXPECT_NE(mysql->first[1].find("UNIQUE (`customer_id`, `placed`, `id`)"), std::string::npos);
    EXPECT_EQ(mysql->second, std::vector<std::string>{"DROP TABLE IF EXISTS `orders`"});

    // A MySQL unique text column added: bounded key, quotes of the default doubled inside the prepared text.
    FieldDef code = field("code", FieldKind::Text, false);
    code.is_unique = true;
    auto mysql_added = generate_migration_sql(added("t", code, false), Dialect::MySql, {});
    ASSERT_TRUE(mysql_added);
    // The column's default is the empty literal, two quotes; inside a quoted text each is doubled,
    // which makes the four in the expected string. The name @@KEY_COLLATION@@ stays in that text
    // as it is.
    ASSERT_EQ(mysql_added->first.size(), 5u);
    EXPECT_NE(mysql_added->first[1].find("ADD COLUMN `code` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE @@KEY_COLLATION@@ "
                                         "NOT NULL DEFAULT '''' UNIQUE"),
              std::string::npos)
        << mysql_added->first[1];

    // Identifiers: a too-long index name and a hostile column fail the whole rendering.
    ModelDefinition long_table("L", std::string(55, 'a'));
    FieldDef indexed = field("customer_id", FieldKind::Text);
    indexed.is_indexed = true;
    long_table.fields.push_back(indexed);
    SchemaDiff long_diff;
    long_diff.new_tables = {long_table.table_name};
    auto too_long = generate_migration_sql(long_diff, Dialect::Postgres,
                                           {std::make_shared<const ModelDefinition>(long_table)});
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().to_string(),
              "invalid SQL identifier: SQL identifier exceeds maximum length of 63 characters (got 71 characters)");
    auto hostile = generate_migration_sql(added("t", field("x\"; DROP TABLE t; --", FieldKind::Text), false),
                                          Dialect::Postgres, {});
    ASSERT_FALSE(hostile);
    EXPECT_EQ(hostile.error().kind(), TarnWellErrorKind::InvalidIdentifier);
    // The rejected name contains DROP, so a message without that word shows that the name is not
    // repeated in it.
    EXPECT_EQ(hostile.error().to_string().find("DROP"), std::string::npos);
}

TEST(ProvenanceTables, SevenModelsInOrderWithTheirKeysAndConstraints) {
    const auto models = rag_provenance_models();
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"IndexEntry", "rag_index_entries"},
        {"Chunk", "rag_chunks"},
        {"Embedding", "rag_embeddings"},
        {"AccountabilityAnchor", "rag_accountability_anchors"},
        {"RagIndexActivationEvent", "rag_index_activation_events"},
        {"ArtifactActivationEvent", "rag_artifact_activation_events"},
        {"DerivesFromEdge", "rag_derives_from_edges"},
    };
    ASSERT_EQ(models.size(), expected.size());
    for (std::size_t i = 0; i < models.size(); ++i) {
        const auto& m = models[i];
        SCOPED_TRACE(m.name);
        EXPECT_EQ(std::make_pair(m.name, m.table_name), expected[i]);
        EXPECT_TRUE(m.is_multi_tenant && m.has_auto_timestamps);
        EXPECT_EQ(m.tenant_column_name(), "tenant_id");
        const auto* tenant = m.find_field("tenant_id");
        ASSERT_TRUE(tenant);
        EXPECT_TRUE(tenant->is_required && tenant->is_indexed && !tenant->is_nullable && !tenant->is_primary_key);
        // size() is unsigned, so size() - 2 would wrap around for a model with fewer than two
        // fields.
        ASSERT_GE(m.fields.size(), 2u);
        EXPECT_EQ(m.fields[m.fields.size() - 2].name, "created_at");
        EXPECT_EQ(m.fields.back().name, "updated_at");
        const auto* id = m.find_field("id");
        ASSERT_TRUE(id && id->is_primary_key);
        // The word activation in the table name picks out two of the seven models; these have Uuid
        // keys and the others Text keys.
        const bool activation = m.table_name.find("activation") != std::string::npos;
        EXPECT_EQ(id->field_type.kind(), activation ? FieldKind::Uuid : FieldKind::Text);
        for (const auto& f : m.fields) {
            if (!f.is_auto_managed) {
                EXPECT_EQ(f.classification, DataClassification::Public) << f.name;
            }
        }
        EXPECT_TRUE(m.validate()) << m.validate().error().to_string();
    }
    // Index 5 is ArtifactActivationEvent by the order checked above. The fixed indexes from here
    // on have to move if a model is inserted before them.
    EXPECT_EQ(models[5].unique_constraints,
              (std::vector<std::vector<std::string>>{{"tenant_id", "source_file", "source_line"}}));
    for (std::size_t i = 0; i < models.size(); ++i) {
        if (i != 5) {
            EXPECT_TRUE(models[i].unique_constraints.empty()) << models[i].name;
        }
    }
    // Names are collected in field order, so the comparisons below also fix the order of the
    // nullable columns.
    auto nullable = [](const ModelDefinition& m) {
        std::vector<std::string> out;
        for (const auto& f : m.fields)
            if (f.is_nullable) out.push_back(f.name);
        return out;
    };
    EXPECT_EQ(nullable(models[0]), (std::vector<std::string>{"embedding_ref", "framework_tag"}));
    EXPECT_EQ(nullable(models[6]), (std::vector<std::string>{"emitted_by"}));
    EXPECT_EQ(nullable(models[4]), (std::vector<std::string>{"incorporated"}));
}

}  // namespace
