/*
 * Keeps the transform node types in one table of factory makers and passes what each maker returns
 * to the registry.
 */
#include "core/nodes/transform/transform_nodes.hpp"

#include <array>
#include <memory>

#include "core/nodes/transform/data_nodes.hpp"
#include "core/nodes/transform/text_math_nodes.hpp"

namespace vantiro::core {

base::Result<base::Unit, DuplicateNodeType> register_transform_nodes(NodeRegistry& registry) {
    using MakeFactory = std::unique_ptr<NodeFactory> (*)();
    constexpr std::array<MakeFactory, 8> kFactories = {
        &make_json_transform_factory,    &make_text_transform_factory,   &make_data_mapper_factory,
        &make_schema_validator_factory,  &make_format_converter_factory, &make_array_operations_factory,
        &make_string_operations_factory, &make_math_operations_factory,
    };
    for (MakeFactory make : kFactories) {
        // Each factory is made only when its turn comes. A refusal ends the loop, and the types
        // registered before it are not taken back here.
        auto registered = registry.register_factory(make());
        if (!registered) return registered;
    }
    return base::Unit{};
}

}  // namespace vantiro::core
