// The cache nodes: read a key, store a value with an optional time-to-live,
// and remove entries by exact key or by a prefix ending in "*".
#include <string>
#include <string_view>
#include <vector>

#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/cache/cache_nodes.hpp"
#include "nodes/common/shared_backend.hpp"

namespace vantiro::nodes {
namespace {

using cache::CacheStore;
using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// A node holding its ports and its store (null: the process store, made on
// the first execution that needs it).
class CacheNode : public core::nodes::PortedNode {
protected:
    // The configuration keys go straight to PortedNode; a node without configuration leaves the
    // span empty.
    CacheNode(std::vector<core::ParamDef> inputs, std::vector<core::ParamDef> outputs,
              std::shared_ptr<CacheStore> store, std::span<const std::string_view> configuration_keys = {})
        : PortedNode(std::move(inputs), std::move(outputs), configuration_keys), store_(std::move(store)) {}
    // The choice is made on each call and not in the constructor, so building a node does not
    // touch the process store. The method is const but hands out a store that can be changed,
    // since the node holds only a pointer to it.
    CacheStore& store() const { return store_ ? *store_ : *CacheStore::process_store(); }

private:
    std::shared_ptr<CacheStore> store_;
};

// A count of seconds: an Integer of zero or more, else nothing.
std::optional<std::uint64_t> seconds_of(const Value* v) {
    // Zero is a value and not the same as nothing: 0 gives 0, while -5, a string or an absent
    // input gives nothing. CacheSetNode relies on this to choose between the input and its
    // default.
    if (v == nullptr || !v->is_int() || v->as_int() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v->as_int());
}

// ---- CacheGetNode ----

std::vector<core::ParamDef> get_inputs() {
    // The port lists are functions because they are needed twice: the node's constructor and the
    // factory's metadata both call them, which keeps the two in step.
    return {port("key", ParamType::of(ParamKind::String), true, {}, "Cache key to look up")};
}
std::vector<core::ParamDef> get_outputs() {
    return {port("value", ParamType::of(ParamKind::Any), false, {}, "The cached value, or Null if not found"),
            port("hit", ParamType::of(ParamKind::Bool), false, {}, "Whether the key was found in the cache")};
}

class CacheGetNode final : public CacheNode {
public:
    explicit CacheGetNode(std::shared_ptr<CacheStore> store) : CacheNode(get_inputs(), get_outputs(), std::move(store)) {}
    std::string_view type_name() const override { return "CacheGetNode"; }

    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        auto key = get_required_string(in, "key");
        if (!key) co_return base::unexpected(std::move(key.error()));
        // A miss is a normal result and not an error. The outputs then hold hit = false and a
        // default-made Value, so both ports are filled in either case.
        std::optional<Value> found = store().get(*key);
        ValueMap out;
        // Whoever reads the result should test hit and not the value, because a stored value may
        // itself be null.
        out.insert_or_assign(std::string_view("hit"), Value(found.has_value()));
        out.insert_or_assign(std::string_view("value"), found ? std::move(*found) : Value());
        co_return out;
    }
};

// ---- CacheSetNode ----

constexpr std::string_view kSetConfigurationKeys[] = {"default_ttl_secs"};

std::vector<core::ParamDef> set_inputs() {
    return {port("key", ParamType::of(ParamKind::String), true, {}, "Cache key"),
            port("value", ParamType::of(ParamKind::Any), true, {}, "Value to cache"),
            port("ttl_secs", ParamType::of(ParamKind::Integer), false, {}, "Time-to-live in seconds")};
}
std::vector<core::ParamDef> set_outputs() {
    return {port("key", ParamType::of(ParamKind::String), false, {}, "The key that was set"),
            port("success", ParamType::of(ParamKind::Bool), false, {}, "Whether the set succeeded")};
}

class CacheSetNode final : public CacheNode {
public:
    // The default is read from the configuration once, when the node is built. A negative or
    // non-integer setting counts as absent, leaving the node without a default.
    CacheSetNode(std::shared_ptr<CacheStore> store, const ValueMap& config)
        : CacheNode(set_inputs(), set_outputs(), std::move(store), kSetConfigurationKeys),
          default_ttl_secs_(seconds_of(config.find("default_ttl_secs"))) {}
    std::string_view type_name() const override { return "CacheSetNode"; }

    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        auto key = get_required_string(in, "key");
        if (!key) co_return base::unexpected(std::move(key.error()));
        // A pointer into the node's own copy of the inputs, which is why the value can be moved
        // into the store below. Only a missing entry is refused here; a null value that is present
        // passes.
        Value* value = in.find("value");
        if (value == nullptr) co_return base::unexpected(NodeError::missing_input("value"));
        // The input wins over the configured default. With a default of 60, an input of 10 gives
        // 10, an input of 0 gives 0, and an input of -5 or none gives 60. Without either, the
        // store receives no time-to-live.
        std::optional<std::uint64_t> ttl = seconds_of(in.find("ttl_secs"));
        if (!ttl) ttl = default_ttl_secs_;
        // The key is not moved here, because it is still needed for the output below.
        auto stored = store().set(*key, std::move(*value), ttl);
        if (!stored) co_return base::unexpected(std::move(stored.error()));
        ValueMap out;
        out.insert_or_assign(std::string_view("key"), Value(std::move(*key)));
        // Always true when it appears: a failed set has already returned the store's error.
        out.insert_or_assign(std::string_view("success"), Value(true));
        co_return out;
    }

private:
    std::optional<std::uint64_t> default_ttl_secs_;
};

// ---- CacheInvalidateNode ----

std::vector<core::ParamDef> invalidate_inputs() {
    return {port("key", ParamType::of(ParamKind::String), false, {}, "Exact key to invalidate"),
            port("pattern", ParamType::of(ParamKind::String), false, {},
                 "Pattern to match (only trailing * supported, e.g. user:*)")};
}
std::vector<core::ParamDef> invalidate_outputs() {
    return {port("removed_count", ParamType::of(ParamKind::Integer), false, {}, "Number of entries removed")};
}

// Key and pattern may be given together; both are then carried out, the key first, and
// removed_count is the sum.
class CacheInvalidateNode final : public CacheNode {
public:
    explicit CacheInvalidateNode(std::shared_ptr<CacheStore> store)
        : CacheNode(invalidate_inputs(), invalidate_outputs(), std::move(store)) {}
    std::string_view type_name() const override { return "CacheInvalidateNode"; }

    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        const std::optional<std::string> key = get_optional_string(in, "key");
        const std::optional<std::string> pattern = get_optional_string(in, "pattern");
        // Giving neither is an error, which keeps it apart from a request that matched nothing and
        // returns 0.
        if (!key && !pattern) {
            co_return base::unexpected(
                NodeError::execution_failed("at least one of 'key' or 'pattern' must be provided"));
        }
        CacheStore& cache = store();
        std::int64_t removed = 0;
        // The exact key goes before the prefix is listed, so an entry that fits both is counted
        // once: with user:1 and user:2 stored, the key user:1 and the pattern user:* give 1 + 1 =
        // 2.
        if (key && cache.remove(*key)) ++removed;
        if (pattern) {
            // The empty test must come first, because back() on an empty string is undefined.
            // "user:*" becomes the prefix "user:", "a*b*" becomes "a*b" with its inner star taken
            // literally, and "*" alone becomes the empty prefix.
            if (!pattern->empty() && pattern->back() == '*') {
                // Only the one final star is special: the rest is a prefix.
                const std::vector<std::string> keys =
                    cache.keys_with_prefix(std::string_view(*pattern).substr(0, pattern->size() - 1));
                // The keys were gathered into a list of their own, so removing entries does not
                // disturb what is being walked.
                for (const std::string& k : keys) cache.remove(k);
                removed += static_cast<std::int64_t>(keys.size());
            } else if (cache.remove(*pattern)) {
                ++removed;
            }
        }
        ValueMap out;
        out.insert_or_assign(std::string_view("removed_count"), Value(removed));
        co_return out;
    }
};

// The metadata carries the ports without their descriptions, while the nodes themselves keep the
// full lists. Every cache node gets the category "cache" here.
core::NodeMetadata metadata_of(std::string_view type, std::string_view description,
                               std::vector<core::ParamDef> inputs, std::vector<core::ParamDef> outputs,
                               std::vector<std::string> tags) {
    return core::nodes::make_metadata(type, description, "cache", core::nodes::without_descriptions(std::move(inputs)),
                                      core::nodes::without_descriptions(std::move(outputs)), std::move(tags));
}

}  // namespace

// A caller passes its own store to keep these entries apart from the process store; nodes that are
// to see the same entries must be given the same one.
std::unique_ptr<core::NodeFactory> make_cache_get_factory(std::shared_ptr<CacheStore> store) {
    return make_shared_backend_factory<CacheGetNode>(
        metadata_of("CacheGetNode", "Retrieve a value from the in-memory cache by key", get_inputs(), get_outputs(),
                    {"cache", "get", "lookup"}),
        std::move(store));
}

// Unlike the other two nodes, CacheSetNode is constructed from the configuration as well as the
// store, because its default time-to-live comes from there.
std::unique_ptr<core::NodeFactory> make_cache_set_factory(std::shared_ptr<CacheStore> store) {
    return make_shared_backend_factory<CacheSetNode>(
        metadata_of("CacheSetNode", "Store a value in the in-memory cache with optional TTL", set_inputs(),
                    set_outputs(), {"cache", "set", "store"}),
        std::move(store));
}

std::unique_ptr<core::NodeFactory> make_cache_invalidate_factory(std::shared_ptr<CacheStore> store) {
    return make_shared_backend_factory<CacheInvalidateNode>(
        metadata_of("CacheInvalidateNode", "Invalidate cache entries by key or prefix pattern", invalidate_inputs(),
                    invalidate_outputs(), {"cache", "invalidate", "evict"}),
        std::move(store));
}

// The three register functions name no store, so the default argument of the make functions
// applies.
void register_cache_get(core::NodeRegistry& registry) { (void)registry.register_factory(make_cache_get_factory()); }
void register_cache_set(core::NodeRegistry& registry) { (void)registry.register_factory(make_cache_set_factory()); }
void register_cache_invalidate(core::NodeRegistry& registry) {
    (void)registry.register_factory(make_cache_invalidate_factory());
}

}  // namespace vantiro::nodes
