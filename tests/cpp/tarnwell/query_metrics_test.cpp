// Query and pool metrics on the process-wide registry, the bounded model
// labels, the query statistics store with its bound, and the query logger
// over real statements on the three backends. Each test runs in its own
// process (CTest), so "before the registry is installed" is real.
#include <gtest/gtest.h>

#include <cstdio>
#include <array>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/diag/capture.hpp"
#include "base/metrics/registry.hpp"
#include "engine_support.hpp"
#include "tarnwell/metrics.hpp"
#include "tarnwell/stats/query_logger.hpp"
#include "tarnwell/stats/query_stats.hpp"

using namespace vantiro;
using namespace vantiro::tarnwell;
using namespace vantiro::tarnwell::testing;
using namespace std::chrono_literals;

namespace {

// Key of the pool series that carry no labels: the utilisation ratio, the acquire wait and the
// acquire timeouts.
const metrics::Labels kNoLabels{};

// Builds the key for reading a query series back. `op` is the exported label and not the recorded
// operation name, so a "create" has to be looked up as "insert".
metrics::Labels query_labels(std::string op, std::string model) { return {{"operation", op}, {"model", model}}; }

std::shared_ptr<metrics::Registry> installed_registry() {
    metrics::observability_init_global();
    return metrics::global_registry();
}

// `promtool check metrics` on the text: its exit status and what it printed.
std::pair<int, std::string> promtool_check(const std::string& text) {
    // Declared first so that it outlives the shell command, which reads the file inside it.
    TempDir dir;
    const std::string path = dir.file("metrics.txt");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the shell opens it.
    std::ofstream(path) << text;
    std::string output;
    // popen in "r" mode delivers standard output alone; 2>&1 adds what the tool writes to standard
    // error.
    FILE* p = ::popen(("promtool check metrics < " + path + " 2>&1").c_str(), "r");
    if (!p) return {-1, "popen failed"};
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p)) output += buffer;
    // pclose waits for the child and returns a wait status, not an exit code, so it has to be
    // unpacked. A shell that cannot find promtool exits with 127, which makes a missing tool a
    // failed check rather than a silent pass.
    const int status = ::pclose(p);
    // A child ended by a signal has no exit code and gives -1, as a failed popen does; neither can
    // match the 0 that callers expect.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(QueryMetrics, NothingIsRecordedOrDescribedBeforeTheRegistryIsInstalled) {
    // The assertions need a process in which nothing has installed the registry. When all tests
    // run in a single process an earlier one may have done so, and the test then skips instead of
    // failing.
    if (metrics::global_registry()) GTEST_SKIP() << "an earlier test of this process installed the registry";
    // One call to each recording function while there is no registry to receive it.
    record_query_metrics("read", "Early", 5ms, false);
    record_pool_acquire(1ms, false);
    record_pool_gauges(1, 2, 50);
    auto registry = installed_registry();
    // Installing alone describes nothing: the help text and the whole exposition are still empty
    // until something is recorded.
    EXPECT_EQ(registry->help("vantiro_tarnwell_query_total"), "");
    EXPECT_EQ(registry->render_prometheus(), "");
    // The first recording of any metric, a pool gauge here, describes all seven.
    record_pool_gauges(1, 2, 50);
    EXPECT_EQ(registry->help("vantiro_tarnwell_query_duration_seconds"),
              "TarnWell fabric CRUD query wall-clock duration in seconds, by operation and model.");
    EXPECT_EQ(registry->help("vantiro_tarnwell_query_total"), "TarnWell fabric CRUD query count, by operation and model.");
    EXPECT_EQ(registry->help("vantiro_tarnwell_query_errors_total"),
              "TarnWell fabric CRUD query errors, by operation and model.");
    EXPECT_EQ(registry->help("vantiro_pool_acquire_timeouts_total"), "TarnWell connection-pool acquire failures/timeouts.");
    // What ran before installation is not counted later.
    EXPECT_EQ(registry->counter_value("vantiro_tarnwell_query_total", query_labels("select", "Early")), 0u);
    EXPECT_EQ(registry->counter_value("vantiro_pool_acquire_timeouts_total", kNoLabels), 0u);
}

TEST(QueryMetrics, OperationLabelsCountsAndDurations) {
    // Names match exactly. "upsert", the empty name and the capitalised "Create" all fall back to
    // "select", so an unknown operation opens no new label value.
    const struct {
        const char* operation;
        const char* label;
    } cases[] = {{"create", "insert"}, {"create_opt", "insert"}, {"update", "update"}, {"update_opt", "update"},
                 {"delete", "delete"}, {"read", "select"},       {"list", "select"},   {"count", "select"},
                 {"upsert", "select"}, {"", "select"},           {"Create", "select"}};
    for (const auto& c : cases) EXPECT_EQ(query_operation_label(c.operation), c.label) << c.operation;

    auto registry = installed_registry();
    // "create" and "create_opt" share the insert series: two queries, one of them failed, and 1500
    // ms + 500 ms = 2.0, since durations are exported in seconds.
    record_query_metrics("create", "Order", 1500ms, true);
    record_query_metrics("create_opt", "Order", 500ms, false);
    record_query_metrics("list", "Order", -3ms, true);  // a clock that went back counts as zero
    const auto insert = query_labels("insert", "Order");
    EXPECT_EQ(registry->counter_value("vantiro_tarnwell_query_total", insert), 2u);
    EXPECT_EQ(registry->counter_value("vantiro_tarnwell_query_errors_total", insert), 1u);
    EXPECT_EQ(registry->histogram_count("vantiro_tarnwell_query_duration_seconds", insert), 2u);
    EXPECT_DOUBLE_EQ(registry->histogram_sum("vantiro_tarnwell_query_duration_seconds", insert), 2.0);
    const auto select = query_labels("select", "Order");
    EXPECT_EQ(registry->counter_value("vantiro_tarnwell_query_total", select), 1u);
    EXPECT_EQ(registry->counter_value("vantiro_tarnwell_query_errors_total", select), 0u);
    EXPECT_DOUBLE_EQ(registry->histogram_sum("vantiro_tarnwell_query_duration_seconds", select), 0.0);
    const std::string text = registry->render_prometheus();
    // The newline in the searched text pins the value to exactly 2; without it a count of 20 would
    // match as well.
    EXPECT_NE(text.find("vantiro_tarnwell_query_total{operation=\"insert\",model=\"Order\"} 2\n"), std::string::npos)
        << text;
}

TEST(QueryMetrics, AtMost128ModelLabelsAndThenOverCardinality) {
    auto registry = installed_registry();
    // Names admitted earlier in this process already hold places, so the loop fills what is left.
    // In a fresh process that is all 128, Model0 to Model127.
    const std::size_t room = kMaxModelLabels - admitted_model_label_count();
    std::vector<std::string> admitted;
    for (std::size_t i = 0; i < room; ++i) {
        const std::string name = fmt::format("Model{}", i);
        // Asking for a label is also what admits the name, so this call fills the table as it
        // checks it.
        EXPECT_EQ(bounded_model_label(name), name);
        admitted.push_back(name);
    }
    // The literal pins the limit itself; a comparison with kMaxModelLabels would pass for whatever
    // value the constant had.
    EXPECT_EQ(admitted_model_label_count(), 128u);
    EXPECT_EQ(bounded_model_label("OneTooMany"), "__over_cardinality__");
    EXPECT_EQ(bounded_model_label("Another"), "__over_cardinality__");
    for (const auto& name : admitted) EXPECT_EQ(bounded_model_label(name), name);  // still their own
    // back() on an empty vector is undefined, so the test stops here if there was no room for a
    // single name.
    ASSERT_FALSE(admitted.empty());

    const auto over = query_labels("select", "__over_cardinality__");
    // The folded series may already hold counts from other tests in the process, so the checks
    // compare growth and not totals.
    const auto over_before = registry->counter_value("vantiro_tarnwell_query_total", over);
    const auto over_errors_before = registry->counter_value("vantiro_tarnwell_query_errors_total", over);
    // "Late" comes after the table is full. As a failed query it raises both the total and the
    // errors of the folded series by one.
    record_query_metrics("read", "Late", 1ms, false);
    record_query_metrics("read", admitted.back(), 1ms, true);
    EXPECT_EQ(registry->counter_value("vantiro_tarnwell_query_total", over), over_before + 1);
    EXPECT_EQ(registry->counter_value("vantiro_tarnwell_query_errors_total", over), over_errors_before + 1);
    EXPECT_EQ(registry->counter_value("vantiro_tarnwell_query_total", query_labels("select", admitted.back())), 1u);
    // A folded query is counted once, under the shared label, and not under its own name as well.
    EXPECT_EQ(registry->counter_value("vantiro_tarnwell_query_total", query_labels("select", "Late")), 0u);
}

TEST(QueryMetrics, ModelLabelsAdmitExactly128UnderRacingThreads) {
    // Taken before the threads start, since the count moves as soon as they ask for labels. The 8
    // threads bring 8 x 40 = 320 distinct names, more than the 128 places can hold.
    const std::size_t room = kMaxModelLabels - admitted_model_label_count();
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::set<std::string> own;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                const std::string name = fmt::format("T{}_{}", t, i);
                // A name that comes back unchanged was admitted; a refused one comes back as the
                // shared label. The mutex guards the test's own set and is taken after the call,
                // so the threads still race inside bounded_model_label.
                if (bounded_model_label(name) == name) {
                    std::lock_guard lock(mutex);
                    own.insert(name);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // Equality catches both faults a race could cause: a larger set means places given out twice,
    // a smaller one means places lost.
    EXPECT_EQ(own.size(), room);
    EXPECT_EQ(admitted_model_label_count(), kMaxModelLabels);
}

TEST(PoolMetrics, UtilisationIsARatioHeldWithinZeroAndOne) {
    auto registry = installed_registry();
    // Percent goes in and a ratio comes out: 37.5 / 100 = 0.375. Values outside 0 to 100 are held
    // at the nearer end, so 150 gives 1.0 and -10 gives 0.0.
    const struct {
        double percent;
        double ratio;
    } cases[] = {{150, 1.0}, {-10, 0.0}, {37.5, 0.375}, {100, 1.0}, {0, 0.0}};
    for (const auto& c : cases) {
        record_pool_gauges(3, 5, c.percent);
        EXPECT_DOUBLE_EQ(registry->gauge_value("vantiro_pool_utilization_ratio", kNoLabels), c.ratio) << c.percent;
    }
    // Gauges hold the last value set. Five calls with 3 and 5 leave 3 and 5, where a counter would
    // have reached 15 and 25.
    EXPECT_EQ(registry->gauge_value("vantiro_pool_connections", {{"state", "active"}}), 3.0);
    EXPECT_EQ(registry->gauge_value("vantiro_pool_connections", {{"state", "idle"}}), 5.0);
    // A successful acquire records only the wait; a failed one counts too.
    const auto waits = registry->histogram_count("vantiro_pool_acquire_wait_seconds", kNoLabels);
    const auto waited = registry->histogram_sum("vantiro_pool_acquire_wait_seconds", kNoLabels);
    const auto failures = registry->counter_value("vantiro_pool_acquire_timeouts_total", kNoLabels);
    record_pool_acquire(20ms, true);
    EXPECT_EQ(registry->histogram_count("vantiro_pool_acquire_wait_seconds", kNoLabels), waits + 1);
    EXPECT_EQ(registry->counter_value("vantiro_pool_acquire_timeouts_total", kNoLabels), failures);
    // A negative wait is still one observation but adds zero to the sum, so of the two calls just
    // the 20 ms one shows there, as 0.02 seconds.
    record_pool_acquire(-5ms, false);
    EXPECT_EQ(registry->histogram_count("vantiro_pool_acquire_wait_seconds", kNoLabels), waits + 2);
    EXPECT_DOUBLE_EQ(registry->histogram_sum("vantiro_pool_acquire_wait_seconds", kNoLabels), waited + 0.02);
    EXPECT_EQ(registry->counter_value("vantiro_pool_acquire_timeouts_total", kNoLabels), failures + 1);
}

TEST(QueryMetrics, TheExpositionOfAllSevenPassesPromtool) {
    auto registry = installed_registry();
    // Together these four calls give each of the seven families a sample; the failed query and the
    // failed acquire are there for the error and timeout counters.
    record_query_metrics("create", "User", 3ms, true);
    // The quotes and the backslash have to be escaped inside a label value, or the text would no
    // longer parse.
    record_query_metrics("read", "User \"quoted\"\\name", 30ms, false);
    record_pool_acquire(2ms, false);
    record_pool_gauges(1, 3, 25);
    const std::string text = registry->render_prometheus();
    for (const char* family : {"vantiro_tarnwell_query_duration_seconds histogram", "vantiro_tarnwell_query_total counter",
                               "vantiro_tarnwell_query_errors_total counter", "vantiro_pool_connections gauge",
                               "vantiro_pool_utilization_ratio gauge", "vantiro_pool_acquire_wait_seconds histogram",
                               "vantiro_pool_acquire_timeouts_total counter"})
        EXPECT_NE(text.find(fmt::format("# TYPE {}\n", family)), std::string::npos) << family;
    const auto [status, output] = promtool_check(text);
    EXPECT_EQ(status, 0) << output << "\n" << text;
    // Checked apart from the status so that a remark printed with exit code 0 fails the test too.
    EXPECT_EQ(output, "") << text;
}

// The statistics store.

TEST(QueryStatsStore, CountTotalMeanAndExactTexts) {
    // The threshold plays no part in recording: 50 ms and 60 ms are both under it and are still
    // filed.
    QueryEngine q(100ms);
    q.record("SELECT 1", 50ms);
    q.record("SELECT 1", 60ms);
    auto s = q.stats("SELECT 1");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->execution_count, 2u);
    EXPECT_EQ(s->total_duration, 110ms);
    EXPECT_EQ(s->avg_duration, 55ms);
    // Checks that the time stamp is recent; the wide limit leaves room for a slow machine.
    EXPECT_LE(std::chrono::system_clock::now() - s->last_executed, 60s);
    // Texts compare exactly: case and white space make other statements.
    q.record("select 1", 1ms);
    q.record("SELECT  1", 1ms);
    // The three texts so far: "SELECT 1", "select 1" and the one with two spaces.
    EXPECT_EQ(q.size(), 3u);
    EXPECT_EQ(q.stats("select 1")->execution_count, 1u);
    // The mean is whole nanoseconds of total / count.
    q.record("odd", 1ns);
    // 1 ns + 2 ns = 3 ns over 2 runs is 1.5, cut down to 1 ns.
    q.record("odd", 2ns);
    EXPECT_EQ(q.stats("odd")->avg_duration, 1ns);
    // A negative time counts as zero; a huge total saturates.
    q.record("neg", -5ms);
    EXPECT_EQ(q.stats("neg")->total_duration, 0ns);
    // The total is at the largest value the type holds, so a plain addition of the next second
    // would overflow a signed number.
    q.record("huge", std::chrono::nanoseconds::max());
    q.record("huge", 1s);
    EXPECT_EQ(q.stats("huge")->total_duration, std::chrono::nanoseconds::max());
}

TEST(QueryStatsStore, SlowQueriesStrictlyAboveTheThresholdSlowestFirst) {
    QueryEngine q(100ms);
    // Each text is recorded once, so its mean is the time given here. Exactly 100 ms is left out,
    // and one nanosecond more is in.
    q.record("at", 100ms);
    q.record("just_above", 100ms + 1ns);
    // These two differ by one nanosecond and are recorded in the opposite of the expected order,
    // so neither a sort on whole milliseconds nor keeping the order of arrival would pass.
    q.record("far_above", 2s + 4ns);
    q.record("farthest", 2s + 5ns);
    q.record("fast", 1ms);
    auto slow = q.slow_queries();
    std::vector<std::string> names;
    for (const auto& [text, s] : slow) names.push_back(text);
    EXPECT_EQ(names, (std::vector<std::string>{"farthest", "far_above", "just_above"}));
    // Equal means keep the visiting order, which stats() shares.
    QueryEngine ties(0ns);
    for (const char* t : {"a", "b", "c", "d", "e"}) ties.record(t, 7ms);
    std::vector<std::string> slow_order, all_order;
    for (const auto& [text, s] : ties.slow_queries()) slow_order.push_back(text);
    for (const auto& [text, s] : ties.stats()) all_order.push_back(text);
    // Without the size check two empty lists would compare equal and pass.
    EXPECT_EQ(slow_order.size(), 5u);
    EXPECT_EQ(slow_order, all_order);
}

TEST(QueryStatsStore, StatsMostExecutedFirst) {
    QueryEngine q(1s);
    for (int i = 0; i < 3; ++i) q.record("three", 1ms);
    for (int i = 0; i < 10; ++i) q.record("ten_a", 1ms);
    for (int i = 0; i < 10; ++i) q.record("ten_b", 1ms);
    auto all = q.stats();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].second.execution_count, 10u);
    EXPECT_EQ(all[1].second.execution_count, 10u);
    EXPECT_EQ(all[2].first, "three");
    // The two tied entries may come in either order; the test asks just that they are two
    // different texts.
    EXPECT_NE(all[0].first, all[1].first);
}

TEST(QueryStatsStore, AtMost4096StatementsAndTrackedOnesKeepUpdating) {
    QueryEngine q(1s);
    // Fills the store with q0 up to q4095.
    for (std::size_t i = 0; i < QueryEngine::kMaxEntries; ++i) q.record(fmt::format("q{}", i), 1ms);
    EXPECT_EQ(q.size(), 4096u);
    q.record("one too many", 1ms);
    // At the bound the new text is dropped and no older one gives way to it.
    EXPECT_FALSE(q.stats("one too many"));
    EXPECT_EQ(q.size(), 4096u);
    for (const auto& [text, s] : q.stats()) EXPECT_NE(text, "one too many");
    // An entry that exists is updated even when the store is full: 1 ms + 3 ms = 4 ms over two
    // runs.
    q.record("q17", 3ms);
    EXPECT_EQ(q.stats("q17")->execution_count, 2u);
    EXPECT_EQ(q.stats("q17")->total_duration, 4ms);
}

TEST(QueryStatsStore, ConcurrentRecordingLosesNoUpdateAndStaysNearTheBound) {
    QueryEngine q(1s);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) {
                // Each thread records the shared text before its first own one, so it is in the
                // store before the others can fill it, and all 8 x 1000 recordings must be
                // counted.
                q.record("shared", 1us);
                q.record(fmt::format("t{}_{}", t, i), 1us);  // 8000 distinct texts in all
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(q.stats("shared")->execution_count, 8000u);
    EXPECT_EQ(q.stats("shared")->total_duration, 8000us);
    // Racing first recordings may pass the bound by at most one per thread.
    EXPECT_GE(q.size(), QueryEngine::kMaxEntries);
    EXPECT_LE(q.size(), QueryEngine::kMaxEntries + 8);
    // insert reports false for a text seen before, so this fails if threads racing on a first
    // recording left two entries for one statement.
    std::set<std::string> seen;
    for (const auto& [text, s] : q.stats()) EXPECT_TRUE(seen.insert(text).second) << text;
}

// The query logger.

TEST(QueryLogger, KeysMetricsAndTheSlowWarning) {
    auto registry = installed_registry();
    auto store = std::make_shared<QueryEngine>(1000ms);
    QueryLogger logger(store);
    // Store keys and metric labels use the bounded label, which is folded if the table was full
    // already; lookups below go through this value and not the literal "User".
    const std::string user(bounded_model_label("User"));  // "User" while there is room
    // In place before the first recording, so that the empty result below means no warning was
    // raised.
    diag::ScopedCapture capture;
    logger.record_elapsed("read", "User", 1000ms, true);  // exactly the threshold: not slow
    EXPECT_TRUE(capture.events_with_message("tarnwell.slow_query").empty());
    // 1001.6 ms is over the threshold and is reported as 1001: the field is cut to whole
    // milliseconds, not rounded.
    logger.record_elapsed("delete", "User", 1001ms + 600us, false);
    auto warnings = capture.events_with_message("tarnwell.slow_query");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, diag::Level::Warn);
    EXPECT_EQ(warnings[0].target, "vantiro_tarnwell::fabric");
    EXPECT_EQ(warnings[0].field_names(), (std::vector<std::string>{"op", "model", "elapsed_ms", "threshold_ms", "ok"}));
    EXPECT_EQ(warnings[0].value("op"), "delete");
    EXPECT_EQ(warnings[0].value("model"), "User");
    EXPECT_EQ(warnings[0].value("elapsed_ms"), "1001");
    EXPECT_EQ(warnings[0].value("threshold_ms"), "1000");
    EXPECT_EQ(warnings[0].value("ok"), "false");
    // The store belongs to this test, so its counts are exact; the registry is shared by the
    // process, hence the "at least" checks below.
    EXPECT_EQ(store->stats("read." + user)->execution_count, 1u);
    EXPECT_EQ(store->stats("delete." + user)->execution_count, 1u);
    EXPECT_GE(registry->counter_value("vantiro_tarnwell_query_errors_total", query_labels("delete", user)), 1u);
    EXPECT_GE(registry->counter_value("vantiro_tarnwell_query_total", query_labels("select", user)), 1u);

    // record_query measures from `start`; a start in the future counts as zero.
    logger.record_query("create", "User", std::chrono::steady_clock::now() + 1h, true);
    EXPECT_EQ(store->stats("create." + user)->total_duration, 0ns);

    // Past 128 model names the key folds, the warning keeps the own name.
    for (int i = 0; i < 200; ++i) (void)bounded_model_label(fmt::format("Fill{}", i));
    // Normally empty at this point. If the table was full from the start, the "User" read was
    // already filed under this key, so its count is the base.
    const auto folded = store->stats("read.__over_cardinality__");
    logger.record_elapsed("read", "Newcomer", 2s, true);
    EXPECT_EQ(store->stats("read.__over_cardinality__")->execution_count, (folded ? folded->execution_count : 0) + 1);
    EXPECT_FALSE(store->stats("read.Newcomer"));
    warnings = capture.events_with_message("tarnwell.slow_query");
    // The capture still holds the "delete" warning, and the zero-length "create" added none, so
    // the new one is at index 1.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[1].value("model"), "Newcomer");
}

// Real statements on the three backends, timed and filed by the logger.
using LoggedQueries = BackendTest;

TEST_P(LoggedQueries, EveryOperationIsCountedByOperationAndModel) {
    auto registry = installed_registry();
    ASSERT_TRUE(run(engine_->execute_statement("CREATE TABLE " + table_ + " (id INTEGER PRIMARY KEY, name TEXT)")));
    auto store = std::make_shared<QueryEngine>(10s);
    QueryLogger logger(store);
    // The backend's name is part of the model, so the three runs report under separate labels
    // while there is room.
    const std::string model = std::string("Widget_") + GetParam();
    // The model's own label while fewer than 128 names are admitted.
    const std::string label(bounded_model_label(model));
    const char* kLabels[] = {"insert", "select", "update", "delete"};
    std::map<std::string, std::array<std::uint64_t, 3>> before;
    // Returns total, errors and histogram count in that order; the comparison at the end relies on
    // the indexes 0, 1 and 2.
    auto reading = [&](const char* op) -> std::array<std::uint64_t, 3> {
        const auto labels = query_labels(op, label);
        return {registry->counter_value("vantiro_tarnwell_query_total", labels),
                registry->counter_value("vantiro_tarnwell_query_errors_total", labels),
                registry->histogram_count("vantiro_tarnwell_query_duration_seconds", labels)};
    };
    // Read before the first statement. Growth is compared later, which also holds when the label
    // is folded and shared with other tests.
    for (const char* op : kLabels) before[op] = reading(op);
    // The clock starts before the statement is issued and the logger reads it after `run` returns,
    // so a failed statement is timed and filed like a good one. The raw model name is passed,
    // since bounding it is the logger's task.
    auto timed = [&](const char* op, std::string sql, std::vector<core::Value> params) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = static_cast<bool>(run(engine_->execute_raw(std::move(sql), std::move(params))));
        logger.record_query(op, model, start, ok);
        return ok;
    };
    EXPECT_TRUE(timed("create", "INSERT INTO " + table_ + " (id, name) VALUES (?, ?)", {core::Value(1), core::Value("a")}));
    EXPECT_TRUE(timed("create", "INSERT INTO " + table_ + " (id, name) VALUES (?, ?)", {core::Value(2), core::Value("b")}));
    // Id 2 is taken, so the primary key refuses the row. This is the one insert error expected
    // below.
    EXPECT_FALSE(timed("create", "INSERT INTO " + table_ + " (id, name) VALUES (?, ?)", {core::Value(2), core::Value("c")}));
    EXPECT_TRUE(timed("read", "SELECT name FROM " + table_ + " WHERE id = ?", {core::Value(1)}));
    EXPECT_TRUE(timed("list", "SELECT id, name FROM " + table_, {}));
    EXPECT_TRUE(timed("update", "UPDATE " + table_ + " SET name = ? WHERE id = ?", {core::Value("z"), core::Value(1)}));
    EXPECT_TRUE(timed("delete", "DELETE FROM " + table_ + " WHERE id = ?", {core::Value(2)}));
    // The table does not exist, so this fails, and "count" goes under select: read + list + count
    // make 3 queries with 1 error.
    EXPECT_FALSE(timed("count", "SELECT COUNT(*) FROM " + table_ + "_missing", {}));

    const struct {
        const char* label;
        std::uint64_t total, errors;
    } expected[] = {{"insert", 3, 1}, {"select", 3, 1}, {"update", 1, 0}, {"delete", 1, 0}};
    for (const auto& e : expected) {
        const auto now = reading(e.label);
        const auto& was = before[e.label];
        EXPECT_EQ(now[0] - was[0], e.total) << e.label;
        EXPECT_EQ(now[1] - was[1], e.errors) << e.label;
        // The histogram grows with the total and not with the successes, as failed queries are
        // timed too.
        EXPECT_EQ(now[2] - was[2], e.total) << e.label;
    }
    EXPECT_GT(registry->histogram_sum("vantiro_tarnwell_query_duration_seconds", query_labels("insert", label)), 0.0);
    // Statistics keep the operation's own name.
    EXPECT_EQ(store->stats("create." + label)->execution_count, 3u);
    EXPECT_EQ(store->stats("count." + label)->execution_count, 1u);
    // "create" ran three times and the other keys once each, so the first place is not a tie.
    EXPECT_EQ(store->stats()[0].first, "create." + label);
    // One key per operation name: create, read, list, update, delete and count, though the metrics
    // fold them into four labels.
    EXPECT_EQ(store->size(), 6u);
    const auto [status, output] = promtool_check(registry->render_prometheus());
    EXPECT_EQ(status, 0) << output;
}

// The last argument names each case after its backend; by default gtest would number them 0, 1 and
// 2.
INSTANTIATE_TEST_SUITE_P(Backends, LoggedQueries, ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
