/*
 * Writes tool policies and the governance configuration as JSON, reads a single policy from text,
 * and holds the validity rules for both. Text enters through read_tool_policy, which parses it,
 * folds the argument lists and then validates, so a policy it returns has sorted lists and has
 * passed the rules here. The configuration's validate applies the same per-policy rules to its map
 * but folds nothing, so argument lists set directly in code keep the order they were given. The
 * to_json_value writers add their keys in ascending order themselves, whereas snapshot leaves the
 * sorting to make_object.
 */
#include "mcp/governance/policy.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/text/number_text.hpp"
#include "mcp/json_form.hpp"

namespace vantiro::mcp {

namespace {
using base::json::JsonValue;
using base::json::Number;

JsonValue string_array(const std::vector<std::string>& items) {
    JsonValue::Array a;
    for (const auto& s : items) a.push_back(json_string(s));
    return JsonValue::array(std::move(a));
}
JsonValue string_array(const std::set<std::string>& items) {
    return string_array(std::vector<std::string>(items.begin(), items.end()));
}
// JSON has no NaN or infinity, so a non-finite value is written as null, the same as an absent
// one.
JsonValue float_or_null(const std::optional<double>& v) {
    if (!v || !std::isfinite(*v)) return JsonValue::null();
    return JsonValue::number(Number::from_f64(*v));
}
// std::unique drops only adjacent repeats, so the sort must come first: b, a, b becomes a, b, b
// and then a, b.
void sort_fold(std::vector<std::string>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}
}  // namespace

void McpToolPolicy::normalise() {
    sort_fold(allowed_args);
    sort_fold(denied_args);
}

std::optional<std::string> McpToolPolicy::validate() const {
    if (tool_name.empty()) return std::string("tool_name must not be empty");
    if (max_cost) {
        // The finite test has to stay beside the sign test because NaN < 0 is false, so NaN would
        // pass the sign test alone. A limit of zero passes both.
        if (!std::isfinite(*max_cost)) return fmt::format("max_cost must be finite, got {}", base::debug_float_text(*max_cost));
        if (*max_cost < 0) return fmt::format("max_cost must be non-negative, got {}", base::debug_float_text(*max_cost));
    }
    if (rate_limit && *rate_limit == 0) return std::string("rate_limit must be >= 1, got 0");
    return std::nullopt;
}

// Nothing here sorts the members, so a new key has to be added at its alphabetical place to keep
// the output ascending.
JsonValue McpToolPolicy::to_json_value() const {
    JsonValue::Object o;
    if (!allowed_args.empty()) o.emplace_back("allowed_args", string_array(allowed_args));
    if (clearance_required) o.emplace_back("clearance_required", json_string(*clearance_required));
    if (!denied_args.empty()) o.emplace_back("denied_args", string_array(denied_args));
    if (!description.empty()) o.emplace_back("description", json_string(description));
    if (max_cost) o.emplace_back("max_cost", float_or_null(max_cost));
    if (rate_limit) o.emplace_back("rate_limit", JsonValue::number(Number::from_u64(*rate_limit)));
    if (requires_approval) o.emplace_back("requires_approval", JsonValue::boolean(true));
    o.emplace_back("tool_name", json_string(tool_name));
    return JsonValue::object(std::move(o));
}

JsonValue McpToolPolicy::snapshot() const {
    return make_object({
        {"tool_name", json_string(tool_name)},
        {"allowed_args", string_array(allowed_args)},
        {"denied_args", string_array(denied_args)},
        {"max_cost", float_or_null(max_cost)},
        {"clearance_required", clearance_required ? json_string(*clearance_required) : JsonValue::null()},
        {"rate_limit", rate_limit ? JsonValue::number(Number::from_u64(*rate_limit)) : JsonValue::null()},
        {"description", json_string(description)},
    });
}

base::Result<McpToolPolicy, std::string> read_tool_policy(std::string_view text) {
    // The array form names all eight fields; the record reader would take
    // a shorter one with defaults.
    if (auto v = parse_json(text); v && v->kind() == JsonValue::Kind::Array && v->as_array().size() < 8) {
        return base::unexpected(fmt::format("invalid length {}, expected struct McpToolPolicy with 8 elements",
                                            v->as_array().size()));
    }
    // Text that parse_json refused also arrives here, so the error reported for it is the record
    // reader's.
    auto read = base::json::from_json<McpToolPolicy>(text);
    if (!read) return base::unexpected(read.error().to_string());
    read->normalise();
    if (auto bad = read->validate()) return base::unexpected(std::move(*bad));
    return std::move(*read);
}

std::optional<std::string> McpGovernanceConfig::validate() const {
    if (max_audit_entries == 0) return std::string("max_audit_entries must be >= 1");
    // The map is walked in key order, so of several bad policies the one with the lowest key is
    // reported. An empty key with an empty tool_name passes the match and is caught by the
    // policy's own check.
    for (const auto& [key, policy] : tool_policies) {
        if (key != policy.tool_name) {
            return fmt::format("tool_policies key '{}' does not match policy.tool_name '{}'", key, policy.tool_name);
        }
        if (auto bad = policy.validate()) return bad;
    }
    return std::nullopt;
}

JsonValue McpGovernanceConfig::to_json_value() const {
    JsonValue::Object o;
    o.emplace_back("audit_enabled", JsonValue::boolean(audit_enabled));
    JsonValue::Object allow;
    for (const auto& [caller, tools] : caller_allow_list) allow.emplace_back(caller, string_array(tools));
    o.emplace_back("caller_allow_list", JsonValue::object(std::move(allow)));
    o.emplace_back("default_policy", json_string(default_policy == DefaultPolicy::Allow ? "ALLOW" : "DENY"));
    o.emplace_back("max_audit_entries", JsonValue::number(Number::from_u64(max_audit_entries)));
    // An empty grant map is left out altogether, while an empty caller_allow_list is still written
    // as an empty object.
    if (!tenant_grants.empty()) {
        JsonValue::Object grants;
        for (const auto& [tenant, names] : tenant_grants) grants.emplace_back(tenant, string_array(names));
        o.emplace_back("tenant_grants", JsonValue::object(std::move(grants)));
    }
    JsonValue::Object policies;
    for (const auto& [name, policy] : tool_policies) policies.emplace_back(name, policy.to_json_value());
    o.emplace_back("tool_policies", JsonValue::object(std::move(policies)));
    return JsonValue::object(std::move(o));
}

}  // namespace vantiro::mcp
