// The express API for blocking callers on the three backends (a SQLite file,
// and the TLS PostgreSQL and MariaDB servers): the facade's results and exact
// error texts, calls from plain threads, from several threads at once and
// from a multi-threaded runtime's worker, the refusal on a thread that drives
// a single-threaded runtime, close, and the express operations through the
// blocking bridge from every kind of thread. Also the bulk outcome report
// and the leak check.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/events/in_memory_event_bus.hpp"
#include "engine_support.hpp"
#include "express_support.hpp"
#include "tarnwell/events/bulk_outcome.hpp"
#include "tarnwell/express/express_blocking.hpp"
#include "tarnwell/express/express_sync.hpp"

using namespace vantiro;
using namespace vantiro::tarnwell;
using namespace vantiro::tarnwell::testing;

namespace {

// Registers small models through a blocking facade, calls it from several kinds of thread and
// compares results with expected values, mostly as text. The fixture gives each parameterized test
// an open facade and freshly named tables, and drops those tables before closing, because calls
// fail once the facade is closed. Other tests reach the same express object through the blocking
// bridge functions, and the last ones need no server. The text here is compared in full with the
// error a refused call returns, so a change of wording breaks those tests.
const std::string kRefusal =
    "configuration error: Cannot start a runtime from within a runtime. This happens because a function (like "
    "`block_on`) attempted to block the current thread while the thread is being used to drive asynchronous tasks.";

// Documents: soft-deleted, with a kind and an amount to group and sum.
ModelDefinition doc_model(const std::string& table) {
    // The key is not nullable, yet most tests create documents without one and read the generated
    // id back from the returned row. Since `kind` and `amount` stay nullable, a create or upsert
    // may give just a title.
    ModelDefinition m("Doc", table);
    FieldDef id = field("id", FieldKind::Integer, false);
    id.is_primary_key = true;
    FieldDef title = field("title", FieldKind::Text, false);
    title.is_required = true;
    FieldDef deleted = field("deleted_at", FieldKind::Timestamp);
    deleted.is_soft_delete = true;
    m.fields = {id, title, field("kind", FieldKind::Text), field("amount", FieldKind::Integer), deleted};
    return m;
}

// Tags: no soft delete.
ModelDefinition tag_model(const std::string& table) {
    // With no soft-delete column in this model, `restore` on it gives the error text that the
    // error table expects.
    ModelDefinition m("Tag", table);
    FieldDef id = field("id", FieldKind::Integer, false);
    id.is_primary_key = true;
    m.fields = {id, field("label", FieldKind::Text)};
    return m;
}

// Accounts of many tenants.
ModelDefinition account_model(const std::string& table) {
    // The multi-tenant flag makes the express calls demand a tenant id: without one, or with a
    // blank one, they return the "tenant required" error instead of rows of all tenants.
    ModelDefinition m("Account", table);
    FieldDef id = field("id", FieldKind::Integer, false);
    id.is_primary_key = true;
    m.fields = {id, field("owner", FieldKind::Text), field("tenant_id", FieldKind::Text, false)};
    m.is_multi_tenant = true;
    return m;
}

// Builds list options from positional arguments, where an empty optional leaves that setting
// unset. For example, `options({}, {}, {}, -1)` sets nothing but the offset, and `options("title",
// {}, 1, 1, true)` asks for the second row by title, tombstoned rows included.
ListOptions options(std::optional<std::string> order_by, std::optional<std::string> order_dir = {},
                    std::optional<std::int64_t> limit = {}, std::optional<std::int64_t> offset = {},
                    bool include_deleted = false) {
    ListOptions o;
    o.order_by = std::move(order_by);
    o.order_dir = std::move(order_dir);
    o.limit = limit;
    o.offset = offset;
    o.include_deleted = include_deleted;
    return o;
}

std::string text_of(const core::ValueMap& row, std::string_view column) {
    const auto* v = row.find(column);
    if (!v) return "<none>";
    if (v->is_string()) return std::string(v->as_string());
    return v->to_text();
}

// The value as text, or the error's text.
template <class T>
std::string shown(const base::Result<T, TarnWellError>& r) {
    // The error has to be ruled out first, because the result may be dereferenced only when it
    // holds a value.
    if (!r) return r.error().to_string();
    // `std::to_string` would turn a bool into "1" or "0". The compile-time branch gives "true" or
    // "false" instead, so the outcome of a remove or restore cannot be mistaken for a count.
    if constexpr (std::is_same_v<T, bool>) {
        return *r ? "true" : "false";
    } else {
        return std::to_string(*r);
    }
}

template <class T>
std::string error_of(const base::Result<T, TarnWellError>& r) {
    // An unexpected success gives a marker that equals none of the wanted error texts, so the
    // comparison fails with a clear message. The marker also appears when a call succeeded but its
    // optional record was empty.
    return r ? std::string("<succeeded>") : r.error().to_string();
}

// Runs `body` on a thread that drives a single-threaded runtime.
template <class F>
auto on_single_threaded_runtime(F body) {
    // The body runs inside a coroutine while `block_on` drives the runtime on the calling thread,
    // which is the state in which blocking is refused.
    async::RuntimeOptions options;
    options.flavor = async::RuntimeFlavor::CurrentThread;
    auto rt = std::move(*async::Runtime::create(options));
    // The body is passed as a parameter, not captured, so the coroutine frame owns its copy and
    // does not depend on the lambda object. The result is stored in a variable, so a body must
    // return a value; callers with nothing to report return 0.
    auto result = async::block_on(*rt, [](F body) -> boost::asio::awaitable<decltype(body())> { co_return body(); }(body));
    rt->shutdown();
    return result;
}

// Runs `body` on a worker of the tests' multi-threaded runtime.
template <class F>
auto on_worker(F body) {
    // The coroutine calls the body directly without suspending, so the blocking call under test
    // occupies the worker thread itself.
    return run([](F body) -> boost::asio::awaitable<decltype(body())> { co_return body(); }(body));
}

// The engine that BackendTest opens stays unused: the facade opens its own.
class ExpressSyncTest : public BackendTest {
protected:
    void SetUp() override {
        BackendTest::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be checked here. Leaving early keeps `sync_` null, which TearDown allows for.
        if (IsSkipped() || HasFatalFailure()) return;
        auto facade = TarnWellExpressSync::open(url_, true);
        ASSERT_TRUE(facade) << facade.error().to_string();
        sync_ = std::move(*facade);
        // The tests also use these names in raw SQL. The models keep their fixed names Doc, Tag
        // and Account, and just the tables differ from run to run.
        docs_ = unique_name("tw_docs");
        tags_ = unique_name("tw_tags");
        accounts_ = unique_name("tw_accounts");
        // The elements of an initializer list are const, so the loop takes a copy of each model,
        // which may then be moved into the registration.
        for (auto model : {doc_model(docs_), tag_model(tags_), account_model(accounts_)}) {
            auto registered = sync_->register_model(std::move(model));  // auto-migrate: tables created
            ASSERT_TRUE(registered) << registered.error().to_string();
        }
    }
    void TearDown() override {
        // The pointer is null when SetUp stopped before opening the facade. The drops come before
        // `close`, since a closed facade runs no more statements, and IF EXISTS covers a SetUp
        // that failed partway through the registrations.
        if (sync_) {
            for (const auto& t : {docs_, tags_, accounts_}) (void)sync_->execute_raw_blocking("DROP TABLE IF EXISTS " + t);
            sync_->close();
        }
        BackendTest::TearDown();
    }

    // Creates one document and returns its generated key. ASSERT macros need a void function, so a
    // failure is recorded with ADD_FAILURE and signalled by -1, which callers can test with
    // `ASSERT_GT(id, 0)`.
    std::int64_t doc(const char* title, const char* kind, std::int64_t amount) {
        auto row = sync_->create("Doc", {{"title", title}, {"kind", kind}, {"amount", amount}});
        if (!row) {
            ADD_FAILURE() << row.error().to_string();
            return -1;
        }
        return row->find("id")->as_int();
    }

    // Empty until SetUp has opened the facade; owned by the fixture and closed in TearDown.
    std::unique_ptr<TarnWellExpressSync> sync_;
    std::string docs_, tags_, accounts_;
};

// Follows one document through its whole life. The results have two layers: the outer one says
// whether the call worked, the inner optional whether a row was found, so `*s.read(...)` being
// false means "no such row", not an error.
TEST_P(ExpressSyncTest, RecordOperationsReturnTheExpressResults) {
    auto& s = *sync_;
    const auto id = doc("first", "a", 5);
    ASSERT_GT(id, 0);
    auto read = s.read("Doc", id);
    ASSERT_TRUE(read && *read) << error_of(read);
    EXPECT_EQ(text_of(**read, "title"), "first");
    // A decimal text finds an integer key.
    auto by_text = s.read("Doc", std::to_string(id));
    ASSERT_TRUE(by_text && *by_text);
    EXPECT_EQ(text_of(**by_text, "id"), std::to_string(id));

    // The update returns the row as it is afterwards, so the new title is checked on the returned
    // value without another read.
    auto updated = s.update("Doc", id, {{"title", "second"}});
    ASSERT_TRUE(updated) << error_of(updated);
    EXPECT_EQ(text_of(*updated, "title"), "second");
    // The first upsert names a key that exists and changes its row. The second uses `id + 1000`,
    // absent from this fresh table, and inserts a row under exactly that key.
    auto upserted = s.upsert("Doc", {{"id", id}, {"title", "third"}});
    ASSERT_TRUE(upserted) << error_of(upserted);
    EXPECT_EQ(text_of(*upserted, "title"), "third");
    auto fresh = s.upsert("Doc", {{"id", id + 1000}, {"title", "new"}});
    ASSERT_TRUE(fresh) << error_of(fresh);
    EXPECT_EQ(text_of(*fresh, "id"), std::to_string(id + 1000));

    // Soft delete, read with and without the tombstoned row, restore.
    EXPECT_EQ(shown(s.remove("Doc", id)), "true");
    // Removing a tombstoned row reports false, as does removing a key that has no row: the result
    // tells whether this call changed a live row.
    EXPECT_EQ(shown(s.remove("Doc", id)), "false");
    EXPECT_FALSE(*s.read("Doc", id));
    // The last argument includes soft-deleted rows, which shows that the removal kept the row in
    // the table.
    EXPECT_TRUE(*s.read("Doc", id, std::nullopt, true));
    EXPECT_EQ(shown(s.restore("Doc", id)), "true");
    EXPECT_EQ(shown(s.restore("Doc", id)), "false");  // live now
    EXPECT_EQ(shown(s.restore("Doc", 999'999)), "false");
    EXPECT_EQ(shown(s.remove("Doc", 999'999)), "false");
    EXPECT_FALSE(*s.read("Doc", 999'999));  // no row: no record, no error

    // A multi-tenant model is read only inside a tenant.
    ASSERT_TRUE(s.execute_raw_blocking(fmt::format("INSERT INTO {} (id, owner, tenant_id) VALUES (7, 'o', 't1')", accounts_)));
    auto in_tenant = s.read("Account", 7, std::string("t1"));
    ASSERT_TRUE(in_tenant && *in_tenant) << error_of(in_tenant);
    // A key that belongs to another tenant reads as absent, not as an error.
    EXPECT_FALSE(*s.read("Account", 7, std::string("t2")));
    EXPECT_EQ(shown(s.count("Account", std::nullopt, std::string("t1"))), "1");
}

// Pins the exact error texts. One valid document is created first, so the counts at the end can
// show that the refused calls wrote nothing.
TEST_P(ExpressSyncTest, ErrorsComeBackWithTheExpressTexts) {
    auto& s = *sync_;
    const auto id = doc("kept", "a", 1);
    const std::string unknown = "not found: model not registered: Nope";
    const std::string tenant = "tenant required: model Account is multi-tenant but no tenant_id was provided";
    const std::string text_key =
        "query build error: primary key 'id' expects Integer but received string 'x1' which cannot be parsed as i64 "
        "(model: 'Doc')";
    // The call is kept as a function, so it runs in the loop below and not while the table is
    // being built. `what` labels the failing case.
    struct Case {
        const char* what;
        std::function<std::string()> call;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"create unknown", [&] { return error_of(s.create("Nope", {{"a", 1}})); }, unknown},
        {"read unknown", [&] { return error_of(s.read("Nope", 1)); }, unknown},
        {"update unknown", [&] { return error_of(s.update("Nope", 1, {{"a", 1}})); }, unknown},
        {"delete unknown", [&] { return error_of(s.remove("Nope", 1)); }, unknown},
        {"upsert unknown", [&] { return error_of(s.upsert("Nope", {{"id", 1}})); }, unknown},
        {"restore unknown", [&] { return error_of(s.restore("Nope", 1)); }, unknown},
        {"list unknown", [&] { return error_of(s.list("Nope")); }, unknown},
        {"count unknown", [&] { return error_of(s.count("Nope")); }, unknown},
        {"count_by unknown", [&] { return error_of(s.count_by("Nope", "kind")); }, unknown},
        {"sum_by unknown", [&] { return error_of(s.sum_by("Nope", "amount", "kind")); }, unknown},
        {"bulk_create unknown", [&] { return error_of(s.bulk_create("Nope", {{{"a", 1}}})); }, unknown},
        {"update of no row", [&] { return error_of(s.update("Doc", 999'999, {{"title", "x"}})); },
         "not found: record not found after update in model Doc"},
        {"restore without soft delete", [&] { return error_of(s.restore("Tag", 1)); },
         "query build error: restore requires a soft-delete column; model has none"},
        {"text key", [&] { return error_of(s.read("Doc", "x1")); }, text_key},
        {"text key on update", [&] { return error_of(s.update("Doc", "x1", {{"title", "x"}})); }, text_key},
        {"create without tenant", [&] { return error_of(s.create("Account", {{"owner", "o"}})); }, tenant},
        {"upsert without tenant", [&] { return error_of(s.upsert("Account", {{"id", 1}, {"owner", "o"}})); }, tenant},
        {"update without tenant", [&] { return error_of(s.update("Account", 1, {{"owner", "o"}})); }, tenant},
        {"delete without tenant", [&] { return error_of(s.remove("Account", 1)); }, tenant},
        {"restore without tenant", [&] { return error_of(s.restore("Account", 1)); }, tenant},
        {"read with a blank tenant", [&] { return error_of(s.read("Account", 1, std::string("  "))); }, tenant},
        {"list without tenant", [&] { return error_of(s.list("Account")); }, tenant},
        {"count with a blank tenant", [&] { return error_of(s.count("Account", std::nullopt, std::string(" \t"))); }, tenant},
        {"count_by without tenant", [&] { return error_of(s.count_by("Account", "owner")); }, tenant},
        {"aggregate without tenant",
         [&] { return error_of(s.aggregate("Account", {{AggregateOp::Count, "*", std::nullopt}}, {})); }, tenant},
        {"bulk_create without tenant", [&] { return error_of(s.bulk_create("Account", {{{"owner", "o"}}})); }, tenant},
        // The offset is checked before the model is looked up.
        {"negative offset", [&] { return error_of(s.list("Nope", options({}, {}, {}, -1))); },
         "query build error: OFFSET must be non-negative, got -1"},
        {"negative limit", [&] { return error_of(s.list("Doc", options({}, {}, -2))); },
         "query build error: LIMIT must be non-negative, got -2"},
        {"empty specs", [&] { return error_of(s.aggregate("Doc", {}, {})); },
         "query build error: aggregate query requires at least one AggregateSpec"},
        {"empty bulk", [&] { return error_of(s.bulk_create("Doc", {})); },
         "query build error: bulk insert requires at least one item"},
    };
    // The calls run in table order against the same facade, so an earlier error that disturbed it
    // would show in the later cases.
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.want) << c.what;

    // Output names that collide are refused (a GROUP BY key and an alias, two aliases).
    const std::string duplicate = "query build error: duplicate output column name in aggregate SELECT list: ";
    // `rfind(prefix, 0)` looks for a match at position 0 only, so a result of 0 means "starts
    // with". The rest of the message is left open. Here the alias "kind" collides with the
    // grouping key.
    EXPECT_EQ(error_of(s.aggregate("Doc", {{AggregateOp::Sum, "amount", "kind"}}, {"kind"})).rfind(duplicate + "kind", 0), 0u);
    EXPECT_EQ(error_of(s.aggregate("Doc", {{AggregateOp::Count, "*", std::nullopt}, {AggregateOp::Count, "*", std::nullopt}}, {}))
                  .rfind(duplicate + "count_star", 0),
              0u);
    // Nothing of the refused calls was written; the facade stays usable.
    EXPECT_EQ(shown(s.count("Doc")), "1");
    // The row made before the refused calls is still there under its key, so the count of 1 is not
    // due to some other row.
    EXPECT_TRUE(*s.read("Doc", id));
}

// Works on three documents: a1 with amount 1, a2 with 2, and b1 with 10, which is soft-deleted.
// Had b1 leaked into a default query, the counts, groups, sums or the maximum would differ from
// those expected.
TEST_P(ExpressSyncTest, ListingCountingAndAggregation) {
    auto& s = *sync_;
    doc("a1", "a", 1);
    doc("a2", "a", 2);
    const auto b1 = doc("b1", "b", 10);
    ASSERT_EQ(shown(s.remove("Doc", b1)), "true");

    // The mixed-case direction checks that case does not matter: descending by title puts a2
    // before a1.
    auto listed = s.list("Doc", options("title", "DeSc"));
    ASSERT_TRUE(listed) << error_of(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ(text_of((*listed)[0], "title"), "a2");
    // With tombstoned rows included, the order is a1, a2, b1. Skipping one and taking one gives
    // a2, which also shows that the default direction is ascending.
    auto paged = s.list("Doc", options("title", {}, 1, 1, true));
    ASSERT_TRUE(paged && paged->size() == 1u) << error_of(paged);
    EXPECT_EQ(text_of((*paged)[0], "title"), "a2");

    EXPECT_EQ(shown(s.count("Doc")), "2");
    // The last argument adds the tombstoned b1 to the two live rows.
    EXPECT_EQ(shown(s.count("Doc", std::nullopt, std::nullopt, true)), "3");
    std::vector<FilterCondition> only_a = {cond("kind", FilterOpKind::Eq, {"a"})};
    EXPECT_EQ(shown(s.count("Doc", only_a)), "2");

    auto by_kind = s.count_by("Doc", "kind");
    ASSERT_TRUE(by_kind) << error_of(by_kind);
    ASSERT_EQ(by_kind->size(), 1u);  // the tombstoned b is left out
    EXPECT_EQ(text_of((*by_kind)[0], "kind"), "a");
    EXPECT_EQ(text_of((*by_kind)[0], "count"), "2");
    // The sum covers the amounts 1 and 2 of kind "a", and its output column is named "sum".
    auto sums = s.sum_by("Doc", "amount", "kind", only_a);
    ASSERT_TRUE(sums && sums->size() == 1u) << error_of(sums);
    EXPECT_EQ(text_of((*sums)[0], "sum"), "3");

    // The count has no alias and takes the derived name `count_star`, while the sum appears under
    // its given alias `total`.
    auto grouped = s.aggregate("Doc", {{AggregateOp::Count, "*", std::nullopt}, {AggregateOp::Sum, "amount", "total"}}, {"kind"});
    ASSERT_TRUE(grouped && grouped->size() == 1u) << error_of(grouped);
    EXPECT_EQ(text_of((*grouped)[0], "kind"), "a");
    EXPECT_EQ(text_of((*grouped)[0], "count_star"), "2");
    EXPECT_EQ(text_of((*grouped)[0], "total"), "3");
    // Without grouping columns the whole table forms one row. The maximum is 2 and not 10, because
    // b1 is tombstoned; the unaliased name joins operation and column as `max_amount`.
    auto global = s.aggregate("Doc", {{AggregateOp::Max, "amount", std::nullopt}}, {});
    ASSERT_TRUE(global && global->size() == 1u) << error_of(global);
    EXPECT_EQ(text_of((*global)[0], "max_amount"), "2");

    // bulk_create gives the created rows, in item order, not every row of the table.
    auto created = s.bulk_create("Doc", {{{"title", "x"}}, {{"title", "y"}}, {{"title", "z"}}});
    ASSERT_TRUE(created) << error_of(created);
    ASSERT_EQ(created->size(), 3u);
    EXPECT_EQ(text_of((*created)[0], "title"), "x");
    EXPECT_EQ(text_of((*created)[2], "title"), "z");
    // Two live documents from before plus the three new ones; b1 still does not count.
    EXPECT_EQ(shown(s.count("Doc")), "5");
}

// Six plain threads create and read back ten documents each on one shared facade, then a runtime
// worker repeats some calls. Mixed-up results between threads would show as a title that does not
// match its key.
TEST_P(ExpressSyncTest, ThreadsCallAtOnceAndWorkersAreServedInPlace) {
    auto& s = *sync_;
    constexpr int kThreads = 6, kEach = 10;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop goes on changing it while the threads run. The
        // rest is shared by reference, which is sound because the threads are joined before those
        // locals go away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto row = s.create("Doc", {{"title", fmt::format("t{}-{}", t, i)}, {"kind", fmt::format("k{}", t)}});
                if (!row) {
                    ADD_FAILURE() << row.error().to_string();
                    ++failures;
                    // A failed create has no row to take the key from, so this round skips the
                    // read.
                    continue;
                }
                // The title encodes thread and round, such as "t2-7", so the row found under the
                // returned key must be the one this thread has just written.
                auto back = s.read("Doc", *row->find("id"));
                if (!back || !*back || text_of(**back, "title") != fmt::format("t{}-{}", t, i)) ++failures;
            }
        });
    }
    // Joining comes before the totals: once the threads have ended, 6 * 10 = 60 documents must
    // exist, in six groups from k0 to k5.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(shown(s.count("Doc")), std::to_string(kThreads * kEach));
    auto groups = s.count_by("Doc", "kind");
    ASSERT_TRUE(groups) << error_of(groups);
    EXPECT_EQ(groups->size(), static_cast<std::size_t>(kThreads));

    // A worker of a multi-threaded runtime gets the same results, in place.
    auto from_worker = on_worker([&] { return s.count("Doc"); });
    EXPECT_EQ(shown(from_worker), std::to_string(kThreads * kEach));
    auto created = on_worker([&] { return s.create("Doc", {{"title", "w"}}); });
    ASSERT_TRUE(created) << error_of(created);
    EXPECT_EQ(text_of(*created, "title"), "w");
}

// The refusal comes back as an ordinary error result, not an exception, and the refused create
// must leave no row behind.
TEST_P(ExpressSyncTest, RefusedOnAThreadThatDrivesASingleThreadedRuntime) {
    auto& s = *sync_;
    doc("only", "a", 1);
    auto refused_write = on_single_threaded_runtime([&] { return s.create("Doc", {{"title", "never"}}); });
    EXPECT_EQ(error_of(refused_write), kRefusal);
    auto refused_count = on_single_threaded_runtime([&] { return s.count("Doc"); });
    EXPECT_EQ(error_of(refused_count), kRefusal);
    EXPECT_EQ(shown(s.count("Doc")), "1");  // nothing ran
    // Opening is refused on any runtime thread, the multi-threaded one's too.
    const std::string url = url_;
    EXPECT_EQ(error_of(on_single_threaded_runtime([&] { return TarnWellExpressSync::open(url, true); })), kRefusal);
    // An open facade serves calls on a multi-threaded worker, but opening one there is refused, so
    // callers have to open it on a plain thread.
    EXPECT_EQ(error_of(on_worker([&] { return TarnWellExpressSync::open(url, true); })), kRefusal);
}

// The facade hands out transactions and row streams on its own runtime.
TEST_P(ExpressSyncTest, TransactionsAndStreamsThroughTheFacade) {
    auto& s = *sync_;
    {
        // The block bounds the transaction's lifetime, so the committed one is gone before the
        // next begins.
        auto tx = s.transaction();
        ASSERT_TRUE(tx) << error_of(tx);
        auto inserted = tx->execute_raw_params("INSERT INTO " + docs_ + " (title, kind, amount) VALUES (?, ?, ?)",
                                               {core::Value("kept"), core::Value("t"), core::Value(1)});
        ASSERT_TRUE(inserted) << error_of(inserted);
        ASSERT_TRUE(tx->commit_blocking());
    }
    {
        auto tx = s.transaction();
        ASSERT_TRUE(tx) << error_of(tx);
        ASSERT_TRUE(tx->execute_raw_params("INSERT INTO " + docs_ + " (title, kind, amount) VALUES (?, ?, ?)",
                                           {core::Value("dropped"), core::Value("t"), core::Value(2)}));
        ASSERT_TRUE(tx->rollback_blocking());
    }
    std::vector<FilterCondition> kind_t = {cond("kind", FilterOpKind::Eq, {"t"})};
    // Both transactions inserted a row of kind "t", but only the committed one remains visible.
    EXPECT_EQ(*s.count("Doc", kind_t), 1);
    // Twenty-five rows against a batch size of 10 make two full batches and one of 5, so the
    // stream is also tested with a partly filled last batch.
    for (int i = 0; i < 25; ++i) ASSERT_GT(doc("row", "s", i), 0);
    auto stream = s.stream("SELECT id, amount FROM " + docs_ + " WHERE kind = ? ORDER BY id", {core::Value("s")}, 10,
                           std::string("id"));
    ASSERT_TRUE(stream) << error_of(stream);
    std::size_t seen = 0;
    int batches = 0;
    while (true) {
        auto batch = (*stream)->next_batch();
        ASSERT_TRUE(batch) << error_of(batch);
        // Three outcomes are told apart: a failed result is an error, an empty optional is the end
        // of the stream, and anything else is a batch. The end marker is not counted, which is why
        // `batches` comes to 3.
        if (!*batch) break;
        seen += (*batch)->size();
        ++batches;
    }
    EXPECT_EQ(seen, 25u);
    EXPECT_EQ(batches, 3);
    ASSERT_TRUE((*stream)->close());
}

TEST_P(ExpressSyncTest, CloseIsIdempotentAndLaterCallsFail) {
    const std::string url = url_;
    // Opens a second facade, so that closing it leaves the fixture's own usable for the cleanup.
    auto opened = TarnWellExpressSync::open(url, false);
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto& s = **opened;
    // Without auto-migrate registration creates no table; create_tables does.
    const std::string table = unique_name("tw_late");
    ASSERT_TRUE(s.register_model(tag_model(table)));
    // The model is registered but its table does not exist yet, so the create has to fail; after
    // `create_tables` the same call succeeds.
    EXPECT_NE(error_of(s.create("Tag", {{"label", "x"}})), "<succeeded>");
    ASSERT_TRUE(s.create_tables());
    auto made = s.create("Tag", {{"label", "x"}});
    ASSERT_TRUE(made) << error_of(made);
    // The fixture does not know this table, so it is dropped here while the facade still accepts
    // statements.
    ASSERT_TRUE(s.execute_raw_blocking("DROP TABLE " + table));
    // Closed from a worker: the wait for the engine's tasks ends all the same.
    on_worker([&] {
        s.close();
        return 0;
    });
    s.close();
    auto after = s.count("Tag");
    ASSERT_FALSE(after);
    // The model is still registered, so the call gets past the model lookup and fails as a
    // Database error, not as NotFound.
    EXPECT_EQ(after.error().kind(), TarnWellErrorKind::Database) << after.error().to_string();
    s.close();
}

TEST_P(ExpressSyncTest, DroppedUnclosedTheFacadeLetsItsRuntimeGo) {
    auto opened = TarnWellExpressSync::open(url_, true);
    ASSERT_TRUE(opened) << opened.error().to_string();
    ASSERT_TRUE((*opened)->register_model(tag_model(table_)));  // dropped by the fixture
    ASSERT_TRUE((*opened)->create("Tag", {{"label", "x"}}));     // pooled connections served on its runtime
    // A weak pointer observes the runtime without keeping it alive, so it can show whether the
    // facade's destruction released the last owner.
    std::weak_ptr<async::Runtime> runtime = (*opened)->runtime();
    // Destroys the facade without a prior `close`, so the destructor alone has to release
    // everything.
    opened->reset();
    EXPECT_TRUE(runtime.expired());  // nothing left holds it: its tasks and connections are gone
}

TEST_P(ExpressSyncTest, BlockingExpressRunsFromEveryKindOfThread) {
    auto express = sync_->express();
    ASSERT_TRUE(sync_->bulk_create("Doc", {{{"title", "a"}, {"kind", "k"}, {"amount", 2}},
                                           {{"title", "b"}, {"kind", "k"}, {"amount", 3}}}));
    auto bus = core::InMemoryEventBus::create();
    SeenEvents seen;
    // The assertion inside `attach` returns only from `attach`, so this macro is needed to stop
    // the test when the subscription fails. The bus is set after the documents were created, so
    // their events are not in the tally.
    ASSERT_NO_FATAL_FAILURE(seen.attach(*bus, "Doc"));
    express->set_event_bus(bus);

    int round = 0;
    // Runs one fixed series of calls and notes each outcome as text, so the same list can be
    // expected from every kind of thread. A failed call puts its error text in its slot instead of
    // ending the series.
    const auto calls = [&] {
        std::vector<std::string> out;
        out.push_back(error_of(run_blocking_express_count(express, "Doc")));
        auto sums = run_blocking_express_sum_by(express, "Doc", "amount", "kind");
        out.push_back(sums && sums->size() == 1 ? text_of((*sums)[0], "sum") : error_of(sums));
        auto counts = run_blocking_express_count_by(express, "Doc", "kind");
        out.push_back(counts && counts->size() == 1 ? text_of((*counts)[0], "count") : error_of(counts));
        auto agg = run_blocking_express_aggregate(express, "Doc", {{AggregateOp::Min, "amount", std::nullopt}}, {});
        out.push_back(agg && agg->size() == 1 ? text_of((*agg)[0], "min_amount") : error_of(agg));
        auto listed = run_blocking_express_list(express, "Doc");
        out.push_back(listed ? std::to_string(listed->size()) : error_of(listed));
        // A new title each round: MySQL counts only the rows an update changes.
        auto updated = run_blocking_express_bulk_update(express, "Doc", std::nullopt, std::nullopt,
                                                        {{"title", fmt::format("round {}", ++round)}});
        out.push_back(updated ? std::to_string(updated->succeeded) : error_of(updated));
        out.push_back(error_of(run_blocking_express_read(express, "Nope", 1)));
        return out;
    };
    // In call order: the count succeeds, 2 + 3 = 5 is the sum, 2 rows are counted, 2 is the
    // smallest amount, 2 rows are listed, 2 are updated, and the unknown model is refused.
    const std::vector<std::string> want = {"<succeeded>", "5", "2", "2", "2", "2", "not found: model not registered: Nope"};
    EXPECT_EQ(calls(), want);                              // a plain thread: the thread's bridge runtime
    EXPECT_EQ(on_worker(calls), want);                     // in place
    EXPECT_EQ(on_single_threaded_runtime(calls), want);    // on the bridge's own thread

    // Delete and restore through the bridge.
    auto rows = run_blocking_express_list(express, "Doc");
    ASSERT_TRUE(rows && !rows->empty());
    // The key is copied out of the listed row, because the delete, restore and upsert calls below
    // all use it.
    const core::Value id = *(*rows)[0].find("id");
    EXPECT_EQ(shown(run_blocking_express_delete(express, "Doc", id)), "true");
    EXPECT_EQ(shown(on_single_threaded_runtime([&] { return run_blocking_express_restore(express, "Doc", id); })), "true");
    // The bulk upsert: all or nothing, the conflict target only the key.
    auto upserted = run_blocking_express_bulk_upsert(express, "Doc", {{{"id", id}, {"title", "up"}}, {{"id", 900'001}, {"title", "new"}}});
    ASSERT_TRUE(upserted) << error_of(upserted);
    // One item matches an existing key and one is new; both count as succeeded.
    EXPECT_EQ(upserted->succeeded, 2);
    EXPECT_EQ(text_of(**run_blocking_express_read(express, "Doc", id), "title"), "up");
    EXPECT_EQ(error_of(on_single_threaded_runtime([&] {
                  return run_blocking_express_bulk_upsert(express, "Doc", {{{"id", id}, {"title", "never"}}},
                                                          std::vector<std::string>{"title"});
              })),
              "query build error: bulk_upsert conflict_columns currently accept only the primary key (id); non-PK "
              "conflict targets are not yet supported");
    // The refused upsert named the same key with the title "never", so the unchanged title shows
    // that it wrote nothing.
    EXPECT_EQ(text_of(**run_blocking_express_read(express, "Doc", id), "title"), "up");
    // Every write event went out, those of the bridge runtimes before their
    // calls returned (the worker's may still be on its way).
    const auto tally = [&] {
        // Asking for zero events makes `types` return at once instead of waiting, so the loop
        // below does the polling.
        const std::vector<std::string> types = seen.types(0);  // those delivered so far
        return std::make_pair(std::count(types.begin(), types.end(), "tarnwell.Doc.bulk_update"),
                              std::count(types.begin(), types.end(), "tarnwell.Doc.restore"));
    };
    // Expects three bulk updates, one per run of `calls`, and one restore. The wait ends as soon
    // as both are in, or after 400 * 5 ms = 2 s; the check that follows then reports the numbers
    // actually reached.
    for (int i = 0; i < 400 && tally() != std::make_pair(std::ptrdiff_t(3), std::ptrdiff_t(1)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(tally(), std::make_pair(std::ptrdiff_t(3), std::ptrdiff_t(1)));
}

// A transaction begun through the bridge: committed, its row stays; dropped
// unfinished, its row is gone.
TEST_P(ExpressSyncTest, BlockingExpressTransactionCommitsOrRollsBackWhenDropped) {
    auto express = sync_->express();
    const std::string insert = "INSERT INTO " + docs_ + " (title, kind, amount) VALUES (?, ?, ?)";
    {
        auto tx = run_blocking_express_transaction(express);
        ASSERT_TRUE(tx) << error_of(tx);
        // The transaction's own methods are asynchronous here, so each one goes through
        // `run_bridged`, unlike the facade's transaction with its blocking calls.
        ASSERT_TRUE(run_bridged(tx->execute_raw_params(insert, {core::Value("kept"), core::Value("tx"), core::Value(1)})));
        ASSERT_TRUE(run_bridged(tx->commit()));
    }
    {
        auto tx = run_blocking_express_transaction(express);
        ASSERT_TRUE(tx) << error_of(tx);
        // Neither commit nor rollback follows: leaving the block destroys the transaction, and
        // that has to undo the insert. Otherwise the count below would be 2.
        ASSERT_TRUE(run_bridged(tx->execute_raw_params(insert, {core::Value("lost"), core::Value("tx"), core::Value(2)})));
    }
    std::vector<FilterCondition> kind_tx = {cond("kind", FilterOpKind::Eq, {"tx"})};
    EXPECT_EQ(*run_blocking_express_count(express, "Doc", kind_tx), 1);
}

TEST_P(ExpressSyncTest, BlockingExpressCloseFromAnyThread) {
    // An engine opened on the tests' multi-threaded runtime, closed from a
    // plain thread and again from a single-threaded runtime's thread.
    auto express = TarnWellExpress::over(open_or_fail(test_config(url_)));
    ASSERT_TRUE(express->engine());
    // Before the close an unknown model gives NotFound. This sets a baseline for the Database
    // error expected afterwards.
    ASSERT_TRUE(run_blocking_express_count(express, "Nope").error().kind() == TarnWellErrorKind::NotFound);
    run_blocking_express_close(express);
    on_single_threaded_runtime([&] {
        run_blocking_express_close(express);
        return 0;
    });
    // Registering still succeeds after the close. It is needed so that the count fails on the
    // closed engine and not earlier, on an unknown model.
    ASSERT_TRUE(express->register_model(tag_model(table_)));
    auto after = run_blocking_express_count(express, "Tag");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind(), TarnWellErrorKind::Database) << after.error().to_string();
}

// Runs each test of the fixture once per backend, and the generator appends the backend's name to
// the test name.
INSTANTIATE_TEST_SUITE_P(Backends, ExpressSyncTest, ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return std::string(info.param); });

// In SQLite each plain in-memory connection has a database of its own. The calls therefore succeed
// only if they all reach the one where registration created the table.
TEST(ExpressSyncMemory, OneInMemoryDatabaseServesEveryCall) {
    auto opened = TarnWellExpressSync::open("sqlite::memory:", true);
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto& s = **opened;
    ASSERT_TRUE(s.register_model(doc_model("docs")));
    auto row = s.create("Doc", {{"title", "m"}});
    ASSERT_TRUE(row) << error_of(row);
    const core::Value id = *row->find("id");
    EXPECT_EQ(text_of(**s.read("Doc", id), "title"), "m");
    EXPECT_EQ(text_of(*s.update("Doc", id, {{"title", "n"}}), "title"), "n");
    EXPECT_EQ(shown(s.remove("Doc", id)), "true");
    // The engine's leak check runs on the facade's engine; nothing is held.
    ASSERT_TRUE(s.express()->engine()->leak_detector());
    EXPECT_TRUE(s.express()->engine()->leak_detector()->check_leaks().empty());
    s.close();
    s.close();
}

// An unsupported URL scheme makes `open` return a Config error, with no facade to close.
TEST(ExpressSyncMemory, AConnectionFailureReleasesTheRuntime) {
    auto opened = TarnWellExpressSync::open("ftp://nowhere", true);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), TarnWellErrorKind::Config) << opened.error().to_string();
}

// Feeds outcomes straight to the logging function and checks the returned report and the captured
// events: a completion event every time, and a warning only when the failed count is positive.
TEST(BulkOutcome, EventsAndTheFirstErrorExcerpt) {
    struct Case {
        std::int64_t attempted, succeeded, failed;
        std::optional<std::string> error;
        bool warns;
        // Empty where no warning is expected, and also in the last case, where the excerpt is
        // checked only for not containing the key's value.
        std::string first_error;  // as the warning carries it
    };
    // Each of the three accented letters takes two bytes, so the text has 257 characters but 260
    // bytes. The excerpt keeps 256 characters, that is 254 x and two accented letters; a limit of
    // 256 bytes would have kept just one.
    const std::string long_error = std::string(254, 'x') + "\xc3\xa9\xc3\xa9\xc3\xa9";  // 257 characters
    // A failure without an error text is reported as "unknown". With 5 successes out of 3 attempts
    // the failed count is -2, which is passed through unchanged and raises no warning.
    const std::vector<Case> cases = {
        {10, 10, 0, std::nullopt, false, ""},
        {10, 7, 3, std::nullopt, true, "unknown"},
        {3, 5, -2, std::nullopt, false, ""},
        {2, 1, 1, long_error, true, std::string(254, 'x') + "\xc3\xa9\xc3\xa9"},
        {2, 1, 1, std::string(256, 'y'), true, std::string(256, 'y')},
        {1, 0, 1, std::string("duplicate key value violates unique constraint \"t_pkey\"\nDETAIL:  Key (id)=(42) already exists."),
         true, ""},
    };
    for (const auto& c : cases) {
        // A new capture per case keeps the events of earlier cases out of the exact counts below.
        diag::ScopedCapture capture;
        auto outcome = log_bulk_outcome("bulk_update", "Doc", c.attempted, c.succeeded, c.failed, c.error);
        EXPECT_EQ(outcome.operation, "bulk_update");
        EXPECT_EQ(outcome.failed, c.failed);
        const auto complete = capture.events_with_message("tarnwell.bulk.complete");
        ASSERT_EQ(complete.size(), 1u);
        EXPECT_EQ(complete[0].value("attempted"), std::optional<std::string>(std::to_string(c.attempted)));
        const auto warn = capture.events_with_message("tarnwell.bulk.partial_failure");
        ASSERT_EQ(warn.size(), c.warns ? 1u : 0u);
        // Without a warning the list is empty, so the cases that expect none stop before its first
        // element is read.
        if (!c.warns) continue;
        const auto first = warn[0].value("first_error");
        ASSERT_TRUE(first);
        if (!c.first_error.empty()) {
            EXPECT_EQ(*first, c.first_error);
        } else {
            EXPECT_EQ(first->find("42"), std::string::npos) << *first;  // the key's value is gone
        }
    }
}

}  // namespace
