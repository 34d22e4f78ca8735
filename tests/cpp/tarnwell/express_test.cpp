// The express API on the three backends (a SQLite file, and the TLS
// PostgreSQL and MariaDB servers): record operations with their results and
// error texts, tenant isolation under crafted tenant ids and filter values,
// filtered listing, counting and grouping, and the read cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "core/events/in_memory_event_bus.hpp"
#include "engine_support.hpp"
#include "express_support.hpp"
#include "tarnwell/cache/query_cache_key.hpp"
#include "tarnwell/express/express.hpp"

using namespace vantiro;
using namespace vantiro::tarnwell;
using namespace vantiro::tarnwell::testing;

namespace {

// Notes of a single owner: no tenant, no soft delete.
ModelDefinition note_model(const std::string& table) {
    // Only title is marked required, which the missing-field cases of the tests depend on. The
    // fields score and kind may be left out of a record; one left out reads back as a null value,
    // not as an absent column.
    ModelDefinition m("Note", table);
    FieldDef id = field("id", FieldKind::Integer, false);
    id.is_primary_key = true;
    FieldDef title = field("title", FieldKind::Text, false);
    title.is_required = true;
    m.fields = {id, title, field("score", FieldKind::Float), field("kind", FieldKind::Text)};
    return m;
}

// Runs each TEST_P once per backend, with the backend's name as the parameter. Each test gets its
// own engine and two newly named tables, one for the tenant-scoped Person model and one for the
// plain Note model, so tests share no rows.
class ExpressTest : public ::testing::TestWithParam<const char*> {
protected:
    // The engine has to be open before a model can be registered, and both models have to be
    // registered before create_tables, which makes the tables of what is registered. The fatal
    // assertions leave SetUp at the first failure, and the test body is then not run.
    void SetUp() override {
        VANTIRO_BACKEND_URL_OR_SKIP(url, GetParam(), dir_);
        auto config = test_config(url);
        // The cache is switched on for the whole fixture, so a plain read after an update or a
        // delete in these tests also checks that a stale cached row is not returned.
        config.enable_query_cache = true;
        auto engine = open_or_fail(std::move(config));
        ASSERT_TRUE(engine);
        express_ = TarnWellExpress::over(engine);
        // The names are unique because the PostgreSQL and MariaDB servers outlive a test: a fixed
        // name could meet a table left behind by another run or in use by a parallel one.
        people_ = unique_name("tw_people");
        notes_ = unique_name("tw_notes");
        ASSERT_TRUE(express_->register_model(person_model(people_)));
        ASSERT_TRUE(express_->register_model(note_model(notes_)));
        auto created = run(express_->create_tables());
        ASSERT_TRUE(created) << created.error().to_string();
    }
    // GoogleTest calls TearDown even when SetUp stopped early, and express_ is still null then.
    // The tables are dropped before close because the DROP statements run on the engine that close
    // shuts down. Their results are discarded, so a failed drop does not fail the test.
    void TearDown() override {
        if (!express_) return;
        for (const auto& t : {people_, notes_}) (void)run(express_->engine()->execute_statement("DROP TABLE IF EXISTS " + t));
        run(express_->close());
    }

    // Runs the operation to its end and unwraps the result. An error is recorded as a non-fatal
    // failure and a default T is returned, so the test goes on with, for example, a count of 0 or
    // an empty optional. T must therefore be default constructible, and a caller that dereferences
    // the result should assert on it first.
    template <class T>
    T ok(boost::asio::awaitable<base::Result<T, TarnWellError>> op) {
        auto r = run(std::move(op));
        if (!r) {
            ADD_FAILURE() << r.error().to_string();
            return T{};
        }
        // The result is a local that is not used again, so its value is moved out; this also lets
        // T be a large list of rows without a copy.
        return std::move(*r);
    }
    // The counterpart of ok for operations that should fail. A success gives a marker text that
    // equals no expected error, so an operation that wrongly succeeds shows up as an ordinary
    // mismatch in the comparison.
    template <class T>
    std::string error_of(boost::asio::awaitable<base::Result<T, TarnWellError>> op) {
        auto r = run(std::move(op));
        return r ? std::string("<succeeded>") : r.error().to_string();
    }

    // Creates one Person under the given tenant and returns its generated key. If the create
    // failed, ok has already recorded the failure; the -1 only gives the caller a number to go on
    // with.
    std::int64_t person(const std::string& tenant, const char* name, std::int64_t age) {
        auto row = ok(express_->create_with_tenant("Person", {{"name", name}, {"age", age}}, tenant));
        const auto* id = row.find("id");
        return id && id->is_int() ? id->as_int() : -1;
    }

    TempDir dir_;
    // Null until SetUp has opened an engine, which is what TearDown tests before it cleans up.
    std::shared_ptr<TarnWellExpress> express_;
    std::string people_, notes_;
};

// Gives a marker for a column that is absent, null or not a string, so that these cases differ
// from a stored empty string and the caller needs no null check of its own.
std::string text_of(const core::ValueMap& row, std::string_view column) {
    const auto* v = row.find(column);
    return v && v->is_string() ? std::string(v->as_string()) : std::string("<none>");
}

// Follows one row through create, read, update and delete, then keeps a second row under key 777
// for the error table. That row must still exist when the table is built, because two of its cases
// patch it and the last check reads it again.
TEST_P(ExpressTest, SingleRecordOperationsAndTheirErrors) {
    auto created = ok(express_->create("Note", {{"title", "first"}, {"score", 1.5}}));
    ASSERT_TRUE(created.find("id") && created.find("id")->is_int());
    const std::int64_t id = created.find("id")->as_int();
    EXPECT_EQ(text_of(created, "title"), "first");

    // A decimal text names an integer key.
    auto read = ok(express_->read("Note", core::Value(std::to_string(id))));
    ASSERT_TRUE(read);
    EXPECT_EQ(text_of(*read, "title"), "first");

    // The key in a patch is not written; the cached read sees the update.
    auto updated = ok(express_->update("Note", id, {{"title", "second"}, {"id", id + 1000}}));
    EXPECT_EQ(text_of(updated, "title"), "second");
    EXPECT_EQ(updated.find("id")->as_int(), id);
    read = ok(express_->read("Note", id));
    ASSERT_TRUE(read);
    EXPECT_EQ(text_of(*read, "title"), "second");

    // remove reports whether a row was there: true the first time, false the second, and neither
    // is an error. The read in between gives an empty optional, although the same read has just
    // been served and possibly cached.
    EXPECT_TRUE(ok(express_->remove("Note", id)));
    EXPECT_FALSE(ok(express_->read("Note", id)));
    EXPECT_FALSE(ok(express_->remove("Note", id)));

    // A caller-chosen key is kept, and the row comes back as stored: the
    // field left out is there, empty. A second create with the key fails
    // and leaves the first row as it was.
    auto chosen = ok(express_->create("Note", {{"id", 777}, {"title", "mine"}}));
    EXPECT_EQ(chosen.find("id")->as_int(), 777);
    EXPECT_EQ(text_of(chosen, "title"), "mine");
    // find returns a null pointer for a column the row does not have, so this first shows that
    // score is present; the next line then checks that its value is null.
    ASSERT_TRUE(chosen.find("score"));
    EXPECT_TRUE(chosen.find("score")->is_null());
    // Only the failure is checked, not its wording, since a duplicate key is reported by the
    // database and the three backends word it differently.
    EXPECT_NE(error_of(express_->create("Note", {{"id", 777}, {"title", "again"}})), "<succeeded>");

    // The operations run while the array is initialised, from top to bottom, and each entry keeps
    // only the resulting text. The loop afterwards compares strings, so one wrong message does not
    // stop the remaining cases from being reported.
    struct Case {
        const char* what;
        std::string error;
        const char* expected;
    } cases[] = {
        {"unknown model", error_of(express_->create("Nope", {{"title", "x"}})), "not found: model not registered: Nope"},
        {"unknown model read", error_of(express_->read("Nope", 1)), "not found: model not registered: Nope"},
        {"missing required field", error_of(express_->create("Note", {{"score", 1.0}})),
         "query build error: missing required field: title"},
        {"empty patch", error_of(express_->update("Note", 777, {})), "query build error: no fields provided to update"},
        {"patch of the key only", error_of(express_->update("Note", 777, {{"id", 5}})),
         "query build error: no updatable fields provided: the patch named only tenant-identity or row-classification "
         "columns, neither of which an update may re-assign"},
        {"update of a missing row", error_of(express_->update("Note", 424242, {{"title", "x"}})),
         "not found: record not found after update in model Note"},
        {"text that is no integer", error_of(express_->read("Note", "12 OR 1=1")),
         "query build error: primary key 'id' expects Integer but received string '12 OR 1=1' which cannot be parsed as "
         "i64 (model: 'Note')"},
        {"restore without soft delete", error_of(express_->restore("Note", 777)),
         "query build error: restore requires a soft-delete column; model has none"},
        {"tenant model without tenant", error_of(express_->create("Person", {{"name", "x"}})),
         "tenant required: model Person is multi-tenant but no tenant_id was provided"},
        {"blank tenant", error_of(express_->read("Person", 1, std::string(" \t"))),
         "tenant required: model Person is multi-tenant but no tenant_id was provided"},
        {"unscoped update", error_of(express_->update("Person", 1, {{"name", "x"}})),
         "tenant required: model Person is multi-tenant but no tenant_id was provided"},
        {"unscoped delete", error_of(express_->remove("Person", 1)),
         "tenant required: model Person is multi-tenant but no tenant_id was provided"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error, c.expected) << c.what;
    // A failed update changed nothing.
    EXPECT_EQ(text_of(*ok(express_->read("Note", 777)), "title"), "mine");
}

// Gives every tenant the same two people, so a leak shows as a wrong count and not only as a
// strange name. Four of the five tenant ids contain quotes or comment markers; they have to be
// stored and matched as plain text, or a tenant would see more or fewer rows than its own.
TEST_P(ExpressTest, TenantsNeverReachEachOthersRows) {
    const std::vector<std::string> tenants = {"acme", "x' OR '1'='1", "b\" -- ", "' OR 1=1 --", "c`; DROP TABLE t; /*"};
    // Maps each tenant to the key of its ann row. These keys are used twice: as foreign keys that
    // other tenants try to reach, and at the end to show that the owner's row is unchanged.
    std::map<std::string, std::int64_t> own;
    for (const auto& t : tenants) {
        own[t] = person(t, "ann", 30);
        person(t, "bob", 40);
    }
    // A tenant written into the record is replaced by the scope's.
    auto smuggled = ok(express_->create_with_tenant("Person", {{"name", "eve"}, {"tenant_id", tenants[1]}}, tenants[0]));
    EXPECT_EQ(text_of(smuggled, "tenant_id"), tenants[0]);
    const std::int64_t eve = smuggled.find("id")->as_int();

    // The value is compared as a whole with the name column. No row has that name, so the count
    // must be 0; if the quote ended the literal, the OR would match rows and the count would rise.
    const std::vector<FilterCondition> hostile = {cond("name", FilterOpKind::Eq, {"ann' OR 1=1 --"})};
    for (const auto& a : tenants) {
        SCOPED_TRACE(a);
        // The first tenant has ann, bob and the eve row whose record named another tenant, which
        // makes 3; each other tenant has ann and bob, which makes 2.
        const std::int64_t expected = a == tenants[0] ? 3 : 2;
        EXPECT_EQ(ok(express_->count("Person", {}, a)), expected);
        EXPECT_EQ(ok(express_->list("Person", {}, a)).size(), static_cast<std::size_t>(expected));
        EXPECT_EQ(ok(express_->count("Person", hostile, a)), 0);
        // Tries each ordered pair of different tenants, 5 times 4 or 20 in all. Read gives an
        // empty optional, delete and restore give false, and update gives the same not-found text
        // as for a key that does not exist, so the caller cannot tell from it that another tenant
        // owns the key.
        for (const auto& b : tenants) {
            if (a == b) continue;
            const std::int64_t theirs = own[b];
            EXPECT_FALSE(ok(express_->read("Person", theirs, a)));
            EXPECT_EQ(error_of(express_->update_with_tenant("Person", theirs, {{"name", "mallory"}}, a)),
                      "not found: record not found after update in model Person");
            EXPECT_FALSE(ok(express_->delete_with_tenant("Person", theirs, a)));
            EXPECT_FALSE(ok(express_->restore_with_tenant("Person", theirs, a)));
        }
    }
    // The answers above only say that the calls were refused. Reading each row as its owner shows
    // that no update, delete or restore took effect behind such an answer.
    for (const auto& t : tenants) {
        auto row = ok(express_->read("Person", own[t], t));
        ASSERT_TRUE(row) << t;
        EXPECT_EQ(text_of(*row, "name"), "ann") << t;
        EXPECT_EQ(text_of(*row, "tenant_id"), t);
    }

    // Upsert: a key owned by another tenant is refused and its row left as it was.
    const std::int64_t other = own[tenants[1]];
    // The key exists, so the write meets a conflict, but the row belongs to the second tenant and
    // the first one may not update it. Unlike a foreign read, which is just empty, this is an
    // error, because an upsert has to hand back the row it wrote.
    EXPECT_EQ(error_of(express_->upsert_with_tenant("Person", {{"id", other}, {"name", "mallory"}}, tenants[0])),
              fmt::format("not found: failed to read back upserted record with pk={} — no row with that primary key is "
                          "visible under this tenant's scope, so the conflict guard refused the write and nothing was "
                          "created or updated",
                          other));
    EXPECT_EQ(text_of(*ok(express_->read("Person", other, tenants[1])), "name"), "ann");
    auto upserted = ok(express_->upsert_with_tenant("Person", {{"id", own[tenants[0]]}, {"name", "ann2"}}, tenants[0]));
    EXPECT_EQ(text_of(upserted, "name"), "ann2");
    // No row has key 90001 yet, so this takes the insert side of the upsert. The record names no
    // tenant, and the stored column must come from the scope.
    auto fresh = ok(express_->upsert_with_tenant("Person", {{"id", 90001}, {"name", "zed"}}, tenants[2]));
    EXPECT_EQ(text_of(fresh, "tenant_id"), tenants[2]);
    EXPECT_EQ(error_of(express_->upsert("Person", {{"id", 90001}, {"name", "zed"}})),
              "tenant required: model Person is multi-tenant but no tenant_id was provided");

    // An update can neither move a row to another tenant nor reach past its own.
    auto moved = ok(express_->update_with_tenant("Person", eve, {{"name", "eve2"}, {"tenant_id", tenants[1]}}, tenants[0]));
    EXPECT_EQ(text_of(moved, "tenant_id"), tenants[0]);
    EXPECT_EQ(text_of(moved, "name"), "eve2");

    // Soft delete: gone from reads and counts, back on restore by its own tenant only.
    const auto& t0 = tenants[0];
    // Deleting marks the row and reports true; a second delete finds no live row and reports
    // false.
    EXPECT_TRUE(ok(express_->delete_with_tenant("Person", eve, t0)));
    EXPECT_FALSE(ok(express_->delete_with_tenant("Person", eve, t0)));
    EXPECT_FALSE(ok(express_->read("Person", eve, t0)));
    // The extra true argument asks for soft-deleted rows too. Read then finds eve again, and the
    // two counts below differ by exactly that row: 2 without it and 3 with it.
    EXPECT_TRUE(ok(express_->read("Person", eve, t0, true)));
    EXPECT_EQ(ok(express_->count("Person", {}, t0)), 2);
    EXPECT_EQ(ok(express_->count("Person", {}, t0, true)), 3);
    // A soft-deleted row cannot be patched either. If this update got through, the name read after
    // the restore would be ghost and not eve2.
    EXPECT_EQ(error_of(express_->update_with_tenant("Person", eve, {{"name", "ghost"}}, t0)),
              "not found: record not found after update in model Person");
    // The other tenant tries first, while the row is still deleted, so its false comes from the
    // tenant scope. After the owner's restore, a further restore gives false because the row is
    // live again.
    EXPECT_FALSE(ok(express_->restore_with_tenant("Person", eve, tenants[1])));
    EXPECT_TRUE(ok(express_->restore_with_tenant("Person", eve, t0)));
    EXPECT_FALSE(ok(express_->restore_with_tenant("Person", eve, t0)));
    auto back = ok(express_->read("Person", eve, t0));
    ASSERT_TRUE(back);
    EXPECT_EQ(text_of(*back, "name"), "eve2");
}

// Looks into the engine's cache directly, because a read through the API gives the same answer
// whether it came from the cache or from the database. The order matters: each check that an entry
// is gone comes after a read that filled it and before the next read, which would fill it again.
TEST_P(ExpressTest, ReadsAreCachedPerTenantAndWritesDropThem) {
    const auto& cache = express_->engine()->query_cache();
    ASSERT_TRUE(cache);
    const auto model = express_->engine()->model_registry().find("Person");
    const std::int64_t id = person("acme", "ann", 30);
    ASSERT_TRUE(ok(express_->read("Person", id, std::string("acme"))));
    // Builds the key from the same parts as the API's own read: the engine's namespace, the model,
    // the operation name, the key as text and the tenant. If any part differed, the lookup would
    // miss, and the later checks for a dropped entry would pass without showing anything, so the
    // hit is asserted first.
    auto key = QueryCacheKey::for_model(express_->engine()->cache_namespace(), *model, "read", std::to_string(id),
                                        std::string_view("acme"));
    ASSERT_TRUE(key);
    auto hit = ok(cache->get(*key));
    ASSERT_TRUE(hit);
    EXPECT_EQ(text_of(hit->value.as_object(), "name"), "ann");
    // Another tenant neither finds the cached row nor fills its own slot with it.
    EXPECT_FALSE(ok(express_->read("Person", id, std::string("beta"))));

    // A write behind the cache's back is not seen until a write through the API drops the entry.
    ok(express_->update_with_tenant("Person", id, {{"name", "ann2"}}, "acme"));
    EXPECT_FALSE(ok(cache->get(*key)));
    // Besides showing the new name, this read puts the row back into the cache, so that the delete
    // below has an entry to drop.
    EXPECT_EQ(text_of(*ok(express_->read("Person", id, std::string("acme"))), "name"), "ann2");
    EXPECT_TRUE(ok(express_->delete_with_tenant("Person", id, std::string("acme"))));
    EXPECT_FALSE(ok(cache->get(*key)));
    EXPECT_FALSE(ok(express_->read("Person", id, std::string("acme"))));
}

// Uses five notes with scores 10 to 50, two of kind x and three of kind y, so that the expected
// strings, counts and sums can be worked out by hand from the table below.
TEST_P(ExpressTest, ListCountAndGroupWithFilters) {
    struct Row {
        const char* title;
        double score;
        const char* kind;
    } rows[] = {{"a", 10, "x"}, {"b", 20, "x"}, {"c", 30, "y"}, {"d", 40, "y"}, {"e", 50, "y"}};
    for (const auto& r : rows) ok(express_->create("Note", {{"title", r.title}, {"score", r.score}, {"kind", r.kind}}));

    // Joins the titles in the order the rows arrive, so that one string comparison checks which
    // rows matched, how many there were and their order. An empty result gives an empty string.
    auto titles = [&](ListOptions o) {
        std::string out;
        for (const auto& row : ok(express_->list("Note", std::move(o)))) out += text_of(row, "title");
        return out;
    };
    using F = FilterOpKind;
    // Each filter set goes through both list and count, which must agree: a filter honoured by one
    // and ignored by the other fails one of the two checks.
    struct Case {
        const char* what;
        std::vector<FilterCondition> filters;
        const char* titles;
        std::int64_t count;
    } cases[] = {
        {"none", {}, "abcde", 5},
        // Both conditions on one column hold: the range, not either bound alone.
        {"range on one column", {cond("score", F::Gte, {20.0}), cond("score", F::Lte, {40.0})}, "bcd", 3},
        {"two columns", {cond("kind", F::Eq, {"y"}), cond("score", F::Lt, {45.0})}, "cd", 2},
        {"in", {cond("title", F::In, {"a", "e", "zz"})}, "ae", 2},
        {"hostile value", {cond("kind", F::Eq, {"x' OR '1'='1"})}, "", 0},
        {"comment marker", {cond("title", F::Like, {"%' --"})}, "", 0},
    };
    for (const auto& c : cases) {
        ListOptions o;
        o.filters = c.filters;
        // Without an ORDER BY a database may return the rows in any order, and the joined string
        // would then not be comparable.
        o.order_by = "title";
        EXPECT_EQ(titles(o), c.titles) << c.what;
        EXPECT_EQ(ok(express_->count("Note", c.filters)), c.count) << c.what;
    }

    // By descending score the titles are e, d, c, b, a. The offset of 1 skips e and the limit of 2
    // keeps d and c. The mixed-case direction shows that its spelling is not case-sensitive.
    ListOptions paged;
    paged.order_by = "score";
    paged.order_dir = "DeSc";
    paged.limit = 2;
    paged.offset = 1;
    EXPECT_EQ(titles(paged), "dc");

    ListOptions bad_offset;
    bad_offset.offset = -1;
    ListOptions bad_limit;
    bad_limit.limit = -3;
    ListOptions bad_order;
    bad_order.order_by = "nope";
    ListOptions valueless;
    // An operator that needs a value is given none. It must be refused, because leaving the
    // condition out would return all the notes as if no filter had been set.
    valueless.filters = std::vector<FilterCondition>{cond("score", F::Gt, {})};
    EXPECT_EQ(error_of(express_->list("Note", bad_offset)), "query build error: OFFSET must be non-negative, got -1");
    EXPECT_EQ(error_of(express_->list("Note", bad_limit)), "query build error: LIMIT must be non-negative, got -3");
    // The message carries a fingerprint in place of the column name, so the expected text is built
    // with the same function. The GROUP BY case further down does likewise.
    EXPECT_EQ(error_of(express_->list("Note", bad_order)),
              "query build error: unknown column in ORDER BY (" + identifier_fingerprint("nope") + ")");
    EXPECT_EQ(error_of(express_->list("Note", valueless)),
              "invalid filter operator: filter condition on column (" + identifier_fingerprint("score") +
                  ") uses operator Gt but carries no value; a value-less condition would be silently dropped from the "
                  "query");

    // Grouping.
    auto by_kind = [](std::vector<core::ValueMap> rows, const char* value_column) {
        // A map makes the comparison independent of the order of the groups. Integer and float
        // results are both turned into double, because counts and sums may come back as different
        // types; a missing or non-numeric value becomes -1, which no expected group has.
        std::map<std::string, double> out;
        for (const auto& r : rows) {
            const auto* v = r.find(value_column);
            out[text_of(r, "kind")] = v && v->is_int() ? static_cast<double>(v->as_int()) : v && v->is_float() ? v->as_float() : -1;
        }
        return out;
    };
    EXPECT_EQ(by_kind(ok(express_->count_by("Note", "kind")), "count"), (std::map<std::string, double>{{"x", 2}, {"y", 3}}));
    // The filter is applied before the grouping: a score above 10 leaves out a, so x keeps only 20
    // and y adds 30, 40 and 50 to 120. Without the filter x would be 30.
    EXPECT_EQ(by_kind(ok(express_->sum_by("Note", "score", "kind", std::vector<FilterCondition>{cond("score", F::Gt, {10.0})})), "sum"),
              (std::map<std::string, double>{{"x", 20}, {"y", 120}}));
    // With no grouping columns the whole table is one group, hence one row. A count of * without
    // an alias is named count_star, while the maximum appears under its given alias, top.
    auto totals = ok(express_->aggregate("Note", {{AggregateOp::Count, "*", std::nullopt}, {AggregateOp::Max, "score", "top"}}, {}));
    ASSERT_EQ(totals.size(), 1u);
    EXPECT_EQ(totals[0].find("count_star")->as_int(), 5);
    EXPECT_EQ(totals[0].find("top")->as_float(), 50.0);
    EXPECT_EQ(error_of(express_->aggregate("Note", {}, {})),
              "query build error: aggregate query requires at least one AggregateSpec");
    EXPECT_EQ(error_of(express_->count_by("Note", "nope")),
              "query build error: unknown column in GROUP BY (" + identifier_fingerprint("nope") + ")");
    // The alias of the sum equals the grouping column, so two output columns would share one name
    // and a row map could not hold both. Comparing the position from rfind with 0 checks the start
    // of the message only and leaves the rest open.
    EXPECT_EQ(error_of(express_->aggregate("Note", {{AggregateOp::Sum, "score", "kind"}}, {"kind"})).rfind(
                  "query build error: duplicate output column name in aggregate SELECT list: kind", 0),
              0u);

    // Tenant scope on grouping: each tenant counts only its own.
    person("acme", "ann", 30);
    person("acme", "ann", 31);
    person("beta", "ann", 32);
    // Both tenants use the name ann, so an unscoped query would also give a single group, but with
    // a count of 3. The 2 is what shows that the scope was applied before grouping.
    auto acme = ok(express_->count_by("Person", "name", {}, std::string("acme")));
    ASSERT_EQ(acme.size(), 1u);
    EXPECT_EQ(acme[0].find("count")->as_int(), 2);
    EXPECT_EQ(error_of(express_->count_by("Person", "name")),
              "tenant required: model Person is multi-tenant but no tenant_id was provided");
}

// Fills both tables through bulk calls and then changes and deletes parts of them. The counts
// build on each other, so a write added or removed here changes the numbers expected further down.
TEST_P(ExpressTest, BulkWritesStayInsideTheirScope) {
    // This row is there before the first batch, so a bulk_create that returned the whole table and
    // not just its own rows would be noticed.
    ok(express_->create("Note", {{"title", "old"}}));
    auto titles = [](const std::vector<RecordMap>& rows) {
        std::string out;
        // Takes title where the row has one and name otherwise, so the same helper serves Note and
        // Person rows.
        for (const auto& r : rows) out += text_of(r, r.contains("title") ? "title" : "name");
        return out;
    };
    // The created rows only, in item order.
    EXPECT_EQ(titles(ok(express_->bulk_create("Note", {{{"title", "r"}}, {{"title", "p"}}, {{"title", "q"}}}))), "rpq");
    // The keys are given in falling order. Rows read back in key order would give yz, so zy shows
    // that they were put back into item order.
    EXPECT_EQ(titles(ok(express_->bulk_create("Note", {{{"id", 900}, {"title", "z"}}, {{"id", 800}, {"title", "y"}}}))),
              "zy");
    // Named and generated keys in one batch: refused, nothing written.
    EXPECT_EQ(error_of(express_->bulk_create("Note", {{{"title", "g1"}}, {{"id", 700}, {"title", "n7"}}})),
              "query build error: bulk insert batch disagrees on the primary key: item 0 omits `id`, item 1 supplies "
              "it. A multi-row INSERT carries one column list for every row, so a mixed batch would either drop the "
              "keys that were supplied or send NULL into a database-generated one. Split the batch by whether it "
              "supplies `id`.");
    EXPECT_EQ(error_of(express_->bulk_create("Note", {})), "query build error: bulk insert requires at least one item");

    // The third record names beta as its tenant, yet the scope decides: all three rows must come
    // back as acme's, just as with a single create.
    auto acme = ok(express_->bulk_create_scoped(
        "Person", {{{"name", "a1"}, {"age", 30}}, {{"name", "a2"}, {"age", 40}}, {{"name", "a3"}, {"age", 50}, {"tenant_id", "beta"}}},
        true, WriteScope{"acme", std::nullopt}));
    EXPECT_EQ(titles(acme), "a1a2a3");
    for (const auto& r : acme) EXPECT_EQ(text_of(r, "tenant_id"), "acme");
    EXPECT_EQ(titles(ok(express_->bulk_create_scoped("Person", {{{"name", "b1"}, {"age", 30}}}, true,
                                                     WriteScope{"beta", std::nullopt}))),
              "b1");

    using F = FilterOpKind;
    // Of acme's ages 30, 40 and 50 only 40 lies within 35 to 45, hence one row attempted and one
    // succeeded. The patch also names beta as tenant; the two counts below show that the row is
    // still acme's and that beta still has one.
    const std::vector<FilterCondition> adults = {cond("age", F::Gte, {35}), cond("age", F::Lte, {45})};
    auto updated = ok(express_->bulk_update_with_tenant("Person", std::string("acme"), adults, {{"name", "mid"}, {"tenant_id", "beta"}}));
    EXPECT_EQ(updated.operation, "bulk_update");
    EXPECT_EQ(updated.attempted, 1);
    EXPECT_EQ(updated.succeeded, 1);
    EXPECT_EQ(ok(express_->count("Person", std::vector<FilterCondition>{cond("name", F::Eq, {"mid"})}, std::string("acme"))), 1);
    EXPECT_EQ(ok(express_->count("Person", {}, std::string("beta"))), 1);
    // Every row in scope without a filter; the other tenant's untouched.
    EXPECT_EQ(ok(express_->bulk_update_with_tenant("Person", std::string("acme"), {}, {{"age", 1}})).succeeded, 3);
    // The update without a filter set the age of acme's three rows to 1. Beta's row still has 30,
    // so none of its rows may match here.
    EXPECT_EQ(ok(express_->count("Person", std::vector<FilterCondition>{cond("age", F::Eq, {1})}, std::string("beta"))), 0);

    auto removed = ok(express_->bulk_delete_with_tenant("Person", std::string("acme"), {cond("name", F::Eq, {"mid"})}));
    EXPECT_EQ(removed.operation, "bulk_delete");
    EXPECT_EQ(removed.succeeded, 1);
    EXPECT_EQ(ok(express_->count("Person", {}, std::string("acme"))), 2);
    EXPECT_EQ(ok(express_->bulk_delete("Note", {cond("title", F::In, {"p", "q", "zz"})})).succeeded, 2);
    // One old row, three from the first batch and two from the second make 6, less p and q makes
    // 4. A row written by the refused mixed batch would raise the number.
    EXPECT_EQ(ok(express_->count("Note")), 4);

    // The scope replaces a condition on the tenant column, so this filter has nothing left once it
    // is applied. Update and delete both refuse it. With no filter at all they differ: a tenant
    // update then covers the whole tenant, as above, while a delete is still refused.
    const auto only_tenant = std::vector<FilterCondition>{cond("tenant_id", F::Eq, {"beta"})};
    struct Case {
        const char* what;
        std::string error;
        std::string expected;
    } cases[] = {
        {"unscoped bulk update", error_of(express_->bulk_update("Person", {}, {{"name", "x"}})),
         "tenant required: `bulk_update` applies no tenant predicate and model Person is multi-tenant; call "
         "`bulk_update_with_tenant` with an explicit tenant_id"},
        {"unscoped bulk delete", error_of(express_->bulk_delete("Person", adults)),
         "tenant required: `bulk_delete` applies no tenant predicate and model Person is multi-tenant; call "
         "`bulk_delete_with_tenant` with an explicit tenant_id"},
        {"update filter of the tenant column only",
         error_of(express_->bulk_update_with_tenant("Person", std::string("acme"), only_tenant, {{"name", "x"}})),
         "query build error: filter-based update supplied 1 condition(s), none of which survives the tenant scope: "
         "every one names the guard column, which the resolved scope overwrites. The statement would widen from the "
         "rows named to every row of the tenant. Pass `None` as the filter if that is what was intended."},
        {"delete filter of the tenant column only",
         error_of(express_->bulk_delete_with_tenant("Person", std::string("acme"), only_tenant)),
         "query build error: filter-based delete requires at least one condition that the tenant scope does not "
         "overwrite"},
        {"delete without filter", error_of(express_->bulk_delete("Note", {})),
         "query build error: filter-based delete requires at least one condition that the tenant scope does not "
         "overwrite"},
        {"bulk write without tenant",
         error_of(express_->bulk_create("Person", {{{"name", "x"}}})),
         "tenant required: model Person is multi-tenant but no tenant_id was provided"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error, c.expected) << c.what;
    // Beta's single row has been named by filters and faced unscoped writes in the cases above,
    // and it must have survived all of them.
    EXPECT_EQ(ok(express_->count("Person", {}, std::string("beta"))), 1);
}

// An update's event names the Public fields it changed and only counts the
// others; a bulk update's also carries the rows it affected. A bulk update
// never re-assigns a row's tenant.
TEST_P(ExpressTest, UpdateEventsNameOnlyPublicFields) {
    const std::string memos = unique_name("tw_memos");
    ModelDefinition m("Memo", memos);
    FieldDef id = field("id", FieldKind::Integer, false);
    id.is_primary_key = true;
    FieldDef title = field("title", FieldKind::Text);
    // One field is Public and the other is PII, so each patch below that sets both must add one to
    // each of the two counts in the event.
    title.classification = DataClassification::Public;
    FieldDef secret = field("secret", FieldKind::Text);
    secret.classification = DataClassification::PII;
    m.fields = {id, title, secret};
    // The fixture has already created its tables, so create_tables runs a second time here. It has
    // to accept the existing ones and add only what is missing.
    ASSERT_TRUE(express_->register_model(std::move(m)));
    ASSERT_TRUE(run(express_->create_tables()));
    auto bus = core::InMemoryEventBus::create();
    SeenEvents seen;
    // The listener is attached before the engine is given the bus and before the first write, so
    // the create event cannot be missed.
    seen.attach(*bus, "Memo");
    express_->set_event_bus(bus);
    auto created = ok(express_->create("Memo", {{"title", "a"}, {"secret", "s"}}));
    const auto* key = created.find("id");
    ASSERT_TRUE(key && key->is_int());
    ok(express_->update("Memo", key->as_int(), {{"title", "b"}, {"secret", "t"}}));
    // An absent filter means every row of the model, and Memo has no tenant. The table holds the
    // one row created above, hence one success.
    const auto done = ok(express_->bulk_update("Memo", std::nullopt, {{"title", "c"}, {"secret", "u"}}));
    EXPECT_EQ(done.succeeded, 1);
    // Each delivery is a task of its own: the events may arrive in any order.
    auto types = seen.types(3);
    // Sorting gives the three names a fixed order to compare with, since they are not necessarily
    // delivered in the order of the writes.
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<std::string>{"tarnwell.Memo.bulk_update", "tarnwell.Memo.create", "tarnwell.Memo.update"}));
    {
        // The events are appended by delivery tasks, and the references taken below point into the
        // shared list. The lock is therefore held for the whole block and not just for the lookup,
        // because an append could move the elements.
        std::lock_guard lock(seen.mutex);
        // Returns -1 when the entry is missing, so that an absent count is not taken for a count
        // of 0.
        const auto number = [](const base::json::JsonValue& payload, std::string_view k) -> std::int64_t {
            const auto* v = payload.find(k);
            return v ? static_cast<std::int64_t>(v->as_number().as_f64()) : -1;
        };
        // Returns a reference, so the value for a type that was not seen has to be static; a local
        // one would be gone when the caller used it. The checks that follow then fail on missing
        // entries.
        const auto of_type = [&](std::string_view type) -> const base::json::JsonValue& {
            for (const auto& e : seen.events)
                if (e.event_type == type) return e.payload;
            static const base::json::JsonValue none;
            return none;
        };
        const auto& update = of_type("tarnwell.Memo.update");
        EXPECT_EQ(number(update, "fields_changed_count"), 1);
        EXPECT_EQ(number(update, "classified_fields_changed_count"), 1);
        // The event of the single-row update gives the two counts and has no fields_changed entry.
        // The list of names is looked for in the bulk event below, where it must hold title alone.
        EXPECT_EQ(update.find("fields_changed"), nullptr);
        const auto& bulk = of_type("tarnwell.Memo.bulk_update");
        EXPECT_EQ(number(bulk, "affected_count"), 1);
        EXPECT_EQ(number(bulk, "classified_fields_changed_count"), 1);
        const auto* names = bulk.find("fields_changed");
        ASSERT_TRUE(names && names->kind() == base::json::JsonValue::Kind::Array);
        ASSERT_EQ(names->as_array().size(), 1u);
        EXPECT_EQ(names->as_array()[0].as_string(), "title");
        EXPECT_EQ(bulk.find("secret"), nullptr);
    }
    // The tenant column is dropped from a bulk update's patch: a patch of it
    // alone changes nothing.
    const std::int64_t ann = person("acme", "ann", 30);
    // In an earlier test the tenant column stood beside other fields and was quietly left out.
    // Here nothing remains once it is gone, so the call is an error and not an update that sets no
    // column.
    EXPECT_EQ(error_of(express_->bulk_update_with_tenant("Person", std::string("acme"), std::nullopt,
                                                         {{"tenant_id", "beta"}})),
              "query build error: no updatable fields provided: the patch named only tenant-identity or "
              "row-classification columns, neither of which an update may re-assign");
    auto still = ok(express_->read("Person", ann, std::string("acme")));
    ASSERT_TRUE(still);
    EXPECT_EQ(text_of(*still, "tenant_id"), "acme");
    (void)run(express_->engine()->execute_statement("DROP TABLE IF EXISTS " + memos));
}

// Checks a batch that succeeds, then batches that fail at their last record, so that the earlier
// records have something to roll back. The bus stays attached throughout, which lets the end of
// the test confirm that the failures published no event.
TEST_P(ExpressTest, BulkUpsertIsAllOrNothingInsideItsTenant) {
    auto bus = core::InMemoryEventBus::create();
    SeenEvents seen;
    seen.attach(*bus, "Person");
    express_->set_event_bus(bus);
    const std::string acme = "acme", beta = "beta";
    const WriteScope in_acme{acme, std::nullopt};
    const std::int64_t ann = person(acme, "ann", 30);
    const std::int64_t bob = person(beta, "bob", 40);
    // Waits for the events of the two creates before anything else is written. The bulk upsert's
    // event is then the third to arrive and can be addressed by index 2, although the order of the
    // first two is not fixed.
    ASSERT_EQ(seen.types(2).size(), 2u);

    // A cached read of a row the batch changes is dropped with the batch.
    ASSERT_TRUE(ok(express_->read("Person", ann, acme)));
    const auto model = express_->engine()->model_registry().find("Person");
    auto key = *QueryCacheKey::for_model(express_->engine()->cache_namespace(), *model, "read", std::to_string(ann),
                                         std::string_view(acme));
    // Confirms that the read was really cached under this key. Otherwise the check after the batch
    // would find nothing there in any case.
    ASSERT_TRUE(ok(express_->engine()->query_cache()->get(key)));

    // One record updates an existing row and the other inserts a new one, within the same call.
    // The first also names beta as its tenant, which must not move ann out of acme.
    auto done = ok(express_->bulk_upsert_scoped(
        "Person", {{{"id", ann}, {"name", "ann2"}, {"tenant_id", beta}}, {{"id", 70001}, {"name", "new"}, {"age", 5}}},
        std::vector<std::string>{"id"}, in_acme));
    EXPECT_EQ(done.operation, "bulk_upsert");
    EXPECT_EQ(done.model, "Person");
    EXPECT_EQ(done.attempted, 2);
    EXPECT_EQ(done.succeeded, 2);
    EXPECT_EQ(done.failed, 0);
    EXPECT_FALSE(done.first_error);
    // Has to come before the next read of ann, which would fill the cache again with the new row.
    EXPECT_FALSE(ok(express_->engine()->query_cache()->get(key)));
    auto updated = ok(express_->read("Person", ann, acme));
    ASSERT_TRUE(updated);
    EXPECT_EQ(text_of(*updated, "name"), "ann2");
    EXPECT_EQ(text_of(*updated, "tenant_id"), acme);
    auto inserted = ok(express_->read("Person", 70001, acme));
    ASSERT_TRUE(inserted);
    EXPECT_EQ(text_of(*inserted, "name"), "new");
    auto types = seen.types(3);
    ASSERT_EQ(types.size(), 3u);
    // The batch of two records publishes a single event of its own kind, not one per row; the
    // number of records is in its payload.
    EXPECT_EQ(types[2], "tarnwell.Person.bulk_upsert");
    {
        std::lock_guard lock(seen.mutex);
        const auto& payload = seen.events[2].payload;
        EXPECT_EQ(payload.find("count") ? payload.find("count")->as_number().i : -1, 2);
        EXPECT_EQ(payload.find("operation") ? payload.find("operation")->as_string() : "", "bulk_upsert");
    }

    // Another tenant's key anywhere in the batch: refused, and nothing of the
    // batch is written, that tenant's row least of all.
    const std::string refused = fmt::format(
        "not found: bulk upsert on model 'Person': the conflict guard refused the write for primary key {} — no row "
        "with that primary key is visible under this tenant's scope, so nothing was created or updated. The whole "
        "batch is rolled back.",
        bob);
    // The foreign key stands last, after an update of ann and an insert of 70002, so both must be
    // undone: ann is still ann2 below and 70002 is not found. Naming acme in the record does not
    // make the row acme's.
    EXPECT_EQ(error_of(express_->bulk_upsert_scoped("Person",
                                                    {{{"id", ann}, {"name", "ann3"}},
                                                     {{"id", 70002}, {"name", "n2"}},
                                                     {{"id", bob}, {"name", "mallory"}, {"tenant_id", acme}}},
                                                    {}, in_acme)),
              refused);
    EXPECT_EQ(text_of(*ok(express_->read("Person", ann, acme)), "name"), "ann2");
    EXPECT_FALSE(ok(express_->read("Person", 70002, acme)));
    auto theirs = ok(express_->read("Person", bob, beta));
    ASSERT_TRUE(theirs);
    EXPECT_EQ(text_of(*theirs, "name"), "bob");
    EXPECT_EQ(text_of(*theirs, "tenant_id"), beta);
    EXPECT_EQ(ok(express_->count("Person", {}, acme)), 2);

    // A row the server rejects mid-batch rolls back the rows before it.
    const std::string dialect = GetParam();
    // Makes the server itself refuse a score of 100 or more, using a trigger on SQLite and a CHECK
    // constraint on the other two. Records without a score pass both ways: a comparison with NULL
    // is not true, so the trigger does not fire, and a CHECK is only violated by a false result.
    const std::string check =
        dialect == "sqlite"
            ? fmt::format("CREATE TRIGGER {0}_cap BEFORE INSERT ON {0} WHEN NEW.score >= 100 BEGIN SELECT "
                          "RAISE(ABORT, 'score over the cap'); END",
                          notes_)
            : fmt::format("ALTER TABLE {0} ADD CONSTRAINT {0}_cap CHECK (score < 100)", notes_);
    ASSERT_TRUE(run(express_->engine()->execute_statement(check)));
    ok(express_->create("Note", {{"id", 1}, {"title", "one"}, {"score", 1.0}}));
    auto failed = error_of(express_->bulk_upsert(
        "Note", {{{"id", 1}, {"title", "uno"}}, {{"id", 2}, {"title", "two"}}, {{"id", 3}, {"title", "three"}, {"score", 500.0}}}));
    // Only the prefix is compared, because the rest is the server's own text. The third record,
    // with a score of 500, is the rejected one; the update of row 1 and the insert of row 2 before
    // it must leave no trace.
    EXPECT_EQ(failed.rfind("database error: ", 0), 0u) << failed;
    EXPECT_EQ(text_of(*ok(express_->read("Note", 1)), "title"), "one");
    EXPECT_FALSE(ok(express_->read("Note", 2)));
    // Unscoped on a plain model: inserts and updates by key.
    EXPECT_EQ(ok(express_->bulk_upsert("Note", {{{"id", 1}, {"title", "uno"}}, {{"id", 2}, {"title", "two"}}})).succeeded, 2);
    EXPECT_EQ(text_of(*ok(express_->read("Note", 1)), "title"), "uno");
    // Rows 1 and 2 make up the whole table. Row 3 would make it 3 if any part of the rejected
    // batch had stayed.
    EXPECT_EQ(ok(express_->count("Note")), 2);

    struct Case {
        const char* what;
        std::string error;
        const char* expected;
    } cases[] = {
        {"no records", error_of(express_->bulk_upsert("Note", {})),
         "query build error: bulk_upsert requires at least one record"},
        {"unknown model", error_of(express_->bulk_upsert("Nope", {{{"id", 1}}})), "not found: model not registered: Nope"},
        {"conflict target besides the key",
         error_of(express_->bulk_upsert("Note", {{{"id", 1}, {"title", "x"}}}, std::vector<std::string>{"id", "title"})),
         "query build error: bulk_upsert conflict_columns currently accept only the primary key (id); non-PK conflict "
         "targets are not yet supported"},
        {"no tenant", error_of(express_->bulk_upsert("Person", {{{"id", ann}, {"name", "x"}}})),
         "tenant required: model Person is multi-tenant but no tenant_id was provided"},
        {"blank tenant",
         error_of(express_->bulk_upsert_scoped("Person", {{{"name", "x"}}}, {}, WriteScope{std::string("  "), std::nullopt})),
         "tenant required: model Person is multi-tenant but no tenant_id was provided"},
        {"invalid record", error_of(express_->bulk_upsert("Note", {{{"id", 9}, {"title", "ok"}}, {{"id", 10}}})),
         "query build error: missing required field: title"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error, c.expected) << c.what;
    // In the last case the first record, with key 9, was valid and the second lacked its title.
    // One invalid record refuses the whole batch, so row 9 must not exist.
    EXPECT_FALSE(ok(express_->read("Note", 9)));
    // Failed batches publish nothing.
    EXPECT_EQ(seen.types(4, 40).size(), 3u);
}

// The URL of another database on the same server.
std::string with_database(const std::string& url, const std::string& database) {
    // Replaces the part between the last slash before the query and the query itself. The search
    // for the slash starts at the question mark, so slashes in the parameters are not taken:
    // host/main?ca=/tmp/c with other gives host/other?ca=/tmp/c. Without a query the end of the
    // text serves as the limit. The URL must have a slash in front of the database name.
    const auto query = std::min(url.find('?'), url.size());
    const auto slash = url.rfind('/', query);
    return url.substr(0, slash + 1) + database + url.substr(query);
}

// Reads of the express API go to the replica while it is healthy; writes, the
// read-backs of writes and transactions to the primary. The replica here is a
// second database of the same server holding different rows, so each answer
// shows the pool that served it. SQLite has no replicas: its replica URL is
// ignored and everything is served by the primary.
TEST_P(ExpressTest, ReadsGoToTheHealthyReplicaAndWritesToThePrimary) {
    const std::string dialect = GetParam();
    // Can be dereferenced because SetUp has already obtained a URL for the same backend; without
    // one, the test would have been skipped.
    const std::string primary_url = *backend_url(dialect, dir_);
    const bool replicated = dialect != "sqlite";
    const std::string replica_db = unique_name("tw_replica");
    auto config = test_config(primary_url);
    if (replicated) {
        // The replica database must exist before the routed engine opens, since that engine
        // connects to it through replica_url. It is created through the fixture's engine, which is
        // connected to the primary.
        ASSERT_TRUE(run(express_->engine()->execute_statement("CREATE DATABASE " + replica_db)));
        config.replica_url = with_database(primary_url, replica_db);
    } else {
        config.replica_url = "sqlite:" + dir_.file("replica.db") + "?mode=rwc";
    }
    auto routed_engine = open_or_fail(config);
    ASSERT_TRUE(routed_engine);
    auto routed = TarnWellExpress::over(routed_engine);
    // A model is registered per engine, so the routed one needs its own registration. It uses the
    // fixture's table name, and SetUp has already created that table in the primary, so no
    // create_tables is needed here.
    ASSERT_TRUE(routed->register_model(note_model(notes_)));
    std::shared_ptr<TarnWellExpress> replica;
    if (replicated) {
        EXPECT_TRUE(routed_engine->replica_healthy());
        EXPECT_EQ(routed_engine->read_pool(), routed_engine->replica_pool());
        // Opens the second database directly as if it were a primary. The routed engine sends
        // writes to the first database, so it could not be used to create this table or to put the
        // distinguishing row into it.
        auto replica_engine = open_or_fail(test_config(*config.replica_url));
        ASSERT_TRUE(replica_engine);
        replica = TarnWellExpress::over(replica_engine);
        ASSERT_TRUE(replica->register_model(note_model(notes_)));
        ASSERT_TRUE(run(replica->create_tables()));
        ok(replica->create("Note", {{"id", 1}, {"title", "replica"}, {"kind", "r"}}));
    } else {
        EXPECT_FALSE(routed_engine->replica_pool());
        EXPECT_EQ(routed_engine->read_pool(), routed_engine->pool());
    }
    // Row 1 exists on both sides with a different title, so the title that a read returns names
    // the pool it came from.
    const char* reader = replicated ? "replica" : "primary";

    // Writes, and the rows they give back, are the primary's.
    EXPECT_EQ(text_of(ok(routed->create("Note", {{"id", 1}, {"title", "primary"}, {"kind", "p"}})), "title"), "primary");
    // The patch sets only kind, so the title in the returned row was read back from a database. A
    // read-back from the replica would return replica here.
    EXPECT_EQ(text_of(ok(routed->update("Note", 1, {{"kind", "p2"}})), "title"), "primary");
    EXPECT_EQ(text_of(ok(routed->upsert("Note", {{"id", 1}, {"title", "primary"}})), "title"), "primary");
    auto created = ok(routed->bulk_create("Note", {{{"id", 2}, {"title", "primary-2"}}}));
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(text_of(created[0], "title"), "primary-2");
    // After this the primary holds rows 1, 2 and 3, while the replica still holds one. That
    // difference is what the counts below rely on.
    EXPECT_EQ(ok(routed->bulk_upsert("Note", {{{"id", 3}, {"title", "primary-3"}}})).succeeded, 1);

    // Reads are the replica's.
    auto read = ok(routed->read("Note", 1));
    ASSERT_TRUE(read);
    EXPECT_EQ(text_of(*read, "title"), reader);
    auto listed = ok(routed->list("Note"));
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(text_of(listed[0], "title"), reader);
    EXPECT_EQ(ok(routed->count("Note")), replicated ? 1 : 3);
    // The titles are all different, so the number of groups equals the number of rows on the side
    // that answered.
    EXPECT_EQ(ok(routed->count_by("Note", "title")).size(), replicated ? 1u : 3u);
    auto total = ok(routed->aggregate("Note", {{AggregateOp::Count, "*", std::nullopt}}, {}));
    ASSERT_EQ(total.size(), 1u);
    EXPECT_EQ(total[0].find("count_star")->as_int(), replicated ? 1 : 3);

    // A transaction reads the primary.
    auto tx = run(routed_engine->transaction());
    ASSERT_TRUE(tx) << tx.error().to_string();
    // The fixture's table name is joined into the statement because a name cannot be a bound
    // parameter; the id is bound. Row 1 exists on both sides, so the title again shows which one
    // was read.
    auto rows = run(tx->execute_raw("SELECT title FROM " + notes_ + " WHERE id = ?", {core::Value(1)}));
    ASSERT_TRUE(rows) << rows.error().to_string();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(text_of((*rows)[0], "title"), "primary");
    // The transaction holds a connection of the routed engine, so it is ended before that engine
    // is closed.
    ASSERT_TRUE(run(tx->rollback()));

    // Both engines are closed first because they hold connections to the replica database.
    // PostgreSQL refuses to drop a database with open sessions, and FORCE ends any that are left.
    // The drop runs on the fixture's engine, since a session cannot drop the database it is
    // connected to.
    run(routed->close());
    if (replica) run(replica->close());
    if (replicated) {
        const std::string drop = dialect == "postgres" ? "DROP DATABASE IF EXISTS " + replica_db + " WITH (FORCE)"
                                                       : "DROP DATABASE IF EXISTS " + replica_db;
        EXPECT_TRUE(run(express_->engine()->execute_statement(drop)));
    }
}

// The engine the express API opens itself: one connection to an in-memory
// SQLite database (so the tables it creates are the ones it uses), write
// events on an attached bus, and an idempotent close.
TEST(ExpressOpen, InMemoryDatabaseWithWriteEvents) {
    // The second argument is the one auto_migrate reports below. The test still calls
    // create_tables itself after registering the model, because no model is known yet when the
    // database is opened.
    auto opened = run(TarnWellExpress::open("sqlite::memory:", true));
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto express = *opened;
    EXPECT_TRUE(express->auto_migrate());
    ASSERT_TRUE(express->register_model(note_model("notes")));
    auto tables = run(express->create_tables());
    ASSERT_TRUE(tables) << tables.error().to_string();

    auto bus = core::InMemoryEventBus::create();
    SeenEvents seen;
    // A fatal assertion inside a helper only leaves that helper. This wrapper passes it on, so the
    // test stops here and does not go on without a listener.
    ASSERT_NO_FATAL_FAILURE(seen.attach(*bus, "Note"));
    express->set_event_bus(bus);

    auto row = run(express->create("Note", {{"title", "t"}}));
    ASSERT_TRUE(row) << row.error().to_string();
    const auto id = row->find("id")->as_int();
    ASSERT_TRUE(run(express->update("Note", id, {{"title", "u"}})));
    ASSERT_TRUE(run(express->upsert("Note", {{"id", id}, {"title", "v"}})));
    EXPECT_TRUE(*run(express->remove("Note", id)));
    EXPECT_FALSE(*run(express->remove("Note", id)));  // nothing changed: no event
    const std::vector<std::string> expected = {"tarnwell.Note.create", "tarnwell.Note.update", "tarnwell.Note.upsert",
                                               "tarnwell.Note.delete"};
    {
        // Asks for as many events as there are writes that changed something. Both lists are
        // sorted before the comparison, as the order of arrival is not fixed.
        std::vector<std::string> sorted = seen.types(expected.size());
        std::sort(sorted.begin(), sorted.end());
        std::vector<std::string> want = expected;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(sorted, want);
    }
    run(express->close());
    run(express->close());
}

// A timestamp with an offset is one instant on every database; MySQL's
// DATETIME, which takes no offset, stores it in UTC.
TEST_P(ExpressTest, TimestampsWithAnOffsetAreWritten) {
    const std::string table = unique_name("tw_meetings");
    ModelDefinition m("Meeting", table);
    FieldDef id = field("id", FieldKind::Integer, false);
    id.is_primary_key = true;
    m.fields = {id, field("at", FieldKind::Timestamp, false), field("moved", FieldKind::Timestamp)};
    for (auto& f : m.fields) f.classification = DataClassification::Public;
    ASSERT_TRUE(express_->register_model(m));
    auto tables = run(express_->create_tables());
    ASSERT_TRUE(tables) << tables.error().to_string();
    auto created = ok(express_->create("Meeting", {{"at", "2026-03-01T10:00:00.250+02:00"}}));
    ASSERT_TRUE(created.find("id"));
    // Keeps the key as the value the database returned and passes it on unchanged, so nothing here
    // depends on how the key is represented.
    const auto id_value = *created.find("id");
    // Tests the update path with an offset of the opposite sign. Half past midnight at -05:00 is
    // 05:30 UTC on the same day, while 10:00 at +02:00 in the create above is 08:00 UTC.
    ok(express_->update("Meeting", id_value, {{"moved", "2026-03-02T00:30:00-05:00"}}));
    auto read = ok(express_->read("Meeting", id_value));
    ASSERT_TRUE(read);
    // On the other backends it is enough that both writes and the read succeed. The text is
    // compared for MySQL alone, and only its first 19 characters, the date and the time down to
    // the second.
    if (std::string(GetParam()) == "mysql") {
        // DATETIME as created keeps whole seconds.
        EXPECT_EQ(text_of(*read, "at").substr(0, 19), "2026-03-01 08:00:00") << text_of(*read, "at");
        EXPECT_EQ(text_of(*read, "moved").substr(0, 19), "2026-03-02 05:30:00") << text_of(*read, "moved");
    }
    (void)run(express_->engine()->execute_statement("DROP TABLE IF EXISTS " + table));
}

// These strings are also the values the tests compare GetParam with, so a renamed backend has to
// be changed there too. The lambda puts the name into the test's name, where GoogleTest accepts
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, ExpressTest, ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
