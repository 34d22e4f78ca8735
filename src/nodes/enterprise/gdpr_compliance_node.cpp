// GDPRComplianceNode: consents, data subject requests, erasure, export and
// the compliance audit trail of one data subject per execution, in three
// bounded process-wide stores. Consents are keyed by the pair (user id,
// consent type) itself, so ids containing a colon never share a record.
// Consents stay until erased (a full store refuses new ones); requests and
// audit entries stay thirty days.
#include <chrono>

#include <fmt/format.h>

#include "base/hash/hash.hpp"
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

// The user id and consent type repeat the table key because a snapshot hands out records without
// their keys. Erasure rebuilds the key from these two fields, so they must stay equal to it.
struct ConsentRecord {
    std::string user_id;
    std::string consent_type;
    std::uint64_t timestamp = 0;
    bool granted = true;
};

// One data subject request. Its request_id is also its table key, and user_id is what the export
// filters on.
struct RequestRecord {
    std::string request_id;
    std::string user_id;
    std::string request_type;
    std::string status = "pending";
    std::uint64_t created_at = 0;
};

// One line of the audit trail, keyed by its own entry_id. The user id is an ordinary field, so
// finding a user's entries means scanning the whole store.
struct GdprAuditEntry {
    std::string entry_id;
    std::string user_id;
    std::string operation;
    std::string details;
    std::uint64_t timestamp = 0;
};

// The request and audit stores share these limits, so a change here affects both. The age is 24 *
// 30 = 720 hours.
constexpr TableLimits kKept{100'000, std::chrono::hours(24 * 30)};

// The store is built on first use, and C++ makes that initialisation safe between threads. The
// predicate answers false for every consent, in line with the rule that a consent leaves only by
// erasure; the other two stores answer true.
auto& consents() {
    static BoundedTable<std::pair<std::string, std::string>, ConsentRecord, TextPairHash> table(
        "GDPR consent store", TableLimits{}, [](const ConsentRecord&) { return false; });
    return table;
}
auto& requests() {
    static BoundedTable<std::string, RequestRecord> table("GDPR request store", kKept,
                                                          [](const RequestRecord&) { return true; });
    return table;
}
auto& audit_trail() {
    static BoundedTable<std::string, GdprAuditEntry> table("GDPR audit store", kKept,
                                                           [](const GdprAuditEntry&) { return true; });
    return table;
}

std::vector<core::ParamDef> inputs() {
    return {
        port("operation", ParamType::of(ParamKind::String), true, {}, "GDPR operation type"),
        port("user_id", ParamType::of(ParamKind::String), true, {}, "User identifier"),
        port("consent_type", ParamType::of(ParamKind::String), false, {},
             "Type of consent (marketing, analytics, etc.)"),
        port("request_type", ParamType::of(ParamKind::String), false, {},
             "Type of DSAR (access, rectification, erasure)"),
    };
}

std::vector<core::ParamDef> outputs() {
    return {
        port("result", ParamType::of(ParamKind::Object), false, {}, "Operation result details"),
        port("compliant", ParamType::of(ParamKind::Bool), false, {}, "Whether the operation is GDPR compliant"),
        port("actions_taken", ParamType::array_of(ParamKind::String), false, {}, "List of actions performed"),
    };
}

// Caps the value before the cast, so 2^63 comes out as INT64_MAX and not as a negative timestamp.
Value seconds(std::uint64_t s) { return Value(static_cast<std::int64_t>(std::min<std::uint64_t>(s, INT64_MAX))); }

// Stores one audit entry under a fresh random id, with its own clock reading, which may be later
// than the timestamp of the record it describes. Callers turn a failure here into a failure of
// their operation, but a store change they made before the call stands.
NodeOutcome<base::Unit> write_audit(const std::string& user, std::string_view operation, std::string details) {
    GdprAuditEntry e{base::Uuid::v4().to_string(), user, std::string(operation), std::move(details), unix_now_secs()};
    // The key is copied out first because the entry is moved away in the same call that needs the
    // key.
    const std::string key = e.entry_id;
    return audit_trail().put(key, std::move(e));
}

// Wraps an operation's result for the three output ports. The action names are copied into Values
// here, so passing string literals is enough.
ValueMap outputs_of(ValueMap result, bool compliant, std::initializer_list<std::string_view> actions) {
    ValueArray names;
    for (auto a : actions) names.emplace_back(a);
    ValueMap out;
    out.insert_or_assign("result", Value(std::move(result)));
    out.insert_or_assign("compliant", Value(compliant));
    out.insert_or_assign("actions_taken", Value(std::move(names)));
    return out;
}

// Reads the inputs once, then runs the branch that matches the operation; each branch returns. All
// operations except audit_trail write an audit entry, so reading the trail does not lengthen it.
NodeOutcome<ValueMap> run(const ValueMap& in) {
    const Value* op_value = in.find("operation");
    if (op_value == nullptr || !op_value->is_string()) return base::unexpected(NodeError::missing_input("operation"));
    const Value* user_value = in.find("user_id");
    if (user_value == nullptr || !user_value->is_string()) return base::unexpected(NodeError::missing_input("user_id"));
    const std::string op(op_value->as_string());
    const std::string user(user_value->as_string());
    const Value* ct = in.find("consent_type");
    // A missing or non-String consent_type means "general". Granting and checking use the same
    // default, so a grant without a type is found by a check without one.
    const std::string consent_type = ct && ct->is_string() ? std::string(ct->as_string()) : "general";
    const Value* rt = in.find("request_type");
    const std::string request_type = rt && rt->is_string() ? std::string(rt->as_string()) : "access";

    ValueMap result;
    result.insert_or_assign("user_id", Value(user));
    if (op == "grant_consent") {
        // One clock reading serves both the stored consent and the reply, so the two timestamps
        // match.
        const std::uint64_t now = unix_now_secs();
        auto put = consents().put({user, consent_type}, ConsentRecord{user, consent_type, now, true});
        if (!put) return base::unexpected(std::move(put.error()));
        // The entry is written only once the store has accepted the consent, so the trail never
        // reports a grant that was refused.
        if (auto a = write_audit(user, op, fmt::format("Consent granted for {}", consent_type)); !a) {
            return base::unexpected(std::move(a.error()));
        }
        result.insert_or_assign("consent_type", Value(consent_type));
        result.insert_or_assign("granted", Value(true));
        result.insert_or_assign("timestamp", seconds(now));
        return outputs_of(std::move(result), true, {"consent_recorded"});
    }
    if (op == "consent_check") {
        // No stored record counts as no consent. The answer also becomes the compliant output: a
        // user without a marketing consent gets has_consent and compliant false, although the
        // operation itself succeeds and is audited.
        const bool has = consents().read({user, consent_type}, [](const ConsentRecord& r) { return r.granted; })
                             .value_or(false);
        if (auto a = write_audit(user, op, fmt::format("Checked consent for {}: {}", consent_type, has)); !a) {
            return base::unexpected(std::move(a.error()));
        }
        result.insert_or_assign("consent_type", Value(consent_type));
        result.insert_or_assign("has_consent", Value(has));
        return outputs_of(std::move(result), has, {"consent_verified"});
    }
    if (op == "data_subject_request") {
        RequestRecord r{base::Uuid::v4().to_string(), user, request_type, "pending", unix_now_secs()};
        // The id and creation time are taken before the record is moved into the store, because
        // the audit text and the reply still need them.
        const std::string id = r.request_id;
        const std::uint64_t created = r.created_at;
        auto put = requests().put(id, std::move(r));
        if (!put) return base::unexpected(std::move(put.error()));
        if (auto a = write_audit(user, op, fmt::format("DSAR created: type={}, id={}", request_type, id)); !a) {
            return base::unexpected(std::move(a.error()));
        }
        result.insert_or_assign("request_id", Value(id));
        result.insert_or_assign("request_type", Value(request_type));
        result.insert_or_assign("status", Value("pending"));
        result.insert_or_assign("created_at", seconds(created));
        return outputs_of(std::move(result), true, {"dsar_created", "audit_logged"});
    }
    // Removes only consent records. The user's requests and audit entries are left to their own
    // retention period, and the erasure adds an audit entry that again holds the user id.
    if (op == "right_to_erasure") {
        std::int64_t removed = 0;
        // The loop walks a snapshot while erasing from the table by key. The pair key confines
        // each erasure to this user and type.
        for (const ConsentRecord& c : consents().snapshot()) {
            if (c.user_id != user) continue;
            (void)consents().erase({c.user_id, c.consent_type});
            // Counts the matching records of the snapshot. A user without consents gets
            // records_removed 0 and the operation still succeeds.
            ++removed;
        }
        if (auto a = write_audit(user, op, fmt::format("Erasure completed: removed {} consent record(s)", removed)); !a) {
            return base::unexpected(std::move(a.error()));
        }
        result.insert_or_assign("records_removed", Value(removed));
        result.insert_or_assign("erasure_confirmed", Value(true));
        return outputs_of(std::move(result), true, {"consent_records_removed", "erasure_confirmed", "audit_logged"});
    }
    // Gathers the user's consents and requests by scanning both stores, so the cost follows the
    // size of the stores and not of the user's share. Audit entries are not part of the export;
    // the audit_trail operation returns those.
    if (op == "data_portability") {
        ValueArray consent_list;
        for (const ConsentRecord& c : consents().snapshot()) {
            if (c.user_id != user) continue;
            ValueMap m;
            m.insert_or_assign("consent_type", Value(c.consent_type));
            m.insert_or_assign("granted", Value(c.granted));
            m.insert_or_assign("timestamp", seconds(c.timestamp));
            consent_list.emplace_back(std::move(m));
        }
        ValueArray request_list;
        for (const RequestRecord& r : requests().snapshot()) {
            if (r.user_id != user) continue;
            ValueMap m;
            m.insert_or_assign("request_id", Value(r.request_id));
            m.insert_or_assign("request_type", Value(r.request_type));
            m.insert_or_assign("status", Value(r.status));
            m.insert_or_assign("created_at", seconds(r.created_at));
            request_list.emplace_back(std::move(m));
        }
        // The export is audited before the reply is built, so no data leaves unless the entry
        // could be stored.
        if (auto a = write_audit(user, op, "User data exported"); !a) return base::unexpected(std::move(a.error()));
        ValueMap data;
        data.insert_or_assign("consents", Value(std::move(consent_list)));
        data.insert_or_assign("data_subject_requests", Value(std::move(request_list)));
        result.insert_or_assign("format", Value("json"));
        result.insert_or_assign("data", Value(std::move(data)));
        return outputs_of(std::move(result), true, {"data_exported", "audit_logged"});
    }
    // Returns the entries of this user only. A user with none gets an empty list and a count of 0,
    // not an error.
    if (op == "audit_trail") {
        ValueArray entries;
        for (const GdprAuditEntry& e : audit_trail().snapshot()) {
            if (e.user_id != user) continue;
            ValueMap m;
            m.insert_or_assign("entry_id", Value(e.entry_id));
            m.insert_or_assign("operation", Value(e.operation));
            m.insert_or_assign("details", Value(e.details));
            m.insert_or_assign("timestamp", seconds(e.timestamp));
            entries.emplace_back(std::move(m));
        }
        // The count must be read before the next line moves the array away.
        result.insert_or_assign("entry_count", Value(static_cast<std::int64_t>(entries.size())));
        result.insert_or_assign("entries", Value(std::move(entries)));
        return outputs_of(std::move(result), true, {"audit_trail_retrieved"});
    }
    // Reached when no branch matched; no store has been touched by then. A new operation needs its
    // name added to this text as well as a branch above.
    return base::unexpected(NodeError::invalid_input(
        "operation",
        "consent_check, grant_consent, data_subject_request, right_to_erasure, data_portability, or audit_trail", op));
}

// Holds no state of its own. Separate instances in one process work on the same stores, so a
// consent granted through one is visible to a check through another.
class GdprNode final : public core::nodes::PortedNode {
public:
    GdprNode() : PortedNode(inputs(), outputs()) {}
    std::string_view type_name() const override { return "GDPRComplianceNode"; }
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override { co_return run(in); }
};

class GdprFactory final : public core::nodes::MetadataFactory {
public:
    GdprFactory()
        : MetadataFactory(core::nodes::make_metadata(
              "GDPRComplianceNode", "GDPR compliance operations: consent, DSAR, erasure, portability, audit",
              "enterprise", core::nodes::without_descriptions(inputs()), core::nodes::without_descriptions(outputs()),
              {"enterprise", "gdpr", "compliance", "privacy"})) {}
    // The configuration is ignored, so all instances behave alike.
    core::CreateResult create(ValueMap /*config*/) const override { return core::NodePtr(std::make_unique<GdprNode>()); }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_gdpr_compliance_factory() { return std::make_unique<GdprFactory>(); }

void register_gdpr_compliance(core::NodeRegistry& registry) {
    (void)registry.register_factory(make_gdpr_compliance_factory());
}

}  // namespace vantiro::nodes::enterprise
