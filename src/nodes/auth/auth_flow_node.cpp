// AuthFlowNode: a declared list of authentication steps (IP block list,
// MFA code presence, credentials presence, attempt limit) run in order.
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/auth/auth_family.hpp"

namespace vantiro::nodes::auth {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// One entry of the `steps` input after parsing. `params` is an empty map when the entry gives no
// object there, so run_step can look keys up without a null check.
struct Step {
    std::string name;
    std::string type;
    ValueMap params;
};

// Treats a missing key, a value of another type and an empty string alike, which lets each caller
// give a single "is required" message for all three.
std::optional<std::string> non_empty(const ValueMap& params, std::string_view key) {
    const Value* v = params.find(key);
    if (v == nullptr || !v->is_string() || v->as_string().empty()) return std::nullopt;
    return std::string(v->as_string());
}

// The step's result map, or its failure message.
base::Result<ValueMap, std::string> run_step(const Step& step) {
    const ValueMap& p = step.params;
    ValueMap r;
    if (step.type == "ip_check") {
        const auto ip = non_empty(p, "ip_address");
        if (!ip) return base::unexpected(std::string("IP address is required"));
        // Entries are compared as exact text, so a range or another spelling of the same address
        // does not match. Entries that are not strings are skipped, and a missing or non-array
        // list blocks nothing.
        if (const Value* blocked = p.find("blocked_ips"); blocked != nullptr && blocked->is_array())
            for (const Value& b : blocked->as_array())
                if (b.is_string() && b.as_string() == *ip)
                    return base::unexpected(fmt::format("IP address {} is blocked", *ip));
        r.insert_or_assign(std::string_view("ip_allowed"), Value(true));
    } else if (step.type == "mfa_check") {
        const auto code = non_empty(p, "code");
        if (!code) return base::unexpected(std::string("MFA code is required"));
        // size() counts bytes: "12345" is refused and "123456" passes.
        if (code->size() < 6) return base::unexpected(std::string("MFA code must be at least 6 digits"));
        r.insert_or_assign(std::string_view("mfa_verified"), Value(true));
    } else if (step.type == "credential_check") {
        const auto user = non_empty(p, "username");
        if (!user) return base::unexpected(std::string("username is required"));
        if (!non_empty(p, "password")) return base::unexpected(std::string("password is required"));
        r.insert_or_assign(std::string_view("authenticated"), Value(true));
        // This map ends up in the node's `results` output. It carries the user name but not the
        // password.
        r.insert_or_assign(std::string_view("username"), Value(*user));
    } else if (step.type == "rate_limit_check") {
        const Value* m = p.find("max_attempts");
        const Value* c = p.find("current_attempts");
        // A limit that is missing or not an integer falls back to 5, and the current count below
        // to 0.
        const std::int64_t max = m != nullptr && m->is_int() ? m->as_int() : 5;
        const std::int64_t current = c != nullptr && c->is_int() ? c->as_int() : 0;
        // Reaching the limit already fails. With the default 5, a count of 4 passes with 1 attempt
        // remaining, while 5 fails with "rate limit exceeded: 5 >= 5".
        if (current >= max) return base::unexpected(fmt::format("rate limit exceeded: {} >= {}", current, max));
        r.insert_or_assign(std::string_view("rate_limited"), Value(false));
        // Saturating: the limits come from workflow data.
        std::int64_t remaining = 0;
        // current < max holds here, so the difference is positive and can only overflow upwards,
        // which is why INT64_MAX is the right cap. A max of INT64_MAX with a current of -1 takes
        // this path.
        if (__builtin_sub_overflow(max, current, &remaining)) remaining = INT64_MAX;
        r.insert_or_assign(std::string_view("remaining_attempts"), Value(remaining));
    } else {
        // An unknown type is a failed step and not a node error, so it follows `stop_on_fail` like
        // any other failure.
        return base::unexpected(fmt::format("unknown auth step type: {}", step.type));
    }
    return r;
}

// Works in two passes: the first parses every step, the second runs them through run_step. A
// malformed entry at any position is therefore a node error before a single step has run, whereas
// a step that fails while running is reported in the output map.
NodeOutcome<ValueMap> run(const ValueMap& in) {
    const Value* steps_value = in.find("steps");
    if (steps_value == nullptr) return base::unexpected(NodeError::missing_input("steps"));
    if (!steps_value->is_array())
        return base::unexpected(NodeError::invalid_input("steps", "array of step objects", value_debug_text(*steps_value)));
    const ValueArray& raw = steps_value->as_array();
    // `authenticated` starts as true below and only a failing step clears it, so an empty list
    // would come out as a successful flow if it were let through.
    if (raw.empty())
        return base::unexpected(NodeError::invalid_input(
            "steps", "non-empty array of step objects", "empty array (an authentication flow must declare at least one step)"));
    std::vector<Step> steps;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (!raw[i].is_object())
            return base::unexpected(NodeError::invalid_input(fmt::format("steps[{}]", i), "object with 'name' and 'type' fields",
                                                             value_debug_text(raw[i])));
        const ValueMap& s = raw[i].as_object();
        const Value* name = s.find("name");
        const Value* type = s.find("type");
        if (type == nullptr || !type->is_string())
            return base::unexpected(NodeError::invalid_input(fmt::format("steps[{}].type", i), "string step type", "missing"));
        const Value* params = s.find("params");
        // A step without a string name is called after its zero-based index, so the second entry
        // becomes "step_1". The name is the key in `results`; when two steps share one, the later
        // result replaces the earlier, though `completed_steps` lists each success.
        steps.push_back({name != nullptr && name->is_string() ? std::string(name->as_string()) : fmt::format("step_{}", i),
                         std::string(type->as_string()),
                         params != nullptr && params->is_object() ? params->as_object() : ValueMap{}});
    }
    const Value* stop = in.find("stop_on_fail");
    // Only an explicit false lets the flow go on after a failure; a missing or non-boolean value
    // means stop.
    const bool stop_on_fail = stop == nullptr || !stop->is_bool() || stop->as_bool();
    bool authenticated = true;
    ValueArray completed;
    ValueMap results;
    std::optional<std::string> failed;
    for (const Step& step : steps) {
        auto outcome = run_step(step);
        if (outcome) {
            completed.emplace_back(Value(step.name));
            results.insert_or_assign(std::string_view(step.name), Value(std::move(*outcome)));
            continue;
        }
        ValueMap error;
        error.insert_or_assign(std::string_view("error"), Value(outcome.error()));
        results.insert_or_assign(std::string_view(step.name), Value(std::move(error)));
        // With `stop_on_fail` off, later failures overwrite this. If steps a and c fail and b
        // passes, `failed_step` is "c", `completed_steps` holds only b, and `results` has entries
        // for all three.
        failed = step.name;
        authenticated = false;
        if (stop_on_fail) break;
    }
    ValueMap out;
    out.insert_or_assign(std::string_view("authenticated"), Value(authenticated));
    out.insert_or_assign(std::string_view("completed_steps"), Value(std::move(completed)));
    // The key is left out when no step failed, so its presence alone tells a reader of the output
    // that something did.
    if (failed) out.insert_or_assign(std::string_view("failed_step"), Value(*failed));
    out.insert_or_assign(std::string_view("results"), Value(std::move(results)));
    return out;
}

}  // namespace

std::unique_ptr<core::NodeFactory> make_auth_flow_factory() {
    // The two nullopt values are the optional summary port lists, which are meant for types whose
    // metadata shows fewer ports than the node has.
    return make_simple_factory(
        {"AuthFlowNode",
         "Multi-step authentication flow orchestration",
         {"auth", "flow", "orchestration", "security"},
         {port("steps", ParamType::array_of(ParamKind::Object), true, {}, "Array of authentication step configurations"),
          port("stop_on_fail", ParamType::of(ParamKind::Bool), false, {}, "Stop flow on first failure (default true)")},
         {port("authenticated", ParamType::of(ParamKind::Bool), false, {}, "Whether all steps passed"),
          port("completed_steps", ParamType::array_of(ParamKind::String), false, {}, "Names of completed steps"),
          port("failed_step", ParamType::of(ParamKind::String), false, {}, "Name of the step that failed"),
          port("results", ParamType::of(ParamKind::Object), false, {}, "Results from each step keyed by step name")},
         std::nullopt,
         std::nullopt},
        run);
}

}  // namespace vantiro::nodes::auth
