// EdgeMonitoringNode: judges the health of edge nodes from their CPU and
// memory figures against four thresholds fixed at creation.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/common/node_helpers.hpp"
#include "nodes/edge/edge_nodes.hpp"
#include "nodes/edge/edge_support.hpp"

namespace vantiro::nodes {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// Rates edge nodes as healthy, degraded or unhealthy from the CPU and memory percentages passed in
// with each call. The factory turns its configuration into a Thresholds value that the node keeps
// for life. A call checks the operation, parses the metrics list, then either aggregates it,
// aggregates it with alerts for nodes that are not healthy, or lists only the figures above the
// unhealthy limits. Nothing is remembered between calls, so a result depends on the input and the
// thresholds alone.
constexpr std::string_view kTypeName = "EdgeMonitoringNode";
constexpr std::string_view kOperations = "aggregate, health, summary, threshold";

// Percentages used when the configuration gives no other value. classify tests the unhealthy pair
// first, so a degraded limit takes effect only below its unhealthy one.
struct Thresholds {
    double cpu_degraded = 70.0;
    double cpu_unhealthy = 90.0;
    double memory_degraded = 75.0;
    double memory_unhealthy = 95.0;
};

struct NodeMetricsEntry {
    std::string node_id;
    double cpu_percent;
    double memory_percent;
};

// The order is relied upon: aggregate uses the numeric values 0, 1 and 2 as indexes into its
// counters.
enum class Health { Healthy, Degraded, Unhealthy };

std::vector<core::ParamDef> inputs() {
    return {port("operation", ParamType::of(ParamKind::String), true, {},
                 "Operation: aggregate, health, summary, threshold"),
            port("nodes_metrics", ParamType::array_of(ParamKind::Object), false, {}, "Array of node metrics objects"),
            port("thresholds", ParamType::of(ParamKind::Object), false, {}, "Custom threshold overrides")};
}
std::vector<core::ParamDef> outputs() {
    return {port("overall_status", ParamType::of(ParamKind::String), false, {}, "Overall cluster health status"),
            port("avg_cpu", ParamType::of(ParamKind::Float), false, {}, "Average CPU utilization"),
            port("avg_memory", ParamType::of(ParamKind::Float), false, {}, "Average memory utilization"),
            port("node_count", ParamType::of(ParamKind::Integer), false, {}, "Number of nodes monitored"),
            port("healthy_count", ParamType::of(ParamKind::Integer), false, {}, "Number of healthy nodes"),
            port("degraded_count", ParamType::of(ParamKind::Integer), false, {}, "Number of degraded nodes"),
            port("unhealthy_count", ParamType::of(ParamKind::Integer), false, {}, "Number of unhealthy nodes"),
            port("alerts", ParamType::array_of(ParamKind::String), false, {}, "Alert messages"),
            port("message", ParamType::of(ParamKind::String), false, {}, "Summary message")};
}
core::NodeMetadata type_metadata() {
    return core::nodes::make_metadata(
        kTypeName, "Edge node health and metrics aggregation", "edge",
        {port("operation", ParamType::of(ParamKind::String), true),
         port("nodes_metrics", ParamType::array_of(ParamKind::Object))},
        {port("overall_status", ParamType::of(ParamKind::String)), port("alerts", ParamType::array_of(ParamKind::String))},
        {"monitoring", "health", "edge"});
}

using edge::put;

// A missing or non-array list is an error, but an empty array is valid and gives no entries.
// Missing figures count as 0.0, which is healthy under the default thresholds.
NodeOutcome<std::vector<NodeMetricsEntry>> parse_node_metrics(const ValueMap& in) {
    const Value* list = in.find("nodes_metrics");
    if (list == nullptr) return base::unexpected(NodeError::missing_input("nodes_metrics"));
    if (!list->is_array()) {
        return base::unexpected(NodeError::invalid_input("nodes_metrics", "array of objects", value_debug_text(*list)));
    }
    std::vector<NodeMetricsEntry> entries;
    std::size_t position = 0;
    for (const Value& e : list->as_array()) {
        // Advances for skipped elements as well, so a generated name matches the place in the
        // input. For an object without an id, a number and another such object, the names are
        // node-0 and node-2.
        const std::size_t at = position++;
        if (!e.is_object()) continue;
        const ValueMap& m = e.as_object();
        const Value* id = m.find("node_id");
        entries.push_back({id != nullptr && id->is_string() ? std::string(id->as_string()) : fmt::format("node-{}", at),
                           edge::float_or(m, "cpu_percent", 0.0), edge::float_or(m, "memory_percent", 0.0)});
    }
    return entries;
}

// The worse of the two figures decides, and reaching a limit is enough. With the defaults, CPU 72
// and memory 40 is Degraded, while CPU 10 and memory 95 is Unhealthy. Testing for Degraded first
// would hide the unhealthy cases.
Health classify(const NodeMetricsEntry& e, const Thresholds& t) {
    if (e.cpu_percent >= t.cpu_unhealthy || e.memory_percent >= t.memory_unhealthy) return Health::Unhealthy;
    if (e.cpu_percent >= t.cpu_degraded || e.memory_percent >= t.memory_degraded) return Health::Degraded;
    return Health::Healthy;
}

// Averages the figures and counts nodes per health level; one bad node sets the overall status.
// With default thresholds, three nodes at CPU 20, 75 and 94 and memory 30 count as one of each
// level, so the status is unhealthy although the average CPU is 63.
ValueMap aggregate(const std::vector<NodeMetricsEntry>& entries, const Thresholds& t) {
    ValueMap out;
    // Returns before the averages are computed, as they would divide by zero. The status is
    // unknown instead of healthy, and the three counts per level are left out.
    if (entries.empty()) {
        put(out, "overall_status", Value("unknown"));
        put(out, "node_count", Value(0));
        put(out, "avg_cpu", Value(0.0));
        put(out, "avg_memory", Value(0.0));
        put(out, "message", Value("No nodes to aggregate"));
        return out;
    }
    double cpu = 0.0;
    double memory = 0.0;
    // Indexed by the value of Health: 0 healthy, 1 degraded, 2 unhealthy.
    std::int64_t counts[3] = {0, 0, 0};
    for (const auto& e : entries) {
        cpu += e.cpu_percent;
        memory += e.memory_percent;
        ++counts[static_cast<int>(classify(e, t))];
    }
    const auto n = static_cast<double>(entries.size());
    const char* overall = counts[2] > 0 ? "unhealthy" : counts[1] > 0 ? "degraded" : "healthy";
    put(out, "overall_status", Value(overall));
    put(out, "avg_cpu", Value(cpu / n));
    put(out, "avg_memory", Value(memory / n));
    put(out, "node_count", Value(static_cast<std::int64_t>(entries.size())));
    put(out, "healthy_count", Value(counts[0]));
    put(out, "degraded_count", Value(counts[1]));
    put(out, "unhealthy_count", Value(counts[2]));
    put(out, "message", Value(fmt::format("Aggregated metrics from {} nodes: {} healthy, {} degraded, {} unhealthy",
                                          entries.size(), counts[0], counts[1], counts[2])));
    return out;
}

class EdgeMonitoringNode final : public core::nodes::PortedNode {
public:
    // Keeps its own copy of the thresholds. As execute and run are const and touch no other state,
    // calls do not influence each other.
    explicit EdgeMonitoringNode(Thresholds t) : PortedNode(inputs(), outputs()), t_(t) {}
    std::string_view type_name() const override { return kTypeName; }
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override { co_return run(in); }

private:
    NodeOutcome<ValueMap> run(const ValueMap& in) const {
        auto op = get_required_string(in, "operation");
        if (!op) return base::unexpected(std::move(op.error()));
        const std::string& o = *op;
        // Checked before the metrics are parsed, so an unknown operation is reported first. It
        // also lets the code after the summary branch assume threshold.
        if (o != "aggregate" && o != "health" && o != "summary" && o != "threshold") {
            return base::unexpected(edge::unknown_operation(kOperations, o));
        }
        auto entries = parse_node_metrics(in);
        if (!entries) return base::unexpected(std::move(entries.error()));
        // Both names give the same result.
        if (o == "aggregate" || o == "health") return aggregate(*entries, t_);
        ValueArray alerts;
        // Extends the aggregate result with one alert per node that is not healthy. The same
        // classify call decides counts and alerts, so their numbers agree. An empty list gives the
        // unknown status and no alerts.
        if (o == "summary") {
            ValueMap out = aggregate(*entries, t_);
            for (const auto& e : *entries) {
                const Health h = classify(e, t_);
                if (h == Health::Healthy) continue;
                const std::string cpu = edge::fixed(e.cpu_percent, 1);
                const std::string memory = edge::fixed(e.memory_percent, 1);
                alerts.emplace_back(h == Health::Unhealthy
                                        ? fmt::format("CRITICAL: {} is unhealthy (CPU: {}%, Memory: {}%)", e.node_id, cpu, memory)
                                        : fmt::format("WARNING: {} is degraded (CPU: {}%, Memory: {}%)", e.node_id, cpu, memory));
            }
            put(out, "alerts", Value(std::move(alerts)));
            return out;
        }
        // Tests each figure on its own against the unhealthy limits, so one node can raise two
        // alerts and a merely degraded node raises none.
        for (const auto& e : *entries) {
            // Strictly greater, in line with the word exceeds in the message. CPU at exactly 90
            // raises no alert here under the defaults, although classify counts it as Unhealthy.
            if (e.cpu_percent > t_.cpu_unhealthy) {
                alerts.emplace_back(fmt::format("ALERT: {} CPU at {}% exceeds unhealthy threshold ({}%)", e.node_id,
                                                edge::fixed(e.cpu_percent, 1), edge::fixed(t_.cpu_unhealthy, 0)));
            }
            if (e.memory_percent > t_.memory_unhealthy) {
                alerts.emplace_back(fmt::format("ALERT: {} memory at {}% exceeds unhealthy threshold ({}%)", e.node_id,
                                                edge::fixed(e.memory_percent, 1), edge::fixed(t_.memory_unhealthy, 0)));
            }
        }
        // Must be read before the alerts are moved into the result, since a moved-from array no
        // longer tells whether there were any.
        const bool all_ok = alerts.empty();
        ValueMap out;
        put(out, "alerts", Value(std::move(alerts)));
        put(out, "all_ok", Value(all_ok));
        put(out, "node_count", Value(static_cast<std::int64_t>(entries->size())));
        put(out, "message", Value(all_ok ? "All nodes within thresholds" : "Some nodes exceed thresholds"));
        return out;
    }

    Thresholds t_;
};

class EdgeMonitoringFactory final : public core::nodes::MetadataFactory {
public:
    EdgeMonitoringFactory() : MetadataFactory(type_metadata()) {}
    // Each threshold is overridden on its own, with the default already in t as the fallback.
    // Setting only cpu_degraded_threshold to 60 leaves the other limits at 90, 75 and 95.
    core::CreateResult create(ValueMap config) const override {
        Thresholds t;
        t.cpu_degraded = edge::float_or(config, "cpu_degraded_threshold", t.cpu_degraded);
        t.cpu_unhealthy = edge::float_or(config, "cpu_unhealthy_threshold", t.cpu_unhealthy);
        t.memory_degraded = edge::float_or(config, "memory_degraded_threshold", t.memory_degraded);
        t.memory_unhealthy = edge::float_or(config, "memory_unhealthy_threshold", t.memory_unhealthy);
        return core::NodePtr(std::make_unique<EdgeMonitoringNode>(t));
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_edge_monitoring_factory() { return std::make_unique<EdgeMonitoringFactory>(); }

}  // namespace vantiro::nodes
