#pragma once
// ResourceRegistry: the long-lived resources of an application (connection
// pools and the like), released in order when the application shuts down.
//
// Each resource is registered under a text key. `shutdown_all` closes them in
// reverse registration order, gives each close its own time limit (30 s by
// default), goes on past closes that fail or hang and never fails itself.
// Dropping the last reference to a registry releases the resources without
// closing them.
//
// Shared through std::shared_ptr and usable from any thread or task. The lock
// guards only short list operations and is never held while a resource
// closes, so `register_resource` and `count` never wait on a close and are
// plain calls. Two overlapping shutdowns are safe: the first takes every
// entry, the second finds the registry empty.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/format_as_text.hpp"
#include "base/result.hpp"

namespace vantiro::core {

// The contract of every registrable resource. Resources are shared: the
// registry holds one reference, other holders keep their own.
class Resource {
public:
    virtual ~Resource() = default;

    // The kind of resource, for log records only (e.g. the pool type's name).
    virtual std::string_view resource_type() const noexcept = 0;
    // Releases the resource; the error is its text. Runs on the executor of
    // the shutdown that calls it and should honour cancellation: a close that
    // outlives its time limit is cancelled and no longer awaited.
    virtual boost::asio::awaitable<base::Result<base::Unit, std::string>> close() = 0;

    // Checked downcast to the concrete type behind the contract; null when
    // the resource is not a T.
    template <class T>
    T* as_any() noexcept {
        return dynamic_cast<T*>(this);
    }
    template <class T>
    const T* as_any() const noexcept {
        return dynamic_cast<const T*>(this);
    }
};

// The error of register_resource.
struct ResourceError {
    enum class Kind { CapacityExceeded };
    Kind kind = Kind::CapacityExceeded;
    std::size_t max = 0;  // the registry's max_entries

    // "resource registry capacity exceeded (max {} resources)"
    std::string to_string() const;
    using fmt_as_text = void;
};

struct ResourceEntry {
    std::string key;
    std::shared_ptr<Resource> resource;
};

class ResourceRegistry {
public:
    static constexpr std::size_t kDefaultMaxEntries = 256;
    static constexpr std::chrono::seconds kDefaultCloseTimeout{30};

    // An empty registry that holds at most `max_entries` distinct keys (0
    // refuses every key). `close_timeout` is each resource's time limit
    // during shutdown.
    explicit ResourceRegistry(std::size_t max_entries = kDefaultMaxEntries,
                              std::chrono::seconds close_timeout = kDefaultCloseTimeout);
    ResourceRegistry(const ResourceRegistry&) = delete;
    ResourceRegistry& operator=(const ResourceRegistry&) = delete;

    // Registers `resource` under `key`. A key already present keeps its
    // position, takes the new resource and hands back the previous one
    // (neither closed nor logged; the capacity is not consulted). A new key
    // is appended, unless the registry already holds max_entries keys:
    // CapacityExceeded, and the registry is unchanged. Null for a new key.
    base::Result<std::shared_ptr<Resource>, ResourceError> register_resource(std::string key,
                                                                            std::shared_ptr<Resource> resource);

    // Takes the entry of `key` out, keeping the order of the others, and
    // hands its resource back without closing it; null when there is none.
    std::shared_ptr<Resource> remove(std::string_view key);

    std::size_t count() const;
    std::size_t max_entries() const noexcept { return max_entries_; }

    // Takes every entry out (count() is 0 from then on; later registrations
    // are kept for a later shutdown), then closes them last-registered first,
    // one at a time, each within its time limit. A failed close is logged as
    // a warning "Resource close failed — continuing shutdown", a close that
    // outlives its limit as "Resource close timed out — skipping to next
    // resource" and is abandoned. Never fails. Must run on a strand (every
    // task of the async layer does).
    boost::asio::awaitable<void> shutdown_all();

private:
    const std::size_t max_entries_;
    const std::chrono::seconds close_timeout_;
    mutable std::mutex mutex_;
    std::vector<ResourceEntry> entries_;  // in order of first registration
};

}  // namespace vantiro::core
