/*
 * Keeps the open SQL transactions in one table and ends them by rollback on request, after idling
 * or at the shutdown of a run's resources. The table's mutex guards only the map and is not held
 * across a co_await; each transaction's gate guards its connection. A rollback takes a shared
 * pointer, then the gate, then calls end_with_rollback, which signals `ended` and removes the
 * entry. The sweep and the per-transaction watcher both check the deadline again once they hold
 * the gate.
 */
#include "nodes/sql/open_transactions.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async/race.hpp"
#include "base/async/sleep.hpp"
#include "base/diag/event.hpp"

namespace vantiro::nodes::sql {
namespace {

constexpr std::string_view kTarget = "vantiro_nodes::sql::sql_transaction";
using Clock = std::chrono::steady_clock;

}  // namespace

OpenTransaction::OpenTransaction(std::string id_, std::string pool_key_, const vantiro::sql::Pool* pool_,
                                 vantiro::sql::PooledConnection conn, std::chrono::milliseconds idle_limit_,
                                 const core::ResourceRegistry* owner_)
    : id(std::move(id_)),
      pool_key(std::move(pool_key_)),
      pool(pool_),
      idle_limit(idle_limit_),
      owner(owner_),
      connection(std::move(conn)),
      last_used_(Clock::now().time_since_epoch().count()) {}

void OpenTransaction::touch() noexcept {
    // Relaxed order is enough: the value is a lone timestamp that publishes no other data, and it
    // is read without the gate.
    last_used_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

Clock::time_point OpenTransaction::idle_deadline() const noexcept {
    const Clock::time_point last{Clock::duration(last_used_.load(std::memory_order_relaxed))};
    return last + idle_limit;
}

OpenTransactions& OpenTransactions::instance() {
    // Never destroyed: connections still pinned at exit are not handed back
    // to pools whose runtimes are already gone.
    static auto* table = new OpenTransactions();
    return *table;
}

bool OpenTransactions::add(std::shared_ptr<OpenTransaction> txn) {
    std::lock_guard lock(mutex_);
    if (open_.size() >= kCapacity) return false;
    const std::string id = txn->id;
    open_.insert_or_assign(id, std::move(txn));
    return true;
}

std::shared_ptr<OpenTransaction> OpenTransactions::find(std::string_view id) const {
    std::lock_guard lock(mutex_);
    const auto it = open_.find(std::string(id));
    return it == open_.end() ? nullptr : it->second;
}

std::size_t OpenTransactions::size() const {
    std::lock_guard lock(mutex_);
    return open_.size();
}

void OpenTransactions::forget(const OpenTransaction& txn) {
    // Declared before the lock so that it is destroyed after the unlock; a last reference then
    // runs the transaction's destructor outside the mutex.
    std::shared_ptr<OpenTransaction> dropped;
    std::lock_guard lock(mutex_);
    const auto it = open_.find(txn.id);
    // Comparing addresses keeps a different transaction entered under the same id in the table,
    // and makes a repeated call harmless.
    if (it != open_.end() && it->second.get() == &txn) {
        dropped = std::move(it->second);
        open_.erase(it);
    }
}

// May run twice for one transaction: the second call finds no connection and only repeats the
// cancel and the removal. The caller needs its own shared pointer, since forget may drop the
// table's.
boost::asio::awaitable<void> OpenTransactions::end_with_rollback(OpenTransaction& txn) {
    if (txn.connection) {
        (void)co_await txn.connection->rollback();
        txn.connection.reset();
    }
    txn.ended.cancel();
    forget(txn);
}

// `which` runs with the mutex held, so it must not call back into the table, which would deadlock.
std::vector<std::shared_ptr<OpenTransaction>> OpenTransactions::select(
    const std::function<bool(const OpenTransaction&)>& which) const {
    std::vector<std::shared_ptr<OpenTransaction>> out;
    std::lock_guard lock(mutex_);
    for (const auto& [id, txn] : open_) {
        if (which(*txn)) out.push_back(txn);
    }
    return out;
}

boost::asio::awaitable<void> OpenTransactions::roll_back_where(std::function<bool(const OpenTransaction&)> which) {
    for (const auto& txn : select(which)) {
        // The transaction may end during this wait; end_with_rollback copes with that.
        auto permit = co_await txn->gate.acquire();
        co_await end_with_rollback(*txn);
    }
}

boost::asio::awaitable<void> OpenTransactions::roll_back_idle() {
    const auto now = Clock::now();
    for (const auto& txn : select([now](const OpenTransaction& t) { return t.idle_deadline() <= now; })) {
        // A taken gate means an action is running, so the transaction is not idle and is skipped.
        auto permit = txn->gate.try_acquire();
        if (!permit || txn->idle_deadline() > Clock::now()) continue;
        VANTIRO_EVENT(diag::Level::Warn, kTarget, "rolled back idle SQL transaction",
                      diag::str("transaction_id", txn->id), diag::str("pool_key", txn->pool_key),
                      diag::uint("idle_limit_ms", static_cast<std::uint64_t>(txn->idle_limit.count())));
        co_await instance().end_with_rollback(*txn);
    }
}

boost::asio::awaitable<void> OpenTransactions::watch_idle(std::weak_ptr<OpenTransaction> weak) {
    while (true) {
        std::optional<async::CancellationToken> ended;
        Clock::time_point deadline;
        {
            // The strong pointer is released at the end of this block, so the long sleep does not
            // keep the transaction alive.
            auto txn = weak.lock();
            if (!txn || txn->ended.is_cancelled()) co_return;
            ended = txn->ended;
            deadline = txn->idle_deadline();
        }
        const auto now = Clock::now();
        if (deadline > now) {
            // With a 30 s limit and a touch at 10 s, the watcher wakes at 30 s, reads a deadline
            // of 40 s and sleeps 10 s more.
            auto slept = co_await async::race(async::sleep_for(deadline - now), *ended, std::nullopt);
            if (!slept) co_return;  // the transaction ended
            continue;
        }
        auto txn = weak.lock();
        if (!txn) co_return;
        auto permit = txn->gate.try_acquire();
        if (!permit) {
            // An action is running; it will leave the transaction freshly used.
            co_await async::sleep_for(std::min<Clock::duration>(txn->idle_limit, std::chrono::seconds(1)));
            continue;
        }
        if (!txn->connection || txn->idle_deadline() > Clock::now()) continue;
        VANTIRO_EVENT(diag::Level::Warn, kTarget, "rolled back idle SQL transaction",
                      diag::str("transaction_id", txn->id), diag::str("pool_key", txn->pool_key),
                      diag::uint("idle_limit_ms", static_cast<std::uint64_t>(txn->idle_limit.count())));
        co_await instance().end_with_rollback(*txn);
        co_return;
    }
}

// Checks without taking the gate, so the transaction can still end before the caller acquires it.
NodeOutcome<std::shared_ptr<OpenTransaction>> find_open_transaction(std::string_view id,
                                                                    const vantiro::sql::Pool& pool,
                                                                    std::string_view key) {
    auto txn = OpenTransactions::instance().find(id);
    if (!txn || txn->ended.is_cancelled()) {
        return base::unexpected(NodeError::execution_failed(fmt::format("transaction '{}' is not open", id)));
    }
    if (txn->pool != &pool) {
        return base::unexpected(
            NodeError::execution_failed(fmt::format("transaction '{}' was not begun on pool '{}'", id, key)));
    }
    return txn;
}

boost::asio::awaitable<base::Result<base::Unit, std::string>> OpenTransactionsResource::close() {
    const core::ResourceRegistry* owner = owner_;
    // Matches on the registry's address, so transactions begun with other runs' resources stay
    // open.
    co_await OpenTransactions::instance().roll_back_where(
        [owner](const OpenTransaction& t) { return t.owner == owner; });
    co_return base::Unit{};
}

}  // namespace vantiro::nodes::sql
