// TransactionContextNode: transaction contexts with metadata, participants,
// a deadline and an end state, kept in one bounded process-wide table. A
// context read or updated at or after its deadline becomes "timed_out".
#include <algorithm>

#include <fmt/format.h>

#include "base/hash/hash.hpp"
#include "core/node_api/execution_context.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/common/bounded_table.hpp"
#include "nodes/transaction/transaction_inputs.hpp"
#include "nodes/transaction/transaction_nodes.hpp"

namespace vantiro::nodes::transaction {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

enum class ContextStatus : std::uint8_t { Active, Committed, RolledBack, TimedOut };

// TimedOut leaves the switch, so the last return serves it and every path returns a text. These
// texts appear in outputs and in error messages alike.
std::string_view status_text(ContextStatus s) {
    switch (s) {
        case ContextStatus::Active: return "active";
        case ContextStatus::Committed: return "committed";
        case ContextStatus::RolledBack: return "rolled_back";
        case ContextStatus::TimedOut: break;
    }
    return "timed_out";
}

// Both times are whole Unix seconds, and the deadline is an absolute moment, not a duration. A
// context starts Active and the operations here move it once, to one of the three end states; no
// operation makes it Active again.
struct ContextRecord {
    std::string transaction_id;
    std::vector<std::string> participants;
    Value metadata;
    std::int64_t created_at = 0;
    std::int64_t deadline = 0;
    ContextStatus status = ContextStatus::Active;
};

// Overflow is possible only when both numbers have the same sign, so the sign of b tells which end
// was passed. A creation time of 1000 plus INT64_MAX gives INT64_MAX, a deadline that is
// practically never reached, where a wrapped sum would be negative and already past.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
    return out;
}

using ContextTable = BoundedTable<std::string, ContextRecord>;

ContextTable& context_table() {
    // A context past its deadline is over even before anyone looks at it.
    static ContextTable table("transaction context table", TableLimits{}, [](const ContextRecord& r) {
        // The test uses >=, as get and update do, so the table and the operations agree that the
        // deadline second itself is too late. An abandoned context thus counts as finished
        // although its stored status is still Active.
        return r.status != ContextStatus::Active || unix_now_secs_signed() >= r.deadline;
    });
    return table;
}

// Only "operation" carries true. What else is needed depends on the operation, so run() checks
// those fields itself.
std::vector<core::ParamDef> inputs() {
    return {
        port("operation", ParamType::of(ParamKind::String), true, {}, "Operation: create, get, update, or end"),
        port("transaction_id", ParamType::of(ParamKind::String), false, {},
             "Transaction ID (required for get/update/end)"),
        port("metadata", ParamType::of(ParamKind::Object), false, {}, "Metadata for create/update"),
        port("timeout_seconds", ParamType::of(ParamKind::Integer), false, {}, "Timeout in seconds (default 300)"),
        port("participant", ParamType::of(ParamKind::String), false, {}, "Participant name for update operation"),
        port("end_status", ParamType::of(ParamKind::String), false, {}, "End status: committed or rolled_back"),
    };
}

std::vector<core::ParamDef> outputs() {
    return {
        port("transaction_id", ParamType::of(ParamKind::String), false, {}, "Transaction identifier"),
        port("status", ParamType::of(ParamKind::String), false, {}, "Current transaction status"),
        port("created_at", ParamType::of(ParamKind::Integer), false, {}, "Unix timestamp of creation"),
        port("metadata", ParamType::of(ParamKind::Object), false, {}, "Transaction metadata"),
        port("participants", ParamType::array_of(ParamKind::String), false, {}, "List of participant names"),
    };
}

// Copies the record's fields into a fresh map, so the caller's output stays as it was when the
// record changes later. The deadline isn't among the outputs; participants keep their stored
// order.
ValueMap context_output(const ContextRecord& r) {
    ValueMap out;
    out.insert_or_assign("transaction_id", Value(r.transaction_id));
    out.insert_or_assign("status", Value(status_text(r.status)));
    out.insert_or_assign("created_at", Value(r.created_at));
    out.insert_or_assign("metadata", r.metadata);
    ValueArray names;
    for (const auto& p : r.participants) names.emplace_back(p);
    out.insert_or_assign("participants", Value(std::move(names)));
    return out;
}

// A context that the table has dropped gives the same message as an id that was never created.
NodeError not_found(const std::string& id) {
    return NodeError::execution_failed(fmt::format("transaction '{}' not found", id));
}

// The id is a new random UUID, and a "transaction_id" input is ignored. With creation at 1000 and
// a time-out of 300 the deadline is 1300. A time-out of zero or less is accepted: the output says
// "active", but the next get finds the deadline reached and says "timed_out".
NodeOutcome<ValueMap> create(const TransactionContextInput& in, std::int64_t default_timeout) {
    ContextRecord r;
    r.metadata = in.metadata ? *in.metadata : Value(ValueMap{});
    r.transaction_id = base::Uuid::v4().to_string();
    r.created_at = unix_now_secs_signed();
    r.deadline = saturating_add(r.created_at, in.timeout_seconds.value_or(default_timeout));
    // The output and the key are both taken before the record is moved into the table, as the
    // moved-from record can no longer supply them.
    ValueMap out = context_output(r);
    const std::string key = r.transaction_id;
    auto put = context_table().put(key, std::move(r));
    if (!put) return base::unexpected(std::move(put.error()));
    return out;
}

// Works in two passes: the first turns an overdue Active context into TimedOut, the second reads
// it for the output. Committed and rolled-back contexts keep their status however late they are
// read.
NodeOutcome<ValueMap> get(const std::string& id) {
    const std::int64_t now = unix_now_secs_signed();
    // The result is ignored and the 0 is only a filler, because the read below notices a missing
    // id.
    context_table().update(id, [&](ContextRecord& r) {
        if (r.status == ContextStatus::Active && now >= r.deadline) r.status = ContextStatus::TimedOut;
        return 0;
    });
    auto out = context_table().read(id, [](const ContextRecord& r) { return context_output(r); });
    if (!out) return base::unexpected(not_found(id));
    return std::move(*out);
}

// Two kinds of failure come back separately: `done` is empty when the id is unknown, while a
// refused change is an error inside it. Both refusals come before the first change to participants
// or metadata, so a refused update leaves these as they were.
NodeOutcome<ValueMap> update(const std::string& id, const TransactionContextInput& in) {
    auto done = context_table().update(id, [&](ContextRecord& r) -> NodeOutcome<ValueMap> {
        if (r.status != ContextStatus::Active) {
            return base::unexpected(NodeError::execution_failed(
                fmt::format("cannot update transaction '{}': status is '{}'", id, status_text(r.status))));
        }
        // The new status is stored although the call fails. The first late update therefore says
        // "has timed out", and a further one is stopped by the status test above with "status is
        // 'timed_out'".
        if (unix_now_secs_signed() >= r.deadline) {
            r.status = ContextStatus::TimedOut;
            return base::unexpected(NodeError::execution_failed(fmt::format("transaction '{}' has timed out", id)));
        }
        // Keeps names unique and in order of first arrival: "a", "b", "a" leaves ["a", "b"]. A
        // repeated name is no error, so an update can be sent twice. The comparison is exact, so
        // "A" and "a" are two participants.
        if (in.participant &&
            std::find(r.participants.begin(), r.participants.end(), *in.participant) == r.participants.end()) {
            r.participants.push_back(*in.participant);
        }
        if (in.metadata) {
            // The merge goes one level deep: {"a": 1, "b": {"x": 1}} updated with {"b": {"y": 2}}
            // becomes {"a": 1, "b": {"y": 2}}. Keys can be added or replaced but not removed. If
            // either side isn't an Object, the new value replaces the old one whole.
            if (r.metadata.is_object() && in.metadata->is_object()) {
                for (const auto& [k, v] : in.metadata->as_object()) r.metadata.as_object().insert_or_assign(k, v);
            } else {
                r.metadata = *in.metadata;
            }
        }
        return context_output(r);
    });
    if (!done) return base::unexpected(not_found(id));
    return std::move(*done);
}

// An end state is final: a second end is refused even when it names the same status.
NodeOutcome<ValueMap> end(const std::string& id, const std::string& end_status) {
    auto done = context_table().update(id, [&](ContextRecord& r) -> NodeOutcome<ValueMap> {
        if (r.status != ContextStatus::Active) {
            return base::unexpected(NodeError::execution_failed(
                fmt::format("cannot end transaction '{}': status is '{}'", id, status_text(r.status))));
        }
        // Tested after the status, so a context that is already over reports its status even if
        // the end status is misspelt. A wrong value leaves the context Active, and the call can be
        // repeated with a valid one.
        if (end_status != "committed" && end_status != "rolled_back") {
            return base::unexpected(NodeError::invalid_input("end_status", "committed or rolled_back", end_status));
        }
        r.status = end_status == "committed" ? ContextStatus::Committed : ContextStatus::RolledBack;
        return context_output(r);
    });
    if (!done) return base::unexpected(not_found(id));
    return std::move(*done);
}

// "create" is dispatched first because it needs no id. Unknown names are rejected before the id
// test, so a misspelt operation is reported as such and not as a missing "transaction_id". An
// "end" lacking both id and end status reports the id first, and neither case touches the table.
NodeOutcome<ValueMap> run(const TransactionContextInput& in, std::int64_t default_timeout) {
    if (!in.operation) return base::unexpected(NodeError::missing_input("operation"));
    const std::string& op = *in.operation;
    if (op == "create") return create(in, default_timeout);
    if (op != "get" && op != "update" && op != "end") {
        return base::unexpected(NodeError::invalid_input("operation", "one of: create, get, update, end", op));
    }
    if (!in.transaction_id) return base::unexpected(NodeError::missing_input("transaction_id"));
    if (op == "get") return get(*in.transaction_id);
    if (op == "update") return update(*in.transaction_id, in);
    if (!in.end_status) return base::unexpected(NodeError::missing_input("end_status"));
    return end(*in.transaction_id, *in.end_status);
}

class TransactionContextNode final : public core::nodes::PortedNode {
public:
    explicit TransactionContextNode(std::int64_t timeout) : PortedNode(inputs(), outputs()), timeout_(timeout) {}
    std::string_view type_name() const override { return "TransactionContextNode"; }
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        // The record keeps its own copies, so emptying the map below doesn't affect the run.
        const auto input = TransactionContextInput::read(in);
        in = ValueMap{};
        co_return run(input, timeout_);
    }

private:
    // Used by "create" alone, and only when the inputs hold no Integer "timeout_seconds".
    std::int64_t timeout_;
};

class TransactionContextFactory final : public core::nodes::MetadataFactory {
public:
    TransactionContextFactory()
        : MetadataFactory(core::nodes::make_metadata(
              "TransactionContextNode", "Creates and manages transaction contexts with isolation and timeouts",
              "transaction", core::nodes::without_descriptions(inputs()), core::nodes::without_descriptions(outputs()),
              {"transaction", "context", "distributed"})) {}
    core::CreateResult create(ValueMap config) const override {
        // The time-out is settled in three steps: the execution's own input, then this
        // configuration, then 300.
        return core::NodePtr(std::make_unique<TransactionContextNode>(configured_timeout(config, 300)));
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_transaction_context_factory() {
    return std::make_unique<TransactionContextFactory>();
}

}  // namespace vantiro::nodes::transaction
