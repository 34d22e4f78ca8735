/*
 * Counts the events of a workflow runtime and renders the totals as Prometheus text. Each record
 * method first bumps its own atomics and then looks up the process-wide recorder, so both get the
 * event when one is installed and the local counters alone when none is. The recorder pointer is
 * published once through an atomic, while a leaked shared_ptr holds the ownership. Rendering reads
 * the local counters only, so its output does not depend on an installed recorder.
 */
#include "core/runtime/metrics.hpp"

#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "base/text/number_text.hpp"

namespace vantiro::core {

namespace {

// Filled at most once and never replaced, so a reader needs no reference of
// its own: the installed recorder lives for the rest of the process.
constinit std::atomic<MetricsRecorder*> g_recorder{nullptr};

// Created on first use. Only the installer calls this, under its mutex; readers go through
// g_recorder and never touch the shared_ptr.
std::shared_ptr<MetricsRecorder>& installed_holder() {
    // Intentionally leaked: recordings may still happen during static
    // destruction, on threads that outlive main.
    static auto* holder = new std::shared_ptr<MetricsRecorder>();
    return *holder;
}

void add(std::atomic<std::uint64_t>& counter, std::uint64_t amount) noexcept {
    // Relaxed is enough because no other memory is published through a counter: each addition is
    // atomic, but readers get no ordering between two counters.
    counter.fetch_add(amount, std::memory_order_relaxed);
}

// An installed recorder must not throw here: the helper is noexcept like its callers, so an
// escaping exception ends the process through std::terminate.
void count_globally(std::string_view name) noexcept {
    if (MetricsRecorder* r = global_metrics_recorder()) r->increment_counter(name, {}, 1);
}

void sample_duration_globally(std::uint64_t duration_us) noexcept {
    if (MetricsRecorder* r = global_metrics_recorder()) {
        // The histogram takes seconds while the record keeps microseconds: 2'500'000 becomes the
        // sample 2.5.
        r->record_histogram("vantiro_workflow_execution_duration_seconds", {},
                            static_cast<double>(duration_us) / 1'000'000.0);
    }
}

// Separate from append_counter so that a family whose value is not an integer can share the header
// lines.
void append_family(std::string& out, std::string_view name, std::string_view help) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} counter\n", name, help, name);
}

void append_counter(std::string& out, std::string_view name, std::string_view help, std::uint64_t value) {
    append_family(out, name, help);
    fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
}

}  // namespace

bool install_global_metrics_recorder(std::shared_ptr<MetricsRecorder> recorder) {
    if (!recorder) return false;
    static std::mutex install_mutex;
    std::lock_guard lock(install_mutex);
    // Checked under the mutex, so of two threads installing at once the second sees the first
    // one's pointer and returns false.
    if (g_recorder.load(std::memory_order_acquire) != nullptr) return false;
    auto& holder = installed_holder();
    // Ownership moves into the holder before the pointer is published. The release store pairs
    // with the acquire load in global_metrics_recorder, so a thread that sees the pointer also
    // sees the finished recorder.
    holder = std::move(recorder);
    g_recorder.store(holder.get(), std::memory_order_release);
    return true;
}

MetricsRecorder* global_metrics_recorder() noexcept {
    return g_recorder.load(std::memory_order_acquire);
}

void RuntimeMetrics::record_workflow_start() noexcept {
    add(workflows_started_, 1);
    count_globally("vantiro_workflow_started_total");
}

void RuntimeMetrics::record_workflow_completed(std::uint64_t duration_us) noexcept {
    add(workflows_completed_, 1);
    // Completed and failed runs add to the same total; abandoned ones add no time.
    add(total_execution_us_, duration_us);
    count_globally("vantiro_workflow_completed_total");
    sample_duration_globally(duration_us);
}

void RuntimeMetrics::record_workflow_failed(std::uint64_t duration_us) noexcept {
    add(workflows_failed_, 1);
    add(total_execution_us_, duration_us);
    count_globally("vantiro_workflow_failed_total");
    sample_duration_globally(duration_us);
}

void RuntimeMetrics::record_node_executed() noexcept {
    add(nodes_executed_, 1);
    count_globally("vantiro_nodes_executed_total");
}

void RuntimeMetrics::record_node_failed() noexcept {
    add(nodes_failed_, 1);
    count_globally("vantiro_nodes_failed_total");
}

void RuntimeMetrics::record_workflow_abandoned() noexcept {
    add(workflows_abandoned_, 1);
    count_globally("vantiro_workflow_abandoned_total");
}

void RuntimeMetrics::record_checkpoint_purge_failed() noexcept {
    add(checkpoint_purge_failures_, 1);
    count_globally("vantiro_checkpoint_purge_failed_total");
}

void RuntimeMetrics::record_dlq_push_failed() noexcept {
    add(dlq_push_failures_, 1);
    count_globally("vantiro_dlq_push_failed_total");
}

std::string RuntimeMetrics::metrics_text() const {
    std::string out;
    out.reserve(1024);
    append_counter(out, "vantiro_workflow_started_total", "Total number of workflow executions started.",
                   workflows_started());
    append_counter(out, "vantiro_workflow_completed_total",
                   "Total number of workflow executions completed successfully.", workflows_completed());
    append_counter(out, "vantiro_workflow_failed_total", "Total number of workflow executions that failed.",
                   workflows_failed());
    append_counter(out, "vantiro_nodes_executed_total",
                   "Total number of individual node executions that succeeded.", nodes_executed());
    append_counter(out, "vantiro_nodes_failed_total", "Total number of individual node executions that failed.",
                   nodes_failed());

    // Rendered apart from the others because the value is a float: a total of 1'500'000
    // microseconds becomes 1.5 seconds. The `_total` suffix keeps this name distinct from the
    // histogram fed by sample_duration_globally.
    constexpr std::string_view duration_name = "vantiro_workflow_execution_duration_seconds_total";
    append_family(out, duration_name, "Cumulative workflow execution time in seconds.");
    out += duration_name;
    out += ' ';
    base::append_plain_float(out, static_cast<double>(total_execution_us()) / 1'000'000.0);
    out += '\n';

    append_counter(out, "vantiro_workflow_abandoned_total",
                   "Workflow runs that ended without a terminal record \u2014 a dropped run future or a node "
                   "panic. Each one is a durable row stuck at Running.",
                   workflows_abandoned());
    append_counter(out, "vantiro_checkpoint_purge_failed_total",
                   "Cancelled runs whose checkpoint payload could NOT be purged. Non-zero means a killed run's "
                   "raw inputs and node outputs are still on disk, and resumable.",
                   checkpoint_purge_failures());
    append_counter(out, "vantiro_dlq_push_failed_total",
                   "Dead-letter pushes that failed. Each one is an unrecoverable run that never reached the "
                   "retry surface.",
                   dlq_push_failures());
    return out;
}

}  // namespace vantiro::core
