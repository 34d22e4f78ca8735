// DeadlockDetectorNode: a wait-for graph over processes (waiter -> holder)
// and the cycles a depth-first search closes in it.
#include <algorithm>
#include <unordered_map>

#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/common/node_helpers.hpp"
#include "nodes/monitoring/monitoring_nodes.hpp"
#include "nodes/monitoring/monitoring_routines.hpp"

namespace vantiro::nodes::monitoring {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// Finds groups of processes that wait on each other in a ring. `execute` numbers the process
// names, turns the edge records into adjacency lists over those numbers, and lets
// `find_cycles_from` collect cycles as lists of numbers, which are translated back to names for
// the outputs. The numbering has to be complete before the graph is sized, which is why the edges
// are first gathered as pairs. The graph and the search state are locals of `execute`, so each run
// starts from nothing.
constexpr std::string_view kTypeName = "DeadlockDetectorNode";

// `array_of` is given the kind of the element, which cannot say what an inner array holds, so the
// outer array type is built by hand around an element type.
ParamType array_of_string_arrays() {
    return ParamType{ParamKind::Array, std::make_shared<const ParamType>(ParamType::array_of(ParamKind::String))};
}

std::vector<core::ParamDef> inputs() {
    return {port("edges", ParamType::array_of(ParamKind::Object), true, {},
                 "Resource-wait edges: [{holder, waiter, resource}]"),
            port("detection_algorithm", ParamType::of(ParamKind::String), false, {},
                 "Detection method: cycle_detection (default)")};
}
std::vector<core::ParamDef> outputs() {
    return {port("deadlock_detected", ParamType::of(ParamKind::Bool), false, {}, "Whether a deadlock was detected"),
            port("cycles", array_of_string_arrays(), false, {},
                 "List of detected cycles (each is a list of process IDs)"),
            port("involved_processes", ParamType::array_of(ParamKind::String), false, {},
                 "All processes involved in deadlocks"),
            port("resolution_suggestion", ParamType::of(ParamKind::String), false, {},
                 "Suggested resolution for detected deadlocks")};
}

// A holder or waiter that is missing or not a string becomes the process "unknown", so such ends
// of different edges meet in one graph node.
std::string member_text(const ValueMap& m, std::string_view key) {
    const Value* v = m.find(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string("unknown");
}

class DeadlockDetectorNode final : public core::nodes::PortedNode {
public:
    DeadlockDetectorNode() : PortedNode(inputs(), outputs()) {}
    std::string_view type_name() const override { return kTypeName; }

    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        const Value* edges = in.find("edges");
        if (edges == nullptr || !edges->is_array()) co_return base::unexpected(NodeError::missing_input("edges"));
        std::vector<std::string> names;
        std::unordered_map<std::string, std::uint32_t> index;
        // Gives a name its number, handing out the next free one at first sight. `names` and
        // `index` must grow together: `names[index[id]] == id` is what lets the cycles be turned
        // back into names.
        const auto node_of = [&](const std::string& id) {
            auto [it, fresh] = index.try_emplace(id, static_cast<std::uint32_t>(names.size()));
            if (fresh) names.push_back(id);
            return it->second;
        };
        std::vector<std::pair<std::uint32_t, std::uint32_t>> records;  // waiter -> holder
        for (const Value& e : edges->as_array()) {
            if (!e.is_object()) continue;
            // The holder is numbered before the waiter, and the numbers set the order in which
            // searches start. The edges {holder A, waiter B} and {holder B, waiter A} give A = 0,
            // B = 1 and the pairs (1, 0) and (0, 1), a ring.
            const std::uint32_t holder = node_of(member_text(e.as_object(), "holder"));
            const std::uint32_t waiter = node_of(member_text(e.as_object(), "waiter"));
            records.emplace_back(waiter, holder);
        }
        Adjacency graph(names.size());
        // Repeated records are kept as parallel edges; nothing here removes duplicates.
        for (const auto& [waiter, holder] : records) graph[waiter].push_back(holder);
        // The newest edge of a node is walked first.
        for (auto& targets : graph) std::reverse(targets.begin(), targets.end());

        std::vector<bool> visited(names.size()), on_path(names.size());
        std::vector<std::uint32_t> path;
        std::vector<std::vector<std::uint32_t>> cycles;
        // One start may not reach the whole graph, so each process not yet visited gets a search
        // of its own. The calls share `visited`, `on_path`, `path` and `cycles`, so these must not
        // be reset between them.
        for (std::uint32_t v = 0; v < names.size(); ++v) {
            if (!visited[v]) find_cycles_from(v, graph, visited, on_path, path, cycles);
        }
        ValueArray cycle_values;
        std::vector<std::string> involved;
        for (const auto& cycle : cycles) {
            ValueArray ids;
            for (std::uint32_t v : cycle) {
                ids.emplace_back(names[v]);
                involved.push_back(names[v]);
            }
            cycle_values.emplace_back(std::move(ids));
        }
        // `unique` drops only neighbouring duplicates, so the sort has to come first. Cycles A-B
        // and B-C collect A, B, B, C and leave three names, the number quoted in the suggestion.
        std::sort(involved.begin(), involved.end());
        involved.erase(std::unique(involved.begin(), involved.end()), involved.end());
        const bool detected = !cycles.empty();
        const std::string suggestion =
            detected ? fmt::format("Deadlock detected involving {} processes. Consider releasing resources in a "
                                   "consistent order or using timeout-based acquisition.",
                                   involved.size())
                     : std::string("No deadlock detected.");
        ValueArray involved_values(involved.begin(), involved.end());
        ValueMap out;
        out.insert_or_assign(std::string_view("deadlock_detected"), Value(detected));
        out.insert_or_assign(std::string_view("cycles"), Value(std::move(cycle_values)));
        out.insert_or_assign(std::string_view("involved_processes"), Value(std::move(involved_values)));
        out.insert_or_assign(std::string_view("resolution_suggestion"), Value(suggestion));
        co_return out;
    }
};

class DeadlockDetectorFactory final : public core::nodes::MetadataFactory {
public:
    DeadlockDetectorFactory()
        : MetadataFactory(core::nodes::make_metadata(
              kTypeName, "Detect deadlocks in resource-wait graphs via cycle detection", "monitoring",
              {core::nodes::without_descriptions(inputs()).front()}, core::nodes::without_descriptions(outputs()),
              {"monitoring", "deadlock", "concurrency"})) {}

    core::CreateResult create(ValueMap /*config*/) const override {
        return core::NodePtr(std::make_unique<DeadlockDetectorNode>());
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_deadlock_detector_factory() {
    return std::make_unique<DeadlockDetectorFactory>();
}

}  // namespace vantiro::nodes::monitoring
