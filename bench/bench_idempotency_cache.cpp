// Cached node results: a 200-node workflow (ten chains of twenty levels) run
// with input-scoped keys and a declared tenant. The first run fills the
// cache, the runs after it are served wholly from it. Per node we print what
// a cached run costs, what a run without any cache costs (the runtime's own
// per-node overhead), and the peer: a raw C-API loop (sqlite3 with a
// statement prepared once, or libpq PQexecParams) selecting the same keys
// with the store's lookup statement, in the same process and run. The aim is
// a cached node at most twice the raw lookup plus the per-node overhead.
//
// On a SQLite file and on PostgreSQL (VANTIRO_TEST_PG_URL or
// build/services/postgres.url, from scripts/services.sh start).
#include <libpq-fe.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "base/time/time_text.hpp"
#include "bench_support.hpp"
#include "core/node_api/execution_context.hpp"
#include "core/node_api/node_registry.hpp"
#include "core/runtime/runtime.hpp"
#include "core/stores/sql/infra_schema.hpp"
#include "core/stores/sql/sql_idempotency_store.hpp"
#include "core/workflow/builder.hpp"

namespace {

using namespace vantiro;
using Clock = std::chrono::steady_clock;
using core::Value;
using core::ValueMap;

constexpr int kChains = 10;
constexpr int kLevels = 20;
constexpr int kNodes = kChains * kLevels;
constexpr int kCachedRuns = 10;

// {"x": x}; built outside the coroutines (GCC 12 miscompiles braced
// initializers of string literals inside them).
ValueMap x_map(std::int64_t x) {
    ValueMap m;
    m.insert_or_assign("x", Value(x));
    return m;
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_idempotency_cache: %s\n", what.c_str());
    std::exit(1);
}

std::atomic<std::uint64_t> g_calls{0};

// Adds one to its input "x".
class Step final : public core::Node {
public:
    std::string_view type_name() const override { return "Step"; }
    const std::vector<core::ParamDef>& input_params() const override { return none_; }
    const std::vector<core::ParamDef>& output_params() const override { return none_; }
    core::NodeTask execute(ValueMap inputs, const core::ExecutionContext&) const override {
        g_calls.fetch_add(1, std::memory_order_relaxed);
        const Value* x = inputs.find("x");
        co_return core::NodeResult(x_map((x && x->is_int() ? x->as_int() : 0) + 1));
    }

private:
    std::vector<core::ParamDef> none_;
};

class StepFactory final : public core::NodeFactory {
public:
    StepFactory() { metadata_.type_name = "Step"; }
    core::CreateResult create(ValueMap) const override { return core::NodePtr(std::make_unique<Step>()); }
    const core::NodeMetadata& metadata() const override { return metadata_; }

private:
    core::NodeMetadata metadata_;
};

std::shared_ptr<const core::Workflow> workflow(const core::NodeRegistry& registry) {
    core::WorkflowBuilder b;
    for (int c = 0; c < kChains; ++c) {
        for (int l = 0; l < kLevels; ++l) {
            const std::string id = fmt::format("c{}n{}", c, l);
            b.add_node("Step", id);
            if (l > 0) b.connect(fmt::format("c{}n{}", c, l - 1), "x", id, "x");
        }
    }
    auto wf = std::move(b).build(registry);
    if (!wf) die(wf.error().to_string());
    return *wf;
}

// Nanoseconds per node of `runs` runs of `wf` on `runtime`.
double ns_per_node(async::Runtime& rt, core::Runtime& runtime, const std::shared_ptr<const core::Workflow>& wf,
                   int runs) {
    const auto start = Clock::now();
    for (int i = 0; i < runs; ++i) {
        auto r = async::block_on(rt, runtime.execute(wf, x_map(1)));
        if (!r) die(r.error().to_string());
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / (runs * kNodes);
}

// The keys of this benchmark's tenant (the table may hold others).
const char* kKeysSql = "SELECT idempotency_key FROM _vantiro_idempotency WHERE idempotency_key LIKE 'input:bench/%'";
const char* kGetSql = "SELECT result FROM _vantiro_idempotency WHERE idempotency_key = $1 AND expires_at >= $2";

// Nanoseconds per key of `rounds` rounds of raw lookups of every cached key.
double raw_sqlite_ns(const std::string& path, int rounds) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        die("sqlite open");
    }
    sqlite3_busy_timeout(db, 5000);
    std::vector<std::string> keys;
    sqlite3_stmt* list = nullptr;
    if (sqlite3_prepare_v2(db, kKeysSql, -1, &list, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    while (sqlite3_step(list) == SQLITE_ROW) keys.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list, 0)));
    sqlite3_finalize(list);
    if (keys.size() != static_cast<std::size_t>(kNodes)) die(fmt::format("{} cached keys", keys.size()));
    sqlite3_stmt* get = nullptr;
    if (sqlite3_prepare_v2(db, kGetSql, -1, &get, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    const auto start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        for (const auto& key : keys) {
            const std::string now = base::utc_now_iso8601();
            sqlite3_bind_text(get, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
            sqlite3_bind_text(get, 2, now.data(), static_cast<int>(now.size()), SQLITE_STATIC);
            if (sqlite3_step(get) != SQLITE_ROW) die("raw lookup found nothing");
            (void)sqlite3_column_text(get, 0);
            sqlite3_reset(get);
        }
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / (rounds * keys.size());
    sqlite3_finalize(get);
    sqlite3_close_v2(db);
    return ns;
}

double raw_postgres_ns(const std::string& url, int rounds) {
    PGconn* conn = PQconnectdb(url.c_str());
    if (PQstatus(conn) != CONNECTION_OK) die(PQerrorMessage(conn));
    std::vector<std::string> keys;
    PGresult* list = PQexec(conn, kKeysSql);
    for (int i = 0; i < PQntuples(list); ++i) keys.emplace_back(PQgetvalue(list, i, 0));
    PQclear(list);
    if (keys.size() != static_cast<std::size_t>(kNodes)) die(fmt::format("{} cached keys", keys.size()));
    const auto start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        for (const auto& key : keys) {
            const std::string now = base::utc_now_iso8601();
            const char* values[] = {key.c_str(), now.c_str()};
            PGresult* got = PQexecParams(conn, kGetSql, 2, nullptr, values, nullptr, nullptr, 0);
            if (PQresultStatus(got) != PGRES_TUPLES_OK || PQntuples(got) != 1) die("raw lookup found nothing");
            (void)PQgetvalue(got, 0, 0);
            PQclear(got);
        }
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / (rounds * keys.size());
    PQfinish(conn);
    return ns;
}

void bench_backend(async::Runtime& rt, const char* backend, const std::string& url, const std::string& sqlite_path) {
    auto registry = std::make_shared<core::NodeRegistry>();
    if (!registry->register_factory(std::make_unique<StepFactory>())) die("register");
    auto wf = workflow(*registry);

    auto pool = async::block_on(rt, core::stores::connect_durability_pool(url));
    if (!pool) die(pool.error());
    auto store = async::block_on(rt, core::stores::PostgresIdempotencyStore::create(*pool));
    if (!store) die(store.error().to_string());

    core::RuntimeConfig cached_config;
    cached_config.idempotency_strategy.kind = core::IdempotencyKeyStrategy::Kind::InputScoped;
    auto cached = core::Runtime::create(cached_config, registry);
    cached->set_idempotency_store(*store);
    cached->set_extension(core::TenantId{"bench"});
    auto plain = core::Runtime::create(core::RuntimeConfig{}, registry);

    (void)ns_per_node(rt, *cached, wf, 1);  // fills the cache
    (void)ns_per_node(rt, *plain, wf, 1);   // warms the plain runtime
    const std::uint64_t calls_before = g_calls.load();
    const double hit = ns_per_node(rt, *cached, wf, kCachedRuns);
    if (g_calls.load() != calls_before) die("a cached run executed nodes");
    const double overhead = ns_per_node(rt, *plain, wf, kCachedRuns);
    const double raw = sqlite_path.empty() ? raw_postgres_ns(url, kCachedRuns) : raw_sqlite_ns(sqlite_path, kCachedRuns);
    const double aim = 2 * raw + overhead;
    std::printf("%-12s %14.1f %14.1f %14.1f %14.1f %8.2f  %s\n", backend, hit / 1000, raw / 1000, overhead / 1000,
                aim / 1000, hit / raw, hit <= aim ? "within aim" : "ABOVE aim");
}

}  // namespace

int main() {
    async::RuntimeOptions options;
    options.worker_threads = 4;
    auto rt = async::Runtime::create(options);
    if (!rt) die(rt.error().message);
    std::printf("cached node results: %d-node workflow, %d runs served from the cache (microseconds per node)\n",
                kNodes, kCachedRuns);
    std::printf("%-12s %14s %14s %14s %14s %8s\n", "backend", "cached node", "raw lookup", "no-cache node",
                "aim", "hit/raw");
    bench::for_each_database("cache", [&](const char* backend, const std::string& url, const std::string& file) {
        bench_backend(**rt, backend, url, file);
    });
    return 0;
}
