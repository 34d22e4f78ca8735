#pragma once
// Workflow templates: definitions whose node configuration texts hold
// `{{name}}` placeholders, instantiated with parameter values.
//
// A placeholder is "{{", a name, "}}"; the name is the text between the
// braces trimmed of Unicode white space, and a pair with an empty name is no
// placeholder. There is no escape for literal braces. Only configuration
// values are scanned (texts at any depth inside lists and object values);
// configuration keys, object keys, node ids, type names, connections, the
// version and the cycles flag are never scanned or changed.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/record.hpp"
#include "base/result.hpp"
#include "core/value.hpp"
#include "core/value_json.hpp"
#include "core/workflow/definition.hpp"

namespace vantiro::core {

// Interpolation rescans the text that earlier replacements inserted, so a
// parameter that contains its own placeholder can double the text with every
// repeat of its name. The texts one instantiation builds by interpolation
// may total at most this many bytes.
inline constexpr std::size_t kMaxInstantiatedTextBytes = std::size_t{16} * 1024 * 1024;

class TemplateError {
public:
    enum class Kind : std::uint8_t { MissingParameter, ParameterTypeMismatch, OutputTooLarge };

    static TemplateError missing_parameter(std::string name) {
        return TemplateError(Kind::MissingParameter, std::move(name));
    }
    static TemplateError parameter_type_mismatch(std::string name) {
        return TemplateError(Kind::ParameterTypeMismatch, std::move(name));
    }
    // Substituting `name` took the interpolated text past the size limit.
    static TemplateError output_too_large(std::string name) {
        return TemplateError(Kind::OutputTooLarge, std::move(name));
    }

    Kind kind() const noexcept { return kind_; }
    // The placeholder name.
    const std::string& name() const noexcept { return name_; }
    // "missing parameter: {}", "parameter type mismatch for '{}': expected
    // string for string interpolation", or "instantiated template exceeds
    // the limit of {} bytes while substituting '{}'".
    std::string to_string() const;

    friend bool operator==(const TemplateError&, const TemplateError&) = default;

private:
    TemplateError(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}
    Kind kind_;
    std::string name_;
};

// Placeholder names of a text, in order of appearance, repeats kept. An
// unterminated "{{" ends the scan.
std::vector<std::string> extract_placeholders(std::string_view text);

// Adds the placeholder names found in a value (texts, list items, object
// values; not object keys) to `names`.
void collect_placeholders(const Value& value, std::set<std::string>& names);

// The value with its placeholders replaced. A text that is, apart from
// surrounding white space, one placeholder becomes a copy of that
// parameter's value, whatever its kind; any other text with "{{" is
// interpolated and needs text parameters. The first error ends the walk,
// as does interpolated text beyond kMaxInstantiatedTextBytes in total.
base::Result<Value, TemplateError> substitute_value(const Value& value, const ValueMap& params);

// The nodes in their order with every configuration value substituted; ids,
// type names and keys unchanged. The size limit covers all the nodes
// together.
base::Result<std::vector<NodeDefinition>, TemplateError> substitute_node_configs(
    const std::vector<NodeDefinition>& nodes, const ValueMap& params);

// A definition with placeholders, a name, a description and default
// parameter values. Its JSON form has the members `definition`, `defaults`,
// `name` and `description` in that order; on reading only `definition` is
// required, unknown members are skipped and a repeated member is refused.
struct WorkflowTemplate {
    WorkflowDefinition definition;
    ValueMap defaults;
    std::string name;
    std::string description;

    static constexpr std::string_view json_name = "WorkflowTemplate";
    static constexpr auto json_fields() {
        using base::json::field;
        using base::json::kDefault;
        using S = WorkflowTemplate;
        return std::tuple{field("definition", &S::definition), field("defaults", &S::defaults, kDefault),
                          field("name", &S::name, kDefault), field("description", &S::description, kDefault)};
    }

    // Every placeholder name of the definition, once each, in ascending
    // byte order.
    std::vector<std::string> parameters() const;

    // The definition with the defaults, overlaid by `params`, substituted
    // into every node configuration.
    base::Result<WorkflowDefinition, TemplateError> instantiate(const ValueMap& params) const;

    std::string to_json() const { return base::json::to_json(*this); }
    static base::json::JResult<WorkflowTemplate> from_json(std::string_view text) {
        return base::json::from_json<WorkflowTemplate>(text);
    }
};

}  // namespace vantiro::core
