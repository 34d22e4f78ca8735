/*
 * Turns workflow templates into concrete definitions by replacing `{{name}}` placeholders inside
 * configuration values. Instantiation overlays the caller's parameters on the defaults, then walks
 * each node's values recursively down to their texts. A text either becomes a copy of one
 * parameter or is interpolated name by name. One byte budget travels by reference through the
 * whole walk, so its limit covers all interpolated texts together. The first error passes straight
 * up the recursion and drops what was built so far.
 */
#include "core/workflow/template.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/text/utf8.hpp"

namespace vantiro::core {

namespace {

using base::skip_white_space;
using base::trim_white_space;

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";

// The name of a text that is a single placeholder apart from surrounding
// white space: at least "{{x}}", with no further "{{" inside the outer
// braces. Empty when the text is not of that form.
std::string_view whole_value_name(std::string_view text) {
    const std::string_view t = trim_white_space(text);
    // Five bytes is the shortest form, "{{x}}"; the bound also keeps the opening and closing
    // braces from overlapping, as they would in "{{}".
    if (t.size() < 5 || !t.starts_with(kOpen) || !t.ends_with(kClose)) return {};
    const std::string_view inner = t.substr(2, t.size() - 4);
    // "{{a}} {{b}}" also starts and ends with braces, but its inner part "a}} {{b" holds an
    // opening pair, so it goes to interpolation instead.
    if (inner.find(kOpen) != std::string_view::npos) return {};
    return trim_white_space(inner);
}

// What interpolation may still build in one instantiation, in bytes.
struct TextBudget {
    std::size_t remaining = kMaxInstantiatedTextBytes;
};

// Replaces every "{{", white space, `name`, white space, "}}" in `text` with
// `replacement`, scanning left to right; other characters stay as they are.
// None when the result would exceed `max_size` bytes; it stops building then.
std::optional<std::string> replace_placeholder(std::string_view text, std::string_view name,
                                               std::string_view replacement, std::size_t max_size) {
    std::string out;
    // Everything in `text` before `copied` is already in `out` or replaced; `at` is the opening
    // pair under test.
    std::size_t copied = 0;
    std::size_t at = text.find(kOpen);
    while (at != std::string_view::npos) {
        std::size_t i = skip_white_space(text, at + kOpen.size());
        bool matched = text.substr(i).starts_with(name);
        if (matched) {
            i = skip_white_space(text, i + name.size());
            // The name test alone accepts a prefix: for `a`, "{{ab}}" passes it and is rejected
            // here because "b}}" follows.
            matched = text.substr(i).starts_with(kClose);
        }
        if (!matched) {
            // Advances one byte, not two, since pairs can overlap: in "{{{a}}" the pair at 0 fails
            // for `a`, while the one at 1 matches and leaves a literal "{" in front.
            at = text.find(kOpen, at + 1);
            continue;
        }
        // Checked before appending, so `out` never grows past the limit: with 4 bytes built, a gap
        // of 3 and a replacement of 4, a limit of 10 refuses the 11.
        if (out.size() + (at - copied) + replacement.size() > max_size) return std::nullopt;
        out.append(text.substr(copied, at - copied));
        out.append(replacement);
        copied = i + kClose.size();
        // The search goes on in the source text, so placeholders inside the inserted replacement
        // wait for a later pass.
        at = text.find(kOpen, copied);
    }
    if (out.size() + (text.size() - copied) > max_size) return std::nullopt;
    out.append(text.substr(copied));
    return out;
}

base::Result<Value, TemplateError> substitute_text(const Value& value, const ValueMap& params,
                                                   TextBudget& budget) {
    const std::string_view text = value.as_string();
    if (const std::string_view name = whole_value_name(text); !name.empty()) {
        const Value* param = params.find(name);
        if (param == nullptr) return base::unexpected(TemplateError::missing_parameter(std::string(name)));
        // The copy keeps the parameter's kind, so a number stays a number. It is not charged to
        // the budget, and placeholders inside it are not expanded.
        return *param;
    }
    if (text.find(kOpen) == std::string_view::npos) return value;
    std::string result(text);
    // The names come from the original text, but each pass runs over the current result, so order
    // matters. With a = "{{b}}" and b = "x", "{{a}} {{b}}" becomes "x x", while "{{b}} {{a}}" ends
    // as "x {{b}}". A repeated name gets another pass: if a = "{{a}}{{a}}", the text "{{a}}{{a}}"
    // grows to four placeholders, then eight.
    for (const std::string& name : extract_placeholders(text)) {
        const Value* param = params.find(name);
        if (param == nullptr) return base::unexpected(TemplateError::missing_parameter(name));
        if (!param->is_string()) return base::unexpected(TemplateError::parameter_type_mismatch(name));
        auto replaced = replace_placeholder(result, name, param->as_string(), budget.remaining);
        if (!replaced) return base::unexpected(TemplateError::output_too_large(name));
        result = std::move(*replaced);
    }
    // Only the final length is charged, not the intermediate results. The minimum stops the
    // unsigned count from wrapping when a text whose braces yield no name, which skips the check
    // in the loop, is longer than what remains.
    budget.remaining -= std::min(budget.remaining, result.size());
    return Value(result);
}

}  // namespace

std::string TemplateError::to_string() const {
    switch (kind_) {
        case Kind::MissingParameter: return fmt::format("missing parameter: {}", name_);
        case Kind::ParameterTypeMismatch:
            return fmt::format("parameter type mismatch for '{}': expected string for string interpolation", name_);
        case Kind::OutputTooLarge:
            return fmt::format("instantiated template exceeds the limit of {} bytes while substituting '{}'",
                               kMaxInstantiatedTextBytes, name_);
    }
    return {};
}

std::vector<std::string> extract_placeholders(std::string_view text) {
    std::vector<std::string> names;
    std::size_t from = 0;
    while (true) {
        const std::size_t open = text.find(kOpen, from);
        if (open == std::string_view::npos) break;
        // The first closing pair after the opening one ends the name, so "{{a {{b}}" yields the
        // single name "a {{b".
        const std::size_t close = text.find(kClose, open + kOpen.size());
        if (close == std::string_view::npos) break;
        const std::size_t inner = open + kOpen.size();
        const std::string_view name = trim_white_space(text.substr(inner, close - inner));
        if (!name.empty()) names.emplace_back(name);
        from = close + kClose.size();
    }
    return names;
}

void collect_placeholders(const Value& value, std::set<std::string>& names) {
    switch (value.kind()) {
        case ValueKind::String:
            for (auto& name : extract_placeholders(value.as_string())) names.insert(std::move(name));
            break;
        case ValueKind::Array:
            for (const Value& item : value.as_array()) collect_placeholders(item, names);
            break;
        case ValueKind::Object:
            for (const auto& [key, item] : value.as_object()) collect_placeholders(item, names);
            break;
        default: break;
    }
}

namespace {

// Rebuilds lists and objects around their substituted items, handing the same budget to each
// recursive call; kinds other than text, list and object are copied unchanged.
base::Result<Value, TemplateError> substitute_within(const Value& value, const ValueMap& params,
                                                     TextBudget& budget) {
    switch (value.kind()) {
        case ValueKind::String: return substitute_text(value, params, budget);
        case ValueKind::Array: {
            ValueArray items;
            items.reserve(value.as_array().size());
            for (const Value& item : value.as_array()) {
                auto v = substitute_within(item, params, budget);
                if (!v) return base::unexpected(std::move(v.error()));
                items.push_back(std::move(*v));
            }
            return Value(std::move(items));
        }
        case ValueKind::Object: {
            ValueMap members;
            members.reserve(value.as_object().size());
            for (const auto& [key, item] : value.as_object()) {
                auto v = substitute_within(item, params, budget);
                if (!v) return base::unexpected(std::move(v.error()));
                members.insert_or_assign(key, std::move(*v));  // ascending keys: appends
            }
            return Value(std::move(members));
        }
        default: return value;
    }
}

}  // namespace

base::Result<Value, TemplateError> substitute_value(const Value& value, const ValueMap& params) {
    TextBudget budget;
    return substitute_within(value, params, budget);
}

base::Result<std::vector<NodeDefinition>, TemplateError> substitute_node_configs(
    const std::vector<NodeDefinition>& nodes, const ValueMap& params) {
    // Declared outside the loop so that the nodes share one limit; a budget per node would let the
    // total grow with the node count.
    TextBudget budget;
    std::vector<NodeDefinition> out;
    out.reserve(nodes.size());
    for (const NodeDefinition& node : nodes) {
        ValueMap config;
        config.reserve(node.config.size());
        for (const auto& [key, item] : node.config) {
            auto v = substitute_within(item, params, budget);
            if (!v) return base::unexpected(std::move(v.error()));
            config.insert_or_assign(key, std::move(*v));
        }
        out.push_back(NodeDefinition{node.type_name, node.node_id, std::move(config)});
    }
    return out;
}

// Defaults are not consulted, so a name that has a default value is listed too.
std::vector<std::string> WorkflowTemplate::parameters() const {
    std::set<std::string> names;
    for (const NodeDefinition& node : definition.nodes) {
        for (const auto& [key, item] : node.config) collect_placeholders(item, names);
    }
    return {names.begin(), names.end()};
}

base::Result<WorkflowDefinition, TemplateError> WorkflowTemplate::instantiate(const ValueMap& params) const {
    // Works on a copy, which leaves the template reusable. A caller's value wins over the default
    // of the same name, and parameters that no placeholder names have no effect.
    ValueMap merged = defaults;
    for (const auto& [key, item] : params) merged.insert_or_assign(key, item);
    auto nodes = substitute_node_configs(definition.nodes, merged);
    if (!nodes) return base::unexpected(std::move(nodes.error()));
    return WorkflowDefinition{definition.version, std::move(*nodes), definition.connections, definition.enable_cycles};
}

}  // namespace vantiro::core
