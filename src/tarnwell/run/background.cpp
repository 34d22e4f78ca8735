/*
 * Runs an engine's periodic work as coroutines: sampling pool metrics, reporting leaks, probing
 * the read replica and rotating credentials. Each start function hands launch a loop that waits on
 * a Ticker, does one round and waits again, so the first round comes a full period after the
 * start. The returned handle shares its stop token and done event with the task: cancelling the
 * token ends the loop at its wait between rounds, and done is set once the loop has ended. The
 * monitor, replica and credential loops also end when a tick finds their pool closed.
 */
#include "tarnwell/run/background.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/async/spawn.hpp"
#include "base/diag/event.hpp"
#include "tarnwell/metrics.hpp"

namespace vantiro::tarnwell::run {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A periodic schedule whose first tick is now (consumed by the caller) and
// which catches up missed ticks one after another.
class Ticker {
public:
    // A zero or negative period is raised to 1 ns, so next_ cannot move backwards.
    explicit Ticker(std::chrono::nanoseconds period)
        : period_(std::max(period, std::chrono::nanoseconds(1))), next_(Clock::now() + period_) {}
    // Waits for the next tick; false when `stop` was cancelled first.
    asio::awaitable<bool> tick(const async::CancellationToken& stop) {
        // Checked before the race because a schedule that is behind has a deadline already past,
        // and its wait would end at once.
        if (stop.is_cancelled()) co_return false;
        // The lambda captures nothing and takes the deadline by value, so the coroutine frame owns
        // all that the wait needs.
        auto wait = [](Clock::time_point at) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, at);
            co_await timer.async_wait(asio::use_awaitable);
        };
        auto r = co_await async::race(wait(next_), stop, std::nullopt);
        if (!r) co_return false;
        // Advances from the planned time, not from now, which keeps the schedule free of drift.
        // With a 10 s period, a round that starts at 10 s and takes 25 s ends at 35 s; the ticks
        // for 20 s and 30 s then fire at once, and the next one waits until 40 s.
        next_ += std::chrono::duration_cast<Clock::duration>(period_);
        co_return true;
    }

private:
    // Must stay declared before next_, whose initialiser reads the clamped period.
    std::chrono::nanoseconds period_;
    Clock::time_point next_;
};

// Starts the body on the current runtime and returns at once with the handle that controls it.
TaskHandle launch(std::function<asio::awaitable<void>(async::CancellationToken)> body) {
    TaskHandle handle;
    auto runtime = async::current_runtime();
    if (!runtime) {
        // Without a runtime the body never runs, so done is set here; otherwise a caller waiting
        // for the end would hang.
        handle.done->set();
        return handle;
    }
    auto done = handle.done;
    auto stop = handle.stop;
    // The wrapper takes its state as parameters, not captures, because the lambda object is gone
    // after this statement while the coroutine frame lives on. The frame also holds the
    // std::function, which keeps the captures of the body alive while it runs. The spawn gets a
    // token of its own, so stop reaches the body only as an argument.
    async::spawn(*runtime,
                 [](std::function<asio::awaitable<void>(async::CancellationToken)> body, async::CancellationToken stop,
                    std::shared_ptr<async::Event> done) -> asio::awaitable<void> {
                     struct Done {
                         std::shared_ptr<async::Event> e;
                         // A destructor sets the event so that it is also set when the body ends
                         // by an exception.
                         ~Done() { e->set(); }
                     } guard{done};
                     co_await body(stop);
                 }(std::move(body), stop, done),
                 async::CancellationToken());
    return handle;
}

}  // namespace

PoolMetrics sample(const sql::Pool& pool) {
    return sample_pool_metrics(pool.size(), pool.idle_count(), static_cast<std::uint32_t>(pool.options().max_connections),
                               static_cast<std::uint32_t>(pool.options().min_connections));
}

TaskHandle start_pool_monitor(std::shared_ptr<sql::Pool> pool, std::chrono::nanoseconds period,
                              std::shared_ptr<MonitorSnapshot> snapshot) {
    return launch([pool = std::move(pool), period, snapshot = std::move(snapshot)](
                      async::CancellationToken stop) -> asio::awaitable<void> {
        Ticker ticker(period);
        while (true) {
            if (!co_await ticker.tick(stop)) {
                VANTIRO_DEBUG("vantiro_tarnwell::pool_monitor", "PoolMonitor received shutdown signal");
                co_return;
            }
            // Closing the pool does not interrupt the wait, so it is noticed only at the next
            // tick.
            if (pool->is_closed()) {
                VANTIRO_DEBUG("vantiro_tarnwell::pool_monitor", "PoolMonitor stopping: pool is closed");
                co_return;
            }
            const PoolMetrics m = sample(*pool);
            record_pool_gauges(m.active, m.idle, m.utilization_pct);
            log_pool_metrics(m);
            // Taken last and released at the end of the round, so the lock is never held across a
            // suspension.
            std::unique_lock lock(snapshot->mutex);
            snapshot->metrics = m;
        }
    });
}

TaskHandle start_leak_check(std::shared_ptr<LeakDetector> detector, std::chrono::nanoseconds period) {
    return launch([detector = std::move(detector), period](async::CancellationToken stop) -> asio::awaitable<void> {
        Ticker ticker(period);
        while (co_await ticker.tick(stop)) detector->report_leaks();
        VANTIRO_DEBUG("vantiro_tarnwell::leak_detector", "LeakDetector background task received shutdown signal");
    });
}

TaskHandle start_replica_health(std::shared_ptr<sql::Pool> replica, std::shared_ptr<std::atomic<bool>> healthy,
                                std::chrono::nanoseconds period) {
    return launch([replica = std::move(replica), healthy = std::move(healthy),
                   period](async::CancellationToken stop) -> asio::awaitable<void> {
        Ticker ticker(period);
        while (co_await ticker.tick(stop)) {
            if (replica->is_closed()) co_return;
            // Read before the probe so that only a change is logged: a first failure warns,
            // further failures are silent, and the next success logs the recovery. The first round
            // compares against the value the caller put in the flag.
            const bool previous = healthy->load(std::memory_order_acquire);
            auto r = co_await replica->execute(sql::Query("SELECT 1"));
            // The error itself is not logged: only the routing changes.
            healthy->store(static_cast<bool>(r), std::memory_order_release);
            if (r && !previous) {
                VANTIRO_INFO("vantiro_tarnwell::connection", "Read replica recovered — routing reads to replica");
            } else if (!r && previous) {
                VANTIRO_WARN("vantiro_tarnwell::connection", "Read replica became unhealthy — falling back to primary");
            }
        }
    });
}

// Nothing is changed until the provider has answered and its DSN has parsed. The primary pool
// comes first and decides the result; if it refuses, the other pools keep their credentials too.
bool refresh_credentials_once(const CredentialRefresh& refresh) {
    std::optional<SecretUrl> dsn;
    // The provider is caller code and runs synchronously here. An exception leaving this function
    // would end the refresh loop, so it is turned into a failed round.
    try {
        auto provided = refresh.provider();
        if (!provided) {
            VANTIRO_WARN("vantiro_tarnwell::connection",
                         "tarnwell.credentials.refresh_failed: provider returned an error (redacted); retaining previous "
                         "credentials");
            return false;
        }
        dsn = std::move(*provided);
    } catch (...) {
        VANTIRO_WARN("vantiro_tarnwell::connection",
                     "tarnwell.credentials.refresh_failed: provider panicked (redacted); retaining previous credentials");
        return false;
    }
    if (!dsn) return false;  // no DSN: the configured URLs stay
    auto options = connect_options_from_credential_dsn(dsn->text(), refresh.require_tls);
    if (!options) {
        const std::string reason = options.error().to_string();
        VANTIRO_EVENT_FMT(diag::Level::Warn, "vantiro_tarnwell::connection",
                          "tarnwell.credentials.refresh_failed: {}; retaining previous credentials", (reason));
        return false;
    }
    if (!refresh.primary->replace_connect_url(options->copy())) {
        VANTIRO_WARN("vantiro_tarnwell::connection",
                     "tarnwell.credentials.refresh_failed: the pool refused the new connection options (redacted); "
                     "retaining previous credentials");
        return false;
    }
    // A refusal by the lightweight pool is neither logged nor reflected in the result.
    if (refresh.lightweight) (void)refresh.lightweight->replace_connect_url(options->copy());
    if (refresh.replica && refresh.replica_url) {
        // Stays false if the splice, the parsing or the replacement fails, so the three share one
        // warning. The round still returns true, since the primary pool already has the new
        // credentials.
        bool ok = false;
        if (auto spliced = replica_dsn_from_credential_dsn(*refresh.replica_url, dsn->text())) {
            if (auto replica_options = connect_options_from_credential_dsn(spliced->text(), refresh.require_tls)) {
                ok = static_cast<bool>(refresh.replica->replace_connect_url(replica_options->copy()));
            }
        }
        if (!ok) {
            VANTIRO_WARN("vantiro_tarnwell::connection",
                         "tarnwell.credentials.refresh_failed: replica credential splice failed (redacted); retaining "
                         "previous replica credentials");
        }
    }
    VANTIRO_DEBUG("vantiro_tarnwell::connection", "tarnwell.credentials.refreshed: pool credentials rotated");
    return true;
}

TaskHandle start_credential_refresh(CredentialRefresh refresh) {
    return launch([refresh = std::move(refresh)](async::CancellationToken stop) -> asio::awaitable<void> {
        Ticker ticker(refresh.interval);
        while (co_await ticker.tick(stop)) {
            if (refresh.primary->is_closed()) co_return;
            // The result is ignored: after a failed round the loop simply asks the provider again
            // one interval later.
            refresh_credentials_once(refresh);
        }
    });
}

}  // namespace vantiro::tarnwell::run
