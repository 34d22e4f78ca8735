// TransactionMonitorNode: transaction lifecycle events (start, update,
// complete, fail) replayed in order on a table that lives for one run, then
// the state of the greatest transaction id, the success rate over settled
// transactions and the number still active. A batch in `transactions`
// replaces the single event of the top-level inputs.
#include <map>
#include <optional>

#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/common/node_helpers.hpp"
#include "nodes/monitoring/monitoring_nodes.hpp"

namespace vantiro::nodes::monitoring {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// Replays events through a local table and condenses it into one result map. The node's execute
// moves its inputs into a coroutine, which calls monitor; monitor feeds events to Table::apply one
// by one and stops at the first one refused. Event order matters, because an update or a
// settlement takes effect only after a start of the same id. The factory publishes a shorter port
// list than the node declares.
constexpr std::string_view kTypeName = "TransactionMonitorNode";

std::vector<core::ParamDef> inputs() {
    return {port("transaction_id", ParamType::of(ParamKind::String), true, {}, "Unique transaction identifier"),
            port("operation", ParamType::of(ParamKind::String), true, {}, "Operation: start, update, complete, fail"),
            port("metadata", ParamType::of(ParamKind::Object), false, {}, "Additional transaction metadata"),
            port("duration_ms", ParamType::of(ParamKind::Integer), false, {},
                 "Transaction duration in milliseconds (for complete/fail)"),
            port("transactions", ParamType::array_of(ParamKind::Object), false, {}, "Batch of transactions to process")};
}
std::vector<core::ParamDef> outputs() {
    const ParamType integer = ParamType::of(ParamKind::Integer);
    return {port("status", ParamType::of(ParamKind::String), false, {}, "Transaction status after operation"),
            port("duration_ms", integer, false, {}, "Transaction duration"),
            port("step_count", integer, false, {}, "Number of update steps"),
            port("success_rate", ParamType::of(ParamKind::Float), false, {},
                 "Success rate over settled transactions; NULL when none have settled"),
            port("settled_transactions", integer, false, {},
                 "Denominator of success_rate: transactions in a terminal state"),
            port("active_transactions", integer, false, {}, "Number of active transactions")};
}

// The status view refers to string literals, which live as long as the program, so it stays valid
// after the table is gone. A status built at run time would need an owning string here.
struct TransactionRecord {
    std::string_view status = "active";
    std::int64_t duration_ms = 0;
    std::int64_t step_count = 0;
};

// The ordered map lets monitor find the greatest id at its end, and std::less<> lets find take a
// string_view without building a std::string.
struct Table {
    std::map<std::string, TransactionRecord, std::less<>> records;
    std::int64_t completed = 0;
    std::int64_t failed = 0;

    // The error of an unknown operation; nothing otherwise.
    std::optional<NodeError> apply(std::string_view id, std::string_view operation, std::int64_t duration_ms) {
        if (operation == "start") {
            // The key is copied, so the table does not depend on the input's lifetime. A repeated
            // start replaces the record, which makes it active again with zero steps and duration.
            records.insert_or_assign(std::string(id), TransactionRecord{});
            return std::nullopt;
        }
        // Checked before the lookup, so a misspelled operation is an error even for an id that was
        // never started.
        if (operation != "update" && operation != "complete" && operation != "fail") {
            return NodeError::invalid_input("operation", "start, update, complete, or fail", std::string(operation));
        }
        const auto it = records.find(id);
        // A valid operation on an id without a start is ignored: it creates no record and moves no
        // counter.
        if (it == records.end()) return std::nullopt;
        TransactionRecord& r = it->second;
        if (operation == "update") {
            // An update only counts a step; status and duration stay as they are, and the duration
            // passed with the event is dropped.
            ++r.step_count;
        } else if (operation == "complete") {
            r.status = "completed";
            r.duration_ms = duration_ms;
            ++completed;
        } else {
            r.status = "failed";
            r.duration_ms = duration_ms;
            ++failed;
        }
        return std::nullopt;
    }
};

// Works on a batch event and on the top-level inputs alike, as both use the same key. A missing or
// non-integer duration counts as 0.
std::int64_t duration_of(const ValueMap& m) {
    const Value* v = m.find("duration_ms");
    return v && v->is_int() ? v->as_int() : 0;
}

// For start a, start b, update a, complete a, the result describes b: status active, 0 steps,
// duration 0. The totals cover both ids: success rate 1.0, 1 settled, 1 active.
NodeOutcome<ValueMap> monitor(ValueMap in) {
    Table table;
    if (const Value* batch = in.find("transactions"); batch && batch->is_array()) {
        for (const Value& element : batch->as_array()) {
            if (!element.is_object()) continue;
            const ValueMap& event = element.as_object();
            const Value* id = event.find("transaction_id");
            const Value* operation = event.find("operation");
            // Batch events are read leniently: a missing or non-text id becomes "unknown" and a
            // missing operation becomes start, so an empty object opens a transaction named
            // "unknown". The single event below must supply both.
            auto refused = table.apply(id && id->is_string() ? id->as_string() : std::string_view("unknown"),
                                       operation && operation->is_string() ? operation->as_string()
                                                                           : std::string_view("start"),
                                       duration_of(event));
            // One refused event fails the whole batch; the effects of earlier events vanish with
            // the local table.
            if (refused) return base::unexpected(std::move(*refused));
        }
    } else {
        const Value* id = in.find("transaction_id");
        if (!id || !id->is_string()) return base::unexpected(NodeError::missing_input("transaction_id"));
        const Value* operation = in.find("operation");
        if (!operation || !operation->is_string()) return base::unexpected(NodeError::missing_input("operation"));
        // The table is empty at this point, so only a start leaves a record. A lone complete gives
        // status "unknown", nothing settled and a null success rate.
        auto refused = table.apply(id->as_string(), operation->as_string(), duration_of(in));
        if (refused) return base::unexpected(std::move(*refused));
    }

    std::int64_t active = 0;
    for (const auto& [id, record] : table.records) active += record.status == "active" ? 1 : 0;
    // Greatest means last in the text order of ids, not latest in time: "tx-9" comes after
    // "tx-10". The empty check is needed because rbegin of an empty map must not be dereferenced.
    const TransactionRecord* last = table.records.empty() ? nullptr : &table.records.rbegin()->second;
    const std::int64_t settled = table.completed + table.failed;
    ValueMap out;
    out.insert_or_assign(std::string_view("status"), Value(last ? last->status : std::string_view("unknown")));
    out.insert_or_assign(std::string_view("duration_ms"), Value(last ? last->duration_ms : std::int64_t{0}));
    out.insert_or_assign(std::string_view("step_count"), Value(last ? last->step_count : std::int64_t{0}));
    // Null keeps "nothing settled yet" apart from 0.0, which means every settlement failed, and
    // avoids dividing by zero. Three completes and one fail give 0.75.
    out.insert_or_assign(std::string_view("success_rate"),
                         settled > 0 ? Value(static_cast<double>(table.completed) / static_cast<double>(settled))
                                     : Value());
    out.insert_or_assign(std::string_view("settled_transactions"), Value(settled));
    out.insert_or_assign(std::string_view("active_transactions"), Value(active));
    return out;
}

// A run owns its inputs and reads nothing of the node.
core::NodeTask run(ValueMap in) { co_return monitor(std::move(in)); }

class TransactionMonitorNode final : public core::nodes::PortedNode {
public:
    TransactionMonitorNode() : PortedNode(inputs(), outputs()) {}
    std::string_view type_name() const override { return kTypeName; }
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        // The inputs are moved into the coroutine's own parameter, so nothing in it refers back to
        // this call or to the node.
        return run(std::move(in));
    }
};

// The registry's description lists neither the batch input nor the two
// per-transaction outputs that the node itself declares.
std::vector<core::ParamDef> listed(std::vector<core::ParamDef> ports, std::initializer_list<std::string_view> names) {
    std::vector<core::ParamDef> out;
    // Looping over the names first makes the result follow their order, not that of the ports. A
    // name that matches no port adds nothing and raises no error, so renaming a port also means
    // editing the lists in the factory below.
    for (std::string_view name : names) {
        for (const core::ParamDef& p : ports) {
            if (p.name.view() == name) out.push_back(p);
        }
    }
    return core::nodes::without_descriptions(std::move(out));
}

class TransactionMonitorFactory final : public core::nodes::MetadataFactory {
public:
    TransactionMonitorFactory()
        : MetadataFactory(core::nodes::make_metadata(
              kTypeName, "Track transaction lifecycle and success/failure rates", "monitoring",
              listed(inputs(), {"transaction_id", "operation", "metadata", "duration_ms"}),
              listed(outputs(), {"status", "success_rate", "settled_transactions", "active_transactions"}),
              {"monitoring", "transaction", "tracking"})) {}

    // Every node is alike, so the configuration is not looked at.
    core::CreateResult create(ValueMap /*config*/) const override {
        return core::NodePtr(std::make_unique<TransactionMonitorNode>());
    }
};

}  // namespace

// Callers outside get the factory only through this function and own the returned object.
std::unique_ptr<core::NodeFactory> make_transaction_monitor_factory() {
    return std::make_unique<TransactionMonitorFactory>();
}

}  // namespace vantiro::nodes::monitoring
