#include "core/runtime/resource_registry.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/cancellation_token.hpp"
#include "base/async/race.hpp"
#include "base/diag/event.hpp"

namespace vantiro::core {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "vantiro_core::resource_registry";

using CloseResult = base::Result<base::Unit, std::string>;

// One close in flight. The close runs as a task of its own, so that a close
// that outlives its limit can be left behind without waiting for it: the
// shutdown signals `abandon` and moves on, and the task (which may ignore the
// signal) ends on its own time.
struct CloseState {
    async::CancellationToken done;     // cancelled once `result` is set
    async::CancellationToken abandon;  // cancelled when the limit has passed
    std::mutex mutex;
    std::optional<CloseResult> result;

    void finish(CloseResult r) {
        {
            std::lock_guard lock(mutex);
            result = std::move(r);
        }
        done.cancel();
    }
    CloseResult take() {
        std::lock_guard lock(mutex);
        return std::move(*result);
    }
};

asio::awaitable<void> run_close(std::shared_ptr<Resource> resource, std::shared_ptr<CloseState> state) {
    CloseResult outcome = base::Unit{};
    try {
        auto raced = co_await async::race(resource->close(), state->abandon, std::nullopt);
        // An abandoned close has no reader any more.
        outcome = raced ? std::move(*raced) : CloseResult(base::unexpected(std::string("abandoned")));
    } catch (const std::exception& e) {
        // A close that throws is a failed close; it never ends the shutdown.
        outcome = base::unexpected(std::string(e.what()));
    } catch (...) {
        outcome = base::unexpected(std::string("unknown exception"));
    }
    state->finish(std::move(outcome));
}

}  // namespace

std::string ResourceError::to_string() const {
    return fmt::format("resource registry capacity exceeded (max {} resources)", max);
}

ResourceRegistry::ResourceRegistry(std::size_t max_entries, std::chrono::seconds close_timeout)
    : max_entries_(max_entries), close_timeout_(close_timeout) {}

base::Result<std::shared_ptr<Resource>, ResourceError> ResourceRegistry::register_resource(
    std::string key, std::shared_ptr<Resource> resource) {
    std::shared_ptr<Resource> previous;
    {
        std::lock_guard lock(mutex_);
        for (auto& entry : entries_) {
            if (entry.key == key) {
                previous = std::exchange(entry.resource, std::move(resource));
                return previous;
            }
        }
        if (entries_.size() >= max_entries_) {
            return base::unexpected(ResourceError{ResourceError::Kind::CapacityExceeded, max_entries_});
        }
        entries_.push_back(ResourceEntry{std::move(key), std::move(resource)});
    }
    return previous;
}

std::shared_ptr<Resource> ResourceRegistry::remove(std::string_view key) {
    std::shared_ptr<Resource> removed;
    {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->key == key) {
                removed = std::move(it->resource);
                entries_.erase(it);
                break;
            }
        }
    }
    return removed;
}

std::size_t ResourceRegistry::count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

asio::awaitable<void> ResourceRegistry::shutdown_all() {
    std::vector<ResourceEntry> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(entries_);
    }
    const auto limit = close_timeout_;
    auto executor = co_await asio::this_coro::executor;

    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
        const std::string_view type = it->resource->resource_type();
        VANTIRO_DEBUG(kTarget, "Shutting down resource", diag::str("resource_key", it->key),
                      diag::str("resource_type", type));

        auto state = std::make_shared<CloseState>();
        asio::co_spawn(executor, run_close(it->resource, state), asio::detached);
        auto finished = co_await async::race(async::cancelled(state->done), async::CancellationToken(), limit);
        if (!finished) {
            state->abandon.cancel();
            VANTIRO_WARN(kTarget, "Resource close timed out \u2014 skipping to next resource",
                         diag::str("resource_key", it->key), diag::str("resource_type", type),
                         diag::uint("timeout_secs", static_cast<std::uint64_t>(limit.count())));
            continue;
        }
        CloseResult outcome = state->take();
        if (!outcome) {
            VANTIRO_WARN(kTarget, "Resource close failed \u2014 continuing shutdown",
                         diag::str("resource_key", it->key), diag::str("resource_type", type),
                         diag::str("error", outcome.error()));
        }
    }
    // `taken` goes here: every key and reference at once, after the
    // first-registered resource has been handled.
}

}  // namespace vantiro::core
