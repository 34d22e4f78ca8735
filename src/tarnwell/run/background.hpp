#pragma once
// The engine's background tasks: the pool monitor, the leak check, the
// replica health check and the credential refresh. Each runs on the runtime
// that opened the engine until its stop token is cancelled (or its pool is
// found closed); `stop_and_wait` cancels one and waits for its end.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <boost/asio/awaitable.hpp>

#include "base/async/cancellation_token.hpp"
#include "base/async/event.hpp"
#include "base/sql/pool.hpp"
#include "tarnwell/tarnwell.hpp"

namespace vantiro::tarnwell::run {

struct TaskHandle {
    async::CancellationToken stop;
    std::shared_ptr<async::Event> done = std::make_shared<async::Event>();
};

struct MonitorSnapshot {
    mutable std::shared_mutex mutex;
    PoolMetrics metrics;
};

struct CredentialRefresh {
    CredentialProvider provider;
    std::shared_ptr<sql::Pool> primary, lightweight, replica;
    std::optional<std::string> replica_url;
    std::chrono::nanoseconds interval;
    bool require_tls;
};

// Starts each task on the calling coroutine's runtime.
TaskHandle start_pool_monitor(std::shared_ptr<sql::Pool> pool, std::chrono::nanoseconds period,
                              std::shared_ptr<MonitorSnapshot> snapshot);
TaskHandle start_leak_check(std::shared_ptr<LeakDetector> detector, std::chrono::nanoseconds period);
TaskHandle start_replica_health(std::shared_ptr<sql::Pool> replica, std::shared_ptr<std::atomic<bool>> healthy,
                                std::chrono::nanoseconds period);
TaskHandle start_credential_refresh(CredentialRefresh refresh);

// Takes the first snapshot of a pool.
PoolMetrics sample(const sql::Pool& pool);
// One refresh round (exposed for tests): asks the provider and installs the
// new credentials on the pools. True when the primary pool's were replaced.
bool refresh_credentials_once(const CredentialRefresh& refresh);

}  // namespace vantiro::tarnwell::run

namespace vantiro::tarnwell {

struct TarnWell::Background {
    std::mutex mutex;  // guards taking the handles out
    std::optional<run::TaskHandle> monitor, leak_check, replica_health, credential_refresh;
    std::shared_ptr<run::MonitorSnapshot> snapshot;
};

}  // namespace vantiro::tarnwell
