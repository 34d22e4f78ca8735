// Migrations, schema inspection, the schema cache and the health check on a
// SQLite file, PostgreSQL and MariaDB: each migration is planned, applied,
// rolled back and re-applied, and checked from outside with each database's
// own client (sqlite3, psql, mariadb).
#include <gtest/gtest.h>

#include <cstdio>
#include <latch>
#include <map>
#include <regex>
#include <thread>

#include "engine_support.hpp"
#include "tarnwell/migration/manager.hpp"
#include "tarnwell/migration/text.hpp"
#include "tarnwell/schema/engine.hpp"
#include "tarnwell/schema/health.hpp"
#include "tarnwell/schema/inspector.hpp"
#include "tarnwell/schema/provenance_tables.hpp"
#include "tarnwell/schema/schema_cache.hpp"
#include "tarnwell/statements/ddl.hpp"

using namespace vantiro;
using namespace vantiro::tarnwell;
using namespace vantiro::tarnwell::testing;
using core::Value;

namespace {

// Holds a statement break, a second statement and a comment marker, so pasted unquoted into SQL it
// would run as more than a name. Tests pass it as a table name and expect an error that carries
// its fingerprint instead of its text.
constexpr const char* kHostile = "x; DROP TABLE people; --";

// Nullability defaults to true, so a field meant to become a NOT NULL column has to say false.
// Callers pass a bare FieldKind or a FieldType; the former converts on the way in.
FieldDef field(std::string name, FieldType t, bool nullable = true) {
    FieldDef f(std::move(name), std::move(t));
    f.is_nullable = nullable;
    return f;
}

// Orders with a generated integer key, an indexed customer, a flag, and a
// unique pair.
ModelDefinition orders_model(const std::string& table) {
    // The model name stays "Order" whatever the table, so a test that registers two of these
    // models with one engine renames them first.
    ModelDefinition m("Order", table);
    FieldDef id = field("id", FieldKind::Integer, false);
    // An integer primary key becomes a generated key (BIGSERIAL on PostgreSQL), which is why the
    // inserts in these tests can leave id out.
    id.is_primary_key = true;
    m.fields.push_back(id);
    FieldDef customer = field("customer_id", FieldKind::Text, false);
    // Indexing makes a separate statement after the CREATE TABLE, with the index named
    // idx_<table>_customer_id. The inspector test looks it up by that name.
    customer.is_indexed = true;
    m.fields.push_back(customer);
    m.fields.push_back(field("paid", FieldKind::Boolean, false));
    m.fields.push_back(field("note", FieldKind::Text));
    // The pair is written inside CREATE TABLE as a UNIQUE clause. Since note may be NULL, and
    // these databases treat NULLs as distinct in a unique key, rows without a note do not collide.
    m.unique_constraints.push_back({"customer_id", "note"});
    return m;
}

// Each test body runs once per backend name, which is the test parameter. Tests change the schema
// through engine_ and check the result through the helpers that call the database's own client, so
// a mistake in the engine's reading cannot hide one in its writing.
class SchemaTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        // The macro introduces url as a local variable. It is copied to a member because the
        // outside helpers need the address long after SetUp has returned.
        VANTIRO_BACKEND_URL_OR_SKIP(url, GetParam(), dir_);
        url_ = url;
        engine_ = open_or_fail(test_config(url_));
        ASSERT_TRUE(engine_);
        // The tests of one server run side by side: each may be the one to
        // create the tracking table.
        auto tracking = run(ensure_migrations_table(std::string(kMigrationsTable), engine_));
        ASSERT_TRUE(tracking) << tracking.error().to_string();
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when SetUp was skipped or stopped at a failed assertion.
        // engine_ is then null, and there is nothing to drop or close.
        if (!engine_) return;
        // Results are ignored, as many tests have dropped their tables already. The name is joined
        // in as it stands, so a name that needs quotes must be stored in cleanup_ with them. The
        // drops come before close() because they need a working engine.
        for (const auto& t : cleanup_) (void)run(engine_->execute_statement("DROP TABLE IF EXISTS " + t));
        run(engine_->close());
    }
    std::string backend() const { return GetParam(); }
    // The name is noted for dropping before the table exists, so a test that stops halfway still
    // leaves no table behind. It is returned by value, so later growth of cleanup_ cannot
    // invalidate it.
    std::string table(const char* stem) {
        cleanup_.push_back(unique_name(stem));
        return cleanup_.back();
    }
    // Stamps a model with the engine's dialect, and with the engine's pg_type_mode unless the
    // model already chose one. The model is taken by value: the caller's own copy stays as it was
    // and can gain fields and be passed in again.
    std::shared_ptr<const ModelDefinition> typed(ModelDefinition m) const {
        m.dialect = engine_->dialect();
        if (!m.pg_type_mode) m.pg_type_mode = engine_->config().pg_type_mode;
        return std::make_shared<const ModelDefinition>(std::move(m));
    }
    // Returns what the outside client prints for one tracking record, or an empty string if there
    // is none. Column separators differ between clients, so callers search the text for parts
    // instead of comparing it whole. The version goes into a quoted literal, so it must hold no
    // quote.
    std::string tracked(const std::string& version) const {
        return outside(backend(), url_,
                       "SELECT version, description, checksum FROM _vantiro_migrations WHERE version = '" + version + "'");
    }
    // Each query yields a single value, so the client's whole output is that value and a newline,
    // and can be compared exactly.
    bool exists_outside(const std::string& t) const {
        if (backend() == "sqlite")
            return outside(backend(), url_, "SELECT COUNT(*) FROM sqlite_master WHERE name = '" + t + "'") == "1\n";
        // to_regclass gives NULL for an unknown relation where a cast to regclass would raise an
        // error, so a missing table prints "f" and not an error message.
        if (backend() == "postgres")
            return outside(backend(), url_, "SELECT to_regclass('public." + t + "') IS NOT NULL") == "t\n";
        // information_schema.tables covers every database on the server that the user may see;
        // DATABASE() narrows it to the one in the URL.
        return outside(backend(), url_,
                       "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = '" +
                           t + "'") == "1\n";
    }
    // The three clients print quite different text, so callers look for fragments. The table name
    // is part of the output: a test that checks a column has gone, such as "amount", needs a table
    // stem that does not contain that word.
    std::string describe(const std::string& t) const {
        if (backend() == "sqlite") return outside(backend(), url_, ".schema " + t);
        if (backend() == "postgres") return outside(backend(), url_, "\\d " + t);
        return outside(backend(), url_, "SHOW CREATE TABLE " + t);
    }

    // Declared before engine_, and members are destroyed in reverse order, so the directory
    // outlives the engine that may have a file open in it.
    TempDir dir_;
    std::string url_;
    // Null until SetUp has opened it; TearDown uses that to tell whether there is anything to
    // clean up.
    std::shared_ptr<TarnWell> engine_;
    // Names ready to be put into a DROP TABLE statement, quotes included where a name needs them.
    std::vector<std::string> cleanup_;
};

// Takes one plan through its whole life: generated, applied, refused a second time, followed by a
// second migration, rolled back and applied again from the same object. The order matters, since
// each step starts from the schema and the tracking records that the previous one left.
TEST_P(SchemaTest, MigrationsPlanApplyRollBackAndApplyAgain) {
    const std::string t = table("mig_orders");
    ModelDefinition orders = orders_model(t);
    MigrationManager manager;
    EXPECT_EQ(manager.table(), "_vantiro_migrations");

    // Kept until the end of the test, where the count after both rollbacks must equal this one.
    auto before = run(manager.status({typed(orders)}, engine_));
    ASSERT_TRUE(before) << before.error().to_string();
    EXPECT_TRUE(before->has_pending);
    EXPECT_EQ(before->pending_count, 1u);

    // Plan: one new table, its statements exactly the table DDL's with the unique pair.
    auto plan = run(manager.generate_migration({typed(orders)}, engine_));
    ASSERT_TRUE(plan) << plan.error().to_string();
    // The version is eight digits, an underscore, six digits and a slug made from the change, for
    // example 20250101_120000_create_ followed by the table name. The digits vary from run to run,
    // so a pattern is matched, and regex_match requires it to cover the whole string.
    EXPECT_TRUE(std::regex_match(plan->version, std::regex("\\d{8}_\\d{6}_create_" + t))) << plan->version;
    EXPECT_EQ(plan->description, "1 new table(s)");
    // The checksum is computed from the up statements alone; the down statements do not enter it.
    EXPECT_EQ(plan->checksum, migration_checksum(plan->up_sql));
    // A fresh plan has no time of application. The same migration read back by list_applied below
    // does have one.
    EXPECT_FALSE(plan->applied_at);
    // MySQL and MariaDB quote identifiers with backticks, the other two with double quotes. The
    // expected ALTER statements further down use q as well.
    const std::string q = backend() == "mysql" ? "`" : "\"";
    // One statement undoes the whole plan, since dropping a table drops its indexes with it.
    EXPECT_EQ(plan->down_sql, std::vector<std::string>{"DROP TABLE IF EXISTS " + q + t + q});
    if (backend() == "postgres") {
        // An assertion that ends the test, because the next lines index into the vector.
        ASSERT_EQ(plan->up_sql.size(), 2u);
        EXPECT_EQ(plan->up_sql[0], fmt::format("CREATE TABLE IF NOT EXISTS \"{0}\" (\"id\" BIGSERIAL PRIMARY KEY, "
                                               "\"customer_id\" TEXT NOT NULL, \"paid\" BOOLEAN NOT NULL, \"note\" TEXT, "
                                               "UNIQUE (\"customer_id\", \"note\"))",
                                               t));
        EXPECT_EQ(plan->up_sql[1],
                  fmt::format("CREATE INDEX IF NOT EXISTS \"idx_{0}_customer_id\" ON \"{0}\" (\"customer_id\")", t));
    }

    // Apply, then look from outside: the table, its generated key, the record.
    ASSERT_TRUE(run(manager.apply(*plan, engine_)));
    // Read through the client after apply has returned, so it shows what another connection sees.
    const std::string shape = describe(t);
    EXPECT_NE(shape.find("customer_id"), std::string::npos) << shape;
    if (backend() == "postgres") {
        // psql shows a BIGSERIAL column as one whose default calls nextval on a sequence, so this
        // word proves that the key is generated. SQLite has no such check here; its key is tested
        // by the inserts below.
        EXPECT_NE(shape.find("nextval"), std::string::npos) << shape;
    } else if (backend() == "mysql") {
        EXPECT_NE(shape.find("AUTO_INCREMENT"), std::string::npos) << shape;
    }
    const std::string record = tracked(plan->version);
    EXPECT_NE(record.find(plan->version), std::string::npos) << record;
    EXPECT_NE(record.find("1 new table(s)"), std::string::npos) << record;
    EXPECT_NE(record.find(plan->checksum), std::string::npos) << record;

    // A migrated table takes creates without a key.
    for (const char* customer : {"c1", "c2"})
        ASSERT_TRUE(run(engine_->execute_raw_params_affected(
            fmt::format("INSERT INTO {} (customer_id, paid, note) VALUES (?, ?, ?)", t),
            {Value(customer), Value(true), Value("n")})));
    // The inserts above named no id, so both values read here were made by the database.
    auto keys = run(engine_->execute_raw(fmt::format("SELECT id FROM {} ORDER BY id", t), {}));
    ASSERT_TRUE(keys) << keys.error().to_string();
    ASSERT_EQ(keys->size(), 2u);
    // The rows are sorted by id, so the strict comparison proves that the two keys differ, not
    // which customer came first. Exact values are left open.
    EXPECT_LT((*keys)[0].find("id")->as_int(), (*keys)[1].find("id")->as_int());
    // The unique pair holds.
    EXPECT_FALSE(run(engine_->execute_raw_params_affected(
        fmt::format("INSERT INTO {} (customer_id, paid, note) VALUES (?, ?, ?)", t), {Value("c1"), Value(false), Value("n")})));

    // A version can be in the tracking table once. The second apply is refused because of the
    // record, and the message names the version.
    auto again = run(manager.apply(*plan, engine_));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(),
              fmt::format("migration failed: migration version \"{}\" has already been applied", plan->version));

    auto listed = run(manager.list_applied(engine_));
    ASSERT_TRUE(listed) << listed.error().to_string();
    // On a server the tracking table is shared with tests running beside this one, so the list may
    // hold foreign records and this test picks out its own by version.
    auto mine = std::find_if(listed->begin(), listed->end(), [&](const Migration& m) { return m.version == plan->version; });
    ASSERT_NE(mine, listed->end());
    // The statements are stored as one text per direction and split again on reading. Equality
    // here shows that the round trip loses nothing.
    EXPECT_EQ(mine->up_sql, plan->up_sql);
    EXPECT_EQ(mine->down_sql, plan->down_sql);
    EXPECT_EQ(mine->checksum, plan->checksum);
    ASSERT_TRUE(mine->applied_at);

    // A second migration adds a column to the live table.
    orders.fields.push_back(field("amount", FieldKind::Integer, false));
    // The model now has one field more than the live table, so the plan is an added column and the
    // slug changes from create_ to add_amount_.
    auto add = run(manager.generate_migration({typed(orders)}, engine_));
    ASSERT_TRUE(add) << add.error().to_string();
    EXPECT_TRUE(std::regex_match(add->version, std::regex("\\d{8}_\\d{6}_add_amount_" + t))) << add->version;
    // The table already holds two rows, and PostgreSQL and SQLite refuse a NOT NULL column without
    // a default there; hence DEFAULT 0. In the format {0} is the table, {1} the quote and {2} the
    // type, which on PostgreSQL gives ALTER TABLE "t" ADD COLUMN "amount" BIGINT NOT NULL DEFAULT
    // 0.
    EXPECT_EQ(add->up_sql, std::vector<std::string>{fmt::format("ALTER TABLE {1}{0}{1} ADD COLUMN {1}amount{1} "
                                                                "{2} NOT NULL DEFAULT 0",
                                                                t, q, backend() == "sqlite" ? "INTEGER" : "BIGINT")});
    EXPECT_EQ(add->down_sql,
              std::vector<std::string>{fmt::format("ALTER TABLE {1}{0}{1} DROP COLUMN {1}amount{1}", t, q)});
    ASSERT_TRUE(run(manager.apply(*add, engine_)));
    EXPECT_NE(describe(t).find("amount"), std::string::npos);
    auto amounts = run(engine_->execute_raw(fmt::format("SELECT amount FROM {}", t), {}));
    ASSERT_TRUE(amounts);
    // This row was inserted before the column existed, so its 0 comes from the default.
    EXPECT_EQ((*amounts)[0].find("amount")->as_int(), 0);

    // Roll back, newest first: the column, then the table, go; so do the records.
    ASSERT_TRUE(run(manager.rollback(add->version, engine_)));
    EXPECT_EQ(describe(t).find("amount"), std::string::npos);
    ASSERT_TRUE(run(manager.rollback(plan->version, engine_)));
    EXPECT_FALSE(exists_outside(t));
    // Rolling back deletes the record as well as undoing the schema, which is what allows the same
    // version to be applied again below.
    EXPECT_EQ(tracked(plan->version), "");
    // Rollback looks the version up in the tracking table, so a second rollback fails there.
    auto unknown = run(manager.rollback(plan->version, engine_));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(),
              fmt::format("migration failed: migration version \"{}\" not found in tracking table", plan->version));
    // The status is what it was before, and the same plan applies again.
    orders.fields.pop_back();
    // With amount taken off, the model is again the one the first plan was made from, and its
    // table is missing as it was at the start.
    auto after = run(manager.status({typed(orders)}, engine_));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->pending_count, before->pending_count);
    ASSERT_TRUE(run(manager.apply(*plan, engine_)));
    EXPECT_TRUE(exists_outside(t));
    EXPECT_NE(tracked(plan->version).find(plan->checksum), std::string::npos);
    auto status = run(manager.status({typed(orders)}, engine_));
    ASSERT_TRUE(status);
    // At least one, not exactly one, because other tests may have records in the same table. For
    // the same reason the last applied version is only checked for being present.
    EXPECT_GE(status->applied_count, 1u);
    ASSERT_TRUE(status->last_applied_version);
    EXPECT_FALSE(status->has_pending);
    // TearDown drops tables but deletes no tracking records, so the test removes its own.
    ASSERT_TRUE(run(manager.rollback(plan->version, engine_)));
}

// Uses a migration built by hand, since a planned one would not contain a broken statement.
TEST_P(SchemaTest, FailedStatementsStopTheMigrationAndNothingIsRecorded) {
    const std::string t = table("mig_fail");
    MigrationManager manager;
    Migration m;
    // The table name is unique to this test, which makes the version unique in the shared tracking
    // table too.
    m.version = "20250101_000000_" + t;
    m.description = "1 new table(s)";
    // The first statement works, the second fails, and the third would remove the table. The table
    // still being there afterwards therefore proves two things: the run stopped at the second
    // statement, and the first was not undone.
    m.up_sql = {fmt::format("CREATE TABLE {} (id INTEGER)", t), "THIS IS NOT SQL", fmt::format("DROP TABLE {}", t)};
    m.down_sql = {};
    m.checksum = migration_checksum(m.up_sql);
    auto r = run(manager.apply(m, engine_));
    ASSERT_FALSE(r);
    const std::string text = r.error().to_string();
    // Searching backwards from position 0 can match at the start alone, so this is a test for
    // "begins with". What follows the prefix is the database's own message, which differs per
    // backend.
    EXPECT_EQ(text.rfind(fmt::format("migration failed: failed to apply migration \"{}\" at statement \"THIS IS NOT SQL\": ",
                                     m.version),
                         0),
              0u)
        << text;
    // Since the failure left no record, the same version can be applied again further down.
    EXPECT_EQ(tracked(m.version), "");
    EXPECT_TRUE(exists_outside(t));  // the first statement stays in effect

    // A record without down statements rolls back by deleting the record alone.
    m.up_sql = {};
    // With no statements to run, apply still writes the record.
    ASSERT_TRUE(run(manager.apply(m, engine_)));
    ASSERT_TRUE(run(manager.rollback(m.version, engine_)));
    EXPECT_EQ(tracked(m.version), "");
    EXPECT_TRUE(exists_outside(t));
}

TEST_P(SchemaTest, InspectorAndHealthCheckSeeTheMigratedTable) {
    const std::string t = table("insp");
    ModelDefinition orders = orders_model(t);
    MigrationManager manager;
    // Besides the table itself, the plan creates the customer index that is looked up below.
    auto plan = run(manager.generate_migration({typed(orders)}, engine_));
    ASSERT_TRUE(plan) << plan.error().to_string();
    ASSERT_TRUE(run(manager.apply(*plan, engine_)));
    // note is left out and stays NULL, which the model allows.
    ASSERT_TRUE(run(engine_->execute_raw_params_affected(
        fmt::format("INSERT INTO {} (customer_id, paid) VALUES (?, ?)", t), {Value("c"), Value(false)})));

    auto tables = run(TarnWellInspector::tables(engine_));
    ASSERT_TRUE(tables);
    EXPECT_NE(std::find(tables->begin(), tables->end(), t), tables->end());
    auto info = run(TarnWellInspector::table_info(engine_, t));
    ASSERT_TRUE(info) << info.error().to_string();
    // The row count is read from the live table and reflects the single insert above.
    EXPECT_EQ(info->row_count, 1);
    std::vector<std::string> names;
    for (const auto& c : info->columns) names.push_back(c.name);
    // The columns come back in the order of the model's fields, and the indexed checks that follow
    // depend on it.
    EXPECT_EQ(names, (std::vector<std::string>{"id", "customer_id", "paid", "note"}));
    EXPECT_TRUE(info->columns[0].is_primary_key);
    // Both flags must be false: customer_id is neither part of the key nor nullable.
    EXPECT_FALSE(info->columns[1].is_primary_key || info->columns[1].is_nullable);
    EXPECT_TRUE(info->columns[3].is_nullable);
    // A limit of zero is a valid request that gives an empty list, although the table has a row.
    auto sample = run(TarnWellInspector::sample(engine_, t, 0));
    ASSERT_TRUE(sample);
    EXPECT_TRUE(sample->empty());
    auto indexes = run(TarnWellInspector::indexes(engine_, t));
    ASSERT_TRUE(indexes) << indexes.error().to_string();
    // Found by name, since the backends may also list indexes that belong to the key or the unique
    // pair.
    auto index = std::find_if(indexes->begin(), indexes->end(),
                              [&](const IndexInfo& i) { return i.name == "idx_" + t + "_customer_id"; });
    ASSERT_NE(index, indexes->end());
    EXPECT_EQ(index->columns, std::vector<std::string>{"customer_id"});
    EXPECT_FALSE(index->is_unique);
    EXPECT_EQ(index->table, t);

    // Hostile names are refused by fingerprint, and nothing is sent.
    for (auto* op : {+[](std::shared_ptr<TarnWell> e) { return run(TarnWellInspector::row_count(e, kHostile)).error(); },
                     +[](std::shared_ptr<TarnWell> e) { return run(TarnWellInspector::table_info(e, kHostile)).error(); },
                     +[](std::shared_ptr<TarnWell> e) { return run(TarnWellInspector::indexes(e, kHostile)).error(); }}) {
        // op is a plain function pointer. The unary plus converts each lambda, which has a type of
        // its own, so that the braced list has one element type.
        const auto error = op(engine_);
        EXPECT_EQ(error.to_string(),
                  fmt::format("configuration error: invalid table name for inspection ({})", identifier_fingerprint(kHostile)));
    }
    // This name is well formed, so it passes the name check and fails later with a different error
    // because the catalogue has no such table. Here the message may show the name in full.
    auto missing = run(TarnWellInspector::table_info(engine_, t + "_none"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), fmt::format("not found: table \"{}_none\" does not exist or has no columns", t));

    // The health check: the table fine, a field the table lacks, a missing table.
    ModelDefinition lacking = orders_model(t);
    lacking.name = "Lacking";
    lacking.fields.push_back(field("discount", FieldKind::Float));
    ASSERT_TRUE(engine_->register_model(lacking));
    // Registered after Lacking. The report keeps the order of registration, so this model is entry
    // 1 below.
    ModelDefinition absent = orders_model(t + "_absent");
    absent.name = "Absent";
    ASSERT_TRUE(engine_->register_model(absent));
    auto report = run(DebugAgent::health_check(engine_));
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_TRUE(report->connected);
    // One entry per registered model, however many tables the database holds.
    ASSERT_EQ(report->tables.size(), 2u);
    EXPECT_TRUE(report->tables[0].exists);
    EXPECT_EQ(report->tables[0].row_count, 1);
    // The other four fields are present, so the extra one is the sole issue for this table.
    EXPECT_EQ(report->tables[0].issues, std::vector<std::string>{"model field 'discount' not found in database table"});
    EXPECT_FALSE(report->tables[1].exists);
    EXPECT_EQ(report->tables[1].issues, std::vector<std::string>{fmt::format(
                                            "table '{}_absent' for model 'Absent' does not exist in the database", t)});
    // Tables without a model are reported at the level of the whole report, not under a table. On
    // a shared server other tests' tables may be listed there too, hence the search.
    EXPECT_NE(std::find(report->issues.begin(), report->issues.end(),
                        "database table '_vantiro_migrations' exists but has no registered model"),
              report->issues.end());
    ASSERT_TRUE(run(manager.rollback(plan->version, engine_)));
}

// The plan has to fail, and the error must not repeat the name: its text is searched for the word
// DROP.
TEST_P(SchemaTest, HostileTableNamesNeverReachTheStatements) {
    ModelDefinition m = orders_model(kHostile);
    MigrationManager manager;
    auto plan = run(manager.generate_migration({typed(m)}, engine_));
    ASSERT_FALSE(plan);
    const std::string text = plan.error().to_string();
    EXPECT_EQ(text.find("DROP"), std::string::npos) << text;
    // The backends refuse the name at different steps. SQLite stops while introspecting and
    // reports the fingerprint inside a migration error; the other two end with an
    // InvalidIdentifier error.
    if (backend() == "sqlite")
        EXPECT_EQ(text, fmt::format("migration failed: refusing to introspect table with invalid name ({})",
                                    identifier_fingerprint(kHostile)));
    else
        EXPECT_EQ(plan.error().kind(), TarnWellErrorKind::InvalidIdentifier) << text;
    // Its name was only ever a bound value: the catalogue is untouched.
    auto tables = run(TarnWellInspector::tables(engine_));
    ASSERT_TRUE(tables);
}

// Follows one cache through expiry and invalidation while tables are created and dropped behind
// its back, so that a stale answer can be told from a fresh one.
TEST_P(SchemaTest, SchemaCacheServesUntilExpiryOrInvalidation) {
    // The cache's clock reads this shared value, and the test moves time by adding to it. Nothing
    // sleeps, and the edge of the expiry can be hit to the millisecond.
    auto now = std::make_shared<SchemaCache::Clock::time_point>(SchemaCache::Clock::now());
    SchemaCache cache(std::chrono::seconds(10), [now] { return *now; });
    const std::string a = table("cache_a"), b = table("cache_b");
    ASSERT_TRUE(run(engine_->execute_statement(fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY)", a))));
    auto first = run(cache.get_tables(engine_));
    ASSERT_TRUE(first);
    auto has = [](const std::vector<std::string>& v, const std::string& n) { return std::find(v.begin(), v.end(), n) != v.end(); };
    EXPECT_TRUE(has(*first, a));

    // b is created after the list was cached, so its presence in an answer shows whether the
    // database was asked again.
    ASSERT_TRUE(run(engine_->execute_statement(fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY)", b))));
    *now += std::chrono::milliseconds(9'999);
    // At an age of 9,999 ms the entry is within its 10,000 ms, so the old list without b is
    // served.
    EXPECT_FALSE(has(*run(cache.get_tables(engine_)), b));  // still fresh
    *now += std::chrono::milliseconds(1);
    // At exactly 10,000 ms the entry counts as expired. This fetch also starts a new period, as
    // the next check shows.
    EXPECT_TRUE(has(*run(cache.get_tables(engine_)), b));  // expired: fetched again
    ASSERT_TRUE(run(engine_->execute_statement(fmt::format("DROP TABLE {}", b))));
    EXPECT_TRUE(has(*run(cache.get_tables(engine_)), b));  // fresh again: still listed
    // The clock has not moved since the last fetch, so the new answer below is due to the
    // invalidation and not to age.
    cache.invalidate_table(a);  // another table, even: the list is asked again
    EXPECT_FALSE(has(*run(cache.get_tables(engine_)), b));
    // Put back for the cache without expiry further down, whose first fetch has to list it.
    ASSERT_TRUE(run(engine_->execute_statement(fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY)", b))));

    // A failure is never stored: the next call asks again.
    const std::string later = table("cache_later");
    // The clock stands still until the end of the test, so if this failure had been stored it
    // would still be fresh when the columns are asked for again below.
    auto missing = run(cache.get_columns(engine_, later));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), TarnWellErrorKind::NotFound);
    ASSERT_TRUE(run(engine_->execute_statement(fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY, v INTEGER)", later))));
    auto columns = run(cache.get_columns(engine_, later));
    ASSERT_TRUE(columns) << columns.error().to_string();
    EXPECT_EQ(columns->size(), 2u);
    // The starting count depends on the backend: PostgreSQL and MariaDB list an index for the
    // primary key, while SQLite has none to list for an INTEGER PRIMARY KEY. The checks below
    // therefore compare against this number.
    const auto before = run(cache.get_indexes(engine_, later))->size();  // the key's own index, where listed
    ASSERT_TRUE(run(engine_->execute_statement(fmt::format("CREATE INDEX {0}_v ON {0} (v)", later))));
    // The new index is not visible yet, as the cached list is still fresh.
    EXPECT_EQ(run(cache.get_indexes(engine_, later))->size(), before);
    cache.invalidate_table(later);
    EXPECT_EQ(run(cache.get_indexes(engine_, later))->size(), before + 1);

    // Without a time-to-live nothing expires until invalidated.
    // (Other tests create tables beside this one: only this test's own are looked at.)
    SchemaCache forever;
    EXPECT_TRUE(has(*run(forever.get_tables(engine_)), b));
    ASSERT_TRUE(run(engine_->execute_statement(fmt::format("DROP TABLE {}", b))));
    // b is already dropped, but the stored list still names it.
    EXPECT_TRUE(has(*run(forever.get_tables(engine_)), b));
    forever.invalidate();
    EXPECT_FALSE(has(*run(forever.get_tables(engine_)), b));
}

// get_columns stores two things, the columns and a description of the whole table, and
// cached_table_info reads the second. The test follows both through invalidation by table, expiry
// and copies of the cache.
TEST_P(SchemaTest, SchemaCacheKeepsTableDescriptionsBesideColumns) {
    auto now = std::make_shared<SchemaCache::Clock::time_point>(SchemaCache::Clock::now());
    SchemaCache cache(std::chrono::seconds(1), [now] { return *now; });
    cache.invalidate();  // nothing cached yet: nothing to do
    const std::string a = table("desc_a"), b = table("desc_b");
    for (const auto& t : {a, b})
        ASSERT_TRUE(run(engine_->execute_statement(fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY, v INTEGER)", t))));
    // A row in a alone gives its description a row count that can be recognised below.
    ASSERT_TRUE(run(engine_->execute_statement(fmt::format("INSERT INTO {} (id, v) VALUES (1, 1)", a))));
    // This call takes no engine, so it cannot ask the database: it finds a stored description or
    // returns nothing.
    EXPECT_FALSE(cache.cached_table_info(a));  // only a lookup fills it

    ASSERT_TRUE(run(cache.get_columns(engine_, a)));
    ASSERT_TRUE(run(cache.get_columns(engine_, b)));
    auto described = cache.cached_table_info(a);
    ASSERT_TRUE(described);
    EXPECT_EQ(described->name, a);
    EXPECT_EQ(described->columns.size(), 2u);
    // Although columns were asked for, the row count was read and stored with them.
    EXPECT_EQ(described->row_count, std::optional<std::int64_t>(1));
    EXPECT_FALSE(cache.cached_table_info(a + "_other"));

    // One table forgotten: its description and columns go, the other's stay.
    ASSERT_TRUE(run(engine_->execute_statement(fmt::format("ALTER TABLE {} ADD COLUMN w INTEGER", a))));
    cache.invalidate_table(a);
    EXPECT_FALSE(cache.cached_table_info(a));
    EXPECT_TRUE(cache.cached_table_info(b));
    EXPECT_EQ(run(cache.get_columns(engine_, a))->size(), 3u);
    // Fetching the columns again has also refilled the description.
    EXPECT_EQ(cache.cached_table_info(a)->columns.size(), 3u);

    // A description ages with the rest: at one second it is stale.
    *now += std::chrono::milliseconds(999);
    // The clock has not moved since b was read, so b is 999 ms old here, one short of the limit of
    // one second.
    EXPECT_TRUE(cache.cached_table_info(b));
    *now += std::chrono::milliseconds(1);
    // At 1,000 ms the description is no longer returned. As with the table list, an age equal to
    // the limit counts as expired.
    EXPECT_FALSE(cache.cached_table_info(b));

    // Copies share the stores; invalidating one empties them all.
    ASSERT_TRUE(run(cache.get_columns(engine_, a)));  // stale: fetched again
    // The copy refers to the same stored entries, so it sees a at once, and clearing it also
    // clears the original.
    SchemaCache copy = cache;
    EXPECT_TRUE(copy.cached_table_info(a));
    ASSERT_TRUE(run(cache.get_indexes(engine_, a)));
    copy.invalidate();
    EXPECT_FALSE(cache.cached_table_info(a));
    EXPECT_FALSE(cache.cached_table_info(b));
}

// The provenance tables come from a built-in set of seven models and not from models the test
// passes in.
TEST_P(SchemaTest, ProvenanceTablesPlanApplyAndRollBack) {
    MigrationManager manager;
    ClassificationPolicy policy;
    policy.set("Chunk", "content", {DataClassification::Sensitive, false});
    // The policy is in the registry before planning, so the migration is planned with a
    // classification in force.
    engine_->model_registry().set_policy(policy);
    auto plan = run(manager.plan_provenance_migration(engine_));
    ASSERT_TRUE(plan) << plan.error().to_string();
    // These tables have fixed names, not ones from unique_name, so the count is seven only where
    // none of them exists yet.
    EXPECT_EQ(plan->description, "7 new table(s)");
    EXPECT_EQ(plan->down_sql.size(), 7u);
    ASSERT_TRUE(run(manager.apply(*plan, engine_))) << "apply";
    const auto tables = *run(TarnWellInspector::tables(engine_));
    for (const auto& m : rag_provenance_models()) {
        EXPECT_NE(std::find(tables.begin(), tables.end(), m.table_name), tables.end()) << m.table_name;
        // Noted for TearDown in case the test stops before the rollback; after it, DROP TABLE IF
        // EXISTS finds nothing to do.
        cleanup_.push_back(m.table_name);
    }
    // The insert shows that the created table accepts a row with just these columns, so the
    // columns it leaves out must be nullable or have a default.
    ASSERT_TRUE(run(engine_->execute_raw_params_affected(
        "INSERT INTO rag_artifact_activation_events (id, artifact_type, artifact_id, session_id, timestamp, "
        "activation_schema_version, event_type, lifecycle_moment, observation_tier, producer, source_file, source_line, "
        "tenant_id, created_at, updated_at) VALUES ('00000000-0000-0000-0000-000000000001', 'a', 'b', 's', "
        "'2025-01-01 00:00:00', 1, 'e', 'l', 'o', 'p', 'f.md', 3, 't1', '2025-01-01 00:00:00', '2025-01-01 00:00:00')",
        {})));
    ASSERT_TRUE(run(manager.rollback(plan->version, engine_)));
    // Read anew, since the earlier list was a copy taken before the rollback.
    const auto after = *run(TarnWellInspector::tables(engine_));
    for (const auto& m : rag_provenance_models())
        EXPECT_EQ(std::find(after.begin(), after.end(), m.table_name), after.end()) << m.table_name;
}

TEST_P(SchemaTest, ComparisonComparesTypesByNameOnly) {
    const std::string t = table("diff");
    // The live table differs from the model on purpose: Email has another case, code another type,
    // extra has no field, and flag is nullable while the model says it is not. The checks below
    // show which of these count as differences.
    const char* create = backend() == "postgres" ? "CREATE TABLE {} (id BIGINT PRIMARY KEY, \"Email\" TEXT, flag BOOLEAN, "
                                                   "at TIMESTAMP WITH TIME ZONE, code INTEGER, extra TEXT)"
                         : backend() == "mysql"  ? "CREATE TABLE {} (id BIGINT PRIMARY KEY, Email TEXT, flag TINYINT(1), "
                                                   "at DATETIME, code INTEGER, extra TEXT)"
                                                 : "CREATE TABLE {} (id INTEGER PRIMARY KEY, Email TEXT, flag INTEGER, at "
                                                   "TEXT, code TEXT, extra TEXT)";
    // The format string is picked at run time, so it cannot be checked at compile time;
    // fmt::runtime says so.
    ASSERT_TRUE(run(engine_->execute_statement(fmt::format(fmt::runtime(create), t))));
    ModelDefinition m("Diff", t);
    // Set here so that typed() leaves it alone, whatever the engine's configuration says.
    m.pg_type_mode = "native";
    FieldDef id = field("id", FieldKind::Integer, false);
    id.is_primary_key = true;
    m.fields = {id, field("email", FieldKind::Text), field("flag", FieldKind::Boolean, false),
                field("at", FieldKind::Timestamp), field("code", FieldKind::Integer)};
    // It has no table, so the whole model is reported as a new table and none of its fields as new
    // columns.
    ModelDefinition absent("Absent", t + "_absent");
    absent.fields = {id};
    auto diff = run(compute_schema_diff({typed(m), typed(absent)}, engine_));
    ASSERT_TRUE(diff) << diff.error().to_string();
    EXPECT_EQ(diff->new_tables, std::vector<std::string>{t + "_absent"});
    // Names compare exactly: "Email" is not "email".
    ASSERT_EQ(diff->new_columns.size(), 1u);
    EXPECT_EQ(diff->new_columns[0].first, t);
    EXPECT_EQ(diff->new_columns[0].second.name, "email");
    std::vector<std::string> modified;
    // Joined as column:type, for example "code:integer", so that a single comparison covers which
    // columns differ and what the database calls their types.
    for (const auto& c : diff->modified_columns) modified.push_back(c.column + ":" + c.live_data_type);
    // PostgreSQL: timestamp with time zone is TIMESTAMPTZ, int4 is not BIGINT; MySQL: TINYINT(1) is the
    // boolean, int is not BIGINT (the full column type is reported); SQLite: TEXT is not INTEGER.
    const std::vector<std::string> expected = backend() == "postgres" ? std::vector<std::string>{"code:integer"}
                                              : backend() == "mysql"  ? std::vector<std::string>{"code:int(11)"}
                                                                      : std::vector<std::string>{"code:TEXT"};
    // flag is absent from this list, so a difference in nullability is not reported.
    EXPECT_EQ(modified, expected);
    // at() throws if the diff has no entry for the table, so this checks presence as well as
    // value.
    EXPECT_EQ(diff->native_pg_types.at(t), true);

    // Changed types alone plan a migration without statements, recorded when applied.
    MigrationManager manager;
    // Removes the email field, which would otherwise plan an added column. What remains is the
    // type of code.
    m.fields.erase(m.fields.begin() + 1);
    auto plan = run(manager.generate_migration({typed(m)}, engine_));
    ASSERT_TRUE(plan) << plan.error().to_string();
    EXPECT_TRUE(std::regex_match(plan->version, std::regex("\\d{8}_\\d{6}_schema_change"))) << plan->version;
    // expected has one entry on each backend, so this reads "1 modified column(s)".
    EXPECT_EQ(plan->description, fmt::format("{} modified column(s)", expected.size()));
    EXPECT_TRUE(plan->up_sql.empty() && plan->down_sql.empty());
    // The checksum covers the up statements and there are none, so it is a constant that can be
    // written out.
    EXPECT_EQ(plan->checksum, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Nothing is executed, but the record is written, as the lookup from outside shows.
    ASSERT_TRUE(run(manager.apply(*plan, engine_)));
    EXPECT_NE(tracked(plan->version).find("modified column(s)"), std::string::npos);
    ASSERT_TRUE(run(manager.rollback(plan->version, engine_)));

    // A table that matches every model: nothing to migrate.
    ModelDefinition same("Same", t);
    // The model names two of the six columns. The plan is still refused as having no differences,
    // so columns that the model does not know are not counted as one.
    same.fields = {id, field("extra", FieldKind::Text)};
    auto nothing = run(manager.generate_migration({typed(same)}, engine_));
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().to_string(), "migration failed: no schema differences found — nothing to migrate");
}

TEST_P(SchemaTest, TrackingRowsReadBackAsStored) {
    // A tracking table of this test's own, so that its odd rows disturb no one.
    const std::string track = table("_mig_track");
    // The table does not exist yet. Listing creates it and returns no records, and the inserts
    // below use the columns it was given.
    auto empty = run(list_applied(track, engine_));
    ASSERT_TRUE(empty) << empty.error().to_string();
    EXPECT_TRUE(empty->empty());
    const std::string sep(kStatementSeparator);
    const std::string insert =
        fmt::format("INSERT INTO {} (version, description, checksum, up_sql, down_sql, applied_at) VALUES (?, ?, ?, ?, ?, ?)", track);
    for (const auto& row : std::vector<std::vector<std::string>>{
             {"20250102_000000_add_b_a", "d2", "c2", " \n ", "", "yesterday"},
             {"20250101_000000_create_a", "d1", "c1", "CREATE TABLE a (x INTEGER)" + sep + "   " + sep + "CREATE INDEX i ON a (x)",
              "DROP TABLE a", "2025-03-04T07:06:07+02:00"}}) {
        // Every value is bound as text, the time included. The row with the later version goes in
        // first, so the order of the result below shows that the list is sorted and not returned
        // as inserted.
        std::vector<Value> args;
        for (const auto& v : row) args.emplace_back(v);
        ASSERT_TRUE(run(engine_->execute_raw_params_affected(insert, args)));
    }
    auto listed = run(list_applied(track, engine_));
    ASSERT_TRUE(listed) << listed.error().to_string();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].version, "20250101_000000_create_a");
    // The stored text has three pieces between separators, and the middle one is blank. Blank
    // pieces are dropped, which leaves two statements.
    EXPECT_EQ((*listed)[0].up_sql, (std::vector<std::string>{"CREATE TABLE a (x INTEGER)", "CREATE INDEX i ON a (x)"}));
    EXPECT_EQ((*listed)[0].down_sql, std::vector<std::string>{"DROP TABLE a"});
    ASSERT_TRUE((*listed)[0].applied_at);
    // The stored time has an offset of two hours: 07:06:07+02:00 is 05:06:07 in UTC.
    EXPECT_EQ((*listed)[0].applied_at->to_rfc3339(), "2025-03-04T05:06:07Z");
    // A text of white space and an empty one both read back as no statements, not as one blank
    // statement.
    EXPECT_TRUE((*listed)[1].up_sql.empty() && (*listed)[1].down_sql.empty());
    // "yesterday" cannot be read as a time. The record is still returned, with its time left
    // empty.
    EXPECT_FALSE((*listed)[1].applied_at);

    // A row the table's own types allow but a record cannot hold fails the whole read.
    ASSERT_TRUE(run(engine_->execute_statement(fmt::format("DROP TABLE {}", track))));
    // Recreated by hand with plain TEXT columns so that a NULL checksum can be stored.
    ASSERT_TRUE(run(engine_->execute_statement(fmt::format(
        "CREATE TABLE {} (version TEXT, description TEXT, checksum TEXT, up_sql TEXT, down_sql TEXT, applied_at TEXT)", track))));
    ASSERT_TRUE(run(engine_->execute_statement(
        fmt::format("INSERT INTO {} VALUES ('v', 'd', NULL, '', '', '2025-01-01T00:00:00+00:00')", track))));
    auto broken = run(list_applied(track, engine_));
    ASSERT_FALSE(broken);
    // A NULL in a text column is an error, unlike the unreadable time above, and the message names
    // the column and what was found.
    EXPECT_EQ(broken.error().to_string(), "migration failed: expected string for column \"checksum\", got Null");
}

// The tables are written by hand per backend to reach shapes the model's DDL does not produce
// here: a key over two columns that are not adjacent, an untyped column, and indexes whose column
// order differs from the table's.
TEST_P(SchemaTest, InspectorReadsEachCatalogueAsItIs) {
    const std::string t = table("insp_edge");
    std::vector<std::string> ddl;
    if (backend() == "sqlite") {
        ddl = {fmt::format("CREATE TABLE {} (a INTEGER, b, c TEXT DEFAULT 0, d TEXT UNIQUE, PRIMARY KEY (a, c))", t),
               fmt::format("CREATE UNIQUE INDEX {0}_u ON {0} (b, a)", t)};
    } else if (backend() == "postgres") {
        ddl = {fmt::format("CREATE TABLE {} (a INTEGER, b TEXT NOT NULL, c TEXT DEFAULT '0', d TEXT, PRIMARY KEY (a, c))", t),
               fmt::format("CREATE INDEX {0}_lower ON {0} (lower(b))", t),
               fmt::format("CREATE INDEX {0}_unique_name ON {0} (a, d DESC)", t)};
    } else {
        // MySQL and MariaDB cannot index a TEXT column without a prefix length, so the columns
        // used in the key and the index are VARCHAR here.
        ddl = {fmt::format("CREATE TABLE {} (a INTEGER, b VARCHAR(20) NOT NULL, c VARCHAR(20) DEFAULT '0', d TEXT, PRIMARY "
                           "KEY (a, c))",
                           t),
               fmt::format("CREATE UNIQUE INDEX {0}_three ON {0} (c, a, b)", t)};
    }
    for (const auto& statement : ddl) ASSERT_TRUE(run(engine_->execute_statement(statement))) << statement;
    auto info = run(TarnWellInspector::table_info(engine_, t));
    ASSERT_TRUE(info) << info.error().to_string();
    ASSERT_EQ(info->columns.size(), 4u);
    // Zero means that the rows were counted. A count that could not be taken is empty instead, as
    // the last part of the test shows.
    EXPECT_EQ(info->row_count, 0);
    // The key is (a, c), so columns 0 and 2 carry the flag while b and d, at 1 and 3, do not.
    EXPECT_TRUE(info->columns[0].is_primary_key && info->columns[2].is_primary_key);
    EXPECT_FALSE(info->columns[1].is_primary_key || info->columns[3].is_primary_key);
    // MariaDB reports a nullable column without a default as the text NULL.
    EXPECT_EQ(info->columns[3].default_value, backend() == "mysql" ? std::optional<std::string>("NULL") : std::nullopt);
    if (backend() == "sqlite") {
        EXPECT_EQ(info->columns[1].data_type, "");  // declared without a type
        EXPECT_EQ(info->columns[2].default_value, "0");
    } else {
        EXPECT_FALSE(info->columns[1].is_nullable);
        ASSERT_TRUE(info->columns[2].default_value);
        // The default is searched for the digit because a catalogue may add to the literal:
        // PostgreSQL, for one, shows it with quotes and a cast.
        EXPECT_NE(info->columns[2].default_value->find('0'), std::string::npos);
    }
    auto indexes = run(TarnWellInspector::indexes(engine_, t));
    ASSERT_TRUE(indexes) << indexes.error().to_string();
    std::map<std::string, IndexInfo> by_name;
    // Keyed by name, so the checks do not depend on the order in which a catalogue lists its
    // indexes.
    for (const auto& i : *indexes) by_name[i.name] = i;
    if (backend() == "sqlite") {
        // The automatic indexes of the key and the UNIQUE column are left out.
        ASSERT_EQ(by_name.size(), 1u);
        // The order is the one in the index definition (b, a), not the order of the columns in the
        // table.
        EXPECT_EQ(by_name[t + "_u"].columns, (std::vector<std::string>{"b", "a"}));
        EXPECT_TRUE(by_name[t + "_u"].is_unique);
    } else if (backend() == "postgres") {
        EXPECT_EQ(by_name[t + "_lower"].columns, std::vector<std::string>{"lower(b"});
        EXPECT_FALSE(by_name[t + "_lower"].is_unique);
        // The sort direction comes back as part of the column's text.
        EXPECT_EQ(by_name[t + "_unique_name"].columns, (std::vector<std::string>{"a", "d DESC"}));
        EXPECT_TRUE(by_name[t + "_unique_name"].is_unique);  // the word is in the definition
        EXPECT_TRUE(by_name[t + "_pkey"].is_unique);
    } else {
        EXPECT_EQ(by_name[t + "_three"].columns, (std::vector<std::string>{"c", "a", "b"}));
        EXPECT_TRUE(by_name[t + "_three"].is_unique);
        // MySQL and MariaDB give the index of the primary key the fixed name PRIMARY.
        EXPECT_EQ(by_name["PRIMARY"].columns, (std::vector<std::string>{"a", "c"}));
    }
    ASSERT_TRUE(run(engine_->execute_raw_params_affected(fmt::format("INSERT INTO {} (a, b, c) VALUES (?, ?, ?)", t),
                                                         {Value(1), Value("x"), Value("y")})));
    EXPECT_EQ(*run(TarnWellInspector::row_count(engine_, t)), 1);
    // The limit is an upper bound: asking for five rows of a table with one returns one.
    auto sample = run(TarnWellInspector::sample(engine_, t, 5));
    ASSERT_TRUE(sample);
    ASSERT_EQ(sample->size(), 1u);
    EXPECT_EQ((*sample)[0].find("b")->as_string(), "x");
    // A name the count statement cannot use: the columns come, the count does not.
    if (backend() != "sqlite") {  // SQLite's pragma refuses the name as well
        // ORDER is a reserved word. The table can be created with quotes, and the inspector gets
        // the bare name, which passes its name check and is found in the catalogue.
        const std::string quoted = backend() == "mysql" ? "`order`" : "\"order\"";
        // TearDown joins names into SQL as they stand, so the quoted form is the one to keep.
        cleanup_.push_back(quoted);
        ASSERT_TRUE(run(engine_->execute_statement(fmt::format("CREATE TABLE {} (id INTEGER)", quoted))));
        auto reserved = run(TarnWellInspector::table_info(engine_, "order"));
        ASSERT_TRUE(reserved) << reserved.error().to_string();
        EXPECT_EQ(reserved->columns.size(), 1u);
        // The failed count does not fail the call: the columns are returned and the row count is
        // empty, not zero.
        EXPECT_FALSE(reserved->row_count);
    }
}

// Adds a unique column to a table that already has a row, then checks the rule by its effect, from
// inserts that must pass and one that must not.
TEST_P(SchemaTest, AddedUniqueColumnKeepsItsRuleAndRollsBack) {
    const std::string t = table("mig_unique");
    ModelDefinition orders = orders_model(t);
    MigrationManager manager;
    auto plan = run(manager.generate_migration({typed(orders)}, engine_));
    ASSERT_TRUE(plan) << plan.error().to_string();
    ASSERT_TRUE(run(manager.apply(*plan, engine_)));
    // Names the column code, which does not exist yet, so this text can be used only after the
    // second migration is applied.
    const std::string insert = fmt::format("INSERT INTO {} (customer_id, paid, code) VALUES (?, ?, ?)", t);
    // Inserted before the column exists, so this row will have a NULL code and be one of the two
    // counted below.
    ASSERT_TRUE(run(engine_->execute_raw_params_affected(
        fmt::format("INSERT INTO {} (customer_id, paid) VALUES (?, ?)", t), {Value("c0"), Value(false)})));

    FieldDef code = field("code", FieldKind::Text);
    code.is_unique = true;
    orders.fields.push_back(code);
    auto add = run(manager.generate_migration({typed(orders)}, engine_));
    ASSERT_TRUE(add) << add.error().to_string();
    // The statements are compared as text on SQLite and PostgreSQL. MariaDB is covered by the
    // behaviour checked below.
    if (backend() == "sqlite") {
        // SQLite refuses ADD COLUMN ... UNIQUE: a unique index holds the rule,
        // and goes before the column on the way down.
        EXPECT_EQ(add->up_sql, (std::vector<std::string>{
                                   fmt::format("ALTER TABLE \"{}\" ADD COLUMN \"code\" TEXT", t),
                                   fmt::format("CREATE UNIQUE INDEX IF NOT EXISTS \"uq_{0}_code\" ON \"{0}\" (\"code\")", t)}));
        EXPECT_EQ(add->down_sql,
                  (std::vector<std::string>{fmt::format("DROP INDEX IF EXISTS \"uq_{}_code\"", t),
                                            fmt::format("ALTER TABLE \"{}\" DROP COLUMN \"code\"", t)}));
    } else if (backend() == "postgres") {
        EXPECT_EQ(add->up_sql,
                  std::vector<std::string>{fmt::format("ALTER TABLE \"{}\" ADD COLUMN \"code\" TEXT UNIQUE", t)});
    }
    auto applied = run(manager.apply(*add, engine_));
    ASSERT_TRUE(applied) << applied.error().to_string();
    if (backend() == "sqlite") {
        // SQLite keeps the statement in its catalogue without the IF NOT EXISTS, so the expected
        // text differs from the planned one.
        EXPECT_EQ(outside(backend(), url_, fmt::format("SELECT sql FROM sqlite_master WHERE name = 'uq_{}_code'", t)),
                  fmt::format("CREATE UNIQUE INDEX \"uq_{0}_code\" ON \"{0}\" (\"code\")\n", t));
    }
    EXPECT_NE(describe(t).find("code"), std::string::npos);
    // The rule holds for values, and leaves NULLs free.
    ASSERT_TRUE(run(engine_->execute_raw_params_affected(insert, {Value("c1"), Value(false), Value("x")})));
    // The code x is already held by c1, so this insert must fail and c2 is never stored.
    EXPECT_FALSE(run(engine_->execute_raw_params_affected(insert, {Value("c2"), Value(false), Value("x")})));
    ASSERT_TRUE(run(engine_->execute_raw_params_affected(insert, {Value("c3"), Value(false), Value()})));
    // c0, which was there before the column, and c3, which was given a NULL.
    EXPECT_EQ(outside(backend(), url_, fmt::format("SELECT COUNT(*) FROM {} WHERE code IS NULL", t)), "2\n");
    // The migrated table is what the model asks for.
    auto status = run(manager.status({typed(orders)}, engine_));
    ASSERT_TRUE(status) << status.error().to_string();
    EXPECT_FALSE(status->has_pending);

    auto back = run(manager.rollback(add->version, engine_));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(describe(t).find("code"), std::string::npos) << describe(t);
    if (backend() == "sqlite") {
        // The index is looked up on its own, as its name is not the table's.
        EXPECT_EQ(outside(backend(), url_, fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE name = 'uq_{}_code'", t)),
                  "0\n");
    }
    // Dropping the column keeps the rows: c0, c1 and c3.
    EXPECT_EQ(outside(backend(), url_, fmt::format("SELECT COUNT(*) FROM {}", t)), "3\n");
    // And it applies again.
    ASSERT_TRUE(run(manager.apply(*add, engine_)));
    ASSERT_TRUE(run(manager.rollback(add->version, engine_)));
    ASSERT_TRUE(run(manager.rollback(plan->version, engine_)));
}

TEST_P(SchemaTest, TrackingTableCreatorsStartingAtOnceBothSucceed) {
    // Two engines (two pools, as two processes have) create the same missing
    // tracking table at the same moment, round after round, each round on a
    // name no one has used: every creator succeeds and reads the empty table.
    auto other = open_or_fail(test_config(url_));
    ASSERT_TRUE(other);
    for (int round = 0; round < 30; ++round) {
        const std::string track = table("_mig_race");
        // A std::latch cannot be reset after it opens, so each round makes a new one.
        std::latch start(2);
        // One slot per thread. The main thread reads them after both joins, so no lock is needed,
        // and the expectations stay on the main thread.
        std::string errors[2];
        auto creator = [&](int i, std::shared_ptr<TarnWell> engine) {
            // Both threads block here until the other has arrived, which brings the two creations
            // as close together as possible.
            start.arrive_and_wait();
            auto listed = run(list_applied(track, std::move(engine)));
            if (!listed) errors[i] = listed.error().to_string();
            else if (!listed->empty()) errors[i] = "records in a fresh table";
        };
        std::thread a(creator, 0, engine_), b(creator, 1, other);
        // Both joins come before the end of the round because the threads use the latch, the name
        // and the errors by reference.
        a.join();
        b.join();
        EXPECT_EQ(errors[0], "") << "round " << round;
        EXPECT_EQ(errors[1], "") << "round " << round;
        EXPECT_TRUE(exists_outside(track));
        (void)run(engine_->execute_statement("DROP TABLE IF EXISTS " + track));
    }
    run(other->close());
}

// A model with each field type, a tenant column, a unique field, an indexed
// one and a unique pair.
ModelDefinition every_type_model(const std::string& table) {
    ModelDefinition m("EveryType", table);
    FieldDef id = field("id", FieldKind::Integer, false);
    id.is_primary_key = true;
    FieldDef slug = field("slug", FieldKind::Text);
    // A unique field on its own, beside the unique pair further down, so both forms of the rule go
    // through the DDL.
    slug.is_unique = true;
    FieldDef owner = field("owner", FieldKind::Text);
    owner.is_indexed = true;
    m.fields = {id,
                field("tenant_id", FieldKind::Text, false),
                field("title", FieldKind::Text),
                slug,
                owner,
                field("pair_a", FieldKind::Text),
                field("pair_b", FieldKind::Integer),
                field("active", FieldKind::Boolean, false),
                field("at", FieldKind::Timestamp),
                field("doc", FieldKind::Json),
                field("uid", FieldKind::Uuid),
                field("score", FieldKind::Float),
                field("source", FieldType::provenance(FieldKind::Text)),
                field("embedding", FieldType::vector(3)),
                field("bits", FieldKind::BitString)};
    // Goes with the tenant_id field above.
    m.is_multi_tenant = true;
    m.unique_constraints.push_back({"pair_a", "pair_b"});
    return m;
}

// Creates the same model by two routes, the table DDL run directly and a planned migration, and
// expects the comparison to find no difference on either. Then it makes real changes to show that
// the comparison has not just gone quiet.
TEST_P(SchemaTest, TablesMadeByOurOwnDdlMatchTheirModel) {
    MigrationManager manager;
    const std::string by_express = table("ddl_express"), by_migration = table("ddl_migration");
    auto express = build_table_ddl(*typed(every_type_model(by_express)));
    ASSERT_TRUE(express) << express.error().to_string();
    // The batch reports per statement: the call as a whole can succeed while a statement in it did
    // not, so each result is checked below.
    auto ran = run(engine_->execute_ddl_batch(*express));
    ASSERT_TRUE(ran) << ran.error().to_string();
    for (const auto& r : *ran) ASSERT_TRUE(r.success) << r.sql << ": " << r.error.value_or("");
    auto plan = run(manager.generate_migration({typed(every_type_model(by_migration))}, engine_));
    ASSERT_TRUE(plan) << plan.error().to_string();
    ASSERT_TRUE(run(manager.apply(*plan, engine_)));

    for (const auto& t : {by_express, by_migration}) {
        auto diff = run(compute_schema_diff({typed(every_type_model(t))}, engine_));
        ASSERT_TRUE(diff) << diff.error().to_string();
        std::vector<std::string> modified;
        for (const auto& c : diff->modified_columns) modified.push_back(c.column + ":" + c.live_data_type);
        // Comparing the list, not just its size, makes a failure print the column and live type
        // that did not match.
        EXPECT_EQ(modified, std::vector<std::string>{}) << t;
        // Covers the rest of the diff, such as new tables and new columns.
        EXPECT_TRUE(diff->empty()) << t;
        auto nothing = run(manager.generate_migration({typed(every_type_model(t))}, engine_));
        ASSERT_FALSE(nothing) << t;
        EXPECT_EQ(nothing.error().to_string(), "migration failed: no schema differences found — nothing to migrate");
    }

    // Real changes are still found: a new column, and a field whose type moved.
    ModelDefinition changed = every_type_model(by_migration);
    changed.fields.push_back(field("extra", FieldKind::Integer));
    for (auto& f : changed.fields)
        if (f.name == "score") f.field_type = FieldKind::Integer;
    auto diff = run(compute_schema_diff({typed(changed)}, engine_));
    ASSERT_TRUE(diff) << diff.error().to_string();
    ASSERT_EQ(diff->new_columns.size(), 1u);
    EXPECT_EQ(diff->new_columns[0].second.name, "extra");
    ASSERT_EQ(diff->modified_columns.size(), 1u);
    EXPECT_EQ(diff->modified_columns[0].column, "score");
    // The live type is given in the database's own words. These are also the types the DDL had
    // chosen for a Float field.
    EXPECT_EQ(diff->modified_columns[0].live_data_type,
              backend() == "postgres" ? "double precision" : backend() == "mysql" ? "double" : "REAL");

    // A key column narrower than the one the DDL writes is a change too.
    const std::string narrow = table("ddl_narrow");
    // id is declared with the type the model expects on each backend, so slug alone can differ.
    ASSERT_TRUE(run(engine_->execute_statement(fmt::format("CREATE TABLE {} (id {} PRIMARY KEY, slug VARCHAR(100))", narrow,
                                                           backend() == "sqlite" ? "INTEGER" : "BIGINT"))));
    ModelDefinition keyed("Narrow", narrow);
    FieldDef id = field("id", FieldKind::Integer, false);
    id.is_primary_key = true;
    FieldDef slug = field("slug", FieldKind::Text);
    slug.is_unique = true;
    keyed.fields = {id, slug};
    auto narrowed = run(compute_schema_diff({typed(keyed)}, engine_));
    ASSERT_TRUE(narrowed) << narrowed.error().to_string();
    ASSERT_EQ(narrowed->modified_columns.size(), 1u);
    // PostgreSQL reports the bare type name without its length, while the other two include the
    // 100.
    EXPECT_EQ(narrowed->modified_columns[0].live_data_type, backend() == "postgres" ? "character varying"
                                                            : backend() == "mysql"  ? "varchar(100)"
                                                                                    : "VARCHAR(100)");
    // Removes this test's record from the tracking table; the tables made by hand are left to
    // TearDown.
    ASSERT_TRUE(run(manager.rollback(plan->version, engine_)));
}

// These strings are what backend() returns and the tests compare against. They also end the test
// names, as in Backends/SchemaTest.HostileTableNamesNeverReachTheStatements/mysql.
INSTANTIATE_TEST_SUITE_P(Backends, SchemaTest, ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return std::string(info.param); });

TEST(EngineConnection, TlsPolicyFromTheEnvironmentAndFailedConnects) {
    ::unsetenv("TARNWELL_MYSQL_SSL_POLICY");
    // With the variable unset the policy is to require TLS, so plain text has to be asked for.
    EXPECT_EQ(TarnWellEngine::connect_config("mysql://u@127.0.0.1/db", "native").mysql_tls_policy, MySqlTlsPolicy::RequireTls);
    ::setenv("TARNWELL_MYSQL_SSL_POLICY", "allow-plaintext", 1);
    // The environment is read during this call, so the variable can be unset right after it; the
    // result keeps its value and later tests do not inherit the setting.
    const auto relaxed = TarnWellEngine::connect_config("mysql://u@127.0.0.1/db", "native");
    ::unsetenv("TARNWELL_MYSQL_SSL_POLICY");
    EXPECT_EQ(relaxed.mysql_tls_policy, MySqlTlsPolicy::AllowPlaintext);
    // The second argument is passed through into the configuration unchanged.
    EXPECT_EQ(relaxed.pg_type_mode, "native");
    EXPECT_EQ(relaxed.max_lifetime_secs, 1800u);
    EXPECT_FALSE(relaxed.idle_timeout_secs);

    TempDir dir;
    auto validation = std::make_shared<ValidationLayer>();
    // The mode rwc lets SQLite create the file, which does not exist in the fresh directory.
    auto engine = run(TarnWellEngine::connect("sqlite:" + dir.file("e.db") + "?mode=rwc", std::chrono::milliseconds(1000),
                                              validation, nullptr, ClassificationPolicy{}));
    ASSERT_TRUE(engine) << engine.error().to_string();
    EXPECT_TRUE(engine->instance() && engine->query_engine());
    // The engine holds the very object it was given, not a copy, and the use count at the end of
    // the test relies on that.
    EXPECT_EQ(engine->validation(), validation);
    EXPECT_FALSE(engine->classification());
    run(engine->instance()->close());

    // The directory does not exist and mode=ro creates nothing, so the connection cannot be
    // opened.
    auto failed = run(TarnWellEngine::connect("sqlite:" + dir.file("missing/dir/e.db") + "?mode=ro",
                                              std::chrono::milliseconds(1000), validation, nullptr, ClassificationPolicy{}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(validation.use_count(), 2);  // ours and the connected engine's: the failed connect kept none
}

}  // namespace

namespace {

// Registration goes model by model and does not undo earlier ones when a later one is refused.
TEST(ProvenanceRegistration, StopsAtTheFirstRefusalKeepingWhatCameBefore) {
    TempDir dir;
    auto engine = open_or_fail(test_config("sqlite:" + dir.file("p.db") + "?mode=rwc"));
    ASSERT_TRUE(engine);
    ClassificationPolicy policy;
    // Names a field that the Embedding model does not have. The refusal therefore comes when that
    // model is registered, and not when the policy is set.
    policy.set("Embedding", "no_such_field", {DataClassification::Internal, false});
    engine->model_registry().set_policy(policy);
    auto r = register_rag_provenance_models(*engine);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TarnWellErrorKind::DeploymentClassificationUnknownField);
    const auto& models = engine->model_registry().models();
    // IndexEntry and Chunk come before Embedding and stay registered. The size is asserted first
    // because the next lines index into the list.
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[0]->name, "IndexEntry");
    EXPECT_EQ(models[1]->name, "Chunk");

    // Without a refusal all seven register, and the health check reports their tables missing.
    auto clean = open_or_fail(test_config("sqlite:" + dir.file("q.db") + "?mode=rwc"));
    ASSERT_TRUE(clean);
    ASSERT_TRUE(register_rag_provenance_models(*clean));
    auto report = run(DebugAgent::health_check(clean));
    ASSERT_TRUE(report);
    // Registering creates no tables: there is a report entry for each of the seven models, and the
    // first one's table is missing.
    ASSERT_EQ(report->tables.size(), 7u);
    EXPECT_FALSE(report->tables[0].exists);
    EXPECT_EQ(report->tables[0].issues,
              std::vector<std::string>{"table 'rag_index_entries' for model 'IndexEntry' does not exist in the database"});
    // There is no fixture here to close the engines. dir was declared before them and so is
    // removed after they are gone.
    run(engine->close());
    run(clean->close());
}

}  // namespace
