// DistributedTransactionManagerNode: a registry of saga and two-phase
// transactions with their enlisted resources. It records state only; it
// opens no connection. Resource connections are shown with credentials
// masked; duplicates are found on the full identifiers.
#include <algorithm>

#include <fmt/format.h>

#include "base/hash/hash.hpp"
#include "base/redact/url_mask.hpp"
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

// One enlisted resource as the caller described it. The connection is kept in full here, so output
// and messages must go through shown() and not read the field directly.
struct Resource {
    std::string type;
    std::string connection;
    // Compares the type and the unmasked connection. Two connections that differ only in a part
    // the mask hides are therefore different resources, even if shown() prints them alike.
    bool operator==(const Resource&) const = default;
    // Only the connection is masked; the type is printed as the caller gave it.
    std::string shown() const { return type + ":" + redact::mask_db_url_text(connection); }
};

// A table entry. The stored status starts as "active" and becomes "committed" or "rolled_back";
// "timed_out" is only reported, never stored here.
struct DistributedTransaction {
    std::string transaction_id;
    std::string transaction_type;
    std::string status = "active";
    std::vector<Resource> enlisted;
    std::int64_t created_at = 0;
    // Unix seconds, like created_at: the start time plus the timeout, held at the end of the
    // integer range if the sum overflows.
    std::int64_t deadline = 0;
};

using DistributedTable = BoundedTable<std::string, DistributedTransaction>;

// The function-local static gives the process one table, built on the first call, so transactions
// begun by one node instance can be reached from another.
DistributedTable& distributed_table() {
    // The predicate matches entries that have left "active". A transaction past its deadline is
    // still stored as "active" and does not match.
    static DistributedTable table("distributed transaction table", TableLimits{},
                                  [](const DistributedTransaction& t) { return t.status != "active"; });
    return table;
}

// Only the operation is required at the port level. Which other inputs are needed depends on the
// operation, so run() checks them itself.
std::vector<core::ParamDef> inputs() {
    return {
        port("operation", ParamType::of(ParamKind::String), true, {},
             "Operation: begin, enlist, status, list, rollback, commit"),
        port("transaction_type", ParamType::of(ParamKind::String), false, {}, "Transaction type: saga or 2pc"),
        port("transaction_id", ParamType::of(ParamKind::String), false, {}, "Transaction identifier"),
        port("resource", ParamType::of(ParamKind::Object), false, {}, "Resource to enlist (type, connection_string)"),
        port("timeout_seconds", ParamType::of(ParamKind::Integer), false, {}, "Transaction timeout (default 300)"),
    };
}

std::vector<core::ParamDef> outputs() {
    return {
        port("transaction_id", ParamType::of(ParamKind::String), false, {}, "Transaction identifier"),
        port("status", ParamType::of(ParamKind::String), false, {}, "Transaction status"),
        port("enlisted_resources", ParamType::array_of(ParamKind::String), false, {},
             "Resources enlisted in the transaction"),
        port("active_transactions", ParamType::of(ParamKind::Integer), false, {}, "Count of active transactions"),
        port("transaction_type", ParamType::of(ParamKind::String), false, {}, "Type of transaction (saga/2pc)"),
    };
}

// Counts by stored status, so a transaction that would be reported as "timed_out" is still counted
// as active.
std::int64_t active_count() {
    const std::size_t n = distributed_table().count_if([](const DistributedTransaction& t) { return t.status == "active"; });
    return static_cast<std::int64_t>(n);
}

// The entry's outputs except the active count, added once its lock is gone.
ValueMap entry_output(const DistributedTransaction& t, std::string_view status) {
    ValueMap out;
    out.insert_or_assign("transaction_id", Value(t.transaction_id));
    // The status comes in as an argument so that a caller can report a value that differs from the
    // stored one, as the "status" operation does for a passed deadline.
    out.insert_or_assign("status", Value(status));
    out.insert_or_assign("transaction_type", Value(t.transaction_type));
    ValueArray shown;
    for (const Resource& r : t.enlisted) shown.emplace_back(r.shown());
    out.insert_or_assign("enlisted_resources", Value(std::move(shown)));
    return out;
}

// Adds the count to a successful result and lets an error through unchanged. It enters the table
// again, so it must run after the update or read has returned, not inside its callback. The count
// can thus already include changes other threads made in between.
NodeOutcome<ValueMap> with_count(NodeOutcome<ValueMap> out) {
    if (out) out->insert_or_assign("active_transactions", Value(active_count()));
    return out;
}

NodeError not_found(const std::string& id) {
    return NodeError::execution_failed(fmt::format("transaction '{}' not found", id));
}

// Reads a descriptor without ever failing. {"type": "db"} becomes type "db" with connection
// "default"; a value that is no object, or has no string type, becomes "unknown" with "default".
// Two descriptors of that last kind are equal and so count as duplicates of each other.
Resource resource_of(const Value& descriptor) {
    const Value* type = descriptor.is_object() ? descriptor.as_object().find("type") : nullptr;
    if (type == nullptr || !type->is_string()) return {"unknown", "default"};
    // A non-null type was found inside an object, so as_object() can be used again without another
    // check.
    const Value* conn = descriptor.as_object().find("connection_string");
    return {std::string(type->as_string()), conn && conn->is_string() ? std::string(conn->as_string()) : "default"};
}

// Runs fn on the entry and keeps two kinds of failure apart: an empty outer result means the id is
// not in the table, while the inner outcome is what fn decided, such as a refusal because of the
// status. Only the first becomes the "not found" error.
template <class F>
NodeOutcome<ValueMap> change(const std::string& id, F&& fn) {
    auto done = distributed_table().update(id, std::forward<F>(fn));
    if (!done) return base::unexpected(not_found(id));
    return with_count(std::move(*done));
}

// Checks go from general to specific: the operation, then "list" and "begin", which need no id,
// then unknown operations, then the id. An unknown operation is therefore reported as such even
// when the id is missing too.
NodeOutcome<ValueMap> run(const DistributedTransactionManagerInput& in, std::int64_t default_timeout) {
    if (!in.operation) return base::unexpected(NodeError::missing_input("operation"));
    const std::string& op = *in.operation;
    // Gives only the number of active transactions; the id and type are null and the resource
    // array is empty, so the result has the same keys as the other operations.
    if (op == "list") {
        ValueMap out;
        out.insert_or_assign("transaction_id", Value());
        out.insert_or_assign("status", Value("ok"));
        out.insert_or_assign("transaction_type", Value());
        out.insert_or_assign("enlisted_resources", Value(ValueArray{}));
        out.insert_or_assign("active_transactions", Value(active_count()));
        return out;
    }
    if (op == "begin") {
        if (!in.transaction_type) return base::unexpected(NodeError::missing_input("transaction_type"));
        if (*in.transaction_type != "saga" && *in.transaction_type != "2pc") {
            return base::unexpected(NodeError::invalid_input("transaction_type", "saga or 2pc", *in.transaction_type));
        }
        DistributedTransaction t;
        t.transaction_id = base::Uuid::v4().to_string();
        t.transaction_type = *in.transaction_type;
        t.created_at = unix_now_secs_signed();
        const std::int64_t timeout = in.timeout_seconds.value_or(default_timeout);
        // The builtin reports overflow but still writes the wrapped sum, which is why the deadline
        // is replaced in that case. A start of 1000 with timeout 300 gives 1300; a timeout of
        // INT64_MAX gives INT64_MAX instead of a negative deadline.
        if (__builtin_add_overflow(t.created_at, timeout, &t.deadline)) t.deadline = timeout > 0 ? INT64_MAX : INT64_MIN;
        // The output and the key are both taken before the entry is moved into the table, because
        // t must not be read after that.
        ValueMap out = entry_output(t, "active");
        const std::string key = t.transaction_id;
        auto put = distributed_table().put(key, std::move(t));
        if (!put) return base::unexpected(std::move(put.error()));
        return with_count(std::move(out));
    }
    if (op != "enlist" && op != "status" && op != "commit" && op != "rollback") {
        return base::unexpected(
            NodeError::invalid_input("operation", "one of: begin, enlist, status, list, rollback, commit", op));
    }
    if (!in.transaction_id) return base::unexpected(NodeError::missing_input("transaction_id"));
    const std::string& id = *in.transaction_id;
    if (op == "enlist") {
        if (!in.resource) return base::unexpected(NodeError::missing_input("resource"));
        // Parsed before the table is entered, so the callback only has to compare and append.
        const Resource resource = resource_of(*in.resource);
        return change(id, [&](DistributedTransaction& t) -> NodeOutcome<ValueMap> {
            if (t.status != "active") {
                return base::unexpected(NodeError::execution_failed(
                    fmt::format("cannot enlist resource in transaction '{}': status is '{}'", id, t.status)));
            }
            // The search uses the full connection, while the error text below uses shown(), so the
            // message does not carry the unmasked string.
            if (std::find(t.enlisted.begin(), t.enlisted.end(), resource) != t.enlisted.end()) {
                return base::unexpected(NodeError::execution_failed(
                    fmt::format("resource '{}' is already enlisted in transaction '{}'", resource.shown(), id)));
            }
            t.enlisted.push_back(resource);
            return entry_output(t, t.status);
        });
    }
    if (op == "status") {
        const std::int64_t now = unix_now_secs_signed();
        auto out = distributed_table().read(id, [&](const DistributedTransaction& t) {
            // The deadline itself already counts as passed: with deadline 1300, second 1299
            // reports "active" and second 1300 "timed_out". The conditional yields a temporary
            // string, which lives until entry_output has returned.
            return entry_output(t, t.status == "active" && now >= t.deadline ? "timed_out" : t.status);
        });
        if (!out) return base::unexpected(not_found(id));
        return with_count(std::move(*out));
    }
    if (op == "commit") {
        // The check and the change happen in one table update. A second commit finds "committed"
        // and gets an error naming that status.
        return change(id, [&](DistributedTransaction& t) -> NodeOutcome<ValueMap> {
            if (t.status != "active") {
                return base::unexpected(NodeError::execution_failed(
                    fmt::format("cannot commit transaction '{}': status is '{}'", id, t.status)));
            }
            t.status = "committed";
            return entry_output(t, t.status);
        });
    }
    // Only "rollback" can get here, since the filter above has turned away unknown operations and
    // the others have returned.
    return change(id, [&](DistributedTransaction& t) -> NodeOutcome<ValueMap> {
        t.status = "rolled_back";
        return entry_output(t, t.status);
    });
}

// Holds nothing but the default timeout; the transactions live in the shared table, so const
// execute() can still change them.
class DistributedTransactionNode final : public core::nodes::PortedNode {
public:
    explicit DistributedTransactionNode(std::int64_t timeout) : PortedNode(inputs(), outputs()), timeout_(timeout) {}
    std::string_view type_name() const override { return "DistributedTransactionManagerNode"; }
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        const auto input = DistributedTransactionManagerInput::read(in);
        in = ValueMap{};
        co_return run(input, timeout_);
    }

private:
    // Seconds, used by "begin" when the input carries no timeout_seconds.
    std::int64_t timeout_;
};

class DistributedTransactionFactory final : public core::nodes::MetadataFactory {
public:
    DistributedTransactionFactory()
        : MetadataFactory(core::nodes::make_metadata(
              "DistributedTransactionManagerNode", "Unified distributed transaction management with saga and 2PC support",
              "transaction", core::nodes::without_descriptions(inputs()), core::nodes::without_descriptions(outputs()),
              {"transaction", "distributed", "manager", "saga", "2pc"})) {}
    // The node's default timeout comes from its configuration, with 300 seconds as the fallback.
    core::CreateResult create(ValueMap config) const override {
        return core::NodePtr(std::make_unique<DistributedTransactionNode>(configured_timeout(config, 300)));
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_distributed_transaction_factory() {
    return std::make_unique<DistributedTransactionFactory>();
}

}  // namespace vantiro::nodes::transaction
