// UserManagementNode and SecurityEventNode: user records shaped and audited
// (no store behind them), and security events stamped and emitted as
// diagnostics with an alert threshold.
#include <chrono>

#include "base/diag/event.hpp"
#include "base/hash/hash.hpp"
#include "base/time/date_time.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/auth/auth_family.hpp"

namespace vantiro::nodes::auth {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// Target of the audit entries written by create, update and delete. Read, list and search write
// none.
constexpr std::string_view kUserTarget = "vantiro_nodes::admin::user_management";
constexpr std::string_view kSecurityTarget = "security_event";

// Replaces a value already stored under the key; update relies on this to override fields supplied
// by the caller.
void put(ValueMap& out, std::string_view key, Value v) { out.insert_or_assign(key, std::move(v)); }

// RFC 3339 in UTC with a "+00:00" offset.
std::string timestamp() {
    // One clock reading is split into whole seconds and the rest: 1'700'000'000'250'000'000 ns
    // gives 1'700'000'000 s and 250'000'000 ns.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    base::DateTime t{ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
    std::string text = t.to_rfc3339();
    // Only a final Z is swapped for the numeric offset; text that ends in anything else is
    // returned unchanged.
    if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
    return text;
}

// Dispatches on the operation name, which must match exactly, including case. Each branch builds
// its whole result from the inputs and the clock, so nothing is remembered between calls: a
// created user cannot be read back later. Input errors return before an audit entry is written.
NodeOutcome<ValueMap> manage_users(const ValueMap& in) {
    auto operation = get_required_string(in, "operation");
    if (!operation) return base::unexpected(std::move(operation.error()));
    const std::string& op = *operation;
    ValueMap out;
    if (op == "create") {
        auto data = object_input(in);
        if (!data) return base::unexpected(std::move(data.error()));
        const Value* given = data->find("id");
        // A string id from the caller is kept. If it is missing or has another type, such as the
        // number 5, a random UUID takes its place.
        const std::string id = given != nullptr && given->is_string() ? std::string(given->as_string()) : base::Uuid::v4().to_string();
        ValueMap user;
        user.insert_or_assign(std::string_view("id"), Value(id));
        // The id is skipped because it was settled above; copying it would bring back a value of
        // the wrong type.
        for (const auto& [k, v] : *data)
            if (k.view() != "id") user.insert_or_assign(k, v);
        // Read once, so that a new record's two times are identical. Times supplied by the caller
        // are kept, which allows records to be brought in with their own history.
        const std::string now = timestamp();
        if (user.find("created_at") == nullptr) put(user, "created_at", Value(now));
        if (user.find("updated_at") == nullptr) put(user, "updated_at", Value(now));
        VANTIRO_INFO(kUserTarget, "user created", diag::str("operation", "create"), diag::str("user_id", id));
        put(out, "user", Value(std::move(user)));
        put(out, "success", Value(true));
        return out;
    }
    // These three share the check for user_id and the success flag at the end of the block.
    if (op == "read" || op == "update" || op == "delete") {
        auto id = get_required_string(in, "user_id");
        if (!id) return base::unexpected(std::move(id.error()));
        if (op == "read") {
            ValueMap user;
            put(user, "id", Value(*id));
            // This is set without any lookup, so it does not show that such a user exists.
            put(user, "found", Value(true));
            put(out, "user", Value(std::move(user)));
        } else if (op == "update") {
            auto data = object_input(in);
            if (!data) return base::unexpected(std::move(data.error()));
            // These two writes come after the caller's data is taken, so user_id wins over an id
            // inside the data and updated_at is always fresh. Unlike create, update does not keep
            // a supplied time.
            put(*data, "id", Value(*id));
            put(*data, "updated_at", Value(timestamp()));
            VANTIRO_INFO(kUserTarget, "user updated", diag::str("operation", "update"), diag::str("user_id", *id));
            put(out, "user", Value(std::move(*data)));
        } else {
            // Kept in a variable so the audit entry and the output carry the same time.
            const std::string at = timestamp();
            VANTIRO_INFO(kUserTarget, "user soft-deleted", diag::str("operation", "soft_delete"), diag::str("user_id", *id),
                         diag::str("deleted_at", at));
            put(out, "deleted", Value(true));
            put(out, "user_id", Value(*id));
            put(out, "deleted_at", Value(at));
        }
        put(out, "success", Value(true));
        return out;
    }
    if (op == "list" || op == "search") {
        // With no store to query, both operations answer with an empty array and a zero total, in
        // the shape a caller would expect from a real listing.
        put(out, "users", Value(ValueArray{}));
        put(out, "total", Value(std::int64_t{0}));
        // Only list reports a page: the requested one, or 1 when none was obtained.
        if (op == "list") put(out, "page", Value(get_optional_integer(in, "page").value_or(1)));
        put(out, "success", Value(true));
        return out;
    }
    return base::unexpected(
        NodeError::invalid_input("operation", "one of: create, read, update, delete, list, search", op));
}

// --- security events -------------------------------------------------------

std::vector<core::ParamDef> event_inputs() {
    // Called for both the node's ports and the factory's metadata, so a change here reaches the
    // two together. The metadata copy loses descriptions and defaults through summary.
    return {port("event_type", ParamType::of(ParamKind::String), true, {},
                 "Security event type (login_attempt, permission_denied, etc.)"),
            port("severity", ParamType::of(ParamKind::String), true, {}, "Severity: info, warning, error, critical"),
            port("actor_id", ParamType::of(ParamKind::String), false, {}, "The actor involved in the event"),
            port("details", ParamType::of(ParamKind::Object), false, {}, "Additional event details"),
            port("source_ip", ParamType::of(ParamKind::String), false, {}, "Source IP address")};
}
std::vector<core::ParamDef> event_outputs() {
    return {port("event_id", ParamType::of(ParamKind::String), false, {}, "Unique event identifier"),
            port("timestamp", ParamType::of(ParamKind::Integer), false, {}, "Unix timestamp (seconds)"),
            port("propagated", ParamType::of(ParamKind::Bool), false, {}, "Whether the event was propagated to downstream systems"),
            port("alert_triggered", ParamType::of(ParamKind::Bool), false, {}, "Whether severity exceeded the alert threshold")};
}

// Names are matched exactly, so "Logout" is refused although severities ignore case. The size is
// written out: change it with the list, since a count that is too large would leave empty names at
// the end, and these would take part in the match and in the error text.
constexpr std::array<std::string_view, 11> kEventTypes = {
    "login_attempt",  "login_success", "login_failure",   "logout",         "permission_denied", "suspicious_activity",
    "account_locked", "password_change", "mfa_failure",   "token_revoked",  "brute_force_detected"};

// The setting the event node's factory reads.
constexpr std::string_view kEventConfigurationKeys[] = {"alert_threshold"};

// Checks one event, gives it an id and a time, writes it as a diagnostic and returns the same id
// with the alert decision. The threshold is fixed at construction and execution is const, so one
// node can handle many events without carrying anything from one to the next.
class SecurityEventNode final : public core::nodes::PortedNode {
public:
    explicit SecurityEventNode(SecuritySeverity threshold)
        : PortedNode(event_inputs(), event_outputs(), kEventConfigurationKeys), threshold_(threshold) {}
    std::string_view type_name() const override { return "SecurityEventNode"; }
    // The inputs are taken by value and so live in the coroutine's frame, which keeps the
    // reference passed to run valid even if the task starts later.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override { co_return run(in); }

private:
    NodeOutcome<ValueMap> run(const ValueMap& in) const {
        auto type = get_required_string(in, "event_type");
        if (!type) return base::unexpected(std::move(type.error()));
        // Type and severity are both checked before an id is made or anything is logged, so a
        // refused event leaves no diagnostic.
        if (std::find(kEventTypes.begin(), kEventTypes.end(), *type) == kEventTypes.end())
            return base::unexpected(NodeError::invalid_input(
                "event_type", fmt::format("one of: {}", fmt::join(kEventTypes, ", ")), *type));
        auto severity_text = get_required_string(in, "severity");
        if (!severity_text) return base::unexpected(std::move(severity_text.error()));
        auto severity = parse_security_severity(*severity_text);
        if (!severity) return base::unexpected(std::move(severity.error()));
        // A missing actor or address is logged as "unknown", so each entry has the same set of
        // fields.
        const std::string actor = get_optional_string(in, "actor_id").value_or("unknown");
        const std::string ip = get_optional_string(in, "source_ip").value_or("unknown");
        const std::string id = base::Uuid::v4().to_string();
        const std::int64_t now = unix_now();
        // Reaching the threshold is enough. With the threshold at error, a warning gives false
        // while error and critical give true. The comparison needs the enumerators to rise in
        // value with seriousness.
        const bool alert = static_cast<int>(*severity) >= static_cast<int>(threshold_);
        // Logs one spelling per level: an input of "FATAL" appears as "critical".
        const std::string_view canonical = severity_text_of(*severity);
        // Each level needs its own call because the level is part of the macro's name. Keep the
        // fields alike in all four branches when adding one.
        switch (*severity) {
            case SecuritySeverity::Info:
                VANTIRO_INFO(kSecurityTarget, "security event", diag::str("event_id", id), diag::str("event_type", *type),
                             diag::str("severity", canonical), diag::str("actor_id", actor), diag::str("source_ip", ip),
                             diag::boolean("alert_triggered", alert));
                break;
            case SecuritySeverity::Warning:
                VANTIRO_WARN(kSecurityTarget, "security event", diag::str("event_id", id), diag::str("event_type", *type),
                             diag::str("severity", canonical), diag::str("actor_id", actor), diag::str("source_ip", ip),
                             diag::boolean("alert_triggered", alert));
                break;
            case SecuritySeverity::Error:
                VANTIRO_ERROR(kSecurityTarget, "security event", diag::str("event_id", id), diag::str("event_type", *type),
                              diag::str("severity", canonical), diag::str("actor_id", actor), diag::str("source_ip", ip),
                              diag::boolean("alert_triggered", alert));
                break;
            case SecuritySeverity::Critical:
                // Shares the error level with the case above; the message text and the severity
                // field tell the two apart.
                VANTIRO_ERROR(kSecurityTarget, "CRITICAL security event", diag::str("event_id", id),
                              diag::str("event_type", *type), diag::str("severity", canonical),
                              diag::str("actor_id", actor), diag::str("source_ip", ip),
                              diag::boolean("alert_triggered", alert));
                break;
        }
        ValueMap out;
        put(out, "event_id", Value(id));
        // Whole Unix seconds as an integer, unlike the RFC 3339 text used in user records.
        put(out, "timestamp", Value(now));
        put(out, "propagated", Value(true));
        put(out, "alert_triggered", Value(alert));
        return out;
    }

    SecuritySeverity threshold_;
};

class SecurityEventFactory final : public core::nodes::MetadataFactory {
public:
    SecurityEventFactory()
        : MetadataFactory(core::nodes::make_metadata(
              "SecurityEventNode", "Log and route security events with configurable severity thresholds", "admin",
              summary(event_inputs()), summary(event_outputs()), {"admin", "security", "event", "alert", "monitoring"})) {}
    core::CreateResult create(ValueMap config) const override {
        // The setting accepts the same aliases as an event's severity and defaults to "error". An
        // unknown value fails here, so no node is created with a bad threshold.
        auto threshold = parse_security_severity(get_optional_string(config, "alert_threshold").value_or("error"));
        if (!threshold) return base::unexpected(std::move(threshold.error()));
        return core::NodePtr(std::make_unique<SecurityEventNode>(*threshold));
    }
};

}  // namespace

// Used for both event inputs and the factory's setting, so an alias added here works in both
// places. The error reports the lowered text, not the caller's spelling.
NodeOutcome<SecuritySeverity> parse_security_severity(std::string_view text) {
    const std::string lowered = unicode_lower(text);
    if (lowered == "info" || lowered == "informational") return SecuritySeverity::Info;
    if (lowered == "warn" || lowered == "warning") return SecuritySeverity::Warning;
    if (lowered == "err" || lowered == "error") return SecuritySeverity::Error;
    if (lowered == "crit" || lowered == "critical" || lowered == "fatal") return SecuritySeverity::Critical;
    return base::unexpected(NodeError::invalid_input("severity", "one of: info, warning, error, critical", lowered));
}

// Gives the main spelling of each level, which parse_security_severity reads back to the same
// level. The views point to string literals and stay valid for the whole run.
std::string_view severity_text_of(SecuritySeverity s) {
    switch (s) {
        case SecuritySeverity::Info: return "info";
        case SecuritySeverity::Warning: return "warning";
        case SecuritySeverity::Error: return "error";
        case SecuritySeverity::Critical: return "critical";
    }
    // Reached only by a value outside the four enumerators, for instance one made by a cast.
    return "info";
}

void register_user_management_node(core::NodeRegistry& registry) {
    // Only the operation is required at port level, because the need for user_id and user_data
    // depends on it; manage_users checks those itself.
    std::vector<core::ParamDef> inputs = {
        port("operation", ParamType::of(ParamKind::String), true, {}, "Operation: create, read, update, delete, list, search"),
        port("user_id", ParamType::of(ParamKind::String), false, {}, "User ID (for read/update/delete)"),
        port("user_data", ParamType::of(ParamKind::Object), false, {}, "User data object (for create/update)"),
        port("filters", ParamType::of(ParamKind::Object), false, {}, "Filter criteria (for list/search)"),
        port("page", ParamType::of(ParamKind::Integer), false, {}, "Page number (default: 1)"),
        port("page_size", ParamType::of(ParamKind::Integer), false, {}, "Page size (default: 20)")};
    std::vector<core::ParamDef> outputs = {
        port("user", ParamType::of(ParamKind::Object), false, {}, "User object (for create/read/update)"),
        port("users", ParamType::array_of(ParamKind::Object), false, {}, "Array of user objects (for list/search)"),
        port("success", ParamType::of(ParamKind::Bool), false, {}, "Whether the operation succeeded"),
        port("total", ParamType::of(ParamKind::Integer), false, {}, "Total user count (for list)"),
        port("page", ParamType::of(ParamKind::Integer), false, {}, "Current page number (for list)"),
        port("deleted", ParamType::of(ParamKind::Bool), false, {}, "Whether the user was soft-deleted")};
    // The fields are positional. The two nullopt values mean that the metadata is derived from the
    // full port lists, and the last field sets the category. Running through the simple factory
    // also turns an exception from manage_users into a failed execution.
    auto factory = make_simple_factory({"UserManagementNode", "User CRUD operations with soft delete and audit logging",
                                        {"admin", "user", "crud", "management"}, std::move(inputs), std::move(outputs),
                                        std::nullopt, std::nullopt, "admin"},
                                       manage_users);
    (void)registry.register_factory(std::move(factory));
}

void register_security_event_node(core::NodeRegistry& registry) {
    (void)registry.register_factory(std::make_unique<SecurityEventFactory>());
}

}  // namespace vantiro::nodes::auth
