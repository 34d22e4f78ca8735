/*
 * Turns one StatelessNodeType into a factory whose nodes read their name, ports and behaviour from
 * that same constant description. Factory and nodes share its ownership, so a node stays usable
 * after its factory is gone, and creating a node copies no port lists.
 */
#include "core/nodes/common/node_kit.hpp"

#include <utility>

#include "core/nodes/common/node_metadata.hpp"

namespace vantiro::core::nodes {

namespace {

class StatelessNode final : public Node {
public:
    explicit StatelessNode(std::shared_ptr<const StatelessNodeType> type) : type_(std::move(type)) {}
    std::string_view type_name() const override { return type_->type_name; }
    const std::vector<ParamDef>& input_params() const override { return type_->inputs; }
    const std::vector<ParamDef>& output_params() const override { return type_->outputs; }
    NodeTask execute(ValueMap inputs, const ExecutionContext& ctx) const override {
        return type_->execute(std::move(inputs), ctx);
    }
    // A type that leaves `never_waits` at its default reports that it may wait, which is the
    // cautious answer.
    bool may_wait() const noexcept override { return !type_->never_waits; }

private:
    std::shared_ptr<const StatelessNodeType> type_;
};

class StatelessNodeFactory final : public NodeFactory {
public:
    explicit StatelessNodeFactory(StatelessNodeType type)
        : metadata_(make_metadata(type.type_name, type.description, type.category, without_descriptions(type.inputs),
                                  without_descriptions(type.outputs), type.tags)),
          type_(std::make_shared<const StatelessNodeType>(std::move(type))) {}
    CreateResult create(ValueMap) const override { return NodePtr(std::make_unique<StatelessNode>(type_)); }
    const NodeMetadata& metadata() const override { return metadata_; }

private:
    // Must stay declared before `type_`: members are initialised in declaration order, and the
    // metadata copies out of `type` before `type_` moves it away.
    NodeMetadata metadata_;
    std::shared_ptr<const StatelessNodeType> type_;
};

}  // namespace

std::unique_ptr<NodeFactory> make_stateless_node_factory(StatelessNodeType type) {
    return std::make_unique<StatelessNodeFactory>(std::move(type));
}

}  // namespace vantiro::core::nodes
