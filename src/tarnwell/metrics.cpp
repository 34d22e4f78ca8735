/*
 * Turns the outcome of fabric statements, pool acquisitions and pool samples into histograms,
 * counters and gauges. Each recorder fetches the registry anew, returns early when there is none,
 * and otherwise makes sure the help texts are registered before it records. Query metrics also
 * pass the model name through a process-wide set of admitted names, which bounds how many label
 * values they can create. The recorders are noexcept and swallow exceptions, so a caller sees no
 * failure from them.
 */
#include "tarnwell/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <unordered_set>

#include "base/metrics/registry.hpp"

namespace vantiro::tarnwell {

namespace {

// The registry when installed, with every framework metric described.
std::shared_ptr<metrics::Registry> described_registry() {
    auto registry = metrics::global_registry();
    if (registry) describe_tarnwell_metrics();
    return registry;
}

// Lookups by view, so a name already admitted is found without a copy.
struct TextHash {
    using is_transparent = void;
    // std::hash gives a string and a view of the same characters the same value, which lookup by
    // view depends on; std::equal_to<> supplies the matching comparison.
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct ModelLabels {
    std::mutex mutex;
    std::unordered_set<std::string, TextHash, std::equal_to<>> names;  // guarded by mutex
};

ModelLabels& model_labels() {
    // Built on the first call, and that initialisation is thread-safe, so the set is ready even if
    // another static object's constructor asks for it.
    static ModelLabels labels;
    return labels;
}

// Whole seconds and the remainder are converted separately, so a long duration keeps its fraction
// better than one large nanosecond count would. 1,500,000,000 ns gives 1 + 500,000,000 / 1e9 =
// 1.5.
double seconds_of(std::chrono::nanoseconds d) {
    if (d.count() <= 0) return 0.0;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
    return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

}  // namespace

std::string_view query_operation_label(std::string_view operation) noexcept {
    if (operation == "create" || operation == "create_opt") return "insert";
    if (operation == "update" || operation == "update_opt") return "update";
    if (operation == "delete") return "delete";
    return "select";
}

std::string_view bounded_model_label(std::string_view model) {
    ModelLabels& labels = model_labels();
    std::lock_guard lock(labels.mutex);
    // The lookup comes before the size check, so a name admitted earlier still gets its own label
    // when the set is full. With 128 names held, a new one is turned away without being stored.
    if (auto it = labels.names.find(model); it != labels.names.end()) return *it;
    if (labels.names.size() >= kMaxModelLabels) return metrics::Registry::kOverCardinality;
    // Set nodes never move, and admitted names are never removed.
    return *labels.names.emplace(model).first;
}

std::size_t admitted_model_label_count() {
    ModelLabels& labels = model_labels();
    std::lock_guard lock(labels.mutex);
    return labels.names.size();
}

void record_query_metrics(std::string_view operation, std::string_view model, std::chrono::nanoseconds elapsed,
                          bool succeeded) noexcept {
    // Building the labels allocates and may throw; an exception leaving this noexcept function
    // would end the process.
    try {
        auto registry = described_registry();
        if (!registry) return;
        // One label set serves the histogram and both counters, so their series can be matched
        // with each other, for example to divide errors by the total.
        const metrics::Labels labels{{"operation", std::string(query_operation_label(operation))},
                                     {"model", registry->guard_label_cardinality(bounded_model_label(model))}};
        registry->record_histogram("vantiro_tarnwell_query_duration_seconds", labels, seconds_of(elapsed));
        registry->increment_counter("vantiro_tarnwell_query_total", labels);
        if (!succeeded) registry->increment_counter("vantiro_tarnwell_query_errors_total", labels);
    } catch (...) {
        // Metrics never fail the operation they describe.
    }
}

void describe_tarnwell_metrics() {
    auto registry = metrics::global_registry();
    if (!registry) return;
    // The flag is reached only with a registry in hand, so calls made before installation do not
    // use it up. If a describe call throws, call_once leaves the flag unset and the next call
    // tries again.
    static std::once_flag once;
    std::call_once(once, [&] {
        registry->describe("vantiro_tarnwell_query_duration_seconds",
                           "TarnWell fabric CRUD query wall-clock duration in seconds, by operation and model.");
        registry->describe("vantiro_tarnwell_query_total", "TarnWell fabric CRUD query count, by operation and model.");
        registry->describe("vantiro_tarnwell_query_errors_total", "TarnWell fabric CRUD query errors, by operation and model.");
        registry->describe("vantiro_pool_connections", "TarnWell connection-pool connections by state (active/idle).");
        registry->describe("vantiro_pool_utilization_ratio", "TarnWell connection-pool utilization as a ratio in [0.0, 1.0].");
        registry->describe("vantiro_pool_acquire_wait_seconds", "TarnWell connection-pool acquire-wait latency in seconds.");
        registry->describe("vantiro_pool_acquire_timeouts_total", "TarnWell connection-pool acquire failures/timeouts.");
    });
}

void record_pool_acquire(std::chrono::steady_clock::duration waited, bool acquired) noexcept {
    try {
        auto registry = described_registry();
        if (!registry) return;
        registry->record_histogram("vantiro_pool_acquire_wait_seconds", {},
                                   seconds_of(std::chrono::duration_cast<std::chrono::nanoseconds>(waited)));
        // The wait has been recorded by now for failed attempts too, so the histogram covers both
        // outcomes.
        if (!acquired) registry->increment_counter("vantiro_pool_acquire_timeouts_total", {});
    } catch (...) {
        // Metrics never fail the operation they describe.
    }
}

void record_pool_gauges(std::uint32_t active, std::uint32_t idle, double utilization_pct) noexcept {
    try {
        auto registry = described_registry();
        if (!registry) return;
        registry->set_gauge("vantiro_pool_connections", {{"state", "active"}}, active);
        registry->set_gauge("vantiro_pool_connections", {{"state", "idle"}}, idle);
        // std::clamp would pass NaN through, so NaN is mapped to 0 first. Otherwise 37.5 becomes
        // 0.375 and 150 is held to 1.0.
        const double ratio = std::isnan(utilization_pct) ? 0.0 : std::clamp(utilization_pct / 100.0, 0.0, 1.0);
        registry->set_gauge("vantiro_pool_utilization_ratio", {}, ratio);
    } catch (...) {
    }
}

}  // namespace vantiro::tarnwell
