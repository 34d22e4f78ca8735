// DataLineageNode: a process-wide graph of data items, each naming the items
// it was derived from; walks it upwards (ancestry and the chain of
// transformations) or downwards (impact). The store is bounded: a record
// stays a day after it was written, and a full store refuses new items.
#include <algorithm>
#include <unordered_set>

#include "base/hash/hash.hpp"
#include "core/node_api/execution_context.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/common/bounded_table.hpp"
#include "nodes/enterprise/enterprise_helpers.hpp"
#include "nodes/enterprise/enterprise_nodes.hpp"
#include "nodes/transaction/transaction_inputs.hpp"

namespace vantiro::nodes::enterprise {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// Links are stored from an item to its sources only, so going upwards is a lookup by id while
// going downwards means searching the records. `data_id` repeats the table key because a snapshot
// is a plain list of records.
struct LineageRecord {
    std::string data_id;
    std::vector<std::string> source_ids;
    std::string transform_type;
    Value metadata;
    std::uint64_t created_at = 0;
};

using LineageStore = BoundedTable<std::string, LineageRecord>;

// One graph for the process, built on first use; a lineage recorded through one node is visible to
// the others.
LineageStore& lineage_store() {
    static LineageStore store("lineage store", TableLimits{100'000, std::chrono::hours(24)},
                              [](const LineageRecord&) { return true; });
    return store;
}

std::vector<core::ParamDef> inputs() {
    return {
        port("operation", ParamType::of(ParamKind::String), true, {},
             "Operation: record_transform, record_source, get_lineage, get_impact"),
        port("data_id", ParamType::of(ParamKind::String), false, {}, "Data entity identifier"),
        port("source_ids", ParamType::array_of(ParamKind::String), false, {}, "Parent data entity IDs"),
        port("transform_type", ParamType::of(ParamKind::String), false, {}, "Type of transformation applied"),
        port("metadata", ParamType::of(ParamKind::Object), false, {}, "Additional metadata"),
    };
}

std::vector<core::ParamDef> outputs() {
    return {
        port("lineage_id", ParamType::of(ParamKind::String), false, {}, "ID of the lineage record"),
        port("ancestry", ParamType::array_of(ParamKind::String), false, {}, "List of ancestor data IDs"),
        port("descendants", ParamType::array_of(ParamKind::String), false, {}, "List of descendant data IDs"),
        port("transform_chain", ParamType::array_of(ParamKind::Object), false, {},
             "Ordered chain of transforms to this node"),
    };
}

ValueArray texts(const std::vector<std::string>& items) {
    ValueArray out;
    for (const auto& s : items) out.emplace_back(s);
    return out;
}

// Depth-first walk with its own stack, so a long ancestry can't exhaust the call stack. If D comes
// from B and C, and both come from A, the chain is D, C, A, B: the last source pushed is followed
// first, and A appears once.
void get_lineage(const std::string& start, ValueArray& ancestry, ValueArray& chain) {
    std::unordered_set<std::string> visited{start};
    std::vector<std::string> stack{start};
    while (!stack.empty()) {
        const std::string id = std::move(stack.back());
        stack.pop_back();
        // Copies the record out, so nothing here refers into the store afterwards. Each step is a
        // separate read, so a walk may see records written while it runs.
        auto record = lineage_store().read(id, [](const LineageRecord& r) { return r; });
        // An id without a record, whether never recorded or expired, is left out of the ancestry
        // and nothing beyond it is reached. It still shows among the `source_ids` of its child's
        // link. An unknown start gives two empty arrays, not an error.
        if (!record) continue;
        // The start heads the chain but is not its own ancestor.
        if (id != start) ancestry.emplace_back(id);
        ValueMap link;
        link.insert_or_assign("data_id", Value(id));
        link.insert_or_assign("source_ids", Value(texts(record->source_ids)));
        link.insert_or_assign("transform_type", Value(record->transform_type));
        chain.emplace_back(std::move(link));
        for (const auto& source : record->source_ids) {
            // Ids are marked when pushed, not when popped, so each is on the stack at most once
            // and a cycle in the graph can't loop forever.
            if (visited.insert(source).second) stack.push_back(source);
        }
    }
}

// Works on one snapshot, so the walk sees a fixed state. Each visited id scans all the records, so
// the cost grows with the number of descendants times the size of the store.
void get_impact(const std::string& start, ValueArray& descendants) {
    const std::vector<LineageRecord> records = lineage_store().snapshot();
    std::unordered_set<std::string> visited{start};
    std::vector<std::string> stack{start};
    while (!stack.empty()) {
        const std::string id = std::move(stack.back());
        stack.pop_back();
        for (const LineageRecord& r : records) {
            // The start needs no record of its own: items derived from an id that was never
            // recorded are found as well.
            if (std::find(r.source_ids.begin(), r.source_ids.end(), id) == r.source_ids.end()) continue;
            // An item reached by several paths is listed once, and the start, marked from the
            // outset, is not listed even if a cycle leads back to it.
            if (visited.insert(r.data_id).second) {
                descendants.emplace_back(r.data_id);
                stack.push_back(r.data_id);
            }
        }
    }
}

// Validates the operation by exact, case-sensitive match, reads the optional inputs, then either
// writes one record or walks the graph.
NodeOutcome<ValueMap> run(const ValueMap& in) {
    const Value* op_value = in.find("operation");
    if (op_value == nullptr || !op_value->is_string()) return base::unexpected(NodeError::missing_input("operation"));
    const std::string op(op_value->as_string());
    if (op != "record_source" && op != "record_transform" && op != "get_lineage" && op != "get_impact") {
        return base::unexpected(NodeError::invalid_input(
            "operation", "record_transform, record_source, get_lineage, or get_impact", op));
    }
    const Value* id_value = in.find("data_id");
    // Without a usable id a new one is drawn and returned as `lineage_id`, so a caller can record
    // an item without naming it first.
    const std::string data_id =
        id_value && id_value->is_string() ? std::string(id_value->as_string()) : base::Uuid::v4().to_string();
    std::vector<std::string> sources;
    // Elements that are not strings are skipped: ["a", 5, "b"] gives a and b. A list with no
    // strings at all counts as empty, which record_transform refuses below.
    if (const Value* s = in.find("source_ids"); s && s->is_array()) {
        for (const Value& e : s->as_array()) {
            if (e.is_string()) sources.emplace_back(e.as_string());
        }
    }
    const Value* transform = in.find("transform_type");
    const Value* metadata = in.find("metadata");

    ValueArray ancestry;
    ValueArray descendants;
    ValueArray chain;
    if (op == "record_source" || op == "record_transform") {
        // Starts out as a source record; for record_source, any given `source_ids` or
        // `transform_type` are ignored. Absent metadata is stored as null.
        LineageRecord r{data_id, {}, "source", metadata ? transaction::json_round_trip(*metadata) : Value(),
                        unix_now_secs()};
        if (op == "record_transform") {
            if (sources.empty()) {
                return base::unexpected(
                    NodeError::invalid_input("source_ids", "non-empty array of source IDs", "empty array"));
            }
            // The sources are not looked up, so a transform may be recorded before its inputs, and
            // even name itself; the visited sets keep the walks finite in such cases.
            r.source_ids = std::move(sources);
            r.transform_type = transform && transform->is_string() ? std::string(transform->as_string()) : "unknown";
        }
        auto put = lineage_store().put(data_id, std::move(r));
        if (!put) return base::unexpected(std::move(put.error()));
    } else if (op == "get_lineage") {
        get_lineage(data_id, ancestry, chain);
    } else {
        get_impact(data_id, descendants);
    }
    // The same four keys are returned for each operation, with empty arrays where the operation
    // has nothing to report.
    ValueMap out;
    out.insert_or_assign("lineage_id", Value(data_id));
    out.insert_or_assign("ancestry", Value(std::move(ancestry)));
    out.insert_or_assign("descendants", Value(std::move(descendants)));
    out.insert_or_assign("transform_chain", Value(std::move(chain)));
    return out;
}

// Has no members of its own: the state lies in the process-wide store, so separate instances are
// interchangeable.
class DataLineageNode final : public core::nodes::PortedNode {
public:
    DataLineageNode() : PortedNode(inputs(), outputs()) {}
    std::string_view type_name() const override { return "DataLineageNode"; }
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override { co_return run(in); }
};

class DataLineageFactory final : public core::nodes::MetadataFactory {
public:
    DataLineageFactory()
        : MetadataFactory(core::nodes::make_metadata(
              "DataLineageNode", "DAG-based data lineage tracking with ancestry traversal and impact analysis",
              "enterprise", core::nodes::without_descriptions(inputs()), core::nodes::without_descriptions(outputs()),
              {"enterprise", "lineage", "governance", "data"})) {}
    core::CreateResult create(ValueMap /*config*/) const override {
        return core::NodePtr(std::make_unique<DataLineageNode>());
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_data_lineage_factory() { return std::make_unique<DataLineageFactory>(); }

void register_data_lineage(core::NodeRegistry& registry) {
    (void)registry.register_factory(make_data_lineage_factory());
}

}  // namespace vantiro::nodes::enterprise
