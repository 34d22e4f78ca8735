// PerformanceAnomalyNode: every point of a series scored against a baseline
// by z-score, interquartile fences or a trailing moving window.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/common/node_helpers.hpp"
#include "nodes/monitoring/monitoring_nodes.hpp"

namespace vantiro::nodes::monitoring {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// Flags outliers in a series in two stages: execute reduces the input array to numeric points with
// their overall mean and deviation, then one of three scorers fills a list parallel to those
// points, from which the output is built. The factory hands out nodes that hold no settings of
// their own, so method, sensitivity and window come with the inputs of each run. The overall mean
// and deviation are returned as the baseline whichever method did the scoring.
constexpr std::string_view kTypeName = "PerformanceAnomalyNode";
// Window points visited by one moving-average run: the window size comes
// from inputs, so its quadratic cost is bounded.
constexpr std::uint64_t kMaxWindowWork = 200'000'000;

// execute looks these ports up by the same names as string literals and applies the defaults
// quoted in the descriptions, so a change here needs a matching change there.
std::vector<core::ParamDef> inputs() {
    return {port("metrics_history", ParamType::array_of(ParamKind::Object), true, {}, "Time series: [{timestamp, value}]"),
            port("metric_name", ParamType::of(ParamKind::String), false, {}, "Name of the metric being analyzed"),
            port("detection_method", ParamType::of(ParamKind::String), false, {},
                 "Detection method: zscore (default), iqr, moving_average"),
            port("sensitivity", ParamType::of(ParamKind::Float), false, {}, "Sensitivity threshold (default: 2.0 sigma)"),
            port("window_size", ParamType::of(ParamKind::Integer), false, {},
                 "Window size for moving average (default: 10)")};
}
std::vector<core::ParamDef> outputs() {
    return {port("anomalies", ParamType::array_of(ParamKind::Object), false, {}, "Anomaly analysis results per point"),
            port("baseline_mean", ParamType::of(ParamKind::Float), false, {}, "Baseline mean value"),
            port("baseline_stddev", ParamType::of(ParamKind::Float), false, {}, "Baseline standard deviation"),
            port("anomaly_count", ParamType::of(ParamKind::Integer), false, {}, "Number of anomalous points detected")};
}
// Picks ports by position: 0, 2 and 3 are metrics_history, detection_method and sensitivity.
// Reordering or inserting entries in inputs() changes what the metadata lists without any error.
std::vector<core::ParamDef> metadata_inputs() {
    auto in = core::nodes::without_descriptions(inputs());
    return {in[0], in[2], in[3]};
}

struct Point {
    std::int64_t timestamp;
    double value;
};

class PerformanceAnomalyNode final : public core::nodes::PortedNode {
public:
    PerformanceAnomalyNode() : PortedNode(inputs(), outputs()) {}
    std::string_view type_name() const override { return kTypeName; }

    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        const Value* history = in.find("metrics_history");
        // A missing or non-array history ends the run with an error, while an empty array goes
        // through and yields a zero baseline and an empty list.
        if (history == nullptr || !history->is_array()) {
            co_return base::unexpected(NodeError::missing_input("metrics_history"));
        }
        const std::string method = get_optional_string(in, "detection_method").value_or("zscore");
        double sensitivity = 2.0;
        if (const Value* s = in.find("sensitivity"); s && s->is_float()) sensitivity = s->as_float();
        // A negative size wraps to a huge unsigned value, which makes the window reach back to the
        // first point.
        const auto window = static_cast<std::uint64_t>(get_optional_integer(in, "window_size").value_or(10));

        std::vector<Point> points;
        std::int64_t position = 0;
        for (const Value& e : history->as_array()) {
            // The index advances before an element can be skipped, so a fallback timestamp is the
            // place in the input array, not among the kept points: in ["x", {value: 7}] the 7 gets
            // timestamp 1.
            const std::int64_t at = position++;
            if (!e.is_object()) continue;
            const Value* v = e.as_object().find("value");
            if (v == nullptr || !(v->is_int() || v->is_float())) continue;
            const Value* ts = e.as_object().find("timestamp");
            points.push_back({ts && ts->is_int() ? ts->as_int() : at,
                              v->is_int() ? static_cast<double>(v->as_int()) : v->as_float()});
        }
        const std::size_t n = points.size();
        double mean = 0, variance = 0, std_dev = 0;
        if (n > 0) {
            for (const auto& p : points) mean += p.value;
            mean /= static_cast<double>(n);
            for (const auto& p : points) variance += (p.value - mean) * (p.value - mean);
            variance /= static_cast<double>(n);
            std_dev = std::sqrt(variance);
        }
        // Score and anomaly flag of points[i] at the same index i; the output loop relies on this
        // pairing.
        std::vector<std::pair<double, bool>> scored(n);
        if (method == "moving_average") {
            const std::uint64_t span = std::min<std::uint64_t>(window, n);
            // Dividing the limit by n avoids overflow in span * n, and the n > 0 test guards that
            // division. With 100,000 points the largest window accepted is 2,000.
            if (n > 0 && span > kMaxWindowWork / n) {
                co_return base::unexpected(NodeError::resource_limit(
                    "moving_average_window_points", fmt::format("{}", kMaxWindowWork)));
            }
            // Floor for the deviation of a flat window: without it the threshold would be zero and
            // the score a division by zero. After a run of equal values even a tiny step therefore
            // exceeds the threshold.
            constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
            for (std::size_t i = 0; i < n; ++i) {
                // The window is [start, end) and leaves out point i itself, so an outlier cannot
                // hide by raising its own baseline. With window 10, point 12 is compared with
                // points 2 to 11.
                const std::size_t start = i < window ? 0 : i - static_cast<std::size_t>(window);
                const std::size_t end = std::max<std::size_t>(i, 1);
                const std::size_t c = end > start ? end - start : 0;
                // With no earlier points in the window, the point is its own mean and its
                // deviation is zero. With a single one, the mean is local but the spread is still
                // that of the whole series.
                double local_mean = points[i].value, local_std = std_dev;
                if (c > 0) {
                    double sum = 0;
                    for (std::size_t j = start; j < end; ++j) sum += points[j].value;
                    local_mean = sum / static_cast<double>(c);
                    if (c >= 2) {
                        double sq = 0;
                        for (std::size_t j = start; j < end; ++j) sq += (points[j].value - local_mean) * (points[j].value - local_mean);
                        local_std = std::sqrt(sq / static_cast<double>(c));
                    }
                }
                const double threshold = std::max(local_std, kEpsilon) * sensitivity;
                const double deviation = std::abs(points[i].value - local_mean);
                // Fewer than two window points give a score but no flag, so the first two points
                // are not flagged, and a window size of 0 or 1 flags nothing.
                scored[i] = {deviation / threshold, c >= 2 && deviation > threshold};
            }
        } else if (method == "iqr" && n > 0) {
            std::vector<double> sorted;
            for (const auto& p : points) sorted.push_back(p.value);
            std::stable_sort(sorted.begin(), sorted.end(), [](double a, double b) { return a < b; });
            // Quartiles are plain sorted elements, without interpolation. For 1 to 8 they are
            // sorted[2] = 3 and sorted[6] = 7, so iqr is 4 and sensitivity 2 puts the fences at -5
            // and 15.
            const double q1 = sorted[n / 4], q3 = sorted[3 * n / 4];
            const double iqr = q3 - q1, k = sensitivity * iqr;
            for (std::size_t i = 0; i < n; ++i) {
                const double v = points[i].value;
                // The score is the distance from the middle of the quartiles in units of iqr, so a
                // value on a fence scores sensitivity + 0.5, not sensitivity: in the series 1 to
                // 8, 15 gives (15 - 5) / 4 = 2.5.
                const double score = iqr > 0 ? std::abs((v - (q1 + q3) * 0.5) / iqr) : 0.0;
                scored[i] = {score, v > q3 + k || v < q1 - k};
            }
        } else {
            // Z-score is also the fallback for a method name that matches neither branch above.
            for (std::size_t i = 0; i < n; ++i) {
                if (variance > 0) {
                    const double score = std::abs(points[i].value - mean) / std_dev;
                    // The comparison is strict. For 10, 10, 10, 10, 60 the mean is 20 and the
                    // population deviation 20, so 60 scores exactly 2.0 and passes the default
                    // threshold unflagged.
                    scored[i] = {score, score > sensitivity};
                } else {
                    scored[i] = {0.0, 0.0 > sensitivity};
                }
            }
        }
        ValueArray anomalies;
        std::int64_t count = 0;
        for (std::size_t i = 0; i < n; ++i) {
            ValueMap point;
            point.insert_or_assign(std::string_view("timestamp"), Value(points[i].timestamp));
            point.insert_or_assign(std::string_view("value"), Value(points[i].value));
            point.insert_or_assign(std::string_view("score"), Value(scored[i].first));
            point.insert_or_assign(std::string_view("is_anomaly"), Value(scored[i].second));
            count += scored[i].second ? 1 : 0;
            anomalies.emplace_back(std::move(point));
        }
        ValueMap out;
        out.insert_or_assign(std::string_view("anomalies"), Value(std::move(anomalies)));
        out.insert_or_assign(std::string_view("baseline_mean"), Value(mean));
        out.insert_or_assign(std::string_view("baseline_stddev"), Value(std_dev));
        out.insert_or_assign(std::string_view("anomaly_count"), Value(count));
        co_return out;
    }
};

class PerformanceAnomalyFactory final : public core::nodes::MetadataFactory {
public:
    PerformanceAnomalyFactory()
        : MetadataFactory(core::nodes::make_metadata(kTypeName, "Statistical anomaly detection on time series metrics",
                                                     "monitoring", metadata_inputs(),
                                                     core::nodes::without_descriptions(outputs()),
                                                     {"monitoring", "anomaly", "statistics"})) {}

    // The configuration is ignored because a node reads its settings from the inputs of execute.
    core::CreateResult create(ValueMap /*config*/) const override {
        return core::NodePtr(std::make_unique<PerformanceAnomalyNode>());
    }
};

}  // namespace

// The one name here with external linkage; the node and factory classes stay in the unnamed
// namespace and are reached through the returned base pointer.
std::unique_ptr<core::NodeFactory> make_performance_anomaly_factory() {
    return std::make_unique<PerformanceAnomalyFactory>();
}

}  // namespace vantiro::nodes::monitoring
