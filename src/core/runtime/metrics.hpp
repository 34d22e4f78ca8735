#pragma once
// RuntimeMetrics: the run counters of one workflow runtime.
//
// Nine unsigned 64-bit atomic counters that start at 0, only grow (wrapping
// past the 64-bit range) and are never reset. A runtime shares one record by
// std::shared_ptr with its run tasks and with whatever renders it. Any thread
// may record or read at any time without a lock; the counters are independent
// of each other, so a set of reads taken while runs are in progress may mix
// values from different instants.
//
// Every recording operation also feeds the process-wide metrics recorder when
// one is installed (see install_global_metrics_recorder below), under the
// `vantiro_*` metric names without labels. With none installed only the
// record changes; nothing recorded before an installation is replayed into it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vantiro::core {

// The process-wide metrics recorder as the run metrics see it. The telemetry
// component installs its implementation; it must be thread-safe.
class MetricsRecorder {
public:
    using Labels = std::span<const std::pair<std::string_view, std::string_view>>;

    virtual ~MetricsRecorder() = default;
    // Adds `amount` to the counter `name` with `labels`, creating it at 0.
    virtual void increment_counter(std::string_view name, Labels labels, std::uint64_t amount) = 0;
    // Records one sample into the histogram `name` with `labels`.
    virtual void record_histogram(std::string_view name, Labels labels, double sample) = 0;
};

// Installs the process-wide recorder. The first installation wins and is kept
// for the rest of the process; later ones are dropped (false), as is a null
// recorder. Thread-safe.
bool install_global_metrics_recorder(std::shared_ptr<MetricsRecorder> recorder);
// The installed recorder, or null. One atomic load; never blocks.
MetricsRecorder* global_metrics_recorder() noexcept;

class RuntimeMetrics {
public:
    RuntimeMetrics() = default;
    RuntimeMetrics(const RuntimeMetrics&) = delete;
    RuntimeMetrics& operator=(const RuntimeMetrics&) = delete;

    // A run passed admission.
    void record_workflow_start() noexcept;
    // A run reached its terminal transition with a result (completed) or with
    // an error of any kind (failed), `duration_us` microseconds after its
    // start. Also one sample of duration_us / 1e6 seconds into the histogram
    // "vantiro_workflow_execution_duration_seconds".
    void record_workflow_completed(std::uint64_t duration_us) noexcept;
    void record_workflow_failed(std::uint64_t duration_us) noexcept;
    // A node execution ended with outputs (cached ones included) or with a
    // node error.
    void record_node_executed() noexcept;
    void record_node_failed() noexcept;
    // A run ended without a terminal record.
    void record_workflow_abandoned() noexcept;
    // A cancelled run's checkpoints could not be deleted.
    void record_checkpoint_purge_failed() noexcept;
    // A run's push to the dead-letter queue failed.
    void record_dlq_push_failed() noexcept;

    std::uint64_t workflows_started() const noexcept { return load(workflows_started_); }
    std::uint64_t workflows_completed() const noexcept { return load(workflows_completed_); }
    std::uint64_t workflows_failed() const noexcept { return load(workflows_failed_); }
    std::uint64_t workflows_abandoned() const noexcept { return load(workflows_abandoned_); }
    std::uint64_t checkpoint_purge_failures() const noexcept { return load(checkpoint_purge_failures_); }
    std::uint64_t dlq_push_failures() const noexcept { return load(dlq_push_failures_); }
    std::uint64_t nodes_executed() const noexcept { return load(nodes_executed_); }
    std::uint64_t nodes_failed() const noexcept { return load(nodes_failed_); }
    std::uint64_t total_execution_us() const noexcept { return load(total_execution_us_); }

    // The Prometheus text exposition of the nine counter families.
    std::string metrics_text() const;

private:
    static std::uint64_t load(const std::atomic<std::uint64_t>& c) noexcept {
        return c.load(std::memory_order_relaxed);
    }

    std::atomic<std::uint64_t> workflows_started_{0};
    std::atomic<std::uint64_t> workflows_completed_{0};
    std::atomic<std::uint64_t> workflows_failed_{0};
    std::atomic<std::uint64_t> workflows_abandoned_{0};
    std::atomic<std::uint64_t> checkpoint_purge_failures_{0};
    std::atomic<std::uint64_t> dlq_push_failures_{0};
    std::atomic<std::uint64_t> nodes_executed_{0};
    std::atomic<std::uint64_t> nodes_failed_{0};
    std::atomic<std::uint64_t> total_execution_us_{0};
};

}  // namespace vantiro::core
