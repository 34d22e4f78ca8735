/*
 * Checks that a RuntimeMetrics record counts workflow, node and bookkeeping events exactly, prints
 * them as Prometheus text, and passes them on to a process-wide recorder once one is installed.
 * The text test compares the whole output with a string built by hand, the thread test compares
 * the getters with the number of calls made, and the last test reads a CountingRecorder before and
 * after a few records. The installed recorder stays in place for the life of the process, so
 * checks on it mostly compare differences instead of totals.
 */
#include "core/runtime/metrics.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using vantiro::core::MetricsRecorder;
using vantiro::core::RuntimeMetrics;

namespace {

// Families are appended in a fixed order and callers compare the whole string, so a change of
// order, help text or line ending breaks the test. The seconds value comes in as text so that its
// number format is checked too: "1.5" must not turn into "1.500000".
std::string expected_text(std::uint64_t started, std::uint64_t completed, std::uint64_t failed,
                          std::uint64_t executed, std::uint64_t node_failed, std::string_view seconds,
                          std::uint64_t abandoned, std::uint64_t purge, std::uint64_t dlq) {
    std::string out;
    // Adds three lines for one metric: HELP, TYPE and the sample. The type is always counter, also
    // for the duration, which is a running total.
    auto family = [&](std::string_view name, std::string_view help, std::string_view value) {
        out += "# HELP " + std::string(name) + " " + std::string(help) + "\n";
        out += "# TYPE " + std::string(name) + " counter\n";
        out += std::string(name) + " " + std::string(value) + "\n";
    };
    family("vantiro_workflow_started_total", "Total number of workflow executions started.",
           std::to_string(started));
    family("vantiro_workflow_completed_total", "Total number of workflow executions completed successfully.",
           std::to_string(completed));
    family("vantiro_workflow_failed_total", "Total number of workflow executions that failed.",
           std::to_string(failed));
    family("vantiro_nodes_executed_total", "Total number of individual node executions that succeeded.",
           std::to_string(executed));
    family("vantiro_nodes_failed_total", "Total number of individual node executions that failed.",
           std::to_string(node_failed));
    family("vantiro_workflow_execution_duration_seconds_total", "Cumulative workflow execution time in seconds.",
           seconds);
    // The three escaped bytes are an em dash in UTF-8. A hex escape takes in every hex digit that
    // follows it, so the space after \x94 is needed to keep the "a" of the next word out of it.
    family("vantiro_workflow_abandoned_total",
           "Workflow runs that ended without a terminal record \xe2\x80\x94 a dropped run future or a node panic. "
           "Each one is a durable row stuck at Running.",
           std::to_string(abandoned));
    family("vantiro_checkpoint_purge_failed_total",
           "Cancelled runs whose checkpoint payload could NOT be purged. Non-zero means a killed run's raw inputs "
           "and node outputs are still on disk, and resumable.",
           std::to_string(purge));
    family("vantiro_dlq_push_failed_total",
           "Dead-letter pushes that failed. Each one is an unrecoverable run that never reached the retry "
           "surface.",
           std::to_string(dlq));
    return out;
}

// Sums counters and keeps histogram samples by name. One mutex guards both maps, so threads may
// record while a test reads. Both recording methods also check that the metric comes without
// labels.
class CountingRecorder final : public MetricsRecorder {
public:
    void increment_counter(std::string_view name, Labels labels, std::uint64_t amount) override {
        std::lock_guard lock(mutex_);
        EXPECT_TRUE(labels.empty());
        counters_[std::string(name)] += amount;
    }
    void record_histogram(std::string_view name, Labels labels, double sample) override {
        std::lock_guard lock(mutex_);
        EXPECT_TRUE(labels.empty());
        samples_[std::string(name)].push_back(sample);
    }
    // A name that was never incremented reads as 0, because operator[] inserts a zero entry. That
    // insertion is why the method is not const.
    std::uint64_t counter(const std::string& name) {
        std::lock_guard lock(mutex_);
        return counters_[name];
    }
    // Returns a copy made under the lock, in order of arrival, so the caller can index it while
    // others go on recording.
    std::vector<double> samples(const std::string& name) {
        std::lock_guard lock(mutex_);
        return samples_[name];
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::uint64_t> counters_;
    std::map<std::string, std::vector<double>> samples_;
};

// The process-wide recorder of this test binary, installed on first use (the
// slot keeps its first recorder for the rest of the process).
std::shared_ptr<CountingRecorder> process_recorder() {
    // A function-local static is initialised once, even with concurrent callers, so the install is
    // tried a single time. The check inside fails if another recorder took the slot earlier.
    static auto recorder = [] {
        auto r = std::make_shared<CountingRecorder>();
        EXPECT_TRUE(vantiro::core::install_global_metrics_recorder(r));
        return r;
    }();
    return recorder;
}

}  // namespace

TEST(RuntimeMetrics, PrometheusText) {
    // A record without events still prints every family, with "0" and no decimals for the
    // duration.
    RuntimeMetrics fresh;
    EXPECT_EQ(fresh.metrics_text(), expected_text(0, 0, 0, 0, 0, "0", 0, 0, 0));

    RuntimeMetrics m;
    m.record_workflow_start();
    m.record_workflow_start();
    // Durations are in microseconds, and failed runs add to the same total as completed ones:
    // 1,000,000 + 500,000 + 0 = 1,500,000, printed below as 1.5 seconds.
    m.record_workflow_completed(1'000'000);
    m.record_workflow_failed(500'000);
    m.record_workflow_completed(0);
    m.record_node_executed();
    m.record_node_failed();
    m.record_node_failed();
    m.record_workflow_abandoned();
    m.record_checkpoint_purge_failed();
    m.record_dlq_push_failed();
    m.record_dlq_push_failed();
    m.record_dlq_push_failed();
    EXPECT_EQ(m.metrics_text(), expected_text(2, 2, 1, 1, 2, "1.5", 1, 1, 3));
    EXPECT_EQ(m.total_execution_us(), 1'500'000u);

    // These values catch lossy number formatting. Six significant digits would give 1e-06, 123.457
    // and 3e+06; the text must keep every microsecond, use no exponent and drop the decimal point
    // for whole seconds.
    struct Case {
        std::uint64_t us;
        const char* text;
    } cases[] = {{1, "0.000001"}, {123'456'789, "123.456789"}, {3'000'000'000'000, "3000000"}};
    for (const auto& c : cases) {
        RuntimeMetrics one;
        one.record_workflow_failed(c.us);
        const std::string text = one.metrics_text();
        // The name also occurs in the HELP and TYPE lines, so the leading newline ties the match
        // to the sample line. The trailing one makes the value match in full and not just as a
        // prefix.
        EXPECT_NE(text.find(std::string("\nvantiro_workflow_execution_duration_seconds_total ") + c.text + "\n"),
                  std::string::npos)
            << text;
    }
}

TEST(RuntimeMetrics, ConcurrentRecordingLosesNothing) {
    RuntimeMetrics m;
    // Eight threads of 20,000 rounds make 160,000 calls for each counter, enough overlap for an
    // unsynchronised increment to lose some.
    constexpr int kThreads = 8;
    constexpr int kRounds = 20'000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                m.record_workflow_start();
                // The two durations differ and go to one shared sum, so each round adds 3 + 2 = 5
                // microseconds, or 800,000 in the end.
                m.record_workflow_completed(3);
                m.record_workflow_failed(2);
                m.record_node_executed();
                m.record_node_failed();
                m.record_workflow_abandoned();
                m.record_checkpoint_purge_failed();
                m.record_dlq_push_failed();
            }
        });
    }
    // Joining comes before the getters, so that every increment has happened and is visible when
    // they are read.
    for (auto& t : threads) t.join();
    constexpr std::uint64_t n = std::uint64_t{kThreads} * kRounds;
    EXPECT_EQ(m.workflows_started(), n);
    EXPECT_EQ(m.workflows_completed(), n);
    EXPECT_EQ(m.workflows_failed(), n);
    EXPECT_EQ(m.nodes_executed(), n);
    EXPECT_EQ(m.nodes_failed(), n);
    EXPECT_EQ(m.workflows_abandoned(), n);
    EXPECT_EQ(m.checkpoint_purge_failures(), n);
    EXPECT_EQ(m.dlq_push_failures(), n);
    EXPECT_EQ(m.total_execution_us(), 5 * n);
}

TEST(RuntimeMetrics, FeedsTheProcessRecorderOnlyOnceInstalled) {
    RuntimeMetrics first;
    // When the tests are repeated in one process, the recorder is already there on the second
    // pass. The flag lets the expectations below fit either state.
    const bool installed_before = vantiro::core::global_metrics_recorder() != nullptr;
    if (!installed_before) {
        // Recorded with no recorder: only the record moves, nothing is replayed later.
        first.record_workflow_start();
        first.record_workflow_abandoned();
        EXPECT_EQ(first.workflows_started(), 1u);
    }
    auto recorder = process_recorder();
    // Once the slot is filled, a second recorder and a null are both refused, so a null can't be
    // used to clear it.
    EXPECT_FALSE(vantiro::core::install_global_metrics_recorder(std::make_shared<CountingRecorder>()));
    EXPECT_FALSE(vantiro::core::install_global_metrics_recorder(nullptr));
    EXPECT_EQ(vantiro::core::global_metrics_recorder(), recorder.get());

    const char* names[] = {"vantiro_workflow_started_total",       "vantiro_workflow_completed_total",
                           "vantiro_workflow_failed_total",        "vantiro_nodes_executed_total",
                           "vantiro_nodes_failed_total",           "vantiro_workflow_abandoned_total",
                           "vantiro_checkpoint_purge_failed_total", "vantiro_dlq_push_failed_total"};
    // The recorder may hold counts from earlier work in this process, so the current values are
    // kept as a baseline to subtract.
    std::map<std::string, std::uint64_t> before;
    for (const char* name : names) before[name] = recorder->counter(name);
    const auto samples_before = recorder->samples("vantiro_workflow_execution_duration_seconds").size();
    // The start and the abandoned run above were recorded before the install, so the recorder must
    // still show zero for both.
    if (!installed_before) {
        EXPECT_EQ(before["vantiro_workflow_started_total"], 0u);
        EXPECT_EQ(before["vantiro_workflow_abandoned_total"], 0u);
    }

    // Two records stay separate; the process-wide counters sum both.
    RuntimeMetrics second;
    // Only the start is recorded on both objects, so its counter grows by 2 below and the others
    // by 1.
    first.record_workflow_start();
    second.record_workflow_start();
    first.record_workflow_completed(0);
    second.record_workflow_failed(2'500'000);
    first.record_node_executed();
    second.record_node_failed();
    first.record_workflow_abandoned();
    second.record_checkpoint_purge_failed();
    first.record_dlq_push_failed();

    // The first record also keeps the start made before the install, if that branch ran: 1 + 1 =
    // 2.
    EXPECT_EQ(first.workflows_started(), installed_before ? 1u : 2u);
    EXPECT_EQ(second.workflows_started(), 1u);
    EXPECT_EQ(first.total_execution_us(), 0u);
    EXPECT_EQ(second.total_execution_us(), 2'500'000u);
    const std::map<std::string, std::uint64_t> delta = {
        {"vantiro_workflow_started_total", 2},  {"vantiro_workflow_completed_total", 1},
        {"vantiro_workflow_failed_total", 1},   {"vantiro_nodes_executed_total", 1},
        {"vantiro_nodes_failed_total", 1},      {"vantiro_workflow_abandoned_total", 1},
        {"vantiro_checkpoint_purge_failed_total", 1}, {"vantiro_dlq_push_failed_total", 1}};
    for (const auto& [name, d] : delta) EXPECT_EQ(recorder->counter(name) - before[name], d) << name;

    // Each finished run, completed or failed, gives one histogram sample in seconds, under a name
    // without the _total ending. All calls come from this thread, so the samples keep call order.
    auto samples = recorder->samples("vantiro_workflow_execution_duration_seconds");
    ASSERT_EQ(samples.size(), samples_before + 2);
    EXPECT_EQ(samples[samples_before], 0.0);
    // 2,500,000 microseconds are 2.5 seconds, which a double holds exactly, so plain equality
    // works.
    EXPECT_EQ(samples[samples_before + 1], 2.5);
}
