// CodeValidationNode: syntax checks of source text; problems are data, the
// node fails only for missing inputs or an unknown language.
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/code/code_nodes.hpp"

namespace vantiro::nodes {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// Used by both the node and its metadata, which keeps the two names equal.
constexpr std::string_view kTypeName = "CodeValidationNode";

// Takes no with_defaults flag, unlike the other code nodes, because both ports are required and
// have no default.
std::vector<core::ParamDef> inputs() {
    return {port("code", ParamType::of(ParamKind::String), true, {}, "Source code to validate"),
            port("language", ParamType::of(ParamKind::String), true, {},
                 "Language: rust, python, javascript, json, yaml, toml")};
}
std::vector<core::ParamDef> outputs() {
    return {port("valid", ParamType::of(ParamKind::Bool), false, {}, "Whether the code is valid"),
            port("errors", ParamType::array_of(ParamKind::Object), false, {}, "Error objects with line, column, message"),
            port("warnings", ParamType::array_of(ParamKind::Object), false, {}, "Warning objects"),
            port("language", ParamType::of(ParamKind::String), false, {}, "Language that was validated")};
}

// Picks the checker by exact, case-sensitive name: "py" and "python" share one, while "Python" is
// refused. Rust and JavaScript both get the plain delimiter scan. A failed outcome means an
// unknown language, and problems in the text come back inside a successful one.
NodeOutcome<code::CheckOutcome> check(std::string_view language, std::string_view text) {
    if (language == "rust" || language == "rs" || language == "javascript" || language == "js") {
        return code::check_delimiters(text);
    }
    if (language == "python" || language == "py") return code::check_python_syntax(text);
    if (language == "json") return code::check_json_syntax(text);
    if (language == "yaml" || language == "yml") return code::check_yaml_syntax(text);
    if (language == "toml") return code::check_toml_syntax(text);
    return base::unexpected(NodeError::invalid_input("language", "rust, python, javascript, json, yaml, or toml",
                                                     std::string(language)));
}

// Has no fields and passes no configuration keys to its base, so a result depends on the inputs
// alone.
class CodeValidationNode final : public core::nodes::PortedNode {
public:
    CodeValidationNode() : PortedNode(inputs(), outputs()) {}
    std::string_view type_name() const override { return kTypeName; }

    // Reads code before language, so when both are missing the error names code. Nothing is
    // awaited; the checks run to the end within the coroutine.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        auto text = get_required_string(in, "code");
        if (!text) co_return base::unexpected(std::move(text.error()));
        auto language = get_required_string(in, "language");
        if (!language) co_return base::unexpected(std::move(language.error()));
        auto found = check(*language, *text);
        if (!found) co_return base::unexpected(std::move(found.error()));
        // Has to be read before the errors are moved into the result below. Warnings do not count,
        // so Python code with mixed indentation can still be valid.
        const bool valid = found->errors.empty();
        ValueMap out;
        out.insert_or_assign(std::string_view("valid"), Value(valid));
        out.insert_or_assign(std::string_view("errors"), Value(std::move(found->errors)));
        out.insert_or_assign(std::string_view("warnings"), Value(std::move(found->warnings)));
        // Returned as the caller wrote it: "yml" stays "yml" and is not turned into "yaml".
        out.insert_or_assign(std::string_view("language"), Value(std::move(*language)));
        co_return out;
    }
};

class CodeValidationFactory final : public core::nodes::MetadataFactory {
public:
    // The metadata gets both port lists through without_descriptions, while the node itself uses
    // them unchanged.
    CodeValidationFactory()
        : MetadataFactory(core::nodes::make_metadata(
              kTypeName, "Validate source code syntax for JSON, YAML, TOML, Rust, Python, JavaScript", "code",
              core::nodes::without_descriptions(inputs()), core::nodes::without_descriptions(outputs()),
              {"code", "validation", "syntax", "linting"})) {}
    // The configuration is ignored, so every node built here behaves the same.
    core::CreateResult create(ValueMap /*config*/) const override {
        return core::NodePtr(std::make_unique<CodeValidationNode>());
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_code_validation_factory() { return std::make_unique<CodeValidationFactory>(); }
// Hands a new factory over to the registry and drops the result of the registration.
void register_code_validation(core::NodeRegistry& registry) {
    (void)registry.register_factory(make_code_validation_factory());
}

}  // namespace vantiro::nodes
