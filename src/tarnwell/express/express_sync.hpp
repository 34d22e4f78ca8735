#pragma once
// TarnWellExpressSync: the express API for blocking callers (scripts,
// command-line tools, synchronous Python). It owns an express engine and a
// single-threaded runtime of its own, built once; the engine is opened while
// that runtime drives the constructor, so the engine's background tasks (pool
// monitor, leak check) live there and advance while some call of the facade
// drives it.
//
// Each call drives its express operation to completion on the calling thread
// and returns the operation's result or error unchanged: in place on the
// caller's multi-threaded runtime when the thread belongs to one, otherwise
// on the facade's own runtime. A thread that itself drives a single-threaded
// runtime cannot block and is refused (kNestedRuntimeRefusal, as a Config
// error) before anything runs; construction is refused on any runtime thread.
//
// Operations take the facade shared and keep no state between calls, so
// several threads may call at once: one of them drives the runtime while the
// others wait for their own operation, taking the runtime over in turn.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "tarnwell/classification/carried_clearance.hpp"
#include "tarnwell/express/express.hpp"
#include "tarnwell/express/sync_drive.hpp"
#include "tarnwell/express/sync_row_stream.hpp"
#include "tarnwell/express/sync_transaction.hpp"

namespace vantiro::tarnwell {

class TarnWellExpressSync {
public:
    template <class T>
    using Result = base::Result<T, TarnWellError>;
    using Filters = TarnWellExpress::Filters;
    using Tenant = TarnWellExpress::Tenant;

    // Builds the runtime, then opens the express engine on `database_url`.
    // Errors: Config "failed to create runtime: {}", the refusal on a runtime
    // thread, or the engine's own error (the runtime is then released).
    static Result<std::unique_ptr<TarnWellExpressSync>> open(std::string database_url, bool auto_migrate = true);

    TarnWellExpressSync(const TarnWellExpressSync&) = delete;
    TarnWellExpressSync& operator=(const TarnWellExpressSync&) = delete;
    // Releases the engine (without closing it) and this facade's hold on the runtime.
    ~TarnWellExpressSync();

    const std::shared_ptr<TarnWellExpress>& express() const noexcept { return express_; }
    // The facade's own runtime; a holder keeps it alive beyond the facade.
    const std::shared_ptr<async::Runtime>& runtime() const noexcept { return runtime_; }
    bool auto_migrate() const noexcept { return express_->auto_migrate(); }

    // Registers the model; with auto-migrate, then creates the tables.
    Result<base::Unit> register_model(ModelDefinition model) const;
    Result<base::Unit> create_tables() const;
    // Stops the engine's background tasks and closes its pools. Later
    // operations fail in the express layer; a second close does nothing.
    // Always driven on the facade's own runtime, where the background tasks
    // it waits for live (in place, such a wait would never end).
    void close() const;

    // Record operations: the unscoped writes (no tenant, no classification),
    // reads with an optional tenant, delete and restore without tenant.
    Result<RecordMap> create(std::string_view model, core::ValueMap data) const;
    Result<std::optional<RecordMap>> read(std::string_view model, core::Value id, Tenant tenant_id = {},
                                          bool include_deleted = false) const;
    Result<RecordMap> update(std::string_view model, core::Value id, core::ValueMap data) const;
    // `delete`: whether a row was deleted (or, with a soft-delete column, tombstoned).
    Result<bool> remove(std::string_view model, core::Value id) const;
    Result<RecordMap> upsert(std::string_view model, core::ValueMap data) const;
    Result<bool> restore(std::string_view model, core::Value id) const;

    // Listing and aggregation, without tenant except for count.
    Result<std::vector<RecordMap>> list(std::string_view model, ListOptions options = {}) const;
    Result<std::int64_t> count(std::string_view model, Filters filters = {}, Tenant tenant_id = {},
                               bool include_deleted = false) const;
    Result<std::vector<core::ValueMap>> count_by(std::string_view model, std::string_view group_by,
                                                 Filters filters = {}) const;
    Result<std::vector<core::ValueMap>> sum_by(std::string_view model, std::string_view field, std::string_view group_by,
                                               Filters filters = {}) const;
    Result<std::vector<core::ValueMap>> aggregate(std::string_view model, std::vector<AggregateSpec> specs,
                                                  std::vector<std::string> group_by, Filters filters = {}) const;
    Result<std::vector<RecordMap>> bulk_create(std::string_view model, std::vector<core::ValueMap> items) const;

    // Raw SQL through the engine's blocking bridge (not the drive step).
    Result<Rows> execute_raw_blocking(std::string_view sql, std::vector<core::Value> params = {}) const;

    // The drive step every operation above runs through.
    template <class T>
    Result<T> run_blocking(boost::asio::awaitable<Result<T>> op) const {
        return run_blocking_on(*runtime_, std::move(op));
    }
    // The same with every step of `op` under `clearance` (UnderClearance).
    template <class T>
    Result<T> run_blocking_as(DataClassification clearance, boost::asio::awaitable<Result<T>> op) const {
        return run_blocking_on(*runtime_, std::move(op), false, UnderClearance{clearance});
    }

    // A transaction on the facade's runtime (the reservoir check first); see
    // TarnWellTransactionSync.
    Result<TarnWellTransactionSync> transaction() const { return TarnWellTransactionSync::begin(express_, runtime_); }
    // A row stream of `sql` in batches of `batch_size`, paged by `key_column`
    // when given (MySQL and SQLite); see RowStreamSync.
    Result<std::unique_ptr<RowStreamSync>> stream(std::string sql, std::vector<core::Value> params,
                                                  std::size_t batch_size,
                                                  std::optional<std::string> key_column = {}) const {
        return RowStreamSync::open(express_, runtime_, std::move(sql), std::move(params), batch_size,
                                   std::move(key_column));
    }

private:
    TarnWellExpressSync(std::shared_ptr<async::Runtime> runtime, std::shared_ptr<TarnWellExpress> express)
        : runtime_(std::move(runtime)), express_(std::move(express)) {}

    // Declared first, so the engine goes before the runtime it runs on.
    std::shared_ptr<async::Runtime> runtime_;
    std::shared_ptr<TarnWellExpress> express_;
};

}  // namespace vantiro::tarnwell
