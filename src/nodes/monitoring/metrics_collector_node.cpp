// MetricsCollectorNode: observations aggregated per name and kind (counter
// sums, last gauge values, histogram samples) into Prometheus text and a
// structured snapshot. Nothing is kept between runs.
#include <map>

#include "base/text/number_text.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/common/node_helpers.hpp"
#include "nodes/monitoring/monitoring_nodes.hpp"

namespace vantiro::nodes::monitoring {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

constexpr std::string_view kTypeName = "MetricsCollectorNode";

std::vector<core::ParamDef> inputs() {
    return {port("metrics", ParamType::array_of(ParamKind::Object), true, {},
                 "Array of {name, type: counter|gauge|histogram, value, labels}")};
}
std::vector<core::ParamDef> outputs() {
    return {port("recorded", ParamType::of(ParamKind::Integer), false, {}, "Number of metrics recorded"),
            port("prometheus_text", ParamType::of(ParamKind::String), false, {}, "Prometheus exposition format text"),
            port("metrics_snapshot", ParamType::of(ParamKind::Object), false, {}, "Structured metrics snapshot")};
}

// Running totals of one execute() call. The maps are ordered, so names come out sorted within each
// kind. The kinds are kept apart: the same name used as a counter and as a gauge gives two
// separate entries.
struct Aggregate {
    std::map<std::string, double> counters;
    std::map<std::string, double> gauges;
    std::map<std::string, std::vector<double>> histograms;
    std::int64_t recorded = 0;
};

// Defaults fill what is missing or of the wrong type: name unknown, kind gauge, value 1. A counter
// observation without a value therefore adds 1, and two of them under one name give 2.
void observe(Aggregate& agg, const ValueMap& item) {
    const Value* name_v = item.find("name");
    const Value* type_v = item.find("type");
    const Value* value_v = item.find("value");
    std::string name = name_v && name_v->is_string() ? std::string(name_v->as_string()) : "unknown";
    const std::string_view kind = type_v && type_v->is_string() ? type_v->as_string() : std::string_view("gauge");
    double value = 1.0;
    // Integers beyond 2^53 in magnitude may be rounded here, since the aggregates are doubles.
    if (value_v && value_v->is_int()) value = static_cast<double>(value_v->as_int());
    else if (value_v && value_v->is_float()) value = value_v->as_float();
    // Counts observations, not distinct names: three updates of one gauge give recorded 3.
    ++agg.recorded;
    if (kind == "counter") {
        // try_emplace starts a new name at 0 and leaves an existing sum alone; either way the
        // iterator points at the sum to add to. Moving name is fine because one branch runs per
        // call.
        agg.counters.try_emplace(std::move(name), 0.0).first->second += value;
    } else if (kind == "histogram") {
        agg.histograms[std::move(name)].push_back(value);
    } else {
        // Kinds other than counter and histogram land here too. The later value replaces the
        // earlier, so input order decides a gauge.
        agg.gauges.insert_or_assign(std::move(name), value);
    }
}

// Writes counters, then gauges, then histograms, each with a TYPE line ahead of its values.
// Histogram samples 1 and 2.5 under the name t give a t_sum of 3.5 and a t_count of 2. Without
// observations the text is empty.
std::string exposition(const Aggregate& agg) {
    std::vector<std::string> lines;
    for (const auto& [name, sum] : agg.counters) {
        lines.push_back(fmt::format("# TYPE {} counter", name));
        lines.push_back(fmt::format("{} {}", name, base::plain_float_text(sum)));
    }
    for (const auto& [name, value] : agg.gauges) {
        lines.push_back(fmt::format("# TYPE {} gauge", name));
        lines.push_back(fmt::format("{} {}", name, base::plain_float_text(value)));
    }
    for (const auto& [name, values] : agg.histograms) {
        // Negative zero is the neutral start of a floating-point sum: -0.0 + -0.0 stays -0.0,
        // where a start of 0.0 would turn it into 0.0.
        double sum = -0.0;
        for (double v : values) sum += v;
        lines.push_back(fmt::format("# TYPE {} histogram", name));
        lines.push_back(fmt::format("{}_sum {}", name, base::plain_float_text(sum)));
        lines.push_back(fmt::format("{}_count {}", name, values.size()));
    }
    return fmt::format("{}", fmt::join(lines, "\n"));
}

class MetricsCollectorNode final : public core::nodes::PortedNode {
public:
    MetricsCollectorNode() : PortedNode(inputs(), outputs()) {}
    std::string_view type_name() const override { return kTypeName; }

    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        const Value* metrics = in.find("metrics");
        if (metrics == nullptr || !metrics->is_array()) co_return base::unexpected(NodeError::missing_input("metrics"));
        Aggregate agg;
        for (const Value& item : metrics->as_array()) {
            // Items that are not objects are passed over and do not count as recorded.
            if (item.is_object()) observe(agg, item.as_object());
        }
        ValueMap counters, gauges, histograms;
        // The loops copy out of agg and do not move, because exposition() reads the same aggregate
        // further down.
        for (const auto& [name, sum] : agg.counters) counters.insert_or_assign(std::string_view(name), Value(sum));
        for (const auto& [name, v] : agg.gauges) gauges.insert_or_assign(std::string_view(name), Value(v));
        for (const auto& [name, values] : agg.histograms) {
            ValueArray arr;
            arr.reserve(values.size());
            for (double v : values) arr.emplace_back(v);
            histograms.insert_or_assign(std::string_view(name), Value(std::move(arr)));
        }
        // The three keys are present even when their maps are empty.
        ValueMap snapshot;
        snapshot.insert_or_assign(std::string_view("counters"), Value(std::move(counters)));
        snapshot.insert_or_assign(std::string_view("gauges"), Value(std::move(gauges)));
        snapshot.insert_or_assign(std::string_view("histograms"), Value(std::move(histograms)));
        ValueMap out;
        out.insert_or_assign(std::string_view("recorded"), Value(agg.recorded));
        out.insert_or_assign(std::string_view("prometheus_text"), Value(exposition(agg)));
        out.insert_or_assign(std::string_view("metrics_snapshot"), Value(std::move(snapshot)));
        co_return out;
    }
};

class MetricsCollectorFactory final : public core::nodes::MetadataFactory {
public:
    MetricsCollectorFactory()
        : MetadataFactory(core::nodes::make_metadata(
              kTypeName, "Collect and aggregate custom metrics (counters, gauges, histograms)", "monitoring",
              core::nodes::without_descriptions(inputs()), core::nodes::without_descriptions(outputs()),
              {"monitoring", "metrics", "prometheus"})) {}

    // The configuration is not used; the result depends on the inputs of a run alone.
    core::CreateResult create(ValueMap /*config*/) const override {
        return core::NodePtr(std::make_unique<MetricsCollectorNode>());
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_metrics_collector_factory() {
    return std::make_unique<MetricsCollectorFactory>();
}

}  // namespace vantiro::nodes::monitoring
