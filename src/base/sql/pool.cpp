#include "base/sql/pool.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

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

namespace detail {

// One connection's place in the pool, on a cache line of its own: a thread
// that keeps taking and giving back the same connection keeps that line in
// its core's cache, and threads on other connections never touch it.
struct alignas(64) PoolSlot {
    enum State : std::uint8_t { Empty, Idle, Taken };
    // Whoever moves the slot to Taken (by compare-and-swap) owns `conn`
    // until it moves the slot on; an idle slot's connection is the pool's.
    std::atomic<std::uint8_t> state{Empty};
    // Written by the owner, read by the scans without claiming the slot.
    std::atomic<Clock::rep> opened{0};
    std::atomic<Clock::rep> returned{0};
    std::atomic<std::thread::id> returned_by{};
    std::unique_ptr<driver::Connection> conn;

    bool claim(State from) noexcept {
        std::uint8_t expected = from;
        return state.compare_exchange_strong(expected, Taken, std::memory_order_acquire, std::memory_order_relaxed);
    }
    static Clock::time_point at(const std::atomic<Clock::rep>& t) {
        return Clock::time_point(Clock::duration(t.load(std::memory_order_relaxed)));
    }
};

namespace {
// The slot each thread last gave back to a few recent pools: a caller that
// runs statement after statement on one thread finds its own connection
// without looking through the others.
struct SlotHint {
    std::uint64_t pool = 0;
    PoolSlot* slot = nullptr;
};
thread_local std::array<SlotHint, 4> t_hints;
std::atomic<std::uint64_t> g_next_pool_id{1};
}  // namespace

// The pool's state: one slot per connection the pool may open, the permits
// (one per slot: lent connections and acquisitions under way hold one
// each), and a count of references: one for the Pool, one for every lent
// connection (and acquisition holding a permit), one for every acquisition
// while it waits. The last reference dropped deletes the state.
//
// Lending the connection a thread gave back last takes a permit and claims
// that connection's slot, each one atomic operation, and giving it back
// likewise; nothing else is shared between callers on that path.
struct PoolState {
    PoolState(PoolOptions o, std::unique_ptr<driver::Driver> d)
        : options(std::move(o)),
          capacity(options.max_connections),
          slots(std::make_unique<PoolSlot[]>(capacity)),
          permits(capacity),
          id(g_next_pool_id.fetch_add(1, std::memory_order_relaxed)),
          driver(std::move(d)) {}

    const PoolOptions options;
    const std::size_t capacity;
    const std::unique_ptr<PoolSlot[]> slots;
    async::Semaphore permits;
    const std::uint64_t id;  // tells this pool's slot hints from another's
    std::atomic<bool> closed{false};
    bool single = false;       // in-memory SQLite: the one connection is the database
    std::string_view backend;  // the driver's name (static text)
    std::atomic<std::size_t> open{0};  // idle and lent
    // No idle connection can have expired before this (see age_out).
    std::atomic<Clock::rep> next_age_check{0};
    std::atomic<bool> aging{false};
    // Changed by every acquisition and give-back: a line of its own.
    alignas(64) std::atomic<std::size_t> refs{1};
    // Replaced whole by replace_connect_url; readers take a share under the mutex.
    alignas(64) mutable std::mutex driver_mutex;
    std::shared_ptr<driver::Driver> driver;

    std::shared_ptr<driver::Driver> current_driver() const {
        std::lock_guard lock(driver_mutex);
        return driver;
    }

    void ref() noexcept { refs.fetch_add(1, std::memory_order_relaxed); }
    // The last reference deletes the state: the caller touches nothing of it afterwards.
    void unref() noexcept {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    PoolSlot* hinted() const noexcept {
        for (const auto& h : t_hints) {
            if (h.pool == id) return h.slot;
        }
        return nullptr;
    }
    void remember(PoolSlot* slot) const noexcept {
        auto it = std::find_if(t_hints.begin(), t_hints.end(), [&](const SlotHint& h) { return h.pool == id; });
        if (it == t_hints.end()) it = t_hints.end() - 1;
        std::move_backward(t_hints.begin(), it, it + 1);
        t_hints.front() = SlotHint{id, slot};
    }

    // Claims the idle connection this thread gave back last, else the one
    // given back last: a thread then keeps finding its own connection,
    // still in its core's cache, instead of one another core just used.
    // Null when none is idle.
    PoolSlot* claim_idle() noexcept {
        const auto self = std::this_thread::get_id();
        if (PoolSlot* h = hinted(); h && h->returned_by.load(std::memory_order_relaxed) == self &&
                                    h->claim(PoolSlot::Idle)) {
            return h;
        }
        while (true) {
            PoolSlot* mine = nullptr;
            PoolSlot* latest = nullptr;
            Clock::rep mine_at = 0, latest_at = 0;
            for (std::size_t i = 0; i < capacity; ++i) {
                PoolSlot& s = slots[i];
                if (s.state.load(std::memory_order_relaxed) != PoolSlot::Idle) continue;
                const Clock::rep at = s.returned.load(std::memory_order_relaxed);
                if (!latest || at >= latest_at) {
                    latest = &s;
                    latest_at = at;
                }
                if (s.returned_by.load(std::memory_order_relaxed) == self && (!mine || at >= mine_at)) {
                    mine = &s;
                    mine_at = at;
                }
            }
            PoolSlot* pick = mine ? mine : latest;
            if (!pick) return nullptr;
            if (pick->claim(PoolSlot::Idle)) return pick;
            // Taken meanwhile: look again.
        }
    }
    PoolSlot* claim_empty() noexcept {
        for (std::size_t i = 0; i < capacity; ++i) {
            if (slots[i].claim(PoolSlot::Empty)) return &slots[i];
        }
        return nullptr;
    }

    // Closes a claimed slot's connection and frees the slot.
    void drop(PoolSlot& slot) noexcept {
        auto conn = std::move(slot.conn);
        slot.state.store(PoolSlot::Empty, std::memory_order_release);
        open.fetch_sub(1, std::memory_order_relaxed);
        conn.reset();  // after the slot is free: closing may write to the socket
    }

    bool expired(const PoolSlot& s, Clock::time_point now) const {
        if (single) return false;
        if (options.max_lifetime.count() > 0 && now - PoolSlot::at(s.opened) >= options.max_lifetime) return true;
        return options.idle_timeout.count() > 0 && now - PoolSlot::at(s.returned) >= options.idle_timeout;
    }

    // Closes the idle connections (the pool is closing).
    void close_idle() noexcept {
        for (std::size_t i = 0; i < capacity; ++i) {
            PoolSlot& s = slots[i];
            if (s.state.load(std::memory_order_seq_cst) == PoolSlot::Idle && s.claim(PoolSlot::Idle)) drop(s);
        }
    }

    // Closes idle connections past their idle time or lifetime, beyond the
    // ones kept open, and notes when the next one can expire at the
    // earliest: connections given back or opened from now on expire no
    // sooner than a full idle time or lifetime from now, so until then
    // giving back needs no look at the others.
    void age_out(Clock::time_point now) noexcept {
        bool expected = false;
        if (!aging.compare_exchange_strong(expected, true, std::memory_order_acquire)) return;  // one look at a time
        auto next = Clock::time_point::max();
        if (options.idle_timeout.count() > 0) next = std::min<Clock::time_point>(next, now + options.idle_timeout);
        if (options.max_lifetime.count() > 0) next = std::min<Clock::time_point>(next, now + options.max_lifetime);
        bool restored = false;
        for (std::size_t i = 0; i < capacity; ++i) {
            PoolSlot& s = slots[i];
            const auto state = s.state.load(std::memory_order_acquire);
            if (state == PoolSlot::Empty) continue;
            if (state == PoolSlot::Idle && open.load(std::memory_order_relaxed) > options.min_connections && expired(s, now) &&
                s.claim(PoolSlot::Idle)) {
                if (expired(s, now)) {
                    drop(s);
                    continue;
                }
                s.state.store(PoolSlot::Idle, std::memory_order_seq_cst);  // given back again meanwhile
                restored = true;
            }
            if (options.max_lifetime.count() > 0) next = std::min(next, PoolSlot::at(s.opened) + options.max_lifetime);
            if (state == PoolSlot::Idle && options.idle_timeout.count() > 0) {
                next = std::min(next, PoolSlot::at(s.returned) + options.idle_timeout);
            }
        }
        next_age_check.store(next.time_since_epoch().count(), std::memory_order_relaxed);
        aging.store(false, std::memory_order_release);
        // A close that looked at the slots while one was held here.
        if (restored && closed.load(std::memory_order_seq_cst)) close_idle();
    }

    // Ends a lease: its connection (if it still has one) goes idle, or is
    // closed when the pool is, and then its permit goes to the next waiter.
    // Drops the lease's reference.
    void end_lease(PoolSlot* slot) noexcept {
        if (slot && !slot->conn) {
            slot->state.store(PoolSlot::Empty, std::memory_order_release);
        } else if (slot && closed.load(std::memory_order_acquire)) {
            drop(*slot);
        } else if (slot) {
            const auto now = Clock::now();
            slot->returned.store(now.time_since_epoch().count(), std::memory_order_relaxed);
            slot->returned_by.store(std::this_thread::get_id(), std::memory_order_relaxed);
            slot->state.store(PoolSlot::Idle, std::memory_order_seq_cst);
            remember(slot);
            if (closed.load(std::memory_order_seq_cst)) {
                close_idle();  // a close that looked at the slots before this one was idle
            } else if (now.time_since_epoch().count() >= next_age_check.load(std::memory_order_relaxed) &&
                       open.load(std::memory_order_relaxed) > options.min_connections) {
                age_out(now);
            }
        }
        permits.add_permit();  // after the connection is idle again, for the next waiter
        unref();
    }

    // Lends a connection without waiting when one is at hand: a free
    // permit, and an idle connection that looks alive, has not expired and
    // needs neither a rollback nor a round trip. The slot, carrying the
    // lease's permit and reference; null otherwise, having changed nothing
    // (acquire then takes the road that waits and checks). A warning
    // threshold of zero makes every acquisition a slow one: that road.
    PoolSlot* lend_now() noexcept {
        if (closed.load(std::memory_order_acquire) || options.slow_acquire_threshold.count() <= 0) return nullptr;
        if (!permits.try_take()) return nullptr;
        PoolSlot* slot = claim_idle();
        if (!slot) {
            permits.add_permit();
            return nullptr;
        }
        const auto now = Clock::now();
        driver::Connection& conn = *slot->conn;
        const bool ping = options.test_before_acquire && now - PoolSlot::at(slot->returned) >= kPingAfterIdle;
        if (!ping && conn.looks_alive() && !expired(*slot, now) && !conn.in_transaction()) {
            ref();
            return slot;
        }
        // Left as it was, for the road that checks it; then the permit.
        slot->state.store(PoolSlot::Idle, std::memory_order_seq_cst);
        if (closed.load(std::memory_order_seq_cst)) close_idle();  // a close that looked while it was claimed
        permits.add_permit();
        return nullptr;
    }
};

}  // namespace detail

namespace {
using detail::PoolSlot;
using detail::PoolState;

// A reference to the state held across an acquisition's waits.
class StateRef {
public:
    explicit StateRef(PoolState& state) noexcept : state_(&state) { state.ref(); }
    StateRef(const StateRef&) = delete;
    StateRef& operator=(const StateRef&) = delete;
    ~StateRef() { state_->unref(); }

private:
    PoolState* state_;
};

// The permit an acquisition holds, with the lease's reference to the state,
// until it lends a connection; given back if the acquisition fails.
class HeldPermit {
public:
    explicit HeldPermit(PoolState& state) noexcept : state_(&state) { state.ref(); }
    HeldPermit(const HeldPermit&) = delete;
    HeldPermit& operator=(const HeldPermit&) = delete;
    ~HeldPermit() {
        if (state_) state_->end_lease(nullptr);
    }
    // The lent connection takes the permit and the reference over.
    PoolState* hand_over() noexcept { return std::exchange(state_, nullptr); }

private:
    PoolState* state_;
};
}  // namespace

PooledConnection::PooledConnection(PoolState* pool, PoolSlot* slot) noexcept : pool_(pool), slot_(slot) {}
PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), slot_(std::exchange(other.slot_, nullptr)) {}
PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
        give_back();
        pool_ = std::exchange(other.pool_, nullptr);
        slot_ = std::exchange(other.slot_, nullptr);
    }
    return *this;
}
PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() noexcept {
    if (auto* pool = std::exchange(pool_, nullptr)) pool->end_lease(std::exchange(slot_, nullptr));
}

asio::awaitable<base::Result<QueryResult, SqlError>> PooledConnection::execute(Query query) {
    driver::Connection& conn = *slot_->conn;
    if (auto result = conn.execute_now(query)) co_return std::move(*result);
    co_return co_await conn.execute(query);
}

namespace {
asio::awaitable<base::Result<base::Unit, SqlError>> run_plain(driver::Connection& conn, const char* sql) {
    auto r = co_await conn.execute(Query(sql));
    if (!r) co_return base::unexpected(std::move(r).error());
    co_return base::Unit{};
}
}  // namespace

asio::awaitable<base::Result<base::Unit, SqlError>> PooledConnection::begin() {
    co_return co_await run_plain(*slot_->conn, "BEGIN");
}
asio::awaitable<base::Result<base::Unit, SqlError>> PooledConnection::commit() {
    co_return co_await run_plain(*slot_->conn, "COMMIT");
}
asio::awaitable<base::Result<base::Unit, SqlError>> PooledConnection::rollback() {
    co_return co_await run_plain(*slot_->conn, "ROLLBACK");
}
bool PooledConnection::in_transaction() const { return slot_->conn->in_transaction(); }
std::string_view PooledConnection::backend_name() const noexcept { return pool_->backend; }
void PooledConnection::discard() noexcept {
    if (!pool_ || !slot_->conn || pool_->single) return;
    // The slot stays this lease's until it ends.
    auto conn = std::move(slot_->conn);
    pool_->open.fetch_sub(1, std::memory_order_relaxed);
    conn.reset();
}

Pool::~Pool() {
    close();
    impl_->unref();
}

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
    auto state = std::make_unique<PoolState>(std::move(options), std::move(*driver));
    state->single = single;
    state->backend = backend;
    std::shared_ptr<Pool> pool(new Pool(state.release()));
    // The first connection proves the URL, the server and the credentials.
    auto first = co_await pool->acquire();
    if (!first) co_return base::unexpected(std::move(first).error());
    co_return pool;
}

namespace {
// An awaitable that is already done, for a call that did its work before
// returning; its frame holds just the value, small enough for the runtime
// to recycle.
template <class T>
asio::awaitable<T> ready(T value) {
    co_return std::move(value);
}
}  // namespace

// Not a coroutine, so that a connection at hand costs no frame but ready's.
// A function like this one must take no parameter by value: GCC 12 corrupts
// an argument made inside the operand of co_await when the function it is
// passed to is not itself a coroutine (which is why execute is one).
asio::awaitable<base::Result<PooledConnection, SqlError>> Pool::acquire() {
    if (PoolSlot* slot = impl_->lend_now()) return ready(base::Result<PooledConnection, SqlError>(PooledConnection(impl_, slot)));
    return acquire_waiting();
}

asio::awaitable<base::Result<PooledConnection, SqlError>> Pool::acquire_waiting() {
    // The caller's share of the pool keeps the state alive up to the first
    // wait; a reference of this acquisition's own (`keep`) from there on.
    PoolState& impl = *impl_;
    if (impl.closed.load(std::memory_order_acquire)) co_return base::unexpected(pool_closed());
    const auto start = Clock::now();
    const auto deadline = start + impl.options.acquire_timeout;
    auto remaining = [&] { return std::max(Clock::duration::zero(), deadline - Clock::now()); };
    std::optional<StateRef> keep;
    auto before_waiting = [&] {
        if (!keep) keep.emplace(impl);
    };
    // Only the deadline ends these races; the token (made on the slow paths
    // only) is never cancelled.

    if (!impl.permits.try_take()) {
        before_waiting();
        auto r = co_await async::race(impl.permits.acquire(), async::CancellationToken(), remaining());
        if (!r) co_return base::unexpected(timed_out());
        r->forget();
    }
    HeldPermit held(impl);

    auto lend = [&](PoolSlot* slot) {
        const auto elapsed = Clock::now() - start;
        if (elapsed >= impl.options.slow_acquire_threshold) {
            VANTIRO_EVENT(diag::Level::Warn, "vantiro_base::sql::pool",
                          "acquired connection, but time to acquire exceeded slow threshold",
                          diag::uint("elapsed_ms", static_cast<std::uint64_t>(
                                                      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())),
                          diag::uint("slow_acquire_threshold_ms",
                                     static_cast<std::uint64_t>(impl.options.slow_acquire_threshold.count())));
        }
        return PooledConnection(held.hand_over(), slot);
    };

    Clock::duration backoff = kFirstConnectBackoff;
    while (true) {
        if (impl.closed.load(std::memory_order_acquire)) co_return base::unexpected(pool_closed());
        if (PoolSlot* slot = impl.claim_idle()) {
            const auto now = Clock::now();
            driver::Connection& conn = *slot->conn;
            if (!conn.looks_alive() || impl.expired(*slot, now)) {
                impl.drop(*slot);
                continue;
            }
            const bool rollback = conn.in_transaction();
            const bool ping = impl.options.test_before_acquire && now - PoolSlot::at(slot->returned) >= kPingAfterIdle;
            if (rollback || ping) {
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
                before_waiting();
                auto r = co_await async::race(check(conn, rollback, ping), async::CancellationToken(), remaining());
                if (!r) {
                    impl.drop(*slot);
                    co_return base::unexpected(timed_out());
                }
                if (!*r) {
                    impl.drop(*slot);
                    continue;
                }
            }
            co_return lend(slot);
        }
        // A permit holder always finds an idle or an empty slot, but for the
        // moment a look for expired connections holds one.
        PoolSlot* slot = impl.claim_empty();
        if (!slot) {
            std::this_thread::yield();
            continue;
        }
        impl.open.fetch_add(1, std::memory_order_relaxed);
        before_waiting();
        auto driver = impl.current_driver();
        auto r = co_await async::race(driver->connect(), async::CancellationToken(), remaining());
        if (!r || !*r) {
            impl.open.fetch_sub(1, std::memory_order_relaxed);
            slot->state.store(PoolSlot::Empty, std::memory_order_release);
            if (!r) co_return base::unexpected(timed_out());
            co_return base::unexpected(std::move(*r).error());
        }
        slot->conn = std::move(**r);
        if (!impl.options.after_connect.empty()) {
            auto setup = [](driver::Connection& c,
                            const std::vector<std::string>& statements) -> asio::awaitable<base::Result<base::Unit, SqlError>> {
                for (const auto& sql : statements) {
                    auto done = co_await c.execute(Query(sql));
                    if (!done) co_return base::unexpected(std::move(done).error());
                }
                co_return base::Unit{};
            };
            auto s = co_await async::race(setup(*slot->conn, impl.options.after_connect), async::CancellationToken(),
                                          remaining());
            if (!s || !*s) {
                if (s) {
                    const std::string kind = redacted_kind((*s).error());
                    VANTIRO_EVENT(diag::Level::Error, "vantiro_base::sql::pool", "error returned from after_connect",
                                  diag::str("error", kind));
                }
                impl.drop(*slot);
                if (!s) co_return base::unexpected(timed_out());
                // Back off (doubling, capped) and try a new connection.
                const auto wait = std::min<Clock::duration>(backoff, remaining());
                if (wait <= Clock::duration::zero()) co_return base::unexpected(timed_out());
                co_await async::sleep_for(wait);
                backoff = std::min<Clock::duration>(backoff * 2, kMaxConnectBackoff);
                continue;
            }
        }
        const auto opened = Clock::now().time_since_epoch().count();
        slot->opened.store(opened, std::memory_order_relaxed);
        slot->returned.store(opened, std::memory_order_relaxed);
        co_return lend(slot);
    }
}

asio::awaitable<base::Result<QueryResult, SqlError>> Pool::execute(Query query) {
    // A statement that needs no wait (a connection at hand, a driver that
    // runs it in place) costs this one frame; the rest goes straight to the
    // driver's coroutine.
    if (PoolSlot* slot = impl_->lend_now()) {
        PooledConnection lease(impl_, slot);
        driver::Connection& conn = *slot->conn;
        if (auto result = conn.execute_now(query)) co_return std::move(*result);  // the lease ends after it
        co_return co_await conn.execute(query);
    }
    co_return co_await execute_waiting(std::move(query));
}

std::optional<base::Result<QueryResult, SqlError>> Pool::execute_now(const Query& query) {
    PoolSlot* slot = impl_->lend_now();
    if (slot == nullptr) return std::nullopt;
    PooledConnection lease(impl_, slot);
    return slot->conn->execute_now(query);
}

asio::awaitable<base::Result<QueryResult, SqlError>> Pool::execute_waiting(Query query) {
    auto conn = co_await acquire_waiting();
    if (!conn) co_return base::unexpected(std::move(conn).error());
    co_return co_await conn->slot_->conn->execute(query);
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
    std::lock_guard lock(impl_->driver_mutex);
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

std::size_t Pool::size() const { return impl_->open.load(std::memory_order_acquire); }
std::size_t Pool::idle_count() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < impl_->capacity; ++i) {
        if (impl_->slots[i].state.load(std::memory_order_acquire) == PoolSlot::Idle) ++n;
    }
    return n;
}

void Pool::close() {
    impl_->closed.store(true, std::memory_order_seq_cst);
    impl_->close_idle();
}

bool Pool::is_closed() const noexcept { return impl_->closed.load(std::memory_order_acquire); }

}  // namespace vantiro::sql
