#include "base/sql/pool.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async/adaptive_mutex.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/sleep.hpp"
#include "base/diag/event.hpp"
#include "base/sql/driver/connection.hpp"

namespace vantiro::sql {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
// A connection idle for less than this is trusted after the local check; one
// idle longer also makes a round trip before it is lent.
constexpr std::chrono::seconds kPingAfterIdle{1};

constexpr std::chrono::milliseconds kFirstConnectBackoff{10};
constexpr std::chrono::milliseconds kMaxConnectBackoff{1'000};

// The kind of a set-up failure only: the server's text may quote values.
std::string redacted_kind(const SqlError& e) {
    if (e.code()) return fmt::format("{} ({})", sql_error_kind_name(e.kind()), *e.code());
    return std::string(sql_error_kind_name(e.kind()));
}

SqlError timed_out() { return SqlError(SqlErrorKind::PoolTimedOut, {}); }
SqlError pool_closed() { return SqlError(SqlErrorKind::PoolClosed, {}); }
}  // namespace

struct Pool::Impl : std::enable_shared_from_this<Pool::Impl> {
    struct Idle {
        std::unique_ptr<driver::Connection> conn;
        Clock::time_point opened;
        Clock::time_point returned;
        std::thread::id returned_by;
    };

    Impl(PoolOptions o, std::unique_ptr<driver::Driver> d)
        : options(std::move(o)), driver(std::move(d)), permits(options.max_connections) {}

    PoolOptions options;
    // Replaced whole by replace_connect_url; readers take a share under the mutex.
    std::shared_ptr<driver::Driver> driver;
    std::shared_ptr<driver::Driver> current_driver() const {
        std::lock_guard lock(mutex);
        return driver;
    }
    async::Semaphore permits;
    // Held for a few instructions by every acquisition and give-back.
    mutable async::AdaptiveMutex mutex;
    std::vector<Idle> idle;  // most recently returned last
    std::size_t open = 0;    // idle and lent
    std::atomic<bool> closed{false};
    bool single = false;
    std::string_view backend;  // the driver's name (static text)  // in-memory SQLite: the one connection is the database

    // The connection this thread gave back last, else the one given back
    // last: a caller that runs statement after statement on one thread then
    // keeps finding its own connection, still in its core's cache, instead
    // of one that another core just used.
    std::optional<Idle> pop_idle() {
        std::lock_guard lock(mutex);
        if (idle.empty()) return std::nullopt;
        auto it = idle.end() - 1;
        const auto self = std::this_thread::get_id();
        for (auto k = idle.rbegin(); k != idle.rend(); ++k) {
            if (k->returned_by == self) {
                it = std::prev(k.base());
                break;
            }
        }
        Idle out = std::move(*it);
        idle.erase(it);
        return out;
    }

    // Closes a connection outside the lock (closing may write to the socket).
    void discard(std::unique_ptr<driver::Connection> conn) {
        {
            std::lock_guard lock(mutex);
            --open;
        }
        conn.reset();
    }

    bool expired(const Idle& c, Clock::time_point now) const {
        if (single) return false;
        if (options.max_lifetime.count() > 0 && now - c.opened >= options.max_lifetime) return true;
        return options.idle_timeout.count() > 0 && now - c.returned >= options.idle_timeout;
    }

    void give_back(std::unique_ptr<driver::Connection> conn, Clock::time_point opened) {
        std::vector<std::unique_ptr<driver::Connection>> to_close;
        if (closed.load(std::memory_order_acquire)) {
            to_close.push_back(std::move(conn));
            std::lock_guard lock(mutex);
            --open;
        } else {
            const auto now = Clock::now();
            std::lock_guard lock(mutex);
            idle.push_back(Idle{std::move(conn), opened, now, std::this_thread::get_id()});
            // Age out idle connections beyond the ones kept open.
            for (auto it = idle.begin(); it != idle.end() && open > options.min_connections;) {
                if (expired(*it, now)) {
                    to_close.push_back(std::move(it->conn));
                    it = idle.erase(it);
                    --open;
                } else {
                    ++it;
                }
            }
        }
        to_close.clear();
    }
};

struct PooledConnection::Lease {
    std::shared_ptr<Pool::Impl> pool;
    std::unique_ptr<driver::Connection> conn;
    Clock::time_point opened;
    async::Semaphore::Permit permit;

    ~Lease() {
        if (conn) pool->give_back(std::move(conn), opened);
        permit.release();  // after the connection is idle again, for the next waiter
    }
};

PooledConnection::PooledConnection(std::unique_ptr<Lease> lease) noexcept : lease_(std::move(lease)) {}
PooledConnection::PooledConnection(PooledConnection&&) noexcept = default;
PooledConnection& PooledConnection::operator=(PooledConnection&&) noexcept = default;
PooledConnection::~PooledConnection() = default;

asio::awaitable<base::Result<QueryResult, SqlError>> PooledConnection::execute(Query query) {
    co_return co_await lease_->conn->execute(query);
}

namespace {
asio::awaitable<base::Result<base::Unit, SqlError>> run_plain(driver::Connection& conn, const char* sql) {
    auto r = co_await conn.execute(Query(sql));
    if (!r) co_return base::unexpected(std::move(r).error());
    co_return base::Unit{};
}
}  // namespace

asio::awaitable<base::Result<base::Unit, SqlError>> PooledConnection::begin() {
    co_return co_await run_plain(*lease_->conn, "BEGIN");
}
asio::awaitable<base::Result<base::Unit, SqlError>> PooledConnection::commit() {
    co_return co_await run_plain(*lease_->conn, "COMMIT");
}
asio::awaitable<base::Result<base::Unit, SqlError>> PooledConnection::rollback() {
    co_return co_await run_plain(*lease_->conn, "ROLLBACK");
}
bool PooledConnection::in_transaction() const { return lease_->conn->in_transaction(); }
std::string_view PooledConnection::backend_name() const noexcept { return lease_->pool->backend; }
void PooledConnection::discard() noexcept {
    if (!lease_ || !lease_->conn || lease_->pool->single) return;
    lease_->pool->discard(std::move(lease_->conn));
}

Pool::~Pool() { close(); }

asio::awaitable<base::Result<std::shared_ptr<Pool>, SqlError>> Pool::connect(std::string url, PoolOptions options) {
    auto driver = driver::driver_for_url(url);
    std::fill(url.begin(), url.end(), '\0');  // the driver keeps its own copy
    if (!driver) co_return base::unexpected(std::move(driver).error());
    options.max_connections = std::max<std::size_t>(1, options.max_connections);
    if ((*driver)->single_connection()) {
        options.max_connections = 1;
        options.min_connections = 1;
    }
    const bool single = (*driver)->single_connection();
    const std::string_view backend = (*driver)->backend_name();
    auto impl = std::make_shared<Impl>(std::move(options), std::move(*driver));
    impl->single = single;
    impl->backend = backend;
    std::shared_ptr<Pool> pool(new Pool(impl));
    // The first connection proves the URL, the server and the credentials.
    auto first = co_await pool->acquire();
    if (!first) co_return base::unexpected(std::move(first).error());
    co_return pool;
}

asio::awaitable<base::Result<PooledConnection, SqlError>> Pool::acquire() {
    std::shared_ptr<Impl> impl = impl_;
    if (impl->closed.load(std::memory_order_acquire)) co_return base::unexpected(pool_closed());
    const auto start = Clock::now();
    const auto deadline = start + impl->options.acquire_timeout;
    auto remaining = [&] { return std::max(Clock::duration::zero(), deadline - Clock::now()); };
    // Only the deadline ends these races; the token (made on the slow paths
    // only) is never cancelled.

    async::Semaphore::Permit permit;
    if (auto p = impl->permits.try_acquire()) {
        permit = std::move(*p);
    } else {
        auto r = co_await async::race(impl->permits.acquire(), async::CancellationToken(), remaining());
        if (!r) co_return base::unexpected(timed_out());
        permit = std::move(*r);
    }

    auto lend = [&](std::unique_ptr<driver::Connection> conn, Clock::time_point opened) {
        const auto elapsed = Clock::now() - start;
        if (elapsed >= impl->options.slow_acquire_threshold) {
            VANTIRO_EVENT(diag::Level::Warn, "vantiro_base::sql::pool",
                          "acquired connection, but time to acquire exceeded slow threshold",
                          diag::uint("elapsed_ms", static_cast<std::uint64_t>(
                                                      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())),
                          diag::uint("slow_acquire_threshold_ms",
                                     static_cast<std::uint64_t>(impl->options.slow_acquire_threshold.count())));
        }
        auto lease = std::make_unique<PooledConnection::Lease>();
        lease->pool = std::move(impl);  // its last use: one count fewer on a line every caller touches
        lease->conn = std::move(conn);
        lease->opened = opened;
        lease->permit = std::move(permit);
        return PooledConnection(std::move(lease));
    };

    Clock::duration backoff = kFirstConnectBackoff;
    while (true) {
        if (impl->closed.load(std::memory_order_acquire)) co_return base::unexpected(pool_closed());
        if (auto idle = impl->pop_idle()) {
            const auto now = Clock::now();
            if (!idle->conn->looks_alive() || impl->expired(*idle, now)) {
                impl->discard(std::move(idle->conn));
                continue;
            }
            const bool rollback = idle->conn->in_transaction();
            const bool ping = impl->options.test_before_acquire && now - idle->returned >= kPingAfterIdle;
            if (rollback || ping) {
                driver::Connection& conn = *idle->conn;
                auto check = [](driver::Connection& c, bool rollback,
                                bool ping) -> asio::awaitable<base::Result<base::Unit, SqlError>> {
                    if (rollback) {
                        auto r = co_await c.execute(Query("ROLLBACK"));
                        if (!r) co_return base::unexpected(std::move(r).error());
                        if (c.in_transaction()) co_return base::unexpected(SqlError(SqlErrorKind::Protocol, "still in a transaction"));
                    }
                    if (ping) co_return co_await c.ping();
                    co_return base::Unit{};
                };
                auto r = co_await async::race(check(conn, rollback, ping), async::CancellationToken(), remaining());
                if (!r) {
                    impl->discard(std::move(idle->conn));
                    co_return base::unexpected(timed_out());
                }
                if (!*r) {
                    impl->discard(std::move(idle->conn));
                    continue;
                }
            }
            co_return lend(std::move(idle->conn), idle->opened);
        }
        {
            std::lock_guard lock(impl->mutex);
            ++impl->open;
        }
        auto driver = impl->current_driver();
        auto r = co_await async::race(driver->connect(), async::CancellationToken(), remaining());
        if (!r || !*r) {
            {
                std::lock_guard lock(impl->mutex);
                --impl->open;
            }
            if (!r) co_return base::unexpected(timed_out());
            co_return base::unexpected(std::move(*r).error());
        }
        if (!impl->options.after_connect.empty()) {
            driver::Connection& conn = ***r;
            auto setup = [](driver::Connection& c,
                            const std::vector<std::string>& statements) -> asio::awaitable<base::Result<base::Unit, SqlError>> {
                for (const auto& sql : statements) {
                    auto done = co_await c.execute(Query(sql));
                    if (!done) co_return base::unexpected(std::move(done).error());
                }
                co_return base::Unit{};
            };
            auto s = co_await async::race(setup(conn, impl->options.after_connect), async::CancellationToken(), remaining());
            if (!s || !*s) {
                if (s) {
                    const std::string kind = redacted_kind((*s).error());
                    VANTIRO_EVENT(diag::Level::Error, "vantiro_base::sql::pool", "error returned from after_connect",
                                  diag::str("error", kind));
                }
                impl->discard(std::move(**r));
                if (!s) co_return base::unexpected(timed_out());
                // Back off (doubling, capped) and try a new connection.
                const auto wait = std::min<Clock::duration>(backoff, remaining());
                if (wait <= Clock::duration::zero()) co_return base::unexpected(timed_out());
                co_await async::sleep_for(wait);
                backoff = std::min<Clock::duration>(backoff * 2, kMaxConnectBackoff);
                continue;
            }
        }
        co_return lend(std::move(**r), Clock::now());
    }
}

asio::awaitable<base::Result<QueryResult, SqlError>> Pool::execute(Query query) {
    auto conn = co_await acquire();
    if (!conn) co_return base::unexpected(std::move(conn).error());
    // Straight to the driver: one coroutine frame fewer per statement.
    co_return co_await conn->lease_->conn->execute(query);
}

std::string_view Pool::backend_name() const noexcept { return impl_->backend; }

base::Result<base::Unit, SqlError> Pool::replace_connect_url(std::string url) {
    auto driver = driver::driver_for_url(url);
    std::fill(url.begin(), url.end(), '\0');
    if (!driver) return base::unexpected(std::move(driver).error());
    if ((*driver)->backend_name() != impl_->backend) {
        return base::unexpected(SqlError(SqlErrorKind::Configuration, "the new URL names another database backend"));
    }
    std::shared_ptr<driver::Driver> next = std::move(*driver);
    std::lock_guard lock(impl_->mutex);
    impl_->driver.swap(next);
    return base::Unit{};
}

asio::awaitable<bool> Pool::close_and_wait(std::chrono::milliseconds limit) {
    close();
    const auto deadline = Clock::now() + limit;
    while (size() > 0) {
        if (Clock::now() >= deadline) co_return false;
        co_await async::sleep_for(std::chrono::milliseconds(5));
    }
    co_return true;
}
const PoolOptions& Pool::options() const noexcept { return impl_->options; }

std::size_t Pool::size() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->open;
}
std::size_t Pool::idle_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->idle.size();
}

void Pool::close() {
    impl_->closed.store(true, std::memory_order_release);
    std::vector<Impl::Idle> idle;
    {
        std::lock_guard lock(impl_->mutex);
        idle.swap(impl_->idle);
        impl_->open -= idle.size();
    }
}

bool Pool::is_closed() const noexcept { return impl_->closed.load(std::memory_order_acquire); }

}  // namespace vantiro::sql
