// EnterpriseAuditLoggerNode: one signed audit entry per execution. Every
// recorded field is signed with HMAC-SHA256 under a key that only the node's
// configuration supplies (there is no built-in key), so a holder of the key
// can detect any later change. Entries go to a bounded process-wide store.
#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/crypto/mac.hpp"
#include "base/diag/event.hpp"
#include "base/hash/hash.hpp"
#include "base/text/encoding.hpp"
#include "base/text/utf8.hpp"
#include "core/node_api/execution_context.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "core/value_json.hpp"
#include "nodes/common/bounded_table.hpp"
#include "nodes/enterprise/audit_entry.hpp"
#include "nodes/enterprise/enterprise_helpers.hpp"
#include "nodes/enterprise/enterprise_nodes.hpp"
#include "nodes/transaction/transaction_inputs.hpp"

namespace vantiro::nodes::enterprise {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// Passed as the target of the event that `log_event` emits once an entry is stored.
constexpr std::string_view kTarget = "vantiro_nodes::enterprise::audit_logger";
// The key is a configuration value and not an input port: `execute` passes the node's own `key_`
// to `log_event`, so nothing in a run's input map can replace it.
constexpr std::string_view kConfigurationKeys[] = {"signing_key"};

// The three ports marked true are the ones `log_event` insists on; each of the others has a
// fallback there. The node and its factory both build their port lists from this function, so the
// two can't drift apart.
std::vector<core::ParamDef> inputs() {
    return {
        port("event_type", ParamType::of(ParamKind::String), true, {}, "Type of audit event"),
        port("actor_id", ParamType::of(ParamKind::String), true, {}, "ID of the actor"),
        port("actor_role", ParamType::of(ParamKind::String), false, {}, "Role of the actor"),
        port("resource", ParamType::of(ParamKind::Object), false, {}, "Resource being acted upon"),
        port("action", ParamType::of(ParamKind::String), true, {}, "The action performed"),
        port("outcome", ParamType::of(ParamKind::String), false, {}, "Outcome: success or failure"),
        port("tenant_id", ParamType::of(ParamKind::String), false, {}, "Tenant identifier"),
        port("metadata", ParamType::of(ParamKind::Object), false, {}, "Additional metadata"),
        port("regulatory_scope", ParamType::array_of(ParamKind::String), false, {},
             "Uninterpreted compliance tags (not validated against any set)"),
    };
}

std::vector<core::ParamDef> outputs() {
    return {
        port("audit_id", ParamType::of(ParamKind::String), false, {}, "Unique identifier of the audit entry"),
        port("timestamp", ParamType::of(ParamKind::String), false, {}, "ISO 8601 timestamp"),
        port("signature", ParamType::of(ParamKind::String), false, {},
             "HMAC-SHA256 hex signature over all recorded fields"),
        port("stored", ParamType::of(ParamKind::Bool), false, {}, "Whether the entry was stored"),
    };
}

// Completes messages such as "element 2 is an integer". The switch has no default label, so a
// compiler that checks enum switches can point out a newly added kind; objects leave through the
// break to the final return.
std::string_view kind_name(const Value& v) {
    switch (v.kind()) {
        case core::ValueKind::Null: return "null";
        case core::ValueKind::Bool: return "a boolean";
        case core::ValueKind::Integer: return "an integer";
        case core::ValueKind::Float: return "a float";
        case core::ValueKind::String: return "a string";
        case core::ValueKind::Bytes: return "bytes";
        case core::ValueKind::Array: return "an array";
        case core::ValueKind::Object: break;
    }
    return "an object";
}

// RFC 3339 in UTC with "+00:00" and a fraction of 0, 3, 6 or 9 digits.
std::string rfc3339_now() {
    // The clock is read once, so the whole seconds and the fraction belong to the same instant.
    const auto now = std::chrono::system_clock::now();
    // floor rounds towards the past even for times before the epoch, which keeps `nanos` within 0
    // to 999,999,999.
    const auto secs = std::chrono::floor<std::chrono::seconds>(now);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
    std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", secs);
    // The shortest exact form wins: 250,000,000 ns gives ".250", 250,000 ns gives ".000250" and
    // 1,500 ns gives ".000001500". Zero padding keeps the place value, and a whole second gets no
    // fraction at all. The resulting text is itself signed, so a verifier must use it as written
    // and not reformat it.
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0) out += fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0) out += fmt::format(".{:06}", nanos / 1'000);
        else out += fmt::format(".{:09}", nanos);
    }
    return out + "+00:00";
}

using AuditStore = BoundedTable<std::string, AuditEntry>;

// The function-local static is built on first use, which C++ makes safe across threads, and is
// then shared by each audit node in the process.
AuditStore& audit_store() {
    // Entries are written once; each stays a day, and a full store refuses
    // new entries rather than dropping recent ones.
    static AuditStore store("audit store", TableLimits{100'000, std::chrono::hours(24)},
                            [](const AuditEntry&) { return true; });
    return store;
}

// Fills the entry, signs it when complete, then stores it. Input errors return before an id is
// drawn, so a rejected call leaves nothing in the store.
NodeOutcome<ValueMap> log_event(const ValueMap& in, const std::string& key) {
    AuditEntry e;
    // Checked in this order, and the first failure is the one reported. A value that is not a
    // string counts as missing, while an empty string is accepted.
    for (auto [name, field] : {std::pair{"event_type", &e.event_type}, std::pair{"actor_id", &e.actor_id},
                               std::pair{"action", &e.action}}) {
        const Value* v = in.find(name);
        if (v == nullptr || !v->is_string()) return base::unexpected(NodeError::missing_input(name));
        *field = std::string(v->as_string());
    }
    const Value* role = in.find("actor_role");
    // The fallback covers only an absent or non-string role; an empty string is kept as given,
    // unlike a blank outcome below.
    e.actor_role = role && role->is_string() ? std::string(role->as_string()) : "user";
    const Value* resource = in.find("resource");
    // The entry keeps the result of the round trip, and the signature is computed from that same
    // value. An absent resource becomes an empty object; one that is present but null goes through
    // the round trip instead.
    e.resource = resource ? transaction::json_round_trip(*resource) : Value(ValueMap{});
    const Value* outcome = in.find("outcome");
    // The view points into the input map, so it is copied into the entry before use elsewhere. "
    // success " is recorded as "success", and text of white space alone becomes "unknown".
    const std::string_view trimmed = outcome && outcome->is_string() ? base::trim_white_space(outcome->as_string()) : "";
    e.outcome = trimmed.empty() ? "unknown" : std::string(trimmed);
    const Value* tenant = in.find("tenant_id");
    e.tenant_id = tenant && tenant->is_string() ? std::string(tenant->as_string()) : "default";
    const Value* metadata = in.find("metadata");
    e.metadata = metadata ? transaction::json_round_trip(*metadata) : Value(ValueMap{});
    // Absent and null both mean an empty scope, which is signed as a count of 0.
    if (const Value* scope = in.find("regulatory_scope"); scope && !scope->is_null()) {
        constexpr std::string_view kExpected = "an array of non-empty strings";
        if (!scope->is_array()) {
            return base::unexpected(NodeError::invalid_input("regulatory_scope", std::string(kExpected),
                                                             fmt::format("{} (not an array)", kind_name(*scope))));
        }
        const auto& items = scope->as_array();
        // The first bad element ends the call, with its zero-based index in the message: for
        // ["SOX", " "] it reads "element 1 is blank".
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!items[i].is_string()) {
                return base::unexpected(NodeError::invalid_input(
                    "regulatory_scope", std::string(kExpected), fmt::format("element {} is {}", i, kind_name(items[i]))));
            }
            if (base::trim_white_space(items[i].as_string()).empty()) {
                return base::unexpected(NodeError::invalid_input("regulatory_scope", std::string(kExpected),
                                                                 fmt::format("element {} is blank", i)));
            }
            // Trimming served only the blank test; the tag is recorded and signed with its
            // surrounding spaces.
            e.regulatory_scope.emplace_back(items[i].as_string());
        }
    }
    // The id and the time are part of the signing input, so both must be set before the signature
    // is computed. Changing a signed field after that point would make the signature fail to
    // match.
    e.audit_id = base::Uuid::v4().to_string();
    e.timestamp = rfc3339_now();
    e.signature = sign_audit_entry(e, key);

    // The outputs are copied out of `e` here because the entry is moved into the store below.
    ValueMap out;
    out.insert_or_assign("audit_id", Value(e.audit_id));
    out.insert_or_assign("timestamp", Value(e.timestamp));
    out.insert_or_assign("signature", Value(e.signature));
    out.insert_or_assign("stored", Value(true));
    // A separate copy serves as the table key and in the event, since `e.audit_id` can't be relied
    // on once `e` has been moved.
    const std::string id = e.audit_id;
    auto put = audit_store().put(id, std::move(e));
    // A refusal by the store turns the whole call into an error and the prepared outputs are
    // dropped, so `stored` is true in each map that is returned. The event below is likewise
    // emitted only for stored entries.
    if (!put) return base::unexpected(std::move(put.error()));
    VANTIRO_EVENT(diag::Level::Info, kTarget, "enterprise audit event logged", diag::boolean("audit", true),
                  diag::str("audit_id", id));
    return out;
}

// Holds nothing but the key, which is set at construction and only read by `execute`.
class AuditLoggerNode final : public core::nodes::PortedNode {
public:
    explicit AuditLoggerNode(std::string key)
        : PortedNode(inputs(), outputs(), kConfigurationKeys), key_(std::move(key)) {}
    std::string_view type_name() const override { return "EnterpriseAuditLoggerNode"; }
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        co_return log_event(in, key_);
    }

private:
    std::string key_;
};

class AuditLoggerFactory final : public core::nodes::MetadataFactory {
public:
    AuditLoggerFactory()
        : MetadataFactory(core::nodes::make_metadata(
              "EnterpriseAuditLoggerNode",
              "Regulatory-scope audit logging with HMAC-SHA256 signatures over every recorded field, for tamper "
              "detection",
              "enterprise", core::nodes::without_descriptions(inputs()), core::nodes::without_descriptions(outputs()),
              {"enterprise", "audit", "compliance", "signature"})) {}
    // Accepts only a string with something left after trimming. The trimmed text is the key, so a
    // verifier must trim too: a configured " abc " signs as "abc".
    core::CreateResult create(ValueMap config) const override {
        const Value* key = config.find("signing_key");
        const std::string_view trimmed = key && key->is_string() ? base::trim_white_space(key->as_string()) : "";
        if (trimmed.empty()) {
            // The message is fixed text and does not repeat the configured value, even when that
            // value has the wrong type.
            return base::unexpected(NodeError::invalid_input(
                "signing_key",
                "a non-empty signing key supplied by configuration (audit signatures are unforgeable only if the key "
                "is a real secret; there is deliberately no default)",
                "no `signing_key`, or an empty one"));
        }
        // `trimmed` points into `config`, which ends with this call, so the node needs its own
        // copy.
        return core::NodePtr(std::make_unique<AuditLoggerNode>(std::string(trimmed)));
    }
};

}  // namespace

// The order and form of these fields are the signature format: a change here makes existing
// signatures fail to verify. The length prefixes keep neighbouring fields apart: "ab" then "c"
// gives "2:ab,1:c,", whereas "a" then "bc" gives "1:a,2:bc,".
std::string audit_signing_input(const AuditEntry& e) {
    std::string out;
    append_netstring(out, kAuditEntryTag);
    append_netstring(out, e.audit_id);
    append_netstring(out, e.event_type);
    append_netstring(out, e.actor_id);
    append_netstring(out, e.actor_role);
    std::string json;
    core::write_value_json(json, e.resource);
    append_netstring(out, json);
    append_netstring(out, e.action);
    append_netstring(out, e.outcome);
    append_netstring(out, e.tenant_id);
    // The buffer last held the resource, so it is emptied before the metadata is written.
    json.clear();
    core::write_value_json(json, e.metadata);
    append_netstring(out, json);
    // The count fixes where the list ends, so a last tag can't be read as the time stamp. A scope
    // of ["SOX"] adds "1:1,3:SOX," and an empty one adds "1:0,".
    append_netstring(out, std::to_string(e.regulatory_scope.size()));
    for (const auto& s : e.regulatory_scope) append_netstring(out, s);
    append_netstring(out, e.timestamp);
    return out;
}

// `entry.signature` is not read, so an entry can be checked by calling this on it as stored and
// comparing the result with that field. The key's bytes are used as they are, with no hex or
// base64 decoding.
std::string sign_audit_entry(const AuditEntry& entry, std::string_view key) {
    base::crypto::MacBuffer tag{};
    const auto* k = reinterpret_cast<const std::uint8_t*>(key.data());
    const std::size_t n = base::crypto::hmac(base::crypto::Digest::Sha256, {k, key.size()},
                                             audit_signing_input(entry), tag);
    // Only the `n` bytes of the MAC are encoded, not the whole buffer; for SHA-256 that is 32
    // bytes, or 64 hex digits.
    return base::hex_lower({tag.data(), n});
}

std::unique_ptr<core::NodeFactory> make_audit_logger_factory() { return std::make_unique<AuditLoggerFactory>(); }

}  // namespace vantiro::nodes::enterprise

namespace vantiro::nodes::enterprise {
void register_audit_logger(core::NodeRegistry& registry) {
    (void)registry.register_factory(make_audit_logger_factory());
}
}  // namespace vantiro::nodes::enterprise
