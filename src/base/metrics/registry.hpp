#pragma once
// The process-wide metrics registry: counters, gauges and histograms keyed by name
// and label pairs, with help texts and the Prometheus text exposition.
//
// Nothing is recorded until `observability_init_global()` has installed the
// registry; before that `global_registry()` is null and recording call sites
// skip their work. Every operation is thread-safe.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vantiro::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

class Registry {
public:
    // How many distinct label values `guard_label_cardinality` admits.
    static constexpr std::size_t kDefaultMaxLabelValues = 1000;
    static constexpr std::string_view kOverCardinality = "__over_cardinality__";

    explicit Registry(std::size_t max_label_values = kDefaultMaxLabelValues) : max_label_values_(max_label_values) {}

    // The value itself when already seen or while there is room (then it is
    // remembered); "__over_cardinality__" otherwise.
    std::string guard_label_cardinality(std::string_view value);
    void describe(std::string_view name, std::string_view help);
    void increment_counter(std::string_view name, const Labels& labels, std::uint64_t amount = 1);
    void record_histogram(std::string_view name, const Labels& labels, double sample);
    // Sets the gauge to `value`, creating it on first use.
    void set_gauge(std::string_view name, const Labels& labels, double value);

    // Readings, for exposition and tests: 0 for a series never written.
    std::uint64_t counter_value(std::string_view name, const Labels& labels) const;
    std::uint64_t histogram_count(std::string_view name, const Labels& labels) const;
    double histogram_sum(std::string_view name, const Labels& labels) const;
    double gauge_value(std::string_view name, const Labels& labels) const;
    std::string help(std::string_view name) const;
    // Prometheus text format 0.0.4, families sorted by name.
    std::string render_prometheus() const;

private:
    enum class Kind : unsigned char { Counter, Histogram, Gauge };
    struct Series {
        std::string name;
        Labels labels;
        Kind kind = Kind::Counter;
        std::uint64_t count = 0;  // counter value, or histogram sample count
        double sum = 0;           // histogram sum, or gauge value
        std::vector<std::uint64_t> buckets;  // cumulative later, per bucket here
    };
    Series& series(std::string_view name, const Labels& labels, Kind kind);
    const Series* find(std::string_view name, const Labels& labels) const;

    mutable std::mutex mutex_;
    std::size_t max_label_values_;
    std::unordered_set<std::string> label_values_;
    std::vector<std::pair<std::string, std::string>> help_;
    std::vector<Series> series_;
};

// The installed registry, or null.
std::shared_ptr<Registry> global_registry();
// Installs the process-wide registry once; later calls keep the first one.
void observability_init_global();

}  // namespace vantiro::metrics
