// The express API against the databases' own C APIs, one caller, each figure
// the best of a few alternating rounds:
// - create plus read by key on a SQLite file against sqlite3 running the same
//   statements (an INSERT ... RETURNING of the key, then the SELECT of the row
//   by key) on one connection with the same session settings, prepared once;
// - bulk_create of 10,000 rows on PostgreSQL against libpq sending the same
//   one multi-row INSERT ... RETURNING of the keys, and against COPY FROM
//   STDIN (no keys back: the ceiling); on MariaDB against Connector/C's
//   prepared multi-row INSERT. bulk_create also validates every item and
//   gives back the created rows.
// The express side also looks the model up, builds and proves its
// statements, binds values, decodes and masks each row. The servers come
// from scripts/services.sh (VANTIRO_TEST_PG_URL and VANTIRO_TEST_MYSQL_URL, or
// build/services/*.url); without them their rows are skipped.
#include <libpq-fe.h>
#include <mysql.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/async/block_on.hpp"
#include "bench_support.hpp"
#include "tarnwell_bench_support.hpp"
#include "base/async/runtime.hpp"
#include "base/sql/driver/mysql_url.hpp"
#include "tarnwell/express/express.hpp"
#include "tarnwell/statements/ddl.hpp"

namespace {

using namespace vantiro;
using namespace vantiro::tarnwell;
using Clock = std::chrono::steady_clock;

// One operation is a create and the read that follows it, so 3000 of them in half a second count
// as 6000 op/s.
constexpr int kOps = 3000;
constexpr int kRounds = 3;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_tarnwell_express: %s\n", what.c_str());
    std::exit(1);
}


// Runs one timed round on the peer's own connection and returns pairs per second. Both statements
// are prepared before the clock starts and finalized after it stops, so only binding, stepping and
// resetting are measured.
double raw_round(sqlite3* db) {
    sqlite3_stmt *ins = nullptr, *sel = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO \"bench_notes\" (\"title\", \"score\") VALUES (?, ?) RETURNING \"id\"", -1,
                           &ins, nullptr) != SQLITE_OK)
        die(sqlite3_errmsg(db));
    if (sqlite3_prepare_v2(db, "SELECT \"id\", \"title\", \"score\" FROM \"bench_notes\" WHERE \"id\" = ?", -1, &sel,
                           nullptr) != SQLITE_OK)
        die(sqlite3_errmsg(db));
    const auto start = Clock::now();
    for (int i = 0; i < kOps; ++i) {
        // SQLITE_STATIC tells SQLite not to copy the text, which holds because a string literal
        // lives for the whole program. Parameters count from 1, result columns from 0.
        sqlite3_bind_text(ins, 1, "a note", -1, SQLITE_STATIC);
        sqlite3_bind_double(ins, 2, 1.5);
        // With RETURNING, the first step performs the insert and yields the new key as a row. The
        // key must be read before the next step, which ends the row.
        if (sqlite3_step(ins) != SQLITE_ROW) die("raw insert");
        const sqlite3_int64 id = sqlite3_column_int64(ins, 0);
        // Stepped to the end, as any client does: only then does SQLite run
        // its automatic checkpoint (a statement reset half-way commits
        // without it, and the WAL would grow without bound).
        if (sqlite3_step(ins) != SQLITE_DONE) die("raw insert end");
        // A statement that has been stepped must be reset before it accepts new bindings.
        sqlite3_reset(ins);
        sqlite3_bind_int64(sel, 1, id);
        if (sqlite3_step(sel) != SQLITE_ROW) die("raw select");
        (void)sqlite3_column_int64(sel, 0);
        (void)sqlite3_column_text(sel, 1);
        (void)sqlite3_column_double(sel, 2);
        // Running to the end also finishes the read, so it holds no snapshot of the WAL while the
        // next insert commits.
        if (sqlite3_step(sel) != SQLITE_DONE) die("raw select end");
        sqlite3_reset(sel);
    }
    const double r = kOps / std::chrono::duration<double>(Clock::now() - start).count();
    sqlite3_finalize(ins);
    sqlite3_finalize(sel);
    return r;
}

// Two parameters per row make 20,000 per statement, below the 65,535 that both the PostgreSQL
// protocol and MySQL prepared statements allow. A larger count or more columns must stay within
// that.
constexpr int kBulkRows = 10'000;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Times one bulk_create and returns rows per second. The express object is held by reference and
// must outlive the coroutine, which holds here because callers block until it ends.
boost::asio::awaitable<double> express_bulk_round(TarnWellExpress& express) {
    std::vector<core::ValueMap> items;
    items.reserve(kBulkRows);
    for (int i = 0; i < kBulkRows; ++i) {
        core::ValueMap record;
        record.insert_or_assign("title", core::Value("note " + std::to_string(i)));
        record.insert_or_assign("score", core::Value(1.5 + i));
        items.push_back(std::move(record));
    }
    // The items are built before this point and moved into the call, so making them is not
    // counted.
    const auto start = Clock::now();
    auto created = co_await express.bulk_create("Note", std::move(items));
    if (!created) die(created.error().to_string());
    // The created rows come back from the call, so their number shows that the whole batch was
    // stored.
    if (created->size() != static_cast<std::size_t>(kBulkRows)) die("bulk_create row count");
    co_return kBulkRows / seconds_since(start);
}

// The rows as the peers send them: title and score texts.
std::vector<std::pair<std::string, std::string>> bulk_rows() {
    std::vector<std::pair<std::string, std::string>> rows;
    // std::to_string writes six decimals, so row 2 is "note 2" with "3.500000", the same value
    // that the express side sends as a double.
    for (int i = 0; i < kBulkRows; ++i) rows.emplace_back("note " + std::to_string(i), std::to_string(1.5 + i));
    return rows;
}

double pg_insert_round(PGconn* conn, const std::string& table) {
    const auto rows = bulk_rows();
    // The rows exist already, but building the statement text and the pointer list is counted, as
    // the express side builds its statement within its own timing too.
    const auto start = Clock::now();
    std::string sql = "INSERT INTO \"" + table + "\" (\"title\", \"score\") VALUES ";
    std::vector<const char*> values;
    values.reserve(rows.size() * 2);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i) sql += ", ";
        // Numbers run on across rows: row 0 uses $1 and $2, row 1 uses $3 and $4.
        sql += "($" + std::to_string(2 * i + 1) + ", $" + std::to_string(2 * i + 2) + ")";
        // Only pointers are stored. They stay valid because rows is const and lives until the
        // function returns.
        values.push_back(rows[i].first.c_str());
        values.push_back(rows[i].second.c_str());
    }
    sql += " RETURNING \"id\"";
    // With no types given the server infers them from the columns. Without lengths and formats
    // every value is read as null-terminated text, and the last 0 asks for results as text.
    PGresult* r = PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0);
    // RETURNING makes a successful insert report tuples, one for each row inserted, rather than a
    // plain command status.
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != kBulkRows) die(PQresultErrorMessage(r));
    PQclear(r);
    return kBulkRows / seconds_since(start);
}

double pg_copy_round(PGconn* conn, const std::string& table) {
    const auto rows = bulk_rows();
    const auto start = Clock::now();
    const std::string sql = "COPY \"" + table + "\" (\"title\", \"score\") FROM STDIN";
    PGresult* r = PQexec(conn, sql.c_str());
    if (PQresultStatus(r) != PGRES_COPY_IN) die(PQresultErrorMessage(r));
    PQclear(r);
    std::string data;
    // COPY's text format splits fields on tabs and rows on newlines. These titles and numbers
    // contain neither, nor a backslash, so they need no escaping: row 5 is sent as "note 5", a tab
    // and "6.500000".
    for (const auto& [title, score] : rows) data += title + "\t" + score + "\n";
    // A null error message ends the copy normally; any text there would make the server abort it.
    if (PQputCopyData(conn, data.data(), static_cast<int>(data.size())) != 1 || PQputCopyEnd(conn, nullptr) != 1)
        die(PQerrorMessage(conn));
    // Whether the rows were accepted is known only from this result, after the end of the data.
    // Results must then be read until null, or the connection would not take the next command.
    r = PQgetResult(conn);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) die(PQresultErrorMessage(r));
    PQclear(r);
    while ((r = PQgetResult(conn)) != nullptr) PQclear(r);
    return kBulkRows / seconds_since(start);
}

double mysql_insert_round(MYSQL* m, const std::string& table) {
    const auto rows = bulk_rows();
    const auto start = Clock::now();
    std::string sql = "INSERT INTO `" + table + "` (`title`, `score`) VALUES ";
    for (int i = 0; i < kBulkRows; ++i) sql += i ? ", (?, ?)" : "(?, ?)";
    MYSQL_STMT* stmt = mysql_stmt_init(m);
    if (mysql_stmt_prepare(stmt, sql.c_str(), sql.size())) die(mysql_stmt_error(stmt));
    // Sized in full beforehand, because each bind keeps the address of its element and a later
    // reallocation would leave it dangling.
    std::vector<double> scores(rows.size());
    // The vector zeroes every MYSQL_BIND, so fields that are not set below, such as the null
    // indicators, start out empty.
    std::vector<MYSQL_BIND> binds(rows.size() * 2);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        scores[i] = 1.5 + static_cast<double>(i);
        auto& t = binds[2 * i];
        t.buffer_type = MYSQL_TYPE_STRING;
        // The buffer field is not const because the same struct also receives results; for a
        // parameter the client only reads it.
        t.buffer = const_cast<char*>(rows[i].first.data());
        t.buffer_length = rows[i].first.size();
        auto& s = binds[2 * i + 1];
        s.buffer_type = MYSQL_TYPE_DOUBLE;
        s.buffer = &scores[i];
    }
    // Both calls return zero on success, and execute runs only if binding succeeded.
    if (mysql_stmt_bind_param(stmt, binds.data()) || mysql_stmt_execute(stmt)) die(mysql_stmt_error(stmt));
    // A non-zero insert id shows that the server generated keys. For a multi-row insert it is the
    // first of them, so this peer does not get the full list of keys back.
    if (mysql_stmt_affected_rows(stmt) != static_cast<my_ulonglong>(kBulkRows) || mysql_stmt_insert_id(stmt) == 0)
        die("mysql bulk insert");
    mysql_stmt_close(stmt);
    return kBulkRows / seconds_since(start);
}

// Opens an engine for the URL and puts the express layer over it. The model is registered before
// create_tables, which has only the registered models to work from. Any failure ends the program,
// so the result is ready to use.
std::shared_ptr<TarnWellExpress> open_express(async::Runtime& rt, const std::string& url, const std::string& table) {
    TarnWellConfig config;
    config.database_url = url;
    config.pool_size = PoolSize::fixed(2);
    config.test_mode = true;
    auto engine = async::block_on(rt, TarnWell::open(config));
    if (!engine) die(engine.error().to_string());
    auto express = TarnWellExpress::over(*engine);
    if (!express->register_model(bench::note_model(table))) die("register");
    if (auto t = async::block_on(rt, express->create_tables()); !t) die(t.error().to_string());
    return express;
}

void bench_bulk(async::Runtime& rt) {
    // The process id in the name keeps runs that share a server off each other's tables.
    const std::string table = "bench_bulk_" + std::to_string(::getpid());
    std::printf("\n%-28s %12s %12s %8s\n", "bulk_create of 10,000 rows", "ours rows/s", "peer rows/s", "ratio");
    if (const auto url = vantiro::bench::service_url("VANTIRO_TEST_PG_URL", "postgres.url"); !url.empty()) {
        auto express = open_express(rt, url, table);
        PGconn* conn = PQconnectdb(url.c_str());
        if (PQstatus(conn) != CONNECTION_OK) die(PQerrorMessage(conn));
        double ours = 0, insert = 0, copy = 0;
        // Figures are rates, so the best round is the largest. All writers add to one table that
        // is not emptied between rounds: PostgreSQL ends with 90,000 rows, MariaDB below with
        // 60,000.
        for (int round = 0; round < kRounds; ++round) {
            ours = std::max(ours, async::block_on(rt, express_bulk_round(*express)));
            insert = std::max(insert, pg_insert_round(conn, table));
            copy = std::max(copy, pg_copy_round(conn, table));
        }
        // As these are rates and not times, peer over ours above 1 means that the peer is faster:
        // 200,000 against 100,000 rows/s prints 2.00x.
        std::printf("%-28s %12.0f %12.0f %7.2fx\n", "postgresql vs INSERT", ours, insert, insert / ours);
        std::printf("%-28s %12.0f %12.0f %7.2fx\n", "postgresql vs COPY", ours, copy, copy / ours);
        PQfinish(conn);
        (void)async::block_on(rt, express->engine()->execute_statement("DROP TABLE IF EXISTS " + table));
        async::block_on(rt, express->close());
    } else {
        std::printf("postgresql: skipped (start it with scripts/services.sh start)\n");
    }
    if (const auto url = vantiro::bench::service_url("VANTIRO_TEST_MYSQL_URL", "mariadb.url"); !url.empty()) {
        auto express = open_express(rt, url, table);
        // Connector/C takes host, user, password, database and port separately, so the URL is
        // split first.
        auto u = *sql::driver::parse_mysql_url(url);
        MYSQL* m = mysql_init(nullptr);
        const my_bool on = 1;
        // Options take effect at connection time, so this has to stand between mysql_init and
        // mysql_real_connect. It makes the connection fail rather than go on without TLS.
        mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
        if (!mysql_real_connect(m, u.host.c_str(), u.user.c_str(), u.password.c_str(), u.database.c_str(), u.port,
                                nullptr, 0))
            die(mysql_error(m));
        double ours = 0, insert = 0;
        for (int round = 0; round < kRounds; ++round) {
            ours = std::max(ours, async::block_on(rt, express_bulk_round(*express)));
            insert = std::max(insert, mysql_insert_round(m, table));
        }
        std::printf("%-28s %12.0f %12.0f %7.2fx\n", "mariadb vs INSERT", ours, insert, insert / ours);
        mysql_close(m);
        (void)async::block_on(rt, express->engine()->execute_statement("DROP TABLE IF EXISTS " + table));
        async::block_on(rt, express->close());
    } else {
        std::printf("mariadb: skipped (start it with scripts/services.sh start)\n");
    }
}

}  // namespace

// An argument "create" or "bulk" runs that part alone (for profiling).
int main(int argc, char** argv) {
    // Empty when no argument is given, which runs both parts. The setup of the SQLite files
    // happens even for "bulk"; only its rounds and report are left out.
    const std::string only = argc > 1 ? argv[1] : "";
    const auto dir = std::filesystem::temp_directory_path() / ("vantiro-bench-express-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "bench.db").string();

    async::RuntimeOptions options;
    options.worker_threads = 2;
    auto rt = async::Runtime::create(options);
    if (!rt) die("runtime");
    TarnWellConfig config;
    config.database_url = "sqlite:" + file + "?mode=rwc";
    // A single connection, to match the one connection of the raw peer.
    config.pool_size = PoolSize::fixed(1);
    config.test_mode = true;
    auto engine = async::block_on(**rt, TarnWell::open(config));
    if (!engine) die(engine.error().to_string());
    auto express = TarnWellExpress::over(*engine);
    if (!express->register_model(bench::note_model("bench_notes"))) die("register");
    if (auto t = async::block_on(**rt, express->create_tables()); !t) die(t.error().to_string());

    // The peer has a file of its own with the same table: each side's WAL
    // then grows, and is checkpointed, by its own writes only.
    sqlite3* db = nullptr;
    const std::string raw_file = (dir / "raw.db").string();
    if (sqlite3_open(raw_file.c_str(), &db) != SQLITE_OK) die("sqlite open");
    // Applies the statements that the library lists for its own SQLite sessions, so both files
    // work under the same settings.
    for (const auto& s : session_setup_statements(Dialect::Sqlite)) sqlite3_exec(db, s.c_str(), nullptr, nullptr, nullptr);
    // The table comes from the same model and DDL builder as on the express side, so the two
    // cannot drift apart.
    const auto ddl = build_table_ddl(bench::note_model("bench_notes"));
    if (!ddl) die(ddl.error().to_string());
    for (const auto& s : *ddl)
        if (sqlite3_exec(db, s.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));

    double ours = 0, raw = 0;
    // The second condition gives zero rounds for "bulk". Otherwise the sides take turns, so that
    // load on the machine touches both.
    for (int round = 0; round < kRounds && only != "bulk"; ++round) {
        ours = std::max(ours, async::block_on(**rt, bench::express_create_read_round(*express, kOps, die)));
        raw = std::max(raw, raw_round(db));
    }
    if (only != "bulk") {
        std::printf("%-28s %12s %12s %8s\n", "express (SQLite file)", "ours op/s", "sqlite3 op/s", "ratio");
        std::printf("%-28s %12.0f %12.0f %7.2fx\n", "create + read by key", ours, raw, raw / ours);
    }

    // Both databases are closed before their folder is removed. sqlite3_close succeeds only with
    // no statement left open, which raw_round ensures by finalizing its two.
    sqlite3_close(db);
    async::block_on(**rt, express->close());
    std::filesystem::remove_all(dir);
    // Runs last, as it needs the runtime but none of the SQLite files deleted above.
    if (only != "create") bench_bulk(**rt);
    return 0;
}
