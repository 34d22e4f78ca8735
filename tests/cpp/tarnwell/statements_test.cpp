// The statement builders, run on a SQLite file, PostgreSQL and MariaDB: one
// table of filters with the rows each must find, soft delete and restore,
// tenant scoping, updates that cannot move a row to another tenant, and
// hostile names and values that must never change what the SQL does.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "engine_support.hpp"
#include "tarnwell/statements/aggregate.hpp"
#include "tarnwell/statements/ddl.hpp"
#include "tarnwell/statements/express_helpers.hpp"
#include "tarnwell/statements/read.hpp"
#include "tarnwell/statements/write.hpp"

using namespace vantiro;
using namespace vantiro::tarnwell;
using namespace vantiro::tarnwell::testing;
using core::Value;
using core::ValueArray;
using core::ValueMap;

namespace {

constexpr const char* kHostile = "x' OR '1'='1'; DROP TABLE people; -- \" ` \\";

FieldDef field(std::string name, FieldType t, bool nullable = true) {
    FieldDef f(std::move(name), std::move(t));
    f.is_nullable = nullable;
    return f;
}

// People of a multi-tenant model with a soft-delete marker.
ModelDefinition people_model(Dialect dialect, const std::string& table) {
    ModelDefinition m("Person", table);
    FieldDef id = field("id", FieldKind::Integer, false);
    id.is_primary_key = true;
    FieldDef name = field("name", FieldKind::Text, false);
    name.is_required = true;
    FieldDef deleted = field("deleted_at", FieldKind::Timestamp);
    deleted.is_soft_delete = true;
    m.fields = {id, name, field("age", FieldKind::Integer), field("score", FieldKind::Float, false),
                field("tenant_id", FieldKind::Text, false), deleted};
    m.is_multi_tenant = true;
    m.dialect = dialect;
    m.with_timestamps();
    return m;
}

// The model's own DDL, run as one batch.
void create_tables(TarnWell& engine, const ModelDefinition& m) {
    auto ddl = build_table_ddl(m);
    ASSERT_TRUE(ddl) << ddl.error().to_string();
    auto done = run(engine.execute_ddl_batch(*ddl));
    ASSERT_TRUE(done) << done.error().to_string();
    for (const auto& r : *done) EXPECT_TRUE(r.success) << r.sql << ": " << r.error.value_or("");
}

class Statements : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        VANTIRO_BACKEND_URL_OR_SKIP(url, GetParam(), dir_);
        engine_ = open_or_fail(test_config(url));
        ASSERT_TRUE(engine_);
        model_ = people_model(engine_->dialect(), unique_name("people"));
        create_tables(*engine_, model_);
    }
    void TearDown() override {
        if (engine_) {
            (void)run(engine_->execute_statement("DROP TABLE " + *model_.quoted_table()));
            run(engine_->close());
        }
    }

    Rows query(const StatementParts& s) {
        auto rows = run(engine_->execute_raw(s.sql, s.values));
        EXPECT_TRUE(rows) << s.sql << ": " << rows.error().to_string();
        return rows ? *rows : Rows{};
    }
    std::uint64_t write(const std::string& sql, const std::vector<Value>& values) {
        auto r = run(engine_->execute_raw_params_affected(sql, values));
        EXPECT_TRUE(r) << sql << ": " << r.error().to_string();
        return r ? r->rows_affected : 0;
    }
    std::vector<std::int64_t> ids(const Rows& rows) {
        std::vector<std::int64_t> out;
        for (const auto& r : rows) out.push_back(r.find("id")->as_int());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::int64_t> list_ids(ValueMap filter, bool include_deleted = false) {
        apply_tenant_scope_to_filter(filter, "tenant_id", "t1");
        auto s = build_list(model_, Value(std::move(filter)), std::string("id"), std::nullopt, 100, 0, include_deleted);
        EXPECT_TRUE(s) << s.error().to_string();
        return s ? ids(query(*s)) : std::vector<std::int64_t>{};
    }
    void insert(ValueMap record, const std::optional<std::string>& tenant = "t1") {
        inject_tenant_id(model_, record, tenant);
        auto s = build_insert(model_, record);
        ASSERT_TRUE(s) << s.error().to_string();
        EXPECT_EQ(write(s->sql, s->values), 1u);
    }
    void seed() {
        insert({{"id", 1}, {"name", "Alice"}, {"age", 25}, {"score", 1.5}});
        insert({{"id", 2}, {"name", "Bob"}, {"age", 35}});
        insert({{"id", 3}, {"name", "Carol"}});
        insert({{"id", 4}, {"name", kHostile}, {"age", 45}, {"score", 9.0}});
        insert({{"id", 5}, {"name", "Alice"}, {"age", 25}}, "t2");
    }

    TempDir dir_;
    std::shared_ptr<TarnWell> engine_;
    ModelDefinition model_;
};

Value ops(std::initializer_list<std::pair<std::string_view, Value>> entries) { return Value(ValueMap(entries)); }

TEST_P(Statements, EveryFilterOperatorFindsItsRows) {
    seed();
    struct Case {
        const char* what;
        ValueMap filter;
        std::vector<std::int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"no condition", {}, {1, 2, 3, 4}},
        {"plain equality", {{"name", "Bob"}}, {2}},
        {"$eq", {{"age", ops({{"$eq", 25}})}}, {1}},
        {"$ne", {{"name", ops({{"$ne", "Bob"}})}}, {1, 3, 4}},
        {"$gt and $lt on one column", {{"age", ops({{"$gt", 20}, {"$lt", 40}})}}, {1, 2}},
        {"$gte", {{"age", ops({{"$gte", 35}})}}, {2, 4}},
        {"$lte", {{"age", ops({{"$lte", 25}})}}, {1}},
        {"$like", {{"name", ops({{"$like", "A%"}})}}, {1}},
        {"$in", {{"age", ops({{"$in", Value(ValueArray{25, 45})}})}}, {1, 4}},
        {"$null true", {{"age", ops({{"$null", true}})}}, {3}},
        {"$null false", {{"age", ops({{"$null", false}})}}, {1, 2, 4}},
        {"a plain null matches nothing", {{"age", Value()}}, {}},
        {"not-null default of an omitted field", {{"score", 0.0}}, {2, 3}},
        {"two columns", {{"age", 25}, {"name", "Alice"}}, {1}},
        {"hostile value is data", {{"name", kHostile}}, {4}},
        {"hostile value matches nothing else", {{"name", "x' OR '1'='1"}}, {}},
        {"hostile $like pattern", {{"name", ops({{"$like", "%'; DROP TABLE people; --%"}})}}, {4}},
        {"an empty operator object adds no condition", {{"age", ops({})}}, {1, 2, 3, 4}},
    };
    for (const auto& c : cases) EXPECT_EQ(list_ids(c.filter), c.expected) << GetParam() << ": " << c.what;

    // Count agrees with the list.
    ValueMap f{{"age", ops({{"$gte", 25}})}};
    apply_tenant_scope_to_filter(f, "tenant_id", "t1");
    auto count = build_count(model_, Value(f), false);
    ASSERT_TRUE(count);
    auto rows = query(*count);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].find("count")->as_int(), 3);
}

TEST_P(Statements, ReadOrderAndPaging) {
    seed();
    auto read = build_read(model_, Value(4), false);
    ASSERT_TRUE(read);
    auto rows = query(*append_tenant_predicate(model_, *read, std::string("t1")));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].find("name")->as_string(), kHostile);
    // Another tenant's read by key finds nothing.
    EXPECT_TRUE(query(*append_tenant_predicate(model_, *read, std::string("t2"))).empty());

    auto order = [&](std::optional<std::string> dir, std::int64_t limit, std::int64_t offset) {
        ValueMap f;
        apply_tenant_scope_to_filter(f, "tenant_id", "t1");
        auto s = build_list(model_, Value(f), std::string("name"), dir, limit, offset, false);
        EXPECT_TRUE(s);
        std::vector<std::int64_t> out;
        for (const auto& r : query(*s)) out.push_back(r.find("id")->as_int());
        return out;
    };
    EXPECT_EQ(order(std::string("DeSc"), 10, 0), (std::vector<std::int64_t>{4, 3, 2, 1}));
    EXPECT_EQ(order(std::string("down"), 10, 0), (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(order(std::nullopt, 2, 1), (std::vector<std::int64_t>{2, 3}));
    EXPECT_TRUE(order(std::nullopt, 0, 0).empty());
}

TEST_P(Statements, SoftDeleteRestoreAndBulkDelete) {
    seed();
    auto del = build_delete(model_, Value(2));
    ASSERT_TRUE(del);
    EXPECT_TRUE(del->second);
    EXPECT_EQ(write(del->first.sql, del->first.values), 1u);
    EXPECT_EQ(write(del->first.sql, del->first.values), 0u);  // already deleted
    EXPECT_EQ(list_ids({}), (std::vector<std::int64_t>{1, 3, 4}));
    EXPECT_EQ(list_ids({}, true), (std::vector<std::int64_t>{1, 2, 3, 4}));
    auto hidden = build_read(model_, Value(2), false);
    EXPECT_TRUE(query(*hidden).empty());
    EXPECT_EQ(query(*build_read(model_, Value(2), true)).size(), 1u);

    auto restore = build_restore(model_, Value(2));
    ASSERT_TRUE(restore);
    EXPECT_EQ(write(restore->sql, restore->values), 1u);
    EXPECT_EQ(write(restore->sql, restore->values), 0u);  // not deleted any more
    EXPECT_EQ(list_ids({}), (std::vector<std::int64_t>{1, 2, 3, 4}));

    auto by_filter = build_delete_by_filter(model_, ops({{"name", ops({{"$like", "%DROP%"}})}}));
    ASSERT_TRUE(by_filter);
    EXPECT_EQ(write(by_filter->sql, by_filter->values), 1u);
    auto bulk = build_bulk_delete(model_, {Value(1), Value(3), Value(4)});
    ASSERT_TRUE(bulk);
    EXPECT_EQ(bulk->values.size(), 5u);  // now, now and the three keys
    EXPECT_EQ(write(bulk->sql, bulk->values), 2u);
    EXPECT_EQ(list_ids({}), (std::vector<std::int64_t>{2}));

    // Without a soft-delete marker the rows really go.
    ModelDefinition hard = model_;
    hard.fields.back().is_soft_delete = false;
    hard.fields.erase(std::find_if(hard.fields.begin(), hard.fields.end(),
                                   [](const FieldDef& f) { return f.name == "deleted_at"; }));
    auto gone = build_delete(hard, Value(5));
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->second);
    EXPECT_EQ(write(gone->first.sql, gone->first.values), 1u);
    auto count_all = build_count(model_, std::nullopt, true);
    EXPECT_EQ(query(*count_all)[0].find("count")->as_int(), 4);
    EXPECT_FALSE(build_restore(hard, Value(1)));
}

TEST_P(Statements, UpdatesNeverMoveRowsToAnotherTenant) {
    seed();
    auto [filter, where_column] = build_id_filter(model_, "id", Value(1), std::string("t1"));
    ASSERT_EQ(where_column, std::optional<std::string>("tenant_id"));
    ASSERT_TRUE(check_update_tenant_consistency(model_, where_column));
    auto upd = build_update(model_, filter, ops({{"tenant_id", "t2"}, {"name", kHostile}, {"age", 26}}), where_column);
    ASSERT_TRUE(upd) << upd.error().to_string();
    EXPECT_EQ(write(upd->sql, upd->values), 1u);
    EXPECT_EQ(list_ids({{"name", kHostile}}), (std::vector<std::int64_t>{1, 4}));
    EXPECT_EQ(list_ids({{"age", 26}}), (std::vector<std::int64_t>{1}));  // still tenant t1

    auto only_tenant = build_update(model_, filter, ops({{"tenant_id", "t2"}}), where_column);
    ASSERT_FALSE(only_tenant);
    EXPECT_NE(only_tenant.error().to_string().find("no updatable fields provided"), std::string::npos);
    // The other tenant's row with the same key filter stays untouched.
    auto [other, _] = build_id_filter(model_, "id", Value(5), std::string("t1"));
    auto none = build_update(model_, other, ops({{"age", 99}}), where_column);
    ASSERT_TRUE(none);
    EXPECT_EQ(write(none->sql, none->values), 0u);
}

TEST_P(Statements, InsertIgnoreSkipsAnExistingKey) {
    // Without a key the server makes one; a NOT NULL timestamp left out gets
    // a value every server takes.
    ModelDefinition with_time = model_;
    with_time.fields.push_back(field("seen_at", FieldKind::Timestamp, false));
    with_time.table_name = unique_name("seen");
    create_tables(*engine_, with_time);
    ValueMap seen{{"name", "Eve"}};
    inject_tenant_id(with_time, seen, std::string("t1"));
    auto timed = build_insert(with_time, seen);
    ASSERT_TRUE(timed);
    EXPECT_EQ(write(timed->sql, timed->values), 1u);
    (void)run(engine_->execute_statement("DROP TABLE " + *with_time.quoted_table()));
    insert({{"name", "Dora"}});
    const auto dora = list_ids({{"name", "Dora"}});
    ASSERT_EQ(dora.size(), 1u);
    ValueMap again{{"id", dora[0]}, {"name", "Again"}};
    inject_tenant_id(model_, again, std::string("t1"));
    auto s = build_insert_ignore(model_, again);
    ASSERT_TRUE(s);
    EXPECT_EQ(write(s->sql, s->values), 0u);
    EXPECT_EQ(list_ids({{"name", "Again"}}), std::vector<std::int64_t>{});
}

TEST_P(Statements, UpsertNeverTakesOverAnotherTenantsRow) {
    seed();
    auto upsert = [&](ValueMap record, const std::string& tenant) {
        const auto merged = inject_tenant_id(model_, record, tenant);
        auto guard = check_upsert_tenant_consistency(model_, merged);
        EXPECT_TRUE(guard);
        auto s = build_upsert(model_, record, *guard, std::nullopt);
        EXPECT_TRUE(s) << s.error().to_string();
        if (s) write(s->sql, s->values);
    };
    auto name_of = [&](std::int64_t id) {
        auto rows = query(*build_read(model_, Value(id), true));
        return rows.empty() ? std::string("<none>") : std::string(rows[0].find("name")->as_string());
    };
    upsert({{"id", 1}, {"name", "Alicia"}, {"tenant_id", "t2"}}, "t1");  // an existing row of the caller
    EXPECT_EQ(name_of(1), "Alicia");
    EXPECT_EQ(list_ids({{"name", "Alicia"}}), std::vector<std::int64_t>{1});  // still tenant t1
    upsert({{"id", 2}, {"name", "Mallory"}, {"score", 2.0}}, "t2");  // another tenant's key
    EXPECT_EQ(name_of(2), "Bob");
    EXPECT_EQ(list_ids({{"id", 2}}), std::vector<std::int64_t>{2});
    upsert({{"id", 10}, {"name", kHostile}}, "t1");
    // A partial record updates only what it names; the score Alice had stays.
    EXPECT_EQ(list_ids({{"score", 1.5}}), std::vector<std::int64_t>{1});  // a new row
    EXPECT_EQ(name_of(10), kHostile);

    auto unguarded = build_upsert(model_, ValueMap{{"id", 1}, {"name", "x"}}, std::nullopt, std::nullopt);
    ASSERT_FALSE(unguarded);
    EXPECT_NE(unguarded.error().to_string().find("upserted with no conflict guard"), std::string::npos);
    auto long_guard = build_upsert(model_, ValueMap{{"name", "x"}}, std::string(64, 'g'), std::nullopt);
    ASSERT_FALSE(long_guard);
    EXPECT_NE(long_guard.error().to_string().find("got 64 bytes"), std::string::npos);
}

TEST_P(Statements, BulkInsertOneStatement) {
    std::vector<Value> items;
    for (const char* n : {"P", "Q", kHostile}) {
        ValueMap r{{"name", n}, {"score", 1.0}, {"tenant_id", "t1"}};
        items.emplace_back(std::move(r));
    }
    items[0].as_object().insert_or_assign("age", Value(7));
    auto s = build_bulk_insert(model_, items, std::nullopt);
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->values.size(), s->cast_hints.size());
    EXPECT_EQ(write(s->sql, s->values), 3u);
    EXPECT_EQ(list_ids({{"age", 7}}).size(), 1u);
    EXPECT_EQ(list_ids({{"name", kHostile}}).size(), 1u);
    EXPECT_EQ(list_ids({{"age", ops({{"$null", true}})}}).size(), 2u);

    items[1].as_object().insert_or_assign("id", Value(50));
    auto mixed = build_bulk_insert(model_, items, std::nullopt);
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error().to_string(),
              "query build error: bulk insert batch disagrees on the primary key: item 0 omits `id`, item 1 supplies it. "
              "A multi-row INSERT carries one column list for every row, so a mixed batch would either drop the keys "
              "that were supplied or send NULL into a database-generated one. Split the batch by whether it supplies "
              "`id`.");
}

TEST_P(Statements, HostileNamesNeverReachSql) {
    const std::vector<std::string> names = {"name; DROP TABLE people", "name\" OR 1=1 --", "`name`", "name'--", ""};
    for (const auto& bad : names) {
        const std::string fp = identifier_fingerprint(bad);
        auto list = build_list(model_, Value(ValueMap{{bad, 1}}), std::nullopt, std::nullopt, 10, 0, false);
        ASSERT_FALSE(list) << bad;
        EXPECT_EQ(list.error().to_string(), fmt::format("invalid filter operator: unknown column ({})", fp));
        auto order = build_list(model_, std::nullopt, bad, std::nullopt, 10, 0, false);
        ASSERT_FALSE(order);
        EXPECT_EQ(order.error().to_string(), fmt::format("query build error: unknown column in ORDER BY ({})", fp));
        auto ins = build_insert(model_, ValueMap{{"name", "a"}, {bad, 1}});
        ASSERT_FALSE(ins);
        EXPECT_EQ(ins.error().to_string(), fmt::format("query build error: unknown column in insert fields ({})", fp));
        auto upd = build_update(model_, Value(), Value(ValueMap{{bad, 1}}), std::nullopt);
        ASSERT_FALSE(upd);
        EXPECT_EQ(upd.error().to_string(), fmt::format("query build error: unknown column in update fields ({})", fp));
        auto del = build_delete_by_filter(model_, Value(ValueMap{{bad, 1}}));
        ASSERT_FALSE(del);
        if (!bad.empty()) {
            EXPECT_EQ(list.error().to_string().find(bad), std::string::npos);
            EXPECT_EQ(upd.error().to_string().find(bad), std::string::npos);
        }
    }
    // The aggregate and key builders refuse them the same way.
    const std::string bad = "name; DROP TABLE people --";
    EXPECT_FALSE(build_sum_by(model_, bad, "name", std::nullopt));
    EXPECT_FALSE(build_sum_by(model_, "age", bad, std::nullopt));
    EXPECT_FALSE(build_count_by(model_, bad, std::nullopt));
    EXPECT_FALSE(build_aggregate(model_, {{AggregateOp::Max, bad, std::nullopt}}, {}, std::nullopt));
    EXPECT_FALSE(build_aggregate(model_, {{AggregateOp::Count, "*", std::nullopt}}, {bad}, std::nullopt));
    EXPECT_FALSE(build_upsert(model_, ValueMap{{bad, 1}}, std::string("tenant_id"), std::nullopt));
    EXPECT_FALSE(build_bulk_insert(model_, {Value(ValueMap{{bad, 1}})}, std::nullopt));
    // A hostile operator key and a hostile tenant guard are refused too.
    EXPECT_FALSE(build_count(model_, ops({{"age", ops({{"$gt) OR (1=1", 1}})}}), false));
    auto guard = build_update(model_, Value(), ops({{"age", 1}}), std::string("tenant_id = tenant_id --"));
    ASSERT_FALSE(guard);
    EXPECT_NE(guard.error().to_string().find("got 24 bytes"), std::string::npos);
    // Hostile values travel as data through every builder that binds them.
    seed();
    for (auto& s : {build_read(model_, Value(kHostile), true), build_restore(model_, Value(kHostile)),
                    build_bulk_delete(model_, {Value(kHostile)}), build_delete_by_filter(model_, ops({{"name", "';--"}})),
                    build_count(model_, ops({{"name", ops({{"$in", Value(ValueArray{kHostile, "; --"})}})}}), true)}) {
        ASSERT_TRUE(s);
        EXPECT_EQ(s->sql.find("DROP"), std::string::npos) << s->sql;
        auto r = run(engine_->execute_raw(s->sql, s->values));
        // PostgreSQL refuses text for its BIGINT key as a value, never as syntax
        // (the express API coerces keys first).
        if (!r) {
            EXPECT_EQ(engine_->dialect(), Dialect::Postgres) << r.error().to_string();
            EXPECT_NE(r.error().to_string().find("invalid input syntax for type bigint"), std::string::npos)
                << r.error().to_string();
        }
    }
    EXPECT_FALSE(coerce_primary_key_value(model_, Value(kHostile)));
    auto agg = build_sum_by(model_, "age", "name", Value(ValueMap{{"name", kHostile}}));
    ASSERT_TRUE(agg);
    auto sums = query(*agg);
    ASSERT_EQ(sums.size(), 1u);
    EXPECT_EQ(sums[0].find("name")->as_string(), kHostile);
    // The table still holds what it held.
    EXPECT_EQ(list_ids({}), (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST_P(Statements, AggregatesPerGroup) {
    seed();
    insert({{"id", 6}, {"name", "Alice"}, {"age", 30}, {"score", 2.0}});
    auto del = build_delete(model_, Value(2));
    write(del->first.sql, del->first.values);  // soft-deleted rows never count
    auto by_name = [&](const Rows& rows, const char* column) {
        std::map<std::string, Value> out;
        for (const auto& r : rows) out[std::string(r.find("name")->as_string())] = *r.find(column);
        return out;
    };
    const ValueMap t1{{"tenant_id", "t1"}};
    auto sum = build_sum_by(model_, "age", "name", Value(t1));
    ASSERT_TRUE(sum) << sum.error().to_string();
    auto sums = by_name(query(*sum), "sum");
    EXPECT_EQ(sums["Alice"], Value(55));
    EXPECT_EQ(sums.count("Bob"), 0u);
    auto count = build_count_by(model_, "name", Value(t1));
    ASSERT_TRUE(count);
    EXPECT_EQ(by_name(query(*count), "count")["Alice"], Value(2));
    auto agg = build_aggregate(model_,
                               {{AggregateOp::Count, "*", std::nullopt},
                                {AggregateOp::Avg, "age", std::nullopt},
                                {AggregateOp::Min, "age", std::string("youngest")},
                                {AggregateOp::Max, "score", std::nullopt},
                                {AggregateOp::Sum, "score", std::nullopt}},
                               {}, Value(t1));
    ASSERT_TRUE(agg) << agg.error().to_string();
    auto rows = query(*agg);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].find("count_star")->as_int(), 4);
    EXPECT_DOUBLE_EQ(rows[0].find("avg_age")->as_float(), (25.0 + 45.0 + 30.0) / 3);
    EXPECT_EQ(rows[0].find("youngest")->as_int(), 25);
    EXPECT_DOUBLE_EQ(rows[0].find("max_score")->as_float(), 9.0);
    EXPECT_DOUBLE_EQ(rows[0].find("sum_score")->as_float(), 12.5);
}

TEST_P(Statements, ExpressHelpersScopeAndDecode) {
    seed();
    // A caller's conditions, the tenant test injected into the built count.
    auto filter = conditions_to_filter({{"age", {Value(20)}, {FilterOpKind::Gte}},
                                        {"age", {Value(40)}, {FilterOpKind::Lt}},
                                        {"name", {Value("Alice")}, {FilterOpKind::Eq}}});
    ASSERT_TRUE(filter) << filter.error().to_string();
    auto count = build_count(model_, *filter, false);
    ASSERT_TRUE(count);
    auto scoped = inject_express_tenant_predicate(count->sql, model_);
    ASSERT_TRUE(scoped);
    std::vector<Value> values{Value("t1")};
    values.insert(values.end(), count->values.begin(), count->values.end());
    auto rows = run(engine_->execute_raw(*scoped, values));
    ASSERT_TRUE(rows) << *scoped;
    EXPECT_EQ((*rows)[0].find("count")->as_int(), 1);  // Alice of t1, not of t2

    // Rows decoded by field type: the float column reads as a float even
    // where the server hands back an integer.
    auto read = build_read(model_, Value(2), false);
    auto translated = translate_placeholders_or_error(read->sql, engine_->dialect());
    ASSERT_TRUE(translated);
    sql::Query q(*translated);
    q.binds = bind_with_cast_hints(*translated, read->values);
    auto result = run(engine_->pool()->execute(std::move(q)));
    ASSERT_TRUE(result) << result.error().display();
    ASSERT_EQ(result->rows.size(), 1u);
    auto record = decode_record_row(result->rows[0], model_);
    EXPECT_EQ(record.find("id")->as_int(), 2);
    EXPECT_TRUE(record.find("score")->is_float());
    EXPECT_TRUE(record.find("age")->is_int());
}

// The schema of a table as the server's own client tool shows it.
std::string schema_from_outside(const std::string& backend, const std::string& url, const std::string& table,
                                const TempDir& dir) {
    std::string command;
    if (backend == "sqlite") {
        command = fmt::format("sqlite3 '{}' '.schema {}'", dir.file("engine.db"), table);
    } else if (backend == "postgres") {
        command = fmt::format("psql -X '{}' -c '\\d {}'", url, table);
    } else {
        // mysql://user:password@host:port/db
        const auto scheme = url.find("://") + 3;
        const auto colon = url.find(':', scheme), at = url.find('@', scheme);
        const auto port_colon = url.find(':', at), slash = url.find('/', at);
        command = fmt::format("MYSQL_PWD='{}' mariadb --ssl -h {} -P {} -u {} {} -N -e 'SHOW CREATE TABLE {}'",
                              url.substr(colon + 1, at - colon - 1), url.substr(at + 1, port_colon - at - 1),
                              url.substr(port_colon + 1, slash - port_colon - 1), url.substr(scheme, colon - scheme),
                              url.substr(slash + 1), table);
    }
    std::string out;
    if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

TEST_P(Statements, TableDdlIsRepeatableAndReadableFromOutside) {
    ModelDefinition orgs("Org", unique_name("orgs"));
    FieldDef code("code", FieldKind::Text);
    code.is_primary_key = true;
    orgs.fields = {code, field("title", FieldKind::Text)};
    orgs.dialect = engine_->dialect();

    ModelDefinition accounts("Account", unique_name("accounts"));
    FieldDef id = field("id", FieldKind::Integer, false);
    id.is_primary_key = true;
    FieldDef email = field("email", FieldKind::Text, false);
    email.is_unique = true;
    FieldDef name = field("name", FieldKind::Text);
    name.is_indexed = true;
    FieldDef org = field("org", FieldKind::Text);
    org.references = ForeignKey{orgs.table_name, "code"};
    accounts.fields = {id, email, name, org, field("source", FieldType::provenance(FieldKind::Text)),
                       field("tenant_id", FieldKind::Text, false)};
    accounts.is_multi_tenant = true;
    accounts.dialect = engine_->dialect();
    for (int round = 0; round < 2; ++round) {
        create_tables(*engine_, orgs);
        create_tables(*engine_, accounts);
    }
    // A create without a key: the server makes one.
    auto org_row = build_insert(orgs, ValueMap{{"code", "o1"}});
    ASSERT_TRUE(org_row);
    write(org_row->sql, org_row->values);
    ValueMap record{{"email", "a@x.io"}, {"name", "A"}, {"org", "o1"}};
    inject_tenant_id(accounts, record, std::string("acme"));
    auto ins = build_insert(accounts, record);
    ASSERT_TRUE(ins);
    EXPECT_EQ(write(ins->sql, ins->values), 1u);
    auto read = [&](const std::string& tenant) {
        auto s = build_list(accounts, Value(ValueMap{{"tenant_id", tenant}}), std::nullopt, std::nullopt, 10, 0, false);
        return query(*s);
    };
    auto rows = read("acme");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_GT(rows[0].find("id")->as_int(), 0);
    // Tenant and key texts compare byte for byte, on every server.
    EXPECT_TRUE(read("ACME").empty());
    EXPECT_TRUE(read("acme ").empty());
    ValueMap twin{{"email", "A@X.IO"}, {"tenant_id", "acme"}};
    auto second = build_insert(accounts, twin);
    EXPECT_EQ(write(second->sql, second->values), 1u);  // not a duplicate of a@x.io

    const std::string url = *backend_url(GetParam(), dir_);
    const std::string shown = schema_from_outside(GetParam(), url, accounts.table_name, dir_);
    EXPECT_NE(shown.find("source_provenance"), std::string::npos) << shown;
    if (GetParam() == "mysql") {
        EXPECT_NE(shown.find("AUTO_INCREMENT"), std::string::npos) << shown;
        EXPECT_NE(shown.find("_bin"), std::string::npos) << shown;
        EXPECT_NE(shown.find("idx_" + accounts.table_name + "_name"), std::string::npos) << shown;
    } else if (GetParam() == "postgres") {
        EXPECT_NE(shown.find("nextval"), std::string::npos) << shown;
        EXPECT_NE(shown.find("idx_" + accounts.table_name + "_name"), std::string::npos) << shown;
    } else {
        EXPECT_NE(shown.find("CREATE INDEX \"idx_" + accounts.table_name + "_name\""), std::string::npos) << shown;
    }
    (void)run(engine_->execute_statement("DROP TABLE " + *accounts.quoted_table()));
    (void)run(engine_->execute_statement("DROP TABLE " + *orgs.quoted_table()));
}

// A model in PostgreSQL's native type mode: UUID, JSONB and TIMESTAMPTZ
// columns, written through casts and read back as text.
TEST(NativePostgres, TypedColumnsThroughEveryBuilder) {
    VANTIRO_POSTGRES_URL_OR_SKIP(url);
    auto config = test_config(url);
    config.pg_type_mode = "native";
    auto engine = open_or_fail(config);
    ASSERT_TRUE(engine);
    ModelDefinition docs("Doc", unique_name("docs"));
    FieldDef id("id", FieldKind::Uuid);
    id.is_primary_key = true;
    FieldDef tag("tag", FieldType::provenance(FieldKind::Uuid));
    tag.is_indexed = true;
    docs.fields = {id, field("body", FieldKind::Json), field("at", FieldKind::Timestamp), tag,
                   field("n", FieldKind::Integer, false)};
    auto stored = engine->register_model(docs);
    ASSERT_TRUE(stored) << stored.error().to_string();
    const ModelDefinition& m = **stored;
    ASSERT_TRUE(m.is_native());
    create_tables(*engine, m);
    create_tables(*engine, m);
    auto exec = [&](const std::string& sql, const std::vector<Value>& values) {
        auto r = run(engine->execute_raw(sql, values));
        EXPECT_TRUE(r) << sql << ": " << r.error().to_string();
        return r ? *r : Rows{};
    };
    const char* ids[] = {"6f1c2a9e-0000-4000-8000-000000000001", "6f1c2a9e-0000-4000-8000-000000000002",
                         "a0000000-0000-4000-8000-000000000003"};
    const char* times[] = {"2024-01-01T00:00:00+00:00", "2024-06-01T12:00:00+00:00", "2025-01-01T00:00:00+00:00"};
    for (int i = 0; i < 3; ++i) {
        auto ins = build_insert(m, ValueMap{{"id", ids[i]}, {"body", R"({"k": 1})"}, {"at", times[i]}, {"tag", ids[0]}});
        ASSERT_TRUE(ins);
        exec(ins->sql, ins->values);
    }
    auto read = build_read(m, Value(ids[1]), false);
    ASSERT_NE(read->sql.find("?::UUID"), std::string::npos);
    auto rows = exec(read->sql, read->values);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].find("id")->as_string(), ids[1]);
    EXPECT_EQ(rows[0].find("body")->as_string(), R"({"k": 1})");
    EXPECT_TRUE(rows[0].find("at")->is_string());

    auto list = [&](Value filter, std::optional<std::string> order) {
        auto s = build_list(m, filter, order, std::string("desc"), 10, 0, false);
        EXPECT_TRUE(s) << s.error().to_string();
        std::vector<std::string> out;
        for (const auto& r : exec(s->sql, s->values)) out.emplace_back(r.find("id")->as_string());
        return out;
    };
    EXPECT_EQ(list(Value(ValueMap{{"id", Value(ValueMap{{"$like", "6f1c%"}})}}), std::string("at")),
              (std::vector<std::string>{ids[1], ids[0]}));
    EXPECT_EQ(list(Value(ValueMap{{"at", Value(ValueMap{{"$gt", "2024-03-01T00:00:00+00:00"}})}}), std::string("at")),
              (std::vector<std::string>{ids[2], ids[1]}));
    EXPECT_EQ(list(Value(ValueMap{{"tag", ids[0]}, {"id", Value(ValueMap{{"$in", Value(ValueArray{ids[0], ids[2]})}})}}),
                   std::string("id")),
              (std::vector<std::string>{ids[2], ids[0]}));

    auto agg = build_aggregate(m, {{AggregateOp::Max, "at", std::nullopt}, {AggregateOp::Min, "id", std::nullopt}}, {},
                               std::nullopt);
    ASSERT_TRUE(agg);
    auto a = exec(agg->sql, agg->values);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].find("min_id")->as_string(), ids[0]);
    EXPECT_NE(a[0].find("max_at")->as_string().find("2025-01-01"), std::string::npos);
    auto by_time = build_count_by(m, "at", std::nullopt);
    EXPECT_EQ(exec(by_time->sql, by_time->values).size(), 3u);

    auto upd = build_update(m, Value(ValueMap{{"id", ids[2]}}), Value(ValueMap{{"body", R"({"k": 2})"}}), std::nullopt);
    ASSERT_TRUE(upd);
    EXPECT_EQ(run(engine->execute_raw_params_affected(upd->sql, upd->values))->rows_affected, 1u);
    auto upsert = build_upsert(m, ValueMap{{"id", ids[0]}, {"at", times[2]}}, std::nullopt, std::nullopt);
    ASSERT_TRUE(upsert);
    exec(upsert->sql, upsert->values);
    auto del = build_bulk_delete(m, {Value(ids[0]), Value(ids[1])});
    EXPECT_EQ(run(engine->execute_raw_params_affected(del->sql, del->values))->rows_affected, 2u);
    (void)run(engine->execute_statement("DROP TABLE " + *m.quoted_table()));
    run(engine->close());
}

INSTANTIATE_TEST_SUITE_P(Backends, Statements, ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
