#pragma once
// The cache family of the node library: CacheGetNode, CacheSetNode and
// CacheInvalidateNode. The registered types all work on the one cache store
// of the process, whichever registry made them.
#include <memory>

#include "core/node_api/node_registry.hpp"
#include "nodes/cache/cache_store.hpp"

namespace vantiro::nodes {

// Factories whose nodes work on `store`; a null store is the process store.
std::unique_ptr<core::NodeFactory> make_cache_get_factory(std::shared_ptr<cache::CacheStore> store = nullptr);
std::unique_ptr<core::NodeFactory> make_cache_set_factory(std::shared_ptr<cache::CacheStore> store = nullptr);
std::unique_ptr<core::NodeFactory> make_cache_invalidate_factory(std::shared_ptr<cache::CacheStore> store = nullptr);

void register_cache_get(core::NodeRegistry& registry);
void register_cache_set(core::NodeRegistry& registry);
void register_cache_invalidate(core::NodeRegistry& registry);

}  // namespace vantiro::nodes
