// The express API's create plus read by key on a SQLite file against the
// sqlite3 C API running the same statements (an INSERT ... RETURNING of the
// key, then the SELECT of the row by key) on one connection with the same
// session settings, prepared once. One caller; each figure is the best of a
// few alternating rounds. The express side also looks the model up, builds
// and proves its statements, binds values, decodes and masks each row.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "tarnwell/express/express.hpp"

namespace {

using namespace vantiro;
using namespace vantiro::tarnwell;
using Clock = std::chrono::steady_clock;

constexpr int kOps = 3000;
constexpr int kRounds = 3;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_tarnwell_express: %s\n", what.c_str());
    std::exit(1);
}

ModelDefinition note_model() {
    ModelDefinition m("Note", "bench_notes");
    FieldDef id("id", FieldKind::Integer);
    id.is_primary_key = true;
    id.is_nullable = false;
    FieldDef title("title", FieldKind::Text);
    title.is_nullable = false;
    m.fields = {id, title, FieldDef("score", FieldKind::Float)};
    for (auto& f : m.fields) f.classification = DataClassification::Public;
    return m;
}

// One coroutine runs the whole round, as an asynchronous caller would.
boost::asio::awaitable<double> express_round(TarnWellExpress& express) {
    const auto start = Clock::now();
    for (int i = 0; i < kOps; ++i) {
        core::ValueMap record;
        record.insert_or_assign("title", core::Value("a note"));
        record.insert_or_assign("score", core::Value(1.5));
        auto created = co_await express.create("Note", std::move(record));
        if (!created) die(created.error().to_string());
        auto read = co_await express.read("Note", *created->find("id"));
        if (!read || !*read) die("express read");
    }
    co_return kOps / std::chrono::duration<double>(Clock::now() - start).count();
}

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
        sqlite3_bind_text(ins, 1, "a note", -1, SQLITE_STATIC);
        sqlite3_bind_double(ins, 2, 1.5);
        if (sqlite3_step(ins) != SQLITE_ROW) die("raw insert");
        const sqlite3_int64 id = sqlite3_column_int64(ins, 0);
        sqlite3_reset(ins);
        sqlite3_bind_int64(sel, 1, id);
        if (sqlite3_step(sel) != SQLITE_ROW) die("raw select");
        (void)sqlite3_column_int64(sel, 0);
        (void)sqlite3_column_text(sel, 1);
        (void)sqlite3_column_double(sel, 2);
        sqlite3_reset(sel);
    }
    const double r = kOps / std::chrono::duration<double>(Clock::now() - start).count();
    sqlite3_finalize(ins);
    sqlite3_finalize(sel);
    return r;
}

}  // namespace

int main() {
    const auto dir = std::filesystem::temp_directory_path() / ("vantiro-bench-express-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "bench.db").string();

    async::RuntimeOptions options;
    options.worker_threads = 2;
    auto rt = async::Runtime::create(options);
    if (!rt) die("runtime");
    TarnWellConfig config;
    config.database_url = "sqlite:" + file + "?mode=rwc";
    config.pool_size = PoolSize::fixed(1);
    config.test_mode = true;
    auto engine = async::block_on(**rt, TarnWell::open(config));
    if (!engine) die(engine.error().to_string());
    auto express = TarnWellExpress::over(*engine);
    if (!express->register_model(note_model())) die("register");
    if (auto t = async::block_on(**rt, express->create_tables()); !t) die(t.error().to_string());

    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) die("sqlite open");
    for (const auto& s : session_setup_statements(Dialect::Sqlite)) sqlite3_exec(db, s.c_str(), nullptr, nullptr, nullptr);

    double ours = 0, raw = 0;
    for (int round = 0; round < kRounds; ++round) {
        ours = std::max(ours, async::block_on(**rt, express_round(*express)));
        raw = std::max(raw, raw_round(db));
    }
    std::printf("%-28s %12s %12s %8s\n", "express (SQLite file)", "ours op/s", "sqlite3 op/s", "ratio");
    std::printf("%-28s %12.0f %12.0f %7.2fx\n", "create + read by key", ours, raw, raw / ours);

    sqlite3_close(db);
    async::block_on(**rt, express->close());
    std::filesystem::remove_all(dir);
    return 0;
}
