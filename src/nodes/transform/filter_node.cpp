// FilterNode: keeps the objects of an array that satisfy a filter
// expression, given in the configuration or per execution as an input.
#include <optional>
#include <string_view>

#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/transform/filter_expression.hpp"
#include "nodes/transform/transform_nodes.hpp"

namespace vantiro::nodes {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;
using transform::FilterExpr;

constexpr std::string_view kTypeName = "FilterNode";
// The keys the factory reads from the configuration.
constexpr std::string_view kConfigurationKeys[] = {"expression"};

std::vector<core::ParamDef> inputs() {
    return {port("data", ParamType::array_of(ParamKind::Object), true, {}, "Array of objects to filter"),
            port("expression", ParamType::of(ParamKind::Object), false, {},
                 "Dynamic filter expression (overrides static config)")};
}
std::vector<core::ParamDef> outputs() {
    return {port("filtered", ParamType::array_of(ParamKind::Object), false, {}, "Items that matched the filter expression"),
            port("count", ParamType::of(ParamKind::Integer), false, {}, "Number of matched items"),
            port("dropped_count", ParamType::of(ParamKind::Integer), false, {}, "Number of items that did not match")};
}

// Checks the data, picks the expression, then tests the items in order, so the kept ones stay in
// their input order. An empty array is valid and gives a count of 0, but an expression is still
// required.
NodeOutcome<ValueMap> filter(const ValueMap& in, const std::optional<FilterExpr>& configured) {
    const Value* data = in.find("data");
    if (data == nullptr) return base::unexpected(NodeError::missing_input("data"));
    if (!data->is_array()) return base::unexpected(NodeError::invalid_input("data", "array", std::string(data->kind_name())));

    std::optional<FilterExpr> given;
    // The mere presence of the key selects this expression. If it does not parse, the execution
    // fails and does not fall back to the configured one.
    if (const Value* written = in.find("expression")) {
        auto parsed = transform::parse_filter_expression(*written);
        if (!parsed) return base::unexpected(std::move(parsed.error()));
        given = std::move(*parsed);
    }
    // Points into given or configured, so neither may change while the loop runs. The input wins
    // over the configuration; null means that there is neither.
    const FilterExpr* expr = given ? &*given : configured ? &*configured : nullptr;
    if (expr == nullptr) return base::unexpected(NodeError::missing_input("expression"));

    ValueArray kept;
    for (const Value& item : data->as_array()) {
        auto matched = transform::evaluate_filter(*expr, item);
        // One failing item fails the whole execution, and the items kept so far are discarded.
        if (!matched) return base::unexpected(std::move(matched.error()));
        if (*matched) kept.push_back(item);
    }
    // Has to be taken before kept is moved into the output. With five items and two matches, count
    // is 2 and dropped is 5 - 2 = 3.
    const auto count = static_cast<std::int64_t>(kept.size());
    const auto dropped = static_cast<std::int64_t>(data->as_array().size()) - count;
    ValueMap out;
    out.insert_or_assign(std::string_view("filtered"), Value(std::move(kept)));
    out.insert_or_assign(std::string_view("count"), Value(count));
    out.insert_or_assign(std::string_view("dropped_count"), Value(dropped));
    return out;
}

// Holds the configured expression ready compiled, so executions that use it skip the parsing.
// execute() is const and an expression given as input lives only inside filter(), so it has no
// effect on later executions.
class FilterNode final : public core::nodes::PortedNode {
public:
    explicit FilterNode(std::optional<FilterExpr> expression)
        : PortedNode(inputs(), outputs(), kConfigurationKeys), expression_(std::move(expression)) {}
    std::string_view type_name() const override { return kTypeName; }

    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        co_return filter(in, expression_);
    }

private:
    std::optional<FilterExpr> expression_;  // the configured one, compiled at creation
};

class FilterFactory final : public core::nodes::MetadataFactory {
public:
    FilterFactory()
        : MetadataFactory(core::nodes::make_metadata(kTypeName, "Expression-based data filtering with logical combinators",
                                                     "transform", inputs(), outputs(),
                                                     {"transform", "filter", "data", "query"})) {}
    core::CreateResult create(ValueMap config) const override {
        std::optional<FilterExpr> expression;
        // A faulty configured expression makes creation fail, before the node ever runs. Without
        // one the node is still created, and each execution then has to bring its own expression.
        if (const Value* written = config.find("expression")) {
            auto parsed = transform::parse_filter_expression(*written);
            if (!parsed) return base::unexpected(std::move(parsed.error()));
            expression = std::move(*parsed);
        }
        return core::NodePtr(std::make_unique<FilterNode>(std::move(expression)));
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_filter_factory() { return std::make_unique<FilterFactory>(); }
void register_filter(core::NodeRegistry& registry) { (void)registry.register_factory(make_filter_factory()); }

}  // namespace vantiro::nodes
