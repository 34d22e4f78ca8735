// ConnectionDashboardNode: counts of a connection list by status class and
// by one chosen dimension, with average and 95th-percentile latency.
#include <algorithm>
#include <cmath>
#include <map>

#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/common/node_helpers.hpp"
#include "nodes/monitoring/monitoring_nodes.hpp"

namespace vantiro::nodes::monitoring {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// Turns one list of connection records into a dashboard in a single pass, then summarises what the
// pass collected. `execute` visits the records in order, adding to the status counters, to one
// group counter and to a list of latencies; the average and the percentile are worked out from
// that list after the loop. The port lists feed both the node and the metadata its factory
// publishes, so a port is changed in one place. The counters are locals of `execute`, so nothing
// carries over from one run to the next.
constexpr std::string_view kTypeName = "ConnectionDashboardNode";

std::vector<core::ParamDef> inputs() {
    return {port("connections", ParamType::array_of(ParamKind::Object), true, {},
                 "Array of {id, source, target, protocol, status, metrics}"),
            port("aggregate_by", ParamType::of(ParamKind::String), false, {},
                 "Aggregation dimension: protocol, status, source, target (default: status)")};
}
std::vector<core::ParamDef> outputs() {
    const ParamType i = ParamType::of(ParamKind::Integer);
    return {port("dashboard", ParamType::of(ParamKind::Object), false, {}, "Aggregated dashboard data"),
            port("total_connections", i, false, {}, "Total number of connections"),
            port("active_count", i, false, {}, "Number of active connections"),
            port("error_count", i, false, {}, "Number of error connections"),
            port("aggregation", ParamType::of(ParamKind::Object), false, {}, "Counts grouped by aggregation dimension")};
}

// A missing key and a value that is not a string both give "unknown", the same text a record may
// carry itself, so these cases share one group.
std::string text_or_unknown(const ValueMap& m, std::string_view key) {
    const Value* v = m.find(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string("unknown");
}

class ConnectionDashboardNode final : public core::nodes::PortedNode {
public:
    ConnectionDashboardNode() : PortedNode(inputs(), outputs()) {}
    std::string_view type_name() const override { return kTypeName; }

    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        const Value* connections = in.find("connections");
        if (connections == nullptr || !connections->is_array()) {
            co_return base::unexpected(NodeError::missing_input("connections"));
        }
        std::string dimension = get_optional_string(in, "aggregate_by").value_or("status");
        // The match is exact and a name outside the list falls back instead of failing: "protocol"
        // is kept, while "Protocol" is treated as "status".
        if (dimension != "source" && dimension != "target" && dimension != "protocol") dimension = "status";
        // Counts the elements of the array, including those the loop skips for not being objects.
        // For two records and a stray number the total is 3, while the groups add up to 2.
        const auto total = static_cast<std::int64_t>(connections->as_array().size());
        std::int64_t active = 0, errors = 0;
        std::map<std::string, std::int64_t> groups;
        std::vector<double> latencies;
        for (const Value& c : connections->as_array()) {
            if (!c.is_object()) continue;
            const ValueMap& record = c.as_object();
            const std::string status = text_or_unknown(record, "status");
            // Other statuses, "unknown" among them, raise neither counter, so the two need not add
            // up to the total: active, failed and idle give 1, 1 and a total of 3.
            if (status == "active" || status == "connected") ++active;
            else if (status == "error" || status == "failed") ++errors;
            // An object record lands in exactly one group, whatever its status, so the group
            // counts add up to the number of object records.
            ++groups[dimension == "status" ? status : text_or_unknown(record, dimension)];
            if (const Value* metrics = record.find("metrics"); metrics && metrics->is_object()) {
                // A latency that is absent or not a number leaves the record out of the average
                // and the percentile; it does not count as 0.
                const Value* latency = metrics->as_object().find("latency_ms");
                if (latency && latency->is_int()) latencies.push_back(static_cast<double>(latency->as_int()));
                else if (latency && latency->is_float()) latencies.push_back(latency->as_float());
            }
        }
        ValueMap dashboard;
        dashboard.insert_or_assign(std::string_view("total_connections"), Value(total));
        dashboard.insert_or_assign(std::string_view("active_count"), Value(active));
        dashboard.insert_or_assign(std::string_view("error_count"), Value(errors));
        // Without a latency both keys stay out of the dashboard. The check also protects the
        // division below and `size() - 1`, which would wrap around for an empty list.
        if (!latencies.empty()) {
            double sum = 0;
            for (double l : latencies) sum += l;
            std::vector<double> sorted = latencies;
            // NaN latencies sort last, so they never stand in for a real 95th percentile.
            std::stable_sort(sorted.begin(), sorted.end(), [](double a, double b) {
                // Returning false whenever `a` is NaN makes NaNs equal to each other and greater
                // than any number. A plain `a < b` would break the strict weak ordering the sort
                // requires.
                if (std::isnan(a)) return false;
                return std::isnan(b) || a < b;
            });
            // The index is rounded down, with no interpolation: 20 values give 19 * 0.95 = 18.05,
            // so index 18, the second largest; a single value gives index 0.
            const auto at = static_cast<std::size_t>(std::floor(static_cast<double>(sorted.size() - 1) * 0.95));
            dashboard.insert_or_assign(std::string_view("avg_latency_ms"),
                                       Value(sum / static_cast<double>(latencies.size())));
            dashboard.insert_or_assign(std::string_view("p95_latency_ms"), Value(sorted[at]));
        }
        ValueMap aggregation;
        for (const auto& [group, count] : groups) aggregation.insert_or_assign(std::string_view(group), Value(count));
        ValueMap out;
        out.insert_or_assign(std::string_view("dashboard"), Value(std::move(dashboard)));
        out.insert_or_assign(std::string_view("total_connections"), Value(total));
        out.insert_or_assign(std::string_view("active_count"), Value(active));
        out.insert_or_assign(std::string_view("error_count"), Value(errors));
        out.insert_or_assign(std::string_view("aggregation"), Value(std::move(aggregation)));
        co_return out;
    }
};

class ConnectionDashboardFactory final : public core::nodes::MetadataFactory {
public:
    ConnectionDashboardFactory()
        : MetadataFactory(core::nodes::make_metadata(kTypeName, "Connection pool status and metrics dashboard",
                                                     "monitoring", core::nodes::without_descriptions(inputs()),
                                                     core::nodes::without_descriptions(outputs()),
                                                     {"monitoring", "connections", "dashboard"})) {}

    // The configuration is ignored; the dimension is chosen per run through the `aggregate_by`
    // input.
    core::CreateResult create(ValueMap /*config*/) const override {
        return core::NodePtr(std::make_unique<ConnectionDashboardNode>());
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_connection_dashboard_factory() {
    return std::make_unique<ConnectionDashboardFactory>();
}

}  // namespace vantiro::nodes::monitoring
