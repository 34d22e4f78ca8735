// Listing 100 rows of a multi-tenant model with classified fields: the
// express list as the engine runs it (tenant-scoped statement, rows decoded
// into records by the model's fields) against the same list with the
// tenant-scope proof of the executed statement and the masking of every row
// for the caller's clearance (Public, so every classified field is masked:
// redacted, last four, SHA-256), which the decoder applies as it reads each
// column. The peer is the same query and decoder without the proof and
// masking (a caller cleared for everything), from the same run; the aim is
// that both together cost under 5% of the list. The guard is also timed
// alone on a result already read (decoding it masked against decoding it
// clear, plus the proof), since on a loaded machine the list's own spread
// exceeds the guard.
//
// Every call is timed on its own, and the calls compared alternate one by
// one (in turn first), so that both see the same machine: a busy spell or
// the allocator's state weighs on both alike, where rounds of hundreds of
// calls each would catch different spells. A time is the fastest call of
// thousands (the one the machine disturbed least). "measured" is the median
// of the lists' pairwise differences over the median list (the fastest
// lists are too rare to compare); "guard/list" is the guard timed alone
// over the fastest list, and "median" the same from the medians of the
// pairwise differences and of the lists. On a SQLite file and PostgreSQL
// (from scripts/services.sh, or skipped).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/async/block_on.hpp"
#include "bench_support.hpp"
#include "base/async/runtime.hpp"
#include "tarnwell/classification/masking.hpp"
#include "tarnwell/statements/express_helpers.hpp"
#include "tarnwell/statements/read.hpp"
#include "tarnwell/tarnwell.hpp"
#include "tarnwell/tenancy/scope_proof.hpp"

namespace {

using namespace vantiro;
using namespace vantiro::tarnwell;
using Clock = std::chrono::steady_clock;

constexpr int kRowsPerTenant = 100;
constexpr int kListPairs = 1500;    // clear and guarded lists, alternating
constexpr int kDecodeTrios = 3000;  // clear decode, masked decode and proof, alternating

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_tarnwell_tenancy: %s\n", what.c_str());
    std::exit(1);
}

ModelDefinition people(Dialect dialect, const std::string& table) {
    ModelDefinition m("BenchPerson", table);
    auto field = [](const char* name, FieldKind kind, std::optional<DataClassification> c,
                    std::optional<MaskingStrategy> s = std::nullopt) {
        FieldDef f(name, kind);
        f.classification = c;
        f.masking = s;
        return f;
    };
    FieldDef id("id", FieldKind::Integer);
    id.is_primary_key = true;
    m.fields = {id,
                field("tenant_id", FieldKind::Text, DataClassification::Public),
                field("city", FieldKind::Text, DataClassification::Public),
                field("name", FieldKind::Text, DataClassification::PII),
                field("email", FieldKind::Text, DataClassification::PII, MaskingStrategy::LastFour),
                field("phone", FieldKind::Text, DataClassification::Sensitive, MaskingStrategy::Hash),
                field("salary", FieldKind::Integer, DataClassification::GDPR),
                field("note", FieldKind::Text, std::nullopt)};  // unclassified: masked by default
    m.is_multi_tenant = true;
    m.dialect = dialect;
    return m;
}

// Seconds of each call of `bodies`, called in turn `rounds` times (round r
// starts at body r % n, so that each comes first as often as the others).
std::vector<std::vector<double>> alternate(int rounds, const std::vector<std::function<void()>>& bodies) {
    std::vector<std::vector<double>> secs(bodies.size());
    for (auto& s : secs) s.reserve(static_cast<std::size_t>(rounds));
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t k = 0; k < bodies.size(); ++k) {
            const std::size_t b = (static_cast<std::size_t>(r) + k) % bodies.size();
            const auto start = Clock::now();
            bodies[b]();
            secs[b].push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
    }
    return secs;
}

double fastest(const std::vector<double>& secs) { return *std::min_element(secs.begin(), secs.end()); }

double median(std::vector<double> secs) {
    std::nth_element(secs.begin(), secs.begin() + static_cast<std::ptrdiff_t>(secs.size() / 2), secs.end());
    return secs[secs.size() / 2];
}

// The median of b[i] - a[i]: what b costs more than a, call by call of the
// same round, whatever the machine did between rounds.
double median_difference(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> d(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) d[i] = b[i] - a[i];
    return median(std::move(d));
}

void bench_backend(async::Runtime& rt, const char* name, const std::string& url) {
    TarnWellConfig config;
    config.database_url = url;
    config.pool_size = PoolSize::fixed(2);
    config.test_mode = true;
    auto opened = async::block_on(rt, TarnWell::open(config));
    if (!opened) die(opened.error().to_string());
    auto engine = *opened;
    const std::string table = "bench_tenancy_" + std::to_string(::getpid());
    const ModelDefinition m = people(engine->dialect(), table);
    auto must = [&](const std::string& sql, std::vector<core::Value> values = {}) {
        auto r = async::block_on(rt, engine->execute_raw_params_affected(sql, std::move(values)));
        if (!r) die(sql + ": " + r.error().to_string());
    };
    must("DROP TABLE IF EXISTS " + table);
    must("CREATE TABLE " + table +
         " (id BIGINT PRIMARY KEY, tenant_id VARCHAR(32), city VARCHAR(64), name VARCHAR(64), email VARCHAR(64), "
         "phone VARCHAR(32), salary BIGINT, note VARCHAR(128))");
    for (int i = 0; i < 2 * kRowsPerTenant; ++i) {
        must("INSERT INTO " + table + " (id, tenant_id, city, name, email, phone, salary, note) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
             {core::Value(i), core::Value(i % 2 ? "acme" : "globex"), core::Value("Oslo"),
              core::Value("Person " + std::to_string(i)), core::Value("person" + std::to_string(i) + "@example.com"),
              core::Value("+47 555 " + std::to_string(100000 + i)), core::Value(50000 + i),
              core::Value("a note about person " + std::to_string(i))});
    }

    auto list = build_list(m, std::nullopt, std::string("id"), std::nullopt, kRowsPerTenant, 0, false);
    if (!list) die(list.error().to_string());
    auto scoped = inject_express_tenant_predicate(list->sql, m);
    if (!scoped) die(scoped.error().to_string());
    std::vector<core::Value> values{core::Value("acme")};
    values.insert(values.end(), list->values.begin(), list->values.end());
    const auto binding = *resolve_tenant_binding(m, std::string("acme"));

    auto fetch = [&] {
        auto result = async::block_on(rt, engine->execute_raw_params_affected(*scoped, values));
        if (!result || result->rows.size() != kRowsPerTenant) die("list");
        return std::move(*result);
    };
    std::size_t masked = 0;
    auto decode = [&](const sql::QueryResult& result) {
        const auto records = decode_read_records(result.rows, m);
        masked += records.front().find("name")->as_string() == "[REDACTED]";
    };
    auto prove = [&] {
        if (!check_tenant_scope(m.name, true, binding, *scoped, ScopeProofKind::ExecutedSql, values)) die("proof");
    };
    auto clear_list = [&] {
        CallerClearanceScope scope(DataClassification::HighlyConfidential);
        decode(fetch());
    };
    auto guarded_list = [&] {
        prove();
        decode(fetch());
    };
    for (int i = 0; i < 20; ++i) clear_list();  // warm the connection, the statement cache and the allocator
    const auto lists = alternate(kListPairs, {clear_list, guarded_list});
    const double plain = fastest(lists[0]), guarded = fastest(lists[1]);
    // On a result already read: decoding it masked (and the proof) against
    // decoding it clear; the difference is what the guard costs.
    const sql::QueryResult sample = fetch();
    const auto parts = alternate(kDecodeTrios, {[&] {
                                                    CallerClearanceScope scope(DataClassification::HighlyConfidential);
                                                    decode(sample);
                                                },
                                                [&] { decode(sample); }, prove});
    const double decode_clear = fastest(parts[0]), decode_masked = fastest(parts[1]), proof = fastest(parts[2]);
    const double alone = decode_masked - decode_clear + proof;
    const double list_median = median(lists[0]);
    const double measured = median_difference(lists[0], lists[1]) / list_median;
    const double alone_median = (median_difference(parts[0], parts[1]) + median(parts[2])) / list_median;
    if (masked == 0) die("nothing masked");
    std::printf("%-12s %10.1f %13.1f %10.2f%% %9.1f %9.2f%% %9.2f%% %11.1f %12.1f %9.2f\n", name, plain * 1e6,
                guarded * 1e6, measured * 100, alone * 1e6, alone / plain * 100, alone_median * 100,
                decode_clear * 1e6, decode_masked * 1e6, proof * 1e6);
    must("DROP TABLE " + table);
    async::block_on(rt, engine->close());
}

}  // namespace

int main() {
    async::RuntimeOptions options;
    options.worker_threads = 2;
    auto rt = async::Runtime::create(options);
    if (!rt) die(rt.error().message);
    std::printf("list of 100 rows of a multi-tenant, classified model: the list for a caller cleared for everything\n"
                "(peer) against the list with the tenant-scope proof and the masking of every row (clearance Public);\n"
                "fastest of %d alternating lists and of %d alternating decodes and proofs; measured and median: from medians\n",
                kListPairs, kDecodeTrios);
    std::printf("%-12s %10s %13s %11s %9s %10s %10s %11s %12s %9s\n", "backend", "list us", "list+guard us", "measured",
                "guard us", "guard/list", "median", "decode us", "masked us", "proof us");
    vantiro::bench::for_each_database("tenancy", [&](const char* name, const std::string& url, const std::string&) {
        bench_backend(**rt, name, url);
    });
    return 0;
}
