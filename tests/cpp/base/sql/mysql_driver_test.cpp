// The MySQL driver of the pool against the MariaDB server of scripts/services.sh
// (TLS on; the `vantiro` user is REQUIRE SSL, `vantiro_plain` is not).
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <random>

#include "base/async/race.hpp"
#include "base/async/sleep.hpp"
#include "base/sql/driver/mysql_url.hpp"
#include "base/sql/pool.hpp"
#include "sql_test_support.hpp"

using namespace vantiro;
using namespace vantiro::sql;
using vantiro::sql::testing::connect;
using vantiro::sql::testing::run;

namespace {

std::string with_query(const std::string& url, const std::string& pair) {
    return url + (url.find('?') == std::string::npos ? "?" : "&") + pair;
}

std::string unique_table(const char* stem) {
    static std::mt19937_64 rng(std::random_device{}());
    return fmt::format("{}_{:x}", stem, rng() & 0xffffffffffull);
}

// Every row of `table` by id, through a prepared statement (with a bind) or
// as a text query: the two protocols carry rows differently.
base::Result<QueryResult, SqlError> all_rows(Pool& pool, std::string_view columns, const std::string& table,
                                             bool prepared) {
    Query q(prepared ? fmt::format("SELECT {} FROM {} WHERE id >= ? ORDER BY id", columns, table)
                     : fmt::format("SELECT {} FROM {} ORDER BY id", columns, table));
    if (prepared) q.bind(0);
    return run(pool.execute(std::move(q)));
}

#define MYSQL_URL_OR_SKIP(var) VANTIRO_SERVICE_URL_OR_SKIP(var, "VANTIRO_TEST_MYSQL_URL", "mariadb.url")

std::string cipher_of(Pool& pool) {
    auto r = run(pool.execute(Query("SHOW STATUS LIKE 'Ssl_cipher'")));
    if (!r || r->rows.size() != 1) return "<no answer>";
    auto v = r->rows[0].get<std::string>("Value");
    return v ? *v : "<undecodable>";
}

TEST(MySqlDriver, ConnectsOverTlsAndRefusesPlaintextForARequireSslUser) {
    MYSQL_URL_OR_SKIP(url);
    auto pool = connect(with_query(url, "ssl-mode=REQUIRED"));
    ASSERT_TRUE(pool) << pool.error().display();
    EXPECT_EQ((*pool)->backend_name(), "MySQL");
    EXPECT_FALSE(cipher_of(**pool).empty());

    // The server's certificate checks out against the test CA.
    auto verified = connect(with_query(url, "ssl-mode=VERIFY_IDENTITY&ssl-ca=" + vantiro::testing::db_test_ca()));
    ASSERT_TRUE(verified) << verified.error().display();

    auto refused = connect(with_query(url, "ssl-mode=DISABLED"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), SqlErrorKind::Database);
    EXPECT_EQ(refused.error().code(), std::optional<std::string>("28000"));
}

TEST(MySqlDriver, TypedBindsRowsAndPlaceholders) {
    MYSQL_URL_OR_SKIP(url);
    auto pool = connect(url);
    ASSERT_TRUE(pool) << pool.error().display();
    auto& p = **pool;
    const std::string table = unique_table("mysql_t");
    ASSERT_TRUE(run(p.execute(Query(fmt::format(
        "CREATE TABLE {} (id INT PRIMARY KEY, name VARCHAR(40), score DOUBLE, flag BOOLEAN, data BLOB, "
        "big BIGINT UNSIGNED, at DATETIME)", table)))));
    // "$n" (the pool's common form, in any order) and "?" both bind.
    auto ins = run(p.execute(Query(fmt::format("INSERT INTO {} (name, id, score, flag, data) VALUES ($2, $1, $3, $4, $5)", table))
                                 .bind(1).bind("a '$1' ü").bind(2.5).bind(true).bind(Blob{0, 1, 255})));
    ASSERT_TRUE(ins) << ins.error().display();
    EXPECT_EQ(ins->rows_affected, 1u);
    ASSERT_TRUE(run(p.execute(Query(fmt::format("INSERT INTO {} (id, name, score, big, at) VALUES (?, ?, ?, ?, ?)", table))
                                  .bind(2).bind(Null{}).bind(Null{}).bind("18446744073709551615").bind("2024-05-06 07:08:09"))));

    for (bool prepared : {true, false}) {
        auto rows = all_rows(p, "id, name, score, flag, data, big, at", table, prepared);
        ASSERT_TRUE(rows) << rows.error().display();
        ASSERT_EQ(rows->rows.size(), 2u) << prepared;
        const Row& a = rows->rows[0];
        EXPECT_EQ(*a.get<std::int64_t>("id"), 1);
        EXPECT_EQ(*a.get<std::string>("name"), "a '$1' ü");
        EXPECT_EQ(*a.get<double>("score"), 2.5);
        EXPECT_EQ(*a.get<bool>("flag"), true);
        EXPECT_EQ(*a.get<Blob>("data"), (Blob{0, 1, 255}));
        const Row& b = rows->rows[1];
        EXPECT_EQ(b.get<std::optional<std::string>>("name")->has_value(), false);
        EXPECT_EQ(*b.get<std::string>("big"), "18446744073709551615");  // beyond int64: exact text
        EXPECT_EQ(*b.get<std::string>("at"), "2024-05-06 07:08:09");
    }

    auto upd = run(p.execute(Query(fmt::format("UPDATE {} SET score = ? WHERE id = ?", table)).bind(1.0).bind(99)));
    ASSERT_TRUE(upd);
    EXPECT_EQ(upd->rows_affected, 0u);

    // A duplicate key is a database error with the SQLSTATE of its class.
    auto dup = run(p.execute(Query(fmt::format("INSERT INTO {} (id) VALUES (?)", table)).bind(1)));
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().kind(), SqlErrorKind::Database);
    EXPECT_EQ(dup.error().code(), std::optional<std::string>("23000"));
    ASSERT_TRUE(run(p.execute(Query("DROP TABLE " + table))));
}

TEST(MySqlDriver, TransactionStateAndAfterConnectStatements) {
    MYSQL_URL_OR_SKIP(url);
    PoolOptions options;
    options.max_connections = 1;
    options.after_connect = {"SET NAMES utf8mb4", "SET @vantiro_marker = 7"};
    auto pool = connect(url, options);
    ASSERT_TRUE(pool) << pool.error().display();
    auto conn = run((*pool)->acquire());
    ASSERT_TRUE(conn);
    auto marker = run(conn->execute(Query("SELECT @vantiro_marker AS m, @@character_set_client AS cs")));
    ASSERT_TRUE(marker);
    EXPECT_EQ(*marker->rows[0].get<std::string>("cs"), "utf8mb4");
    EXPECT_FALSE(conn->in_transaction());
    ASSERT_TRUE(run(conn->begin()));
    EXPECT_TRUE(conn->in_transaction());
    ASSERT_TRUE(run(conn->rollback()));
    EXPECT_FALSE(conn->in_transaction());

    // A set-up statement that fails makes every acquisition time out.
    options.after_connect = {"SET NAMES no_such_charset"};
    options.acquire_timeout = std::chrono::milliseconds(300);
    auto broken = connect(url, options);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), SqlErrorKind::PoolTimedOut);
}

TEST(MySqlUrl, ParsesCredentialsHostAndKeys) {
    auto u = sql::driver::parse_mysql_url("mariadb://us%40er:p%3Ass@[::1]:3307/my%20db?ssl-mode=Verify_CA&ssl-ca=/x/ca.pem&charset=utf8mb4&other=1");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->user, "us@er");
    EXPECT_EQ(u->password, "p:ss");
    EXPECT_EQ(u->host, "::1");
    EXPECT_EQ(u->port, 3307);
    EXPECT_EQ(u->database, "my db");
    EXPECT_EQ(u->tls_mode, sql::driver::TlsMode::VerifyCa);
    EXPECT_EQ(u->ssl_ca, "/x/ca.pem");
    auto bad = sql::driver::parse_mysql_url("mysql://u:secret@h/db?ssl-mode=require");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display().find("secret"), std::string::npos);
    EXPECT_FALSE(sql::driver::parse_mysql_url("mysql://h:99999/db"));
}

}  // namespace

namespace {

// Waits on the server never hold a runtime thread: two slow statements on a
// one-worker runtime overlap, over TLS too. The server's own clock decides:
// each statement reads it before and after its sleep, and the second must
// start before the first has ended, however slowly this machine runs.
TEST(MySqlDriver, SlowStatementsOverlapOnOneWorker) {
    MYSQL_URL_OR_SKIP(url);
    VANTIRO_SERVICE_URL_OR_SKIP(plain, "VANTIRO_TEST_MYSQL_PLAIN_URL", "mariadb-plain.url");
    async::RuntimeOptions o;
    o.worker_threads = 1;
    auto rt = std::move(*async::Runtime::create(o));
    for (const std::string& target : {with_query(url, "ssl-mode=REQUIRED"), with_query(plain, "ssl-mode=DISABLED")}) {
        PoolOptions options;
        options.max_connections = 2;
        auto pool = async::block_on(*rt, Pool::connect(target, options));
        ASSERT_TRUE(pool) << pool.error().display();
        struct Span {
            std::int64_t begin = 0;
            std::int64_t end = 0;
        };
        auto slow = [&]() -> boost::asio::awaitable<Span> {
            auto r = co_await (*pool)->execute(
                Query("SELECT CAST(UNIX_TIMESTAMP(SYSDATE(6)) * 1000000 AS SIGNED) AS t0, SLEEP(1) AS s, "
                      "CAST(UNIX_TIMESTAMP(SYSDATE(6)) * 1000000 AS SIGNED) AS t1"));
            Span span;
            if (!r || r->rows.empty()) co_return span;
            auto begin = r->rows[0].get<std::int64_t>("t0");
            auto end = r->rows[0].get<std::int64_t>("t1");
            if (begin && end) {
                span.begin = *begin;
                span.end = *end;
            }
            co_return span;
        };
        Span first, second;
        std::thread other([&] { first = async::block_on(*rt, slow()); });
        second = async::block_on(*rt, slow());
        other.join();
        const auto suffix = target.substr(target.find('?'));
        ASSERT_GT(first.end, first.begin) << suffix;
        ASSERT_GT(second.end, second.begin) << suffix;
        EXPECT_LT(second.begin, first.end) << suffix;
        EXPECT_LT(first.begin, second.end) << suffix;
    }
}

}  // namespace

namespace {

// Over TLS as in plaintext, a statement's wait is an ordinary wait of the
// runtime: a time limit around it ends it (the limit's race cancels the
// wait and only then returns), whether the statement started on a runner
// or on the thread that blocks on the whole operation; the pool then lends a
// working connection.
TEST(MySqlDriver, TimeLimitEndsAStatementsWaitOnEverySession) {
    MYSQL_URL_OR_SKIP(url);
    VANTIRO_SERVICE_URL_OR_SKIP(plain, "VANTIRO_TEST_MYSQL_PLAIN_URL", "mariadb-plain.url");
    for (const std::string& target : {with_query(url, "ssl-mode=REQUIRED"), with_query(plain, "ssl-mode=DISABLED")}) {
        const auto suffix = target.substr(target.find('?'));
        PoolOptions options;
        options.max_connections = 1;
        auto pool = connect(target, options);
        ASSERT_TRUE(pool) << pool.error().display();
        auto limited = [&](bool on_runner) -> boost::asio::awaitable<bool> {
            // A hop to the runtime first: the statement then starts on a runner.
            if (on_runner) co_await async::sleep_for(std::chrono::milliseconds(1));
            auto r = co_await async::race((*pool)->execute(Query("SELECT SLEEP(5)")), async::CancellationToken(),
                                          std::chrono::milliseconds(200));
            co_return !r && r.error() == async::RaceStop::DeadlineExpired;
        };
        for (bool on_runner : {false, true}) {
            const auto start = std::chrono::steady_clock::now();
            const std::string where = suffix + (on_runner ? " on a runner" : " on the caller's thread");
            EXPECT_TRUE(run(limited(on_runner))) << where;
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << where;
            auto one = run((*pool)->execute(Query("SELECT ? AS one").bind(1)));
            ASSERT_TRUE(one) << suffix << ": " << one.error().display();
            EXPECT_EQ(*one->rows[0].get<std::int64_t>("one"), 1) << suffix;
        }
    }
}

// Values of several megabytes cross a TLS session both ways, as binds and as
// rows of both protocols: the TLS layer's reads and writes then span many
// records and find the socket not ready in between.
TEST(MySqlDriver, LargeValuesCrossATlsSession) {
    MYSQL_URL_OR_SKIP(url);
    auto pool = connect(with_query(url, "ssl-mode=REQUIRED"));
    ASSERT_TRUE(pool) << pool.error().display();
    auto& p = **pool;
    const std::string table = unique_table("mysql_big");
    ASSERT_TRUE(run(p.execute(Query(fmt::format("CREATE TABLE {} (id INT PRIMARY KEY, data LONGBLOB, note LONGTEXT)", table)))));
    Blob data(3 << 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
    std::string note(2 << 20, 'n');
    for (std::size_t i = 0; i < note.size(); i += 997) note[i] = static_cast<char>('a' + i % 26);
    for (int id : {1, 2}) {
        auto ins = run(p.execute(Query(fmt::format("INSERT INTO {} (id, data, note) VALUES (?, ?, ?)", table))
                                     .bind(id).bind(data).bind(note)));
        ASSERT_TRUE(ins) << ins.error().display();
    }
    for (bool prepared : {true, false}) {
        auto rows = all_rows(p, "id, data, note", table, prepared);
        ASSERT_TRUE(rows) << rows.error().display();
        ASSERT_EQ(rows->rows.size(), 2u) << prepared;
        for (const Row& row : rows->rows) {
            EXPECT_TRUE(*row.get<Blob>("data") == data) << "prepared=" << prepared;
            EXPECT_TRUE(*row.get<std::string>("note") == note) << "prepared=" << prepared;
        }
    }
    ASSERT_TRUE(run(p.execute(Query("DROP TABLE " + table))));
}

// An OpenSSL error left on a worker's thread by something else (a session
// the server ended, another library) belongs to nobody: a healthy TLS
// session running its statements on that thread must not take it for its
// own and report the connection lost.
TEST(MySqlDriver, AnErrorLeftOnTheThreadDoesNotFailAHealthyTlsSession) {
    MYSQL_URL_OR_SKIP(url);
    auto pool = connect(with_query(url, "ssl-mode=REQUIRED"));
    ASSERT_TRUE(pool) << pool.error().display();
    for (bool prepared : {false, true}) {
        auto r = run([&]() -> boost::asio::awaitable<base::Result<QueryResult, SqlError>> {
            ERR_raise(ERR_LIB_SSL, SSL_R_UNEXPECTED_EOF_WHILE_READING);
            Query q(prepared ? "SELECT ? AS one" : "SELECT 1 AS one");
            if (prepared) q.bind(1);
            co_return co_await (*pool)->execute(std::move(q));
        }());
        ASSERT_TRUE(r) << "prepared=" << prepared << ": " << r.error().display();
        auto one = r->rows.at(0).get<std::int64_t>("one");
        ASSERT_TRUE(one);
        EXPECT_EQ(*one, 1);
    }
}

}  // namespace
