#pragma once
// The transactions that SQLTransactionNode's separate actions keep open.
//
// `begin` takes one connection out of the pool and pins it to a new
// transaction id; every later action of that id (savepoints, commit,
// rollback) runs on that connection, one at a time, and commit or rollback
// hands it back. No other user of the pool can reach the connection while it
// is pinned, so no statement of theirs ever runs inside the transaction.
//
// A transaction left idle longer than its limit is rolled back and its
// connection handed back; so is every transaction of a pool that is
// disconnected or shut down with its run's resources. The table is bounded:
// `begin` past the capacity first rolls back the idle ones and then refuses.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/cancellation_token.hpp"
#include "base/async/semaphore.hpp"
#include "base/result.hpp"
#include "base/sql/pool.hpp"
#include "core/runtime/resource_registry.hpp"
#include "nodes/common/node_helpers.hpp"


namespace vantiro::nodes::sql {

struct OpenTransaction {
    OpenTransaction(std::string id_, std::string pool_key_, const vantiro::sql::Pool* pool_,
                    vantiro::sql::PooledConnection conn, std::chrono::milliseconds idle_limit_,
                    const core::ResourceRegistry* owner_);

    const std::string id;
    const std::string pool_key;
    const vantiro::sql::Pool* const pool;  // identity only
    const std::chrono::milliseconds idle_limit;
    const core::ResourceRegistry* const owner;  // the run's resources that began it, or null

    // One action at a time; hold it while touching `connection`.
    async::Semaphore gate{1};
    // Present while the transaction is open; empty once it has ended.
    std::optional<vantiro::sql::PooledConnection> connection;
    // Fires when the transaction ends (stops its idle watch).
    async::CancellationToken ended;
    // A statement failed on PostgreSQL, which aborts the whole transaction
    // until a rollback to a savepoint: its COMMIT would only roll back.
    bool aborted = false;

    void touch() noexcept;
    std::chrono::steady_clock::time_point idle_deadline() const noexcept;

private:
    std::atomic<std::chrono::steady_clock::rep> last_used_;
};

class OpenTransactions {
public:
    static constexpr std::size_t kCapacity = 1024;

    // The process-wide table.
    static OpenTransactions& instance();

    // Enters `txn`; false when the table is full.
    bool add(std::shared_ptr<OpenTransaction> txn);
    std::shared_ptr<OpenTransaction> find(std::string_view id) const;
    std::size_t size() const;
    std::size_t capacity() const noexcept { return kCapacity; }

    // Rolls `txn` back and hands its connection back (the caller holds its
    // gate), then takes it out of the table. Never fails: a connection whose
    // rollback fails is handed back still marked in a transaction, and the
    // pool rolls it back or discards it before lending it again.
    boost::asio::awaitable<void> end_with_rollback(OpenTransaction& txn);
    // Takes `txn` out of the table once it has ended (commit).
    void forget(const OpenTransaction& txn);

    // Rolls back every open transaction `which` selects, waiting for the
    // action each one may be running.
    boost::asio::awaitable<void> roll_back_where(std::function<bool(const OpenTransaction&)> which);
    // Rolls back the transactions idle past their limit whose gate is free.
    boost::asio::awaitable<void> roll_back_idle();

    // Watches `txn` from the calling executor: once it has stayed idle past
    // its limit it is rolled back (WARN "rolled back idle SQL transaction").
    static boost::asio::awaitable<void> watch_idle(std::weak_ptr<OpenTransaction> txn);

private:
    std::vector<std::shared_ptr<OpenTransaction>> select(const std::function<bool(const OpenTransaction&)>& which) const;

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<OpenTransaction>> open_;
};

// The open transaction `id`, begun on `pool` (registered under `key`):
// ExecutionFailed "transaction '{id}' is not open" when it never began or has
// ended, "transaction '{id}' was not begun on pool '{key}'" for another pool.
NodeOutcome<std::shared_ptr<OpenTransaction>> find_open_transaction(std::string_view id,
                                                                    const vantiro::sql::Pool& pool,
                                                                    std::string_view key);

// The resource that rolls back, at the shutdown of a run's resources, the
// transactions begun with them.
class OpenTransactionsResource final : public core::Resource {
public:
    explicit OpenTransactionsResource(const core::ResourceRegistry* owner) : owner_(owner) {}
    std::string_view resource_type() const noexcept override { return "vantiro::sql::OpenTransactions"; }
    boost::asio::awaitable<base::Result<base::Unit, std::string>> close() override;

private:
    const core::ResourceRegistry* owner_;
};

inline constexpr std::string_view kOpenTransactionsResourceKey = "vantiro.sql.open_transactions";

}  // namespace vantiro::nodes::sql
