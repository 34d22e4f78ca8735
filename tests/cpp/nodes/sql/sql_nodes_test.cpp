// The SQL node types on the three real databases: one table of cases runs on
// PostgreSQL, MariaDB and SQLite; what another client sees of a transaction
// is read with the databases' own command-line clients.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "base/diag/capture.hpp"
#include "base/diag/consumer.hpp"
#include "base/json/codec.hpp"
#include "core/node_api/execution_context.hpp"
#include "core/runtime/resource_registry.hpp"
#include "core/value_json.hpp"
#include "nodes/sql/pool_registry.hpp"
#include "nodes/sql/sql_nodes.hpp"
#include "nodes/sql/sql_support.hpp"
#include "support/async_run.hpp"
#include "support/node_runner.hpp"
#include "support/services.hpp"

namespace vantiro::nodes::sql {
namespace {

using core::Value;
using core::ValueMap;
using vantiro::testing::inputs_of;
using vantiro::testing::outcome_json;

std::string unique_name(const char* stem) {
    static std::mt19937_64 rng(std::random_device{}());
    return fmt::format("{}_{:x}", stem, rng() & 0xffffffffffull);
}

// What a shell command prints, trimmed; "<failed>" when it fails.
std::string shell(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "<failed>";
    std::array<char, 256> buf{};
    while (std::fgets(buf.data(), buf.size(), pipe) != nullptr) out += buf.data();
    if (::pclose(pipe) != 0) return "<failed>";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

struct Backend {
    const char* name;
    // Column types of the typed table.
    const char* integer;
    const char* real;
    const char* boolean;
    const char* bytes;
    // A statement that outlives a short time limit.
    const char* slow;
    // How a boolean true reads back.
    const char* true_json;
};

constexpr Backend kBackends[] = {
    {"postgres", "BIGINT", "DOUBLE PRECISION", "BOOLEAN", "BYTEA", "SELECT pg_sleep(5)", "true"},
    {"mariadb", "BIGINT", "DOUBLE", "BOOLEAN", "BLOB", "SELECT SLEEP(5)", "1"},
    {"sqlite", "INTEGER", "REAL", "BOOLEAN", "BLOB",
     "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000000) SELECT count(*) FROM c",
     "1"},
};

void PrintTo(const Backend& backend, std::ostream* os) { *os << backend.name; }

class SqlNodesTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        const std::string backend = GetParam().name;
        if (backend == "sqlite") {
            dir_ = std::filesystem::temp_directory_path() / unique_name("vantiro-sql-nodes");
            std::filesystem::create_directories(dir_);
            file_ = (dir_ / "db.sqlite").string();
            url_ = "sqlite:" + file_ + "?mode=rwc";
        } else if (backend == "postgres") {
            VANTIRO_POSTGRES_URL_OR_SKIP(url);
            url_ = url;
        } else {
            VANTIRO_SERVICE_URL_OR_SKIP(url, "VANTIRO_TEST_MYSQL_PLAIN_URL", "mariadb-plain.url");
            url_ = url;
        }
        auto extensions = std::make_shared<core::Extensions>();
        extensions->set(PoolRegistryHandle{registry_});
        ctx_.extensions = extensions;
        key_ = unique_name("pool");
        table_ = unique_name("t");
        auto connected = connect(key_, 3);
        ASSERT_TRUE(connected) << connected.error().to_string();
    }

    void TearDown() override {
        if (!key_.empty() && registry_->get(key_)) {
            (void)exec(fmt::format("DROP TABLE IF EXISTS {}", table_));
            (void)run(*connection_factory_, config_for(key_, 3), R"({"action": "disconnect"})");
        }
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    ValueMap config_for(const std::string& key, int max_connections) const {
        ValueMap c;
        c.insert_or_assign("connection_string", Value(url_));
        c.insert_or_assign("pool_key", Value(key));
        c.insert_or_assign("max_connections", Value(max_connections));
        c.insert_or_assign("connect_timeout_ms", Value(5000));
        return c;
    }

    core::NodeResult run(const core::NodeFactory& factory, ValueMap config, ValueMap inputs,
                         const core::ExecutionContext* ctx = nullptr) {
        auto node = factory.create(std::move(config));
        if (!node) return base::unexpected(node.error());
        return vantiro::testing::run((*node)->execute(std::move(inputs), ctx ? *ctx : ctx_));
    }
    core::NodeResult run(const core::NodeFactory& factory, ValueMap config, std::string_view inputs,
                         const core::ExecutionContext* ctx = nullptr) {
        return run(factory, std::move(config), inputs_of(inputs), ctx);
    }

    core::NodeResult connect(const std::string& key, int max_connections) {
        return run(*connection_factory_, config_for(key, max_connections), R"({"action": "connect"})");
    }

    // One SQLQueryNode execution on the test's pool.
    core::NodeResult query(std::string_view sql, std::string_view params = "null", std::string_view config = "{}",
                           const std::string& transaction_id = {}) {
        ValueMap in;
        in.insert_or_assign("pool", Value(key_));
        in.insert_or_assign("query", Value(sql));
        in.insert_or_assign("params", *base::json::from_json<Value>(params));
        if (!transaction_id.empty()) in.insert_or_assign("transaction_id", Value(transaction_id));
        return run(*query_factory_, inputs_of(config), base::json::to_json(in));
    }

    core::NodeResult exec(std::string_view sql) { return query(sql); }

    // The rows of a successful query as JSON, or the error text.
    std::string rows_json(std::string_view sql, std::string_view params = "null", std::string_view config = "{}") {
        auto r = query(sql, params, config);
        return r ? base::json::to_json(*r->find("rows")) : r.error().to_string();
    }

    core::NodeResult transaction(std::string_view inputs_json, std::string_view config = "{}") {
        ValueMap in = inputs_of(inputs_json);
        in.insert_or_assign("pool", Value(key_));
        return run(*transaction_factory_, inputs_of(config), base::json::to_json(in));
    }

    // A scalar as another client of the database reads it.
    std::string observe(const std::string& sql) const {
        const std::string backend = GetParam().name;
        if (backend == "sqlite") return shell(fmt::format("sqlite3 '{}' \"{}\" 2>&1", file_, sql));
        if (backend == "postgres") return shell(fmt::format("psql '{}' -tAqc \"{}\" 2>&1", url_, sql));
        // mysql://user:password@host:port/db
        const auto scheme = url_.find("://");
        const auto at = url_.rfind('@');
        const std::string credentials = url_.substr(scheme + 3, at - scheme - 3);
        const std::string user = credentials.substr(0, credentials.find(':'));
        const std::string password = credentials.substr(credentials.find(':') + 1);
        const std::string rest = url_.substr(at + 1);
        const std::string host = rest.substr(0, rest.find(':'));
        const std::string port = rest.substr(rest.find(':') + 1, rest.find('/') - rest.find(':') - 1);
        std::string db = rest.substr(rest.find('/') + 1);
        db = db.substr(0, db.find('?'));
        return shell(fmt::format("MYSQL_PWD='{}' mariadb --skip-ssl -h {} -P {} -u {} -N -B -e \"{}\" {} 2>&1",
                                 password, host, port, user, sql, db));
    }

    std::string count_rows() const { return observe(fmt::format("SELECT count(*) FROM {}", table_)); }

    void create_typed_table() {
        const Backend& b = GetParam();
        auto r = exec(fmt::format("CREATE TABLE {} (id {} PRIMARY KEY, i {}, f {}, b {}, y {}, s TEXT)", table_,
                                  b.integer, b.integer, b.real, b.boolean, b.bytes));
        ASSERT_TRUE(r) << r.error().to_string();
    }

    std::shared_ptr<PoolRegistry> registry_ = std::make_shared<PoolRegistry>();
    core::ExecutionContext ctx_;
    std::string url_, key_, table_, file_;
    std::filesystem::path dir_;
    std::unique_ptr<core::NodeFactory> connection_factory_ = make_database_connection_factory();
    std::unique_ptr<core::NodeFactory> query_factory_ = make_sql_query_factory();
    std::unique_ptr<core::NodeFactory> transaction_factory_ = make_sql_transaction_factory();
};

INSTANTIATE_TEST_SUITE_P(Databases, SqlNodesTest, ::testing::ValuesIn(kBackends),
                         [](const ::testing::TestParamInfo<Backend>& info) { return std::string(info.param.name); });

// Named parameters become the database's own placeholders outside literals,
// quoted names and comments; every column kind decodes to its Value.
TEST_P(SqlNodesTest, PlaceholdersAndTypedDecoding) {
    create_typed_table();
    const std::string insert =
        fmt::format("INSERT INTO {} (id, i, f, b, y, s) VALUES (:id, :i, :f, :b, :y, :s)", table_);
    ASSERT_TRUE(query(insert, R"({"id": 1, "i": -9007199254740993, "f": 2.5, "b": true, "y": null, "s": "it's :s"})"));
    ASSERT_TRUE(query(insert, R"({"id": 2, "i": null, "f": null, "b": false, "y": null, "s": null})"));
    // Positional style with the pool's "$n" form, bytes bound as such.
    ValueMap in;
    in.insert_or_assign("pool", Value(key_));
    in.insert_or_assign("query", Value(fmt::format("UPDATE {} SET y = $1 WHERE id = $2", table_)));
    const std::uint8_t raw[] = {0x00, 0xff, 0x10};
    in.insert_or_assign("params", Value(core::ValueArray{Value::from_bytes(raw), Value(1)}));
    ASSERT_TRUE(run(*query_factory_, {}, std::move(in)));

    const Backend& b = GetParam();
    const std::string select = fmt::format(
        "SELECT id, i, f, b, y, s, ':lit' AS lit /* :comment */ FROM {} WHERE id >= :low ORDER BY id", table_);
    EXPECT_EQ(rows_json(select, R"({"low": 1})"),
              fmt::format(R"([{{"b":{},"f":2.5,"i":-9007199254740993,"id":1,"lit":":lit","s":"it's :s","y":"AP8Q"}},)"
                          R"({{"b":{},"f":null,"i":null,"id":2,"lit":":lit","s":null,"y":null}}])",
                          b.true_json, std::string(b.true_json) == "true" ? "false" : "0"));
    // A name the params lack is refused before the database is asked.
    EXPECT_EQ(outcome_json(query(select, R"({"other": 1})")),
              "invalid input 'params': expected object with key 'low', got missing key 'low'");
    // Positional with a JSON-valued parameter.
    EXPECT_EQ(rows_json(fmt::format("SELECT s FROM {} WHERE id = $1", table_), "[1]", R"({"param_style": "positional"})"),
              R"([{"s":"it's :s"}])");
}

TEST_P(SqlNodesTest, MaxRowsAndColumns) {
    ASSERT_TRUE(exec(fmt::format("CREATE TABLE {} (n INTEGER)", table_)));
    ASSERT_TRUE(exec(fmt::format("INSERT INTO {} (n) VALUES (1), (2), (3)", table_)));
    const std::string select = fmt::format("SELECT n, n AS m FROM {} ORDER BY n", table_);
    struct Case {
        const char* config;
        const char* expected;
    };
    for (const Case& c : {Case{R"({"max_rows": 2})", R"({"columns":["n","m"],"row_count":2,"rows":[{"m":1,"n":1},{"m":2,"n":2}]})"},
                          Case{R"({"max_rows": 0})", R"({"columns":["n","m"],"row_count":0,"rows":[]})"},
                          Case{R"({"max_rows": -1})", R"({"columns":["n","m"],"row_count":3,"rows":[{"m":1,"n":1},{"m":2,"n":2},{"m":3,"n":3}]})"}}) {
        auto r = query(select, "null", c.config);
        ASSERT_TRUE(r) << r.error().to_string();
        r->erase("elapsed_ms");
        EXPECT_EQ(base::json::to_json(*r), c.expected) << c.config;
    }
    auto none = query(fmt::format("SELECT n FROM {} WHERE n > 10", table_));
    ASSERT_TRUE(none);
    none->erase("elapsed_ms");
    EXPECT_EQ(base::json::to_json(*none), R"({"columns":[],"row_count":0,"rows":[]})");
}

TEST_P(SqlNodesTest, TimeLimitEndsTheStatementAndThePoolGoesOn) {
    const auto start = std::chrono::steady_clock::now();
    auto r = query(GetParam().slow, "null", R"({"timeout_ms": 200})");
    // The limit ends the wait, not the five-second statement (SQLite's takes
    // about a second here, too close to tell).
    if (std::string(GetParam().name) != "sqlite") {
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), core::NodeErrorKind::Timeout);
    EXPECT_EQ(rows_json("SELECT 1 AS one"), R"([{"one":1}])");
    EXPECT_EQ(rows_json("SELECT 1 AS one", "null", R"({"timeout_ms": -1})"), R"([{"one":1}])");
}

// Driver errors reach the workflow redacted: no URL, no password, no row value.
TEST_P(SqlNodesTest, ErrorsCarryNoUrlPasswordOrValue) {
    ASSERT_TRUE(exec(fmt::format("CREATE TABLE {} (s VARCHAR(40) PRIMARY KEY)", table_)));
    ASSERT_TRUE(query(fmt::format("INSERT INTO {} (s) VALUES ($1)", table_), R"(["topsecret-value"])"));
    auto dup = query(fmt::format("INSERT INTO {} (s) VALUES ($1)", table_), R"(["topsecret-value"])");
    ASSERT_FALSE(dup);
    const std::string text = dup.error().to_string();
    EXPECT_TRUE(text.starts_with("node execution failed: query execution failed: ")) << text;
    EXPECT_EQ(text.find("topsecret"), std::string::npos) << text;
    ASSERT_NE(dup.error().source(), nullptr);
    EXPECT_EQ(dup.error().source()->to_string().find("topsecret"), std::string::npos);

    // A refused connection names neither the URL nor its password.
    std::string bad = url_;
    if (std::string(GetParam().name) == "sqlite") {
        bad = "sqlite:/nonexistent-dir-x/pw-hunter2/db.sqlite";
    } else {
        const auto at = bad.rfind('@');
        const auto colon = bad.find(':', bad.find("://") + 3);
        bad = colon < at ? bad.substr(0, colon + 1) + "hunter2-wrong" + bad.substr(at)
                         : bad.substr(0, at) + ":hunter2-wrong" + bad.substr(at);
        bad = bad.substr(0, bad.rfind('/') + 1) + "no_such_db";
    }
    ValueMap config = config_for(unique_name("bad"), 1);
    config.insert_or_assign("connection_string", Value(bad));
    auto events = std::make_shared<diag::CapturingConsumer>();
    diag::set_global_consumer(events);
    auto refused = run(*connection_factory_, config, R"({"action": "connect"})");
    diag::set_global_consumer(nullptr);
    ASSERT_FALSE(refused);
    const auto failures = events->events_with_message("Database connection failed");
    ASSERT_EQ(failures.size(), 1u);
    for (const auto& e : events->events()) {
        EXPECT_EQ(e.plain_text.find("hunter2"), std::string::npos) << e.plain_text;
        EXPECT_EQ(e.plain_text.find(url_), std::string::npos) << e.plain_text;
    }
    EXPECT_EQ(refused.error().to_string(), "node execution failed: failed to connect to database (check connection string and network)");
}

// A separate-action transaction as another client sees it: nothing until the
// commit, nothing at all after a rollback; a query on the same pool outside
// it never runs inside it.
TEST_P(SqlNodesTest, SeparateActionTransactionIsPinnedToOneConnection) {
    ASSERT_TRUE(exec(fmt::format("CREATE TABLE {} (n INTEGER)", table_)));
    for (const bool commit : {true, false}) {
        auto begun = transaction(R"({"action": "begin"})");
        ASSERT_TRUE(begun) << begun.error().to_string();
        const std::string id(begun->find("transaction_id")->as_string());
        EXPECT_TRUE(id.starts_with("txn_"));
        auto inserted = query(fmt::format("INSERT INTO {} (n) VALUES (7)", table_), "null", "{}", id);
        ASSERT_TRUE(inserted) << inserted.error().to_string();
        EXPECT_EQ(rows_json(fmt::format("SELECT count(*) AS c FROM {}", table_)), commit ? R"([{"c":0}])" : R"([{"c":1}])");
        EXPECT_EQ(count_rows(), commit ? "0" : "1");
        // Inside, the transaction sees its own row.
        auto inside = query(fmt::format("SELECT count(*) AS c FROM {}", table_), "null", "{}", id);
        ASSERT_TRUE(inside);
        EXPECT_EQ(base::json::to_json(*inside->find("rows")), commit ? R"([{"c":1}])" : R"([{"c":2}])");
        auto ended = transaction(fmt::format(R"({{"action": "{}", "transaction_id": "{}"}})",
                                             commit ? "commit" : "rollback", id));
        ASSERT_TRUE(ended) << ended.error().to_string();
        EXPECT_EQ(ended->find("status")->as_string(), commit ? "committed" : "rolled_back");
        EXPECT_EQ(count_rows(), "1");
        // An ended transaction takes no more statements and cannot commit.
        EXPECT_EQ(outcome_json(transaction(fmt::format(R"({{"action": "commit", "transaction_id": "{}"}})", id))),
                  fmt::format("node execution failed: transaction '{}' is not open", id));
    }
}

TEST_P(SqlNodesTest, SavepointsRunInsideThePinnedTransaction) {
    ASSERT_TRUE(exec(fmt::format("CREATE TABLE {} (n INTEGER)", table_)));
    auto begun = transaction(R"({"action": "begin"})");
    ASSERT_TRUE(begun);
    const std::string id(begun->find("transaction_id")->as_string());
    ASSERT_TRUE(query(fmt::format("INSERT INTO {} (n) VALUES (1)", table_), "null", "{}", id));
    auto sp = transaction(fmt::format(R"({{"action": "savepoint", "transaction_id": "{}", "savepoint_name": "sp_1"}})", id));
    ASSERT_TRUE(sp) << sp.error().to_string();
    ASSERT_TRUE(query(fmt::format("INSERT INTO {} (n) VALUES (2)", table_), "null", "{}", id));
    auto back = transaction(
        fmt::format(R"({{"action": "rollback_to_savepoint", "transaction_id": "{}", "savepoint_name": "sp_1"}})", id));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->find("status")->as_string(), "rolled_back_to_savepoint");
    ASSERT_TRUE(transaction(fmt::format(R"({{"action": "commit", "transaction_id": "{}"}})", id)));
    EXPECT_EQ(observe(fmt::format("SELECT n FROM {}", table_)), "1");
    // A name that could change the statement is refused before the database.
    EXPECT_EQ(outcome_json(transaction(R"({"action": "savepoint", "savepoint_name": "a; DROP TABLE x"})")),
              "invalid input 'savepoint_name': expected non-empty alphanumeric characters and underscores, got a; DROP "
              "TABLE x");
}

TEST_P(SqlNodesTest, IdleTransactionIsRolledBackAndItsConnectionReturned) {
    ASSERT_TRUE(exec(fmt::format("CREATE TABLE {} (n INTEGER)", table_)));
    auto begun = transaction(R"({"action": "begin"})", R"({"idle_timeout_ms": 150})");
    ASSERT_TRUE(begun);
    const std::string id(begun->find("transaction_id")->as_string());
    ASSERT_TRUE(query(fmt::format("INSERT INTO {} (n) VALUES (1)", table_), "null", "{}", id));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(outcome_json(transaction(fmt::format(R"({{"action": "commit", "transaction_id": "{}"}})", id))),
              fmt::format("node execution failed: transaction '{}' is not open", id));
    EXPECT_EQ(count_rows(), "0");
    EXPECT_EQ(rows_json(fmt::format("SELECT count(*) AS c FROM {}", table_)), R"([{"c":0}])");
}

TEST_P(SqlNodesTest, BeginAndExecuteCommitsAllOrNothing) {
    ASSERT_TRUE(exec(fmt::format("CREATE TABLE {} (n INTEGER)", table_)));
    const std::string insert2 = fmt::format("INSERT INTO {} (n) VALUES (1), (2)", table_);
    const std::string insert3 = fmt::format("INSERT INTO {} (n) VALUES (3), (4), (5)", table_);
    auto done = transaction(fmt::format(R"({{"action": "begin_and_execute", "queries": [{{"query": "{}"}}, {{"query": "{}"}}]}})",
                                        insert2, insert3),
                            R"({"isolation_level": "serializable"})");
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(done->find("rows_affected")->as_int(), 5);
    EXPECT_EQ(base::json::to_json(*done->find("results")),
              R"([{"query_index":0,"rows_affected":2,"status":"ok"},{"query_index":1,"rows_affected":3,"status":"ok"}])");
    auto failed = transaction(fmt::format(
        R"j({{"action": "begin_and_execute", "queries": [{{"query": "{}"}}, {{"query": "INSERT INTO no_such_table_x VALUES (1)"}}]}})j",
        insert2));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().to_string().starts_with("node execution failed: transaction query 1 failed (rolled back): "))
        << failed.error().to_string();
    EXPECT_EQ(count_rows(), "5");
}

// Shutting the run's resources down rolls back what is still open on the
// pool, closes the pool and withdraws its key.
TEST_P(SqlNodesTest, ResourceShutdownRollsBackAndClosesThePool) {
    ASSERT_TRUE(exec(fmt::format("CREATE TABLE {} (n INTEGER)", table_)));
    core::ExecutionContext ctx = ctx_;
    ctx.resource_registry = std::make_shared<core::ResourceRegistry>();
    const std::string key = unique_name("owned");
    ASSERT_TRUE(run(*connection_factory_, config_for(key, 2), R"({"action": "connect"})", &ctx));
    EXPECT_EQ(ctx.resource_registry->count(), 1u);
    ValueMap in = inputs_of(R"({"action": "begin"})");
    in.insert_or_assign("pool", Value(key));
    auto begun = run(*transaction_factory_, {}, base::json::to_json(in), &ctx);
    ASSERT_TRUE(begun) << begun.error().to_string();
    ValueMap q;
    q.insert_or_assign("pool", Value(key));
    q.insert_or_assign("query", Value(fmt::format("INSERT INTO {} (n) VALUES (1)", table_)));
    q.insert_or_assign("transaction_id", *begun->find("transaction_id"));
    ASSERT_TRUE(run(*query_factory_, {}, base::json::to_json(q), &ctx));
    vantiro::testing::run(ctx.resource_registry->shutdown_all());
    EXPECT_EQ(registry_->get(key), nullptr);
    EXPECT_EQ(count_rows(), "0");
}

TEST_P(SqlNodesTest, IsolationLevelIsApplied) {
    if (std::string(GetParam().name) != "postgres") GTEST_SKIP() << "read back on PostgreSQL only";
    auto begun = transaction(R"({"action": "begin"})", R"({"isolation_level": "repeatable_read"})");
    ASSERT_TRUE(begun);
    const std::string id(begun->find("transaction_id")->as_string());
    auto level = query("SELECT current_setting('transaction_isolation') AS l", "null", "{}", id);
    ASSERT_TRUE(level);
    EXPECT_EQ(base::json::to_json(*level->find("rows")), R"([{"l":"repeatable read"}])");
    ASSERT_TRUE(transaction(fmt::format(R"({{"action": "rollback", "transaction_id": "{}"}})", id)));
}

// What a transaction reads of a row committed by another connection in the
// meantime follows the configured level on both servers, whose defaults
// differ (PostgreSQL reads committed rows, MariaDB repeats its first read).
TEST_P(SqlNodesTest, IsolationLevelDecidesWhatASecondReadSees) {
    if (std::string(GetParam().name) == "sqlite") GTEST_SKIP() << "SQLite has one writer and no such levels";
    ASSERT_TRUE(exec(fmt::format("CREATE TABLE {} (n INTEGER)", table_)));
    const std::string count = fmt::format("SELECT count(*) AS c FROM {}", table_);
    for (const auto& [level, second] : {std::pair<const char*, const char*>{"read_committed", R"([{"c":1}])"},
                                        {"repeatable_read", R"([{"c":0}])"}}) {
        ASSERT_TRUE(exec(fmt::format("DELETE FROM {}", table_)));
        auto begun = transaction(R"({"action": "begin"})", fmt::format(R"({{"isolation_level": "{}"}})", level));
        ASSERT_TRUE(begun) << begun.error().to_string();
        const std::string id(begun->find("transaction_id")->as_string());
        auto first = query(count, "null", "{}", id);
        ASSERT_TRUE(first) << first.error().to_string();
        EXPECT_EQ(base::json::to_json(*first->find("rows")), R"([{"c":0}])") << level;
        ASSERT_TRUE(exec(fmt::format("INSERT INTO {} (n) VALUES (1)", table_)));
        auto again = query(count, "null", "{}", id);
        ASSERT_TRUE(again) << again.error().to_string();
        EXPECT_EQ(base::json::to_json(*again->find("rows")), second) << level;
        ASSERT_TRUE(transaction(fmt::format(R"({{"action": "rollback", "transaction_id": "{}"}})", id)));
    }
}

// On PostgreSQL a COMMIT can fail (a deferred constraint), and a failed
// statement aborts the whole transaction: either way the commit is reported
// as failed, nothing of the transaction stays, and the connection goes back
// to the pool with no transaction open (a later statement commits at once).
TEST_P(SqlNodesTest, FailedCommitLeavesNoTransactionOpen) {
    if (std::string(GetParam().name) != "postgres") GTEST_SKIP() << "deferred constraints and aborted transactions";
    ASSERT_TRUE(exec(fmt::format("CREATE TABLE {} (n INTEGER UNIQUE DEFERRABLE INITIALLY DEFERRED)", table_)));
    const std::string insert = fmt::format("INSERT INTO {} (n) VALUES (1)", table_);
    const auto begin = [&] {
        auto begun = transaction(R"({"action": "begin"})");
        return begun ? std::string(begun->find("transaction_id")->as_string()) : std::string();
    };
    const auto commit = [&](const std::string& id) {
        return outcome_json(transaction(fmt::format(R"({{"action": "commit", "transaction_id": "{}"}})", id)));
    };

    std::string id = begin();
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(query(insert, "null", "{}", id));
    ASSERT_TRUE(query(insert, "null", "{}", id));  // the duplicate is only checked at COMMIT
    EXPECT_TRUE(commit(id).starts_with("node execution failed: failed to commit transaction: ")) << commit(id);
    EXPECT_EQ(commit(id), fmt::format("node execution failed: transaction '{}' is not open", id));
    EXPECT_EQ(count_rows(), "0");

    id = begin();
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(query(insert, "null", "{}", id));
    EXPECT_FALSE(query("SELECT 1 / 0", "null", "{}", id));
    EXPECT_EQ(commit(id), fmt::format("node execution failed: failed to commit transaction: a statement of "
                                      "transaction '{}' failed; it was rolled back",
                                      id));
    EXPECT_EQ(count_rows(), "0");

    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(exec(fmt::format("INSERT INTO {} (n) VALUES ({})", table_, 10 + i)));
        EXPECT_EQ(count_rows(), std::to_string(i + 1));
    }
}

// Named parameters: the dialect's placeholder, never inside a literal, a
// quoted name or a comment; one argument per occurrence.
TEST(SqlPlaceholders, NamedParametersBecomeEachDatabasesPlaceholders) {
    using D = SqlDialect;
    struct Case {
        D dialect;
        const char* text;
        const char* expected;  // the rewritten text, then " | " and the arguments
    };
    const Case cases[] = {
        {D::Postgres, "SELECT :a, :b, :a", "SELECT $1, $2, $3 | 1,2,1"},
        {D::MySql, "SELECT :a, :b, :a", "SELECT ?, ?, ? | 1,2,1"},
        {D::Sqlite, "SELECT :a, :b, :a", "SELECT ?, ?, ? | 1,2,1"},
        {D::Postgres, "SELECT x::int = :a", "SELECT x::int = $1 | 1"},
        {D::Postgres, R"(SELECT ':b', ":b", E'\':b', $$ :b $$, $t$:b$t$ -- :b
/* /* :b */ :b */ :a)",
         R"(SELECT ':b', ":b", E'\':b', $$ :b $$, $t$:b$t$ -- :b
/* /* :b */ :b */ $1 | 1)"},
        {D::MySql, R"(SELECT ':b\' :b', ":b", `:b`, # :b
-- :b
/* :b */ 1--:a)",
         R"(SELECT ':b\' :b', ":b", `:b`, # :b
-- :b
/* :b */ 1--? | 1)"},
        {D::Sqlite, R"(SELECT ':b''', [:b], `:b`, ":b" /* :b */ -- :b
, :a)",
         R"(SELECT ':b''', [:b], `:b`, ":b" /* :b */ -- :b
, ? | 1)"},
        {D::Postgres, "SELECT :a\u00e9", "SELECT $1\u00e9 | 1"},
    };
    ValueMap params;
    params.insert_or_assign("a", Value(1));
    params.insert_or_assign("b", Value(2));
    for (const Case& c : cases) {
        auto q = rewrite_named_placeholders(c.text, &params, c.dialect);
        ASSERT_TRUE(q) << c.text;
        std::string args;
        for (const auto& v : q->binds) args += (args.empty() ? "" : ",") + std::to_string(std::get<std::int64_t>(v));
        EXPECT_EQ(q->sql + " | " + args, c.expected) << c.text;
        EXPECT_TRUE(uses_named_placeholders(c.text, c.dialect)) << c.text;
    }
    EXPECT_FALSE(uses_named_placeholders("SELECT a::text, ':x' FROM t -- :y", D::Postgres));
    EXPECT_FALSE(uses_named_placeholders("SELECT ?", D::MySql));
    // Arrays and objects travel as their JSON text.
    ValueMap nested;
    nested.insert_or_assign("j", *base::json::from_json<Value>(R"({"k": [1, "x"]})"));
    auto q = rewrite_named_placeholders("SELECT :j", &nested, D::Sqlite);
    ASSERT_TRUE(q);
    EXPECT_EQ(std::get<std::string>(q->binds.at(0)), R"({"k":[1,"x"]})");
}

TEST(SqlPoolRegistry, HoldsSixtyFourPoolsAndRefusesTheNext) {
    auto registry = std::make_shared<PoolRegistry>();
    core::ExecutionContext ctx;
    auto extensions = std::make_shared<core::Extensions>();
    extensions->set(PoolRegistryHandle{registry});
    ctx.extensions = extensions;
    auto factory = make_database_connection_factory();
    const auto connect = [&](int i, int max_connections = 1) {
        ValueMap config;
        config.insert_or_assign("connection_string", Value("sqlite::memory:"));
        config.insert_or_assign("pool_key", Value(fmt::format("k{}", i)));
        config.insert_or_assign("max_connections", Value(max_connections));
        auto node = factory->create(std::move(config));
        return vantiro::testing::run((*node)->execute(inputs_of(R"({"action": "connect"})"), ctx));
    };
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(connect(i)) << i;
    EXPECT_EQ(outcome_json(connect(64)),
              "node execution failed: cannot register pool 'k64': pool registry capacity exceeded (max 64 pools)");
    auto again = connect(0);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(base::json::to_json(*again),
              R"({"connected":true,"driver":"sqlite","idle_connections":0,"latency_ms":0,"pool_key":"k0","pool_size":1})");
    EXPECT_EQ(registry->size(), 64u);
    EXPECT_EQ(outcome_json(connect(65, 0)),
              "node execution failed: cannot connect pool 'k65': max_connections must be at least 1");
    // Runs without a registry of their own share the process-wide one.
    EXPECT_NE(resolve_pool_registry(core::ExecutionContext{}), registry);
    EXPECT_EQ(resolve_pool_registry(core::ExecutionContext{}), default_pool_registry());
}

}  // namespace
}  // namespace vantiro::nodes::sql

namespace vantiro::nodes::sql {
namespace {

// The connection node's four actions and its refusals, on in-memory SQLite.
TEST(DatabaseConnectionNode, ActionsAndRefusals) {
    core::ExecutionContext ctx;
    auto extensions = std::make_shared<core::Extensions>();
    extensions->set(PoolRegistryHandle{std::make_shared<PoolRegistry>()});
    ctx.extensions = extensions;
    auto factory = make_database_connection_factory();
    const auto act = [&](std::string_view config, std::string_view inputs) {
        auto node = factory->create(inputs_of(config));
        auto r = vantiro::testing::run((*node)->execute(inputs_of(inputs), ctx));
        if (r) r->erase("latency_ms");
        return outcome_json(r);
    };
    const char* memory = R"({"connection_string": "sqlite::memory:", "max_connections": 1, "idle_timeout_ms": 5000})";
    struct Case {
        const char* config;
        const char* inputs;
        const char* expected;
    };
    const Case cases[] = {
        {"{}", R"({"action": 1})", "missing required input: action"},
        {"{}", R"({"action": "Connect"})",
         "invalid input 'action': expected one of: connect, ping, disconnect, pool_status, got Connect"},
        {"{}", R"({"action": "ping"})", "node execution failed: no pool registered under key 'default'"},
        {R"({"connection_string_env": "VANTIRO_TEST_UNSET_URL_X"})", R"({"action": "connect"})",
         "node execution failed: connection string not found: neither 'connection_string' config nor "
         "'VANTIRO_TEST_UNSET_URL_X' environment variable is set"},
        {R"({"connection_string": ""})", R"({"action": "connect"})",
         "node execution failed: failed to connect to database (check connection string and network)"},
        {memory, R"({"action": "connect"})",
         R"({"connected":true,"driver":"sqlite","idle_connections":0,"pool_key":"default","pool_size":1})"},
        {memory, R"({"action": "ping"})",
         R"({"connected":true,"driver":"detected","idle_connections":1,"pool_key":"default","pool_size":1})"},
        {memory, R"({"action": "pool_status"})",
         R"({"connected":true,"driver":"detected","idle_connections":1,"pool_key":"default","pool_size":1})"},
        {memory, R"({"action": "disconnect"})",
         R"({"connected":false,"driver":"none","idle_connections":0,"pool_key":"default","pool_size":0})"},
        {memory, R"({"action": "pool_status"})",
         R"({"connected":false,"driver":"none","idle_connections":0,"pool_key":"default","pool_size":0})"},
    };
    auto events = std::make_shared<diag::CapturingConsumer>();
    diag::set_global_consumer(events);
    for (const Case& c : cases) EXPECT_EQ(act(c.config, c.inputs), c.expected) << c.config << " " << c.inputs;
    diag::set_global_consumer(nullptr);
    // The single in-memory connection is never recycled, and the node says so once.
    const auto pinned = events->events_with_message(
        "pinning pool max_lifetime/idle_timeout to None for a single-connection in-memory SQLite pool; recycling "
        "the sole connection would destroy the in-memory database");
    ASSERT_EQ(pinned.size(), 1u);
    EXPECT_EQ(pinned[0].value("ignored_idle_timeout_ms"), "5000");
}

}  // namespace
}  // namespace vantiro::nodes::sql

#include "nodes/sql/open_transactions.hpp"

namespace vantiro::nodes::sql {
namespace {

// The process-wide table of open transactions is bounded: once it is full a
// begin is refused before it takes a connection, and an ended transaction
// makes room again.
TEST(SqlOpenTransactions, FullTableRefusesBeginUntilOneEnds) {
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("vantiro-open-txns-{}", ::getpid());
    std::filesystem::create_directories(dir);
    core::ExecutionContext ctx;
    auto extensions = std::make_shared<core::Extensions>();
    extensions->set(PoolRegistryHandle{std::make_shared<PoolRegistry>()});
    ctx.extensions = extensions;
    OpenTransactions& table = OpenTransactions::instance();
    const std::size_t capacity = table.capacity();
    ValueMap pool_config;
    pool_config.insert_or_assign("connection_string", Value("sqlite:" + (dir / "db.sqlite").string() + "?mode=rwc"));
    pool_config.insert_or_assign("pool_key", Value("bounded"));
    pool_config.insert_or_assign("max_connections", Value(static_cast<std::int64_t>(capacity) + 1));
    auto connection = make_database_connection_factory();
    const auto act = [&](const core::NodeFactory& factory, ValueMap config, std::string_view inputs) {
        auto node = factory.create(std::move(config));
        ValueMap in = inputs_of(inputs);
        in.insert_or_assign("pool", Value("bounded"));
        return vantiro::testing::run((*node)->execute(std::move(in), ctx));
    };
    ASSERT_TRUE(act(*connection, pool_config, R"({"action": "connect"})"));
    auto transactions = make_sql_transaction_factory();
    const auto begin = [&] { return act(*transactions, {}, R"({"action": "begin"})"); };
    const auto end = [&](const std::string& id, std::string_view action) {
        return act(*transactions, {}, fmt::format(R"({{"action": "{}", "transaction_id": "{}"}})", action, id));
    };

    std::vector<std::string> open;
    while (table.size() < capacity) {
        auto begun = begin();
        ASSERT_TRUE(begun) << begun.error().to_string();
        open.emplace_back(begun->find("transaction_id")->as_string());
    }
    const std::string full = fmt::format(
        "node execution failed: cannot begin transaction: {0} transactions are already open (max {0})", capacity);
    EXPECT_EQ(outcome_json(begin()), full);
    EXPECT_EQ(table.size(), capacity);
    ASSERT_TRUE(end(open.back(), "commit"));
    open.pop_back();
    auto again = begin();
    ASSERT_TRUE(again) << again.error().to_string();
    open.emplace_back(again->find("transaction_id")->as_string());
    EXPECT_EQ(outcome_json(begin()), full);

    for (const std::string& id : open) EXPECT_TRUE(end(id, "rollback")) << id;
    EXPECT_LT(table.size(), capacity);
    EXPECT_TRUE(act(*connection, pool_config, R"({"action": "disconnect"})"));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantiro::nodes::sql
