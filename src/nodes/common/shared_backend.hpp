#pragma once
// Node types whose nodes work on one in-process store per registry.
//
// A family's registration step asks a SharedBackends holder for its store (made
// on the first request, one per store type) and gives a handle to each of its
// factories; every node a factory creates clones that handle. So all the
// family's nodes built from one registry share the store, and a second
// registry, filled by a second run of the step, gets new, empty ones.
#include <memory>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include "core/node_api/node.hpp"
#include "core/nodes/common/node_kit.hpp"

namespace vantiro::nodes {

// The stores of one registry being filled, keyed by store type.
class SharedBackends {
public:
    // The store of type `Store`, made from `args` on the first request.
    template <class Store, class... Args>
    std::shared_ptr<Store> get(Args&&... args) {
        std::shared_ptr<void>& slot = stores_[std::type_index(typeid(Store))];
        if (!slot) slot = std::make_shared<Store>(std::forward<Args>(args)...);
        return std::static_pointer_cast<Store>(slot);
    }

private:
    std::unordered_map<std::type_index, std::shared_ptr<void>> stores_;
};

// A factory holding the type's metadata and a handle to the shared store.
// create never fails: it builds `NodeT` from a clone of the handle, and from
// the configuration too when `NodeT` has a constructor taking it.
template <class NodeT, class Backend>
class SharedBackendFactory final : public core::nodes::MetadataFactory {
public:
    SharedBackendFactory(core::NodeMetadata metadata, std::shared_ptr<Backend> backend)
        : MetadataFactory(std::move(metadata)), backend_(std::move(backend)) {}

    core::CreateResult create(core::ValueMap config) const override {
        if constexpr (std::is_constructible_v<NodeT, std::shared_ptr<Backend>, const core::ValueMap&>) {
            return core::NodePtr(std::make_unique<NodeT>(backend_, config));
        } else {
            return core::NodePtr(std::make_unique<NodeT>(backend_));
        }
    }

    const std::shared_ptr<Backend>& backend() const noexcept { return backend_; }

private:
    std::shared_ptr<Backend> backend_;
};

template <class NodeT, class Backend>
std::unique_ptr<core::NodeFactory> make_shared_backend_factory(core::NodeMetadata metadata,
                                                               std::shared_ptr<Backend> backend) {
    return std::make_unique<SharedBackendFactory<NodeT, Backend>>(std::move(metadata), std::move(backend));
}

}  // namespace vantiro::nodes
