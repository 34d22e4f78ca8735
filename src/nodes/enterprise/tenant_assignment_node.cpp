// TenantAssignmentNode: which users belong to which tenants, in which role,
// for the whole process. Assignments are keyed by the pair of ids itself, so
// ids containing any character never make two pairs collide. The table is
// bounded: assignments stay until revoked, and a full table refuses new
// pairs. No resource is recorded against a tenant by any operation, so an
// isolation check of any resource fails.
#include "core/node_api/execution_context.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/common/bounded_table.hpp"
#include "nodes/enterprise/enterprise_helpers.hpp"
#include "nodes/enterprise/enterprise_nodes.hpp"

namespace vantiro::nodes::enterprise {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// Holds user-to-tenant assignments in one process-wide table and answers operations on it through
// a stateless node. execute passes the inputs to run, which checks the ids an operation needs,
// builds the pair key and then writes, removes or looks up one entry, or scans the table for one
// user. The role and time kept with a pair are set by assign and reported by get_tenant and
// list_tenants. Lookups that find nothing are ordinary answers, while missing ids and unknown
// operations are errors.
struct TenantAssignment {
    std::string user_id;
    std::string tenant_id;
    std::string role;
    std::uint64_t assigned_at = 0;
};

using AssignmentKey = std::pair<std::string, std::string>;  // (user id, tenant id)
using AssignmentTable = BoundedTable<AssignmentKey, TenantAssignment, TextPairHash>;

AssignmentTable& assignments() {
    // Built on first use and shared by all nodes of this type. The predicate answers false for
    // each entry, so a full table frees no room by itself.
    static AssignmentTable table("tenant assignment table", TableLimits{},
                                 [](const TenantAssignment&) { return false; });
    return table;
}

// Only operation is required at the port level; run decides which ids the chosen operation needs.
std::vector<core::ParamDef> inputs() {
    return {
        port("operation", ParamType::of(ParamKind::String), true, {},
             "Operation: assign, revoke, get_tenant, list_tenants, check_isolation"),
        port("user_id", ParamType::of(ParamKind::String), false, {}, "User identifier"),
        port("tenant_id", ParamType::of(ParamKind::String), false, {}, "Tenant identifier"),
        port("role_in_tenant", ParamType::of(ParamKind::String), false, {}, "Role within the tenant"),
        port("resource_id", ParamType::of(ParamKind::String), false, {}, "Resource identifier for isolation checks"),
    };
}

std::vector<core::ParamDef> outputs() {
    return {
        port("assigned", ParamType::of(ParamKind::Bool), false, {}, "Whether assignment succeeded"),
        port("tenant", ParamType::of(ParamKind::Object), false, {}, "Tenant details"),
        port("user_tenants", ParamType::array_of(ParamKind::Object), false, {}, "List of user's tenant assignments"),
        port("isolation_valid", ParamType::of(ParamKind::Bool), false, {}, "Whether isolation check passed"),
    };
}

// Sets all four ports on each successful path, so an operation states only what it has to report.
// The defaults are an empty list and a failed isolation check.
ValueMap output(bool assigned, Value tenant, ValueArray user_tenants = {}, bool isolation_valid = false) {
    ValueMap out;
    out.insert_or_assign("assigned", Value(assigned));
    out.insert_or_assign("tenant", std::move(tenant));
    out.insert_or_assign("user_tenants", Value(std::move(user_tenants)));
    out.insert_or_assign("isolation_valid", Value(isolation_valid));
    return out;
}

// Builds a small object from literal pairs. The elements of an initializer list are const, so the
// values are copied, not moved; if a key is repeated, the last one wins.
Value object(std::initializer_list<std::pair<std::string_view, Value>> members) {
    ValueMap m;
    for (const auto& [k, v] : members) m.insert_or_assign(k, v);
    return Value(std::move(m));
}

// Caps the unsigned time at INT64_MAX before the signed cast, so 2^63 gives INT64_MAX and not a
// negative number.
Value seconds(std::uint64_t s) {
    return Value(static_cast<std::int64_t>(std::min<std::uint64_t>(s, INT64_MAX)));
}

// Absent, non-string and empty ids are all treated as missing, so no pair with an empty id can
// enter the table. Ids are not trimmed or case-folded: "Ann" and "ann" are two users.
std::optional<std::string> id_input(const ValueMap& in, std::string_view key) {
    const Value* v = in.find(key);
    if (v == nullptr || !v->is_string() || v->as_string().empty()) return std::nullopt;
    return std::string(v->as_string());
}

NodeOutcome<ValueMap> run(const ValueMap& in) {
    const Value* op_value = in.find("operation");
    if (op_value == nullptr || !op_value->is_string()) return base::unexpected(NodeError::missing_input("operation"));
    const std::string op(op_value->as_string());
    const auto user = id_input(in, "user_id");
    const auto tenant = id_input(in, "tenant_id");
    const auto resource = id_input(in, "resource_id");
    const Value* role_value = in.find("role_in_tenant");
    // The role falls back to "member" only when the input is absent or not a string; role names
    // are not checked against any list.
    const std::string role = role_value && role_value->is_string() ? std::string(role_value->as_string()) : "member";

    // Handled before the user check below because it needs no user_id. With both ids missing, the
    // error names resource_id.
    if (op == "check_isolation") {
        if (!resource) return base::unexpected(NodeError::missing_input("resource_id"));
        if (!tenant) return base::unexpected(NodeError::missing_input("tenant_id"));
        return output(false, object({{"resource_id", Value(*resource)}, {"tenant_id", Value(*tenant)}}), {}, false);
    }
    // Unknown operations are turned away before the ids are checked, so a misspelt operation is
    // reported as such and not as a missing user_id. A new operation must be added to this
    // condition too, or its branch is never reached.
    if (op != "assign" && op != "revoke" && op != "get_tenant" && op != "list_tenants") {
        return base::unexpected(NodeError::invalid_input(
            "operation", "assign, revoke, get_tenant, list_tenants, or check_isolation", op));
    }
    if (!user) return base::unexpected(NodeError::missing_input("user_id"));
    if (op == "list_tenants") {
        ValueArray list;
        // The key is the full pair, so a user id alone cannot be looked up and the whole table is
        // scanned. The cost grows with all assignments, not with those of this user.
        for (const TenantAssignment& a : assignments().snapshot()) {
            if (a.user_id != *user) continue;
            list.push_back(object(
                {{"tenant_id", Value(a.tenant_id)}, {"role", Value(a.role)}, {"assigned_at", seconds(a.assigned_at)}}));
        }
        // A user without assignments gets an empty list, not an error.
        return output(false, Value(), std::move(list));
    }
    // From here on the operations work on one exact pair and need both ids. The same user in
    // tenants "a" and "b" has two independent entries, each with its own role.
    if (!tenant) return base::unexpected(NodeError::missing_input("tenant_id"));
    const AssignmentKey key{*user, *tenant};
    if (op == "assign") {
        auto put = assignments().put(key, TenantAssignment{*user, *tenant, role, unix_now_secs()});
        // A refusal by the table, as when it is full, is passed on unchanged as the node's error.
        if (!put) return base::unexpected(std::move(put.error()));
        return output(true, object({{"tenant_id", Value(*tenant)}, {"user_id", Value(*user)}, {"role", Value(role)}}));
    }
    if (op == "revoke") {
        const bool removed = assignments().erase(key);
        return output(!removed,
                      object({{"tenant_id", Value(*tenant)}, {"user_id", Value(*user)}, {"revoked", Value(removed)}}));
    }
    // The object is built inside the callback, so no reference to the table's entry is kept once
    // read returns.
    auto found = assignments().read(key, [](const TenantAssignment& a) {
        return object({{"tenant_id", Value(a.tenant_id)}, {"user_id", Value(a.user_id)}, {"role", Value(a.role)},
                       {"assigned_at", seconds(a.assigned_at)}});
    });
    // A pair that is not assigned gives assigned = false and a null tenant, which lets callers
    // test membership without handling an error.
    return found ? output(true, std::move(*found)) : output(false, Value());
}

class TenantAssignmentNode final : public core::nodes::PortedNode {
public:
    TenantAssignmentNode() : PortedNode(inputs(), outputs()) {}
    std::string_view type_name() const override { return "TenantAssignmentNode"; }
    // The node never suspends; owning the inputs by value keeps them alive in the coroutine frame
    // during run.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override { co_return run(in); }
};

class TenantAssignmentFactory final : public core::nodes::MetadataFactory {
public:
    // The ports are taken from the functions the node itself uses, so the metadata matches it. The
    // type name also stands in type_name and must stay equal to this one.
    TenantAssignmentFactory()
        : MetadataFactory(core::nodes::make_metadata(
              "TenantAssignmentNode", "Multi-tenant user and resource assignment with isolation checks", "enterprise",
              core::nodes::without_descriptions(inputs()), core::nodes::without_descriptions(outputs()),
              {"enterprise", "tenant", "multi-tenancy", "isolation"})) {}
    core::CreateResult create(ValueMap /*config*/) const override {
        return core::NodePtr(std::make_unique<TenantAssignmentNode>());
    }
};

}  // namespace

// The only way for other source files to get this factory, whose class is local to this one.
std::unique_ptr<core::NodeFactory> make_tenant_assignment_factory() {
    return std::make_unique<TenantAssignmentFactory>();
}

void register_tenant_assignment(core::NodeRegistry& registry) {
    (void)registry.register_factory(make_tenant_assignment_factory());
}

}  // namespace vantiro::nodes::enterprise
