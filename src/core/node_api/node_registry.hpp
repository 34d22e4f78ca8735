#pragma once
// NodeRegistry: the node types a workflow may use, by type name.
//
// A registry is filled while it has a single owner and then shared read-only
// (builds on any thread, runs on runtime workers); nothing changes it after
// sharing, so reads need no lock. Registration needs exclusive access.
// Factories live as long as the registry; nodes they create belong to the
// workflows built from it and may outlive it.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/core.h>

#include "base/format_as_text.hpp"
#include "base/result.hpp"
#include "core/node_api/node.hpp"

namespace vantiro::core {

// A registration refused because the name is taken; the first registration of
// a name wins for the life of the registry.
struct DuplicateNodeType {
    std::string type_name;

    // "node type '{}' is already registered"
    std::string to_string() const;
    using fmt_as_text = void;
    friend bool operator==(const DuplicateNodeType&, const DuplicateNodeType&) = default;
};

class NodeRegistry {
public:
    // An empty registry; the built-in types are added by make_builtin_registry.
    NodeRegistry() = default;
    NodeRegistry(NodeRegistry&&) noexcept = default;
    NodeRegistry& operator=(NodeRegistry&&) noexcept = default;
    NodeRegistry(const NodeRegistry&) = delete;
    NodeRegistry& operator=(const NodeRegistry&) = delete;

    // Takes the factory and stores it under its metadata's type name. A name
    // already present is refused, the registry stays unchanged and the new
    // factory is released.
    base::Result<base::Unit, DuplicateNodeType> register_factory(std::unique_ptr<NodeFactory> factory);

    // The metadata of the factory registered under exactly this name
    // (bytewise, case-sensitive), or null.
    const NodeMetadata* metadata(std::string_view type_name) const;

    // The registered names, borrowed from the registry, in the map's internal
    // order (which differs between processes: callers that show it sort it).
    std::vector<std::string_view> type_names() const;

    // A new node from the named factory, its result passed on unchanged. An
    // unregistered name gives NodeError Internal "unknown node type: {}".
    CreateResult create(std::string_view type_name, ValueMap config) const;

    std::size_t size() const noexcept { return factories_.size(); }

private:
    // Keys are hashed with a per-process random seed, so the map's order says
    // nothing and cannot be steered by chosen names.
    struct SeededHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept;
    };
    std::unordered_map<std::string, std::unique_ptr<NodeFactory>, SeededHash, std::equal_to<>> factories_;
};

}  // namespace vantiro::core
