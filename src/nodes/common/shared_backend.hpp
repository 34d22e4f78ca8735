#pragma once
// Node families whose types work on one in-process store (the Redis family's
// key-value store, the Kafka family's message log): the family's registration
// step builds one store for the registry being filled and registers a
// SharedBackendFactory per type, each holding a reference to it. Every node a
// factory creates gets another reference, so all nodes of the family made
// through one registry see the same data and a second registry gets a store
// of its own. The store lives as long as its last factory or node.
//
// `create` takes no lock beyond the reference count's; the store's own
// locking governs the nodes that run at once against it.
#include <initializer_list>
#include <memory>
#include <utility>

#include "core/node_api/node_registry.hpp"
#include "core/nodes/common/node_kit.hpp"

namespace vantiro::nodes {

template <class Backend>
class SharedBackendFactory final : public core::nodes::MetadataFactory {
public:
    // Builds a node from the configuration and its own reference to the store.
    using Make = core::CreateResult (*)(core::ValueMap config, std::shared_ptr<Backend> backend);

    SharedBackendFactory(core::NodeMetadata metadata, std::shared_ptr<Backend> backend, Make make)
        : MetadataFactory(std::move(metadata)), backend_(std::move(backend)), make_(make) {}

    core::CreateResult create(core::ValueMap config) const override { return make_(std::move(config), backend_); }

    const std::shared_ptr<Backend>& backend() const noexcept { return backend_; }

private:
    std::shared_ptr<Backend> backend_;
    Make make_;
};

// One type of a family: its registry metadata and how its nodes are made.
template <class Backend>
struct SharedBackendType {
    core::NodeMetadata (*metadata)();
    typename SharedBackendFactory<Backend>::Make make;
};

// Registers the family's types in the order given, all sharing `backend`. A
// type name already present keeps its first factory; the new one is dropped.
template <class Backend>
void register_shared_backend_family(core::NodeRegistry& registry, std::shared_ptr<Backend> backend,
                                    std::initializer_list<SharedBackendType<Backend>> types) {
    for (const auto& type : types) {
        (void)registry.register_factory(
            std::make_unique<SharedBackendFactory<Backend>>(type.metadata(), backend, type.make));
    }
}

}  // namespace vantiro::nodes
