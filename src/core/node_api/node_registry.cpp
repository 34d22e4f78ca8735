/*
 * Stores node factories by type name and creates nodes through them. register_factory takes the
 * name from the factory's own metadata, and metadata() and create() later look it up in the same
 * map. The map hashes names with SipHash under two keys drawn once per process.
 */
#include "core/node_api/node_registry.hpp"

#include <array>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/hash/hash.hpp"

namespace vantiro::core {

namespace {

struct HashKeys {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

HashKeys draw_hash_keys() noexcept {
    std::array<std::uint8_t, 16> raw{};
    HashKeys keys;
    try {
        base::os_random(raw);
        std::memcpy(&keys.k0, raw.data(), 8);
        std::memcpy(&keys.k1, raw.data() + 8, 8);
    } catch (const std::exception&) {
        // Without an OS random source the seed only has to differ between
        // runs, not be unpredictable: the clock is enough for that.
        keys.k0 = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        keys.k1 = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    }
    return keys;
}

// Drawn on first use and then constant; initialization of a local static is thread-safe. The keys
// must not change later, or names already stored would hash differently and no longer be found.
const HashKeys& process_hash_keys() noexcept {
    static const HashKeys keys = draw_hash_keys();
    return keys;
}

}  // namespace

std::string DuplicateNodeType::to_string() const {
    return fmt::format("node type '{}' is already registered", type_name);
}

// Taking a string_view lets stored strings and looked-up views hash alike, so lookups need no
// temporary std::string.
std::size_t NodeRegistry::SeededHash::operator()(std::string_view text) const noexcept {
    const HashKeys& keys = process_hash_keys();
    base::SipHasher13 hasher(keys.k0, keys.k1);
    hasher.write(text);
    return static_cast<std::size_t>(hasher.finish());
}

base::Result<base::Unit, DuplicateNodeType> NodeRegistry::register_factory(std::unique_ptr<NodeFactory> factory) {
    assert(factory && "NodeRegistry::register_factory needs a factory");
    // The name is copied because the metadata belongs to the factory, which is moved into the map
    // below.
    std::string name = factory->metadata().type_name;
    // Looked up before anything is moved, so a duplicate leaves the map untouched and the factory
    // is destroyed with the parameter on return.
    if (factories_.find(std::string_view(name)) != factories_.end()) {
        return base::unexpected(DuplicateNodeType{std::move(name)});
    }
    factories_.emplace(std::move(name), std::move(factory));
    return base::Unit{};
}

// The result points into the registered factory, so it must not be used after the registry is
// gone.
const NodeMetadata* NodeRegistry::metadata(std::string_view type_name) const {
    const auto it = factories_.find(type_name);
    return it == factories_.end() ? nullptr : &it->second->metadata();
}

std::vector<std::string_view> NodeRegistry::type_names() const {
    std::vector<std::string_view> names;
    names.reserve(factories_.size());
    for (const auto& [name, factory] : factories_) names.emplace_back(name);
    return names;
}

CreateResult NodeRegistry::create(std::string_view type_name, ValueMap config) const {
    const auto it = factories_.find(type_name);
    if (it == factories_.end()) {
        return base::unexpected(NodeError::internal(fmt::format("unknown node type: {}", type_name)));
    }
    return it->second->create(std::move(config));
}

}  // namespace vantiro::core
