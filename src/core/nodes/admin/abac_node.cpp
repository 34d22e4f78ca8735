// ABACPermissionEvaluatorNode: subject, resource and environment attributes,
// the action and the policies arrive as inputs; the decision leaves as
// `allowed`, `effect`, `matched_policy` and `reason`. A malformed policy is
// no node failure: the node answers with a denial naming the error, so a
// workflow gated on `allowed` refuses access.
#include <fmt/core.h>

#include "base/diag/event.hpp"
#include "base/text/quote.hpp"
#include "core/nodes/admin/admin_nodes.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "core/value_debug.hpp"

namespace vantiro::core {
namespace nodes {

using enterprise::AbacCondition;
using enterprise::AbacPolicy;
using enterprise::PolicyEffect;

namespace {

// Used both by the node's type_name() and by the metadata under which the registry stores the
// factory, so the two names stay equal.
constexpr std::string_view kTypeName = "ABACPermissionEvaluatorNode";
constexpr std::string_view kTarget = "vantiro_enterprise::abac::node";

// The ports passed true here are the four whose absence decide() reports as a missing input;
// `environment` is the optional one. Node and metadata both build their ports from this function,
// so a change reaches both.
std::vector<ParamDef> abac_inputs() {
    const auto object = ParamType::of(ParamKind::Object);
    return {port("subject", object, true, {}, "Subject attributes (e.g., department, role, clearance)"),
            port("resource", object, true, {}, "Resource attributes (e.g., classification, owner)"),
            port("action", ParamType::of(ParamKind::String), true, {},
                 "The action being performed (e.g., read, write, delete)"),
            port("environment", object, false, {}, "Environment attributes (e.g., time, location, IP)"),
            port("policies", ParamType::array_of(ParamKind::Object), true, {}, "Array of ABAC policy definitions")};
}

// No output is marked true: `matched_policy` is left out of some results, so consumers must cope
// without it.
std::vector<ParamDef> abac_outputs() {
    return {port("allowed", ParamType::of(ParamKind::Bool), false, {}, "Whether access is granted"),
            port("effect", ParamType::of(ParamKind::String), false, {}, "The effect applied (Allow or Deny)"),
            port("matched_policy", ParamType::of(ParamKind::String), false, {},
                 "ID of the policy that produced the decision"),
            port("reason", ParamType::of(ParamKind::String), false, {}, "Human-readable reason for the decision")};
}

// Copies the text into the caller's `scratch` and returns its address, or null when the key is
// absent or not a string. The next successful call with the same scratch overwrites the text, so a
// caller must copy what it wants to keep.
const std::string* string_at(const ValueMap& m, std::string_view key, std::string& scratch) {
    const Value* v = m.find(key);
    if (v == nullptr || !v->is_string()) return nullptr;
    scratch.assign(v->as_string());
    return &scratch;
}

// Reads one condition object. `attribute` and `operator` must be strings and the operator must be
// known; `value` may be absent.
base::Result<AbacCondition, NodeError> read_condition(const Value& element) {
    if (!element.is_object()) {
        return base::unexpected(NodeError::invalid_input("condition", "Object", core::value_debug(element)));
    }
    const ValueMap& m = element.as_object();
    const Value* attribute = m.find("attribute");
    if (attribute == nullptr || !attribute->is_string()) {
        return base::unexpected(NodeError::invalid_input("condition.attribute", "String", "missing"));
    }
    const Value* op_text = m.find("operator");
    // Stays empty when the operator is absent, not a string or not recognized, so one test below
    // covers all three.
    std::optional<enterprise::AbacOperator> op;
    if (op_text != nullptr && op_text->is_string()) op = enterprise::parse_operator(op_text->as_string());
    if (!op) {
        // The error separates the causes: "None" for an absent or non-string operator, Some(...)
        // with the quoted text for a string that is no known operator.
        std::string got = "None";
        if (op_text != nullptr && op_text->is_string()) {
            got = "Some(";
            got += base::debug_quoted(op_text->as_string());
            got += ')';
        }
        return base::unexpected(NodeError::invalid_input("condition.operator", "valid operator string", got));
    }
    // A condition without `value` is accepted and gets a default-constructed Value.
    const Value* value = m.find("value");
    return AbacCondition{std::string(attribute->as_string()), *op, value ? *value : Value()};
}

// A condition list of another kind is refused rather than read as no
// conditions: dropping the conditions of an allowing policy would widen it
// to every request.
base::Result<std::vector<AbacCondition>, NodeError> read_conditions(const ValueMap& m, std::string_view key) {
    std::vector<AbacCondition> out;
    const Value* list = m.find(key);
    // An absent or null list means no conditions. That alone is no error here; read_abac_policies
    // checks afterwards that the policy is constrained in some way.
    if (list == nullptr || list->is_null()) return out;
    if (!list->is_array()) {
        return base::unexpected(
            NodeError::invalid_input(fmt::format("policies[].{}", key), "Array", core::value_debug(*list)));
    }
    for (const Value& element : list->as_array()) {
        auto c = read_condition(element);
        // The first bad condition ends the reading, and the conditions gathered so far are
        // discarded with it.
        if (!c) return base::unexpected(std::move(c.error()));
        out.push_back(std::move(*c));
    }
    return out;
}

// Mandatory-input check: a wrong kind counts as missing.
const Value* input_of_kind(const ValueMap& inputs, std::string_view name, bool (Value::*is_kind)() const noexcept) {
    // The kind test is passed as a pointer to a Value member function, so one helper serves
    // objects, strings and arrays. The result points into `inputs` and is valid only as long as
    // that map.
    const Value* v = inputs.find(name);
    return v != nullptr && (v->*is_kind)() ? v : nullptr;
}

}  // namespace

// Converts the policy array, all or nothing: the first malformed policy returns its error and no
// policy is handed out. If the second of three lacks an id, the valid first one is dropped too. An
// empty array gives an empty list, and input order is kept.
base::Result<std::vector<AbacPolicy>, NodeError> read_abac_policies(const ValueArray& policies) {
    std::vector<AbacPolicy> out;
    out.reserve(policies.size());
    std::string scratch;
    for (std::size_t index = 0; index < policies.size(); ++index) {
        const Value& element = policies[index];
        if (!element.is_object()) {
            return base::unexpected(NodeError::invalid_input("policies[]", "Object", core::value_debug(element)));
        }
        const ValueMap& m = element.as_object();
        AbacPolicy p;
        const std::string* id = string_at(m, "id", scratch);
        if (id == nullptr) {
            return base::unexpected(NodeError::invalid_input("policies[].id", "String", "missing or non-string"));
        }
        // Copied at once, because `id` points to `scratch`, which the effect and description reads
        // below reuse.
        p.id = *id;
        // Just the spellings "allow" and "Allow" allow; any other string, "ALLOW" included,
        // becomes Deny. Without a string the default of AbacPolicy stays.
        if (const std::string* effect = string_at(m, "effect", scratch)) {
            p.effect = (*effect == "allow" || *effect == "Allow") ? PolicyEffect::Allow : PolicyEffect::Deny;
        }
        if (const std::string* d = string_at(m, "description", scratch)) p.description = *d;
        // Likewise an action of another kind: read as no action, a policy
        // with conditions would apply to every action.
        if (const Value* a = m.find("action"); a != nullptr && !a->is_null()) {
            if (!a->is_string()) {
                return base::unexpected(
                    NodeError::invalid_input("policies[].action", "String", core::value_debug(*a)));
            }
            p.action = std::string(a->as_string());
        }
        // Each key is paired with the member it fills, so the three lists share one set of rules.
        // The key also goes into the error, for example "policies[].subject_conditions".
        for (auto [key, list] : {std::pair{"subject_conditions", &p.subject_conditions},
                                 std::pair{"resource_conditions", &p.resource_conditions},
                                 std::pair{"environment_conditions", &p.environment_conditions}}) {
            auto conditions = read_conditions(m, key);
            if (!conditions) return base::unexpected(std::move(conditions.error()));
            *list = std::move(*conditions);
        }
        // Must come after the action and all three lists are filled, since it judges the finished
        // policy. The error carries the zero-based position: an unconstrained second policy is
        // reported as "policies[1]".
        if (!p.is_constrained()) {
            return base::unexpected(NodeError::invalid_input(
                fmt::format("policies[{}]", index),
                "at least one of 'action', 'subject_conditions', 'resource_conditions' or "
                "'environment_conditions'; a deliberate catch-all is spelled \"action\": \"*\"",
                "a policy with no action and no conditions"));
        }
        out.push_back(std::move(p));
    }
    return out;
}

namespace {

// Keeps just the strategy chosen at creation. Policies and attributes come with each execution, so
// concurrent runs share no changing state.
class AbacNode final : public PortedNode {
public:
    explicit AbacNode(enterprise::AbacStrategy strategy)
        : PortedNode(abac_inputs(), abac_outputs()), strategy_(strategy) {}

    std::string_view type_name() const override { return kTypeName; }

    // The coroutine frame owns `inputs`, so the references decide() takes into them stay valid.
    // The frame reaches the node through `this`, so the node must outlive the operation.
    NodeTask execute(ValueMap inputs, const ExecutionContext&) const override { co_return decide(inputs); }

private:
    // Checks the mandatory inputs, reads the policies, then evaluates them. A missing input is a
    // node error, whereas a malformed policy is a normal result with `allowed` false.
    NodeResult decide(const ValueMap& inputs) const {
        const Value* subject = input_of_kind(inputs, "subject", &Value::is_object);
        // The checks run one after another and the first failure is returned: with both `resource`
        // and `policies` absent, the error names `resource`.
        if (subject == nullptr) return base::unexpected(NodeError::missing_input("subject"));
        const Value* resource = input_of_kind(inputs, "resource", &Value::is_object);
        if (resource == nullptr) return base::unexpected(NodeError::missing_input("resource"));
        const Value* action = input_of_kind(inputs, "action", &Value::is_string);
        if (action == nullptr) return base::unexpected(NodeError::missing_input("action"));
        // Stands in when no environment object is given. It is static so that the reference below
        // can bind to it without copying either map; it is const, so concurrent executions can
        // share it.
        static const ValueMap empty;
        const Value* env = input_of_kind(inputs, "environment", &Value::is_object);
        const ValueMap& environment = env != nullptr ? env->as_object() : empty;
        const Value* policies = input_of_kind(inputs, "policies", &Value::is_array);
        if (policies == nullptr) return base::unexpected(NodeError::missing_input("policies"));

        ValueMap out;
        // One malformed policy denies the whole request, because evaluating the rest could miss a
        // policy that would have denied it.
        auto read = read_abac_policies(policies->as_array());
        if (!read) {
            const std::string error = read.error().to_string();
            VANTIRO_EVENT(diag::Level::Warn, kTarget, "failed to parse ABAC policy, skipping",
                          diag::str("error", error));
            out.insert_or_assign("allowed", Value(false));
            out.insert_or_assign("effect", Value("Deny"));
            // A policy without a string id gives "policy parse error: invalid input
            // 'policies[].id': expected String, got missing or non-string". `matched_policy` is
            // not set here, since no policy was evaluated.
            out.insert_or_assign("reason", Value("policy parse error: " + error));
            return out;
        }
        // Built anew for each execution and filled in input order. The policies are moved out of
        // `read`, which must not be used for them afterwards.
        enterprise::AbacEvaluator evaluator(strategy_);
        for (AbacPolicy& p : *read) evaluator.add_policy(std::move(p));
        enterprise::AbacDecision decision =
            evaluator.evaluate(subject->as_object(), resource->as_object(), action->as_string(), environment);
        out.insert_or_assign("allowed", Value(decision.allowed));
        // A decision that carries no effect is reported as "Deny", so this output is always
        // present.
        out.insert_or_assign("effect", Value(decision.effect ? enterprise::effect_text(*decision.effect) : "Deny"));
        // Set only when the decision names a policy; otherwise the key is absent rather than
        // empty.
        if (decision.matched_policy_id) out.insert_or_assign("matched_policy", Value(*decision.matched_policy_id));
        out.insert_or_assign("reason", Value(decision.reason));
        // Logs the action and the outcome but not the subject, resource or environment attributes.
        VANTIRO_EVENT(diag::Level::Info, kTarget, "ABAC permission evaluation completed",
                      diag::str("action", action->as_string()), diag::boolean("allowed", decision.allowed));
        return out;
    }

    enterprise::AbacStrategy strategy_;
};

class AbacNodeFactory final : public MetadataFactory {
public:
    AbacNodeFactory() : MetadataFactory(abac_node_metadata()) {}

    // Never fails: a configuration without a usable `strategy` still gives a node.
    CreateResult create(ValueMap config) const override {
        const Value* s = config.find("strategy");
        // The match is exact. An absent key, a value that is not a string or another spelling such
        // as "DenyOverride" selects FirstApplicable.
        const bool deny_override = s != nullptr && s->is_string() && s->as_string() == "deny_override";
        return NodePtr(std::make_unique<AbacNode>(deny_override ? enterprise::AbacStrategy::DenyOverride
                                                                : enterprise::AbacStrategy::FirstApplicable));
    }
};

}  // namespace
}  // namespace nodes

// Uses the same port lists as the node, passed through without_descriptions, so names and kinds
// cannot drift apart.
NodeMetadata abac_node_metadata() {
    return nodes::make_metadata(nodes::kTypeName, "Attribute-based access control evaluation with 16 operators",
                                "admin", nodes::without_descriptions(nodes::abac_inputs()),
                                nodes::without_descriptions(nodes::abac_outputs()),
                                {"admin", "abac", "authorization", "security", "attribute"});
}

std::unique_ptr<NodeFactory> make_abac_node_factory() { return std::make_unique<nodes::AbacNodeFactory>(); }

// The result is discarded: if the name is already registered, the earlier factory stays in place
// and this one is released without a report.
void register_abac_node(NodeRegistry& registry) { (void)registry.register_factory(make_abac_node_factory()); }

}  // namespace vantiro::core
