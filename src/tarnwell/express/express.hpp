#pragma once
// TarnWellExpress: record operations on the registered models of an engine
// without building a workflow. Create, read by key, update, delete and
// restore one record; list, count and group rows by filter. Every operation
// of a multi-tenant model runs inside one tenant: the tenant goes into the
// tenant column on a write and into the WHERE of every statement that reads,
// changes or removes rows (read-backs after a write included), and each such
// statement is proven confined before it runs. Records come back masked for
// the calling thread's clearance. With a query cache on the engine, reads by
// key are cached under keys carrying the tenant, and every write drops the
// model's entries. Thread-safe; shared through shared_ptr.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "core/value.hpp"
#include "tarnwell/error.hpp"
#include "tarnwell/express/row_stream.hpp"
#include "tarnwell/model/classification.hpp"
#include "tarnwell/statements/aggregate.hpp"
#include "tarnwell/statements/filter.hpp"
#include "tarnwell/statements/write.hpp"
#include "tarnwell/tarnwell.hpp"

namespace vantiro::core {
class DomainEventBus;
}

namespace vantiro::tarnwell {

// Who a write belongs to: the owning tenant (multi-tenant models) and the
// row's sensitivity (row-classified models). The empty scope holds neither.
struct WriteScope {
    std::optional<std::string> tenant_id;
    std::optional<DataClassification> classification;
};

// A record as the express API returns it: column name to value.
using RecordMap = core::ValueMap;

struct ListOptions {
    std::optional<std::vector<FilterCondition>> filters;
    std::optional<std::string> order_by;
    // "desc" in any letter case sorts descending; anything else ascending.
    std::optional<std::string> order_dir;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
    bool include_deleted = false;
};

// The summary of one bulk write. A bulk write is all or nothing: a result
// means the whole batch succeeded (failed is 0, no first error).
struct BulkResult {
    std::string operation;  // "bulk_update", "bulk_delete", "bulk_upsert"
    std::string model;
    std::int64_t attempted = 0;
    std::int64_t succeeded = 0;
    std::int64_t failed = 0;
    std::optional<std::string> first_error;
};

class TarnWellExpress : public std::enable_shared_from_this<TarnWellExpress> {
public:
    template <class T>
    using Op = boost::asio::awaitable<base::Result<T, TarnWellError>>;
    using Filters = std::optional<std::vector<FilterCondition>>;
    using Tenant = std::optional<std::string>;

    // Opens an engine on `database_url` with the default settings (the MySQL
    // TLS policy from the environment; one connection for an in-memory
    // SQLite database that is migrated automatically).
    static Op<std::shared_ptr<TarnWellExpress>> open(std::string database_url, bool auto_migrate);
    // The express API over an engine that is already open.
    static std::shared_ptr<TarnWellExpress> over(std::shared_ptr<TarnWell> engine, bool auto_migrate = true);

    const std::shared_ptr<TarnWell>& engine() const noexcept { return engine_; }
    bool auto_migrate() const noexcept { return auto_migrate_; }
    // Write events go to this bus when one is attached.
    void set_event_bus(std::shared_ptr<core::DomainEventBus> bus) { event_bus_ = std::move(bus); }
    // Binds the engine to a reservoir: only threads inside the same trust
    // boundary are then served.
    void bind_reservoir(std::optional<std::string> reservoir) { reservoir_ = std::move(reservoir); }

    base::Result<std::shared_ptr<const ModelDefinition>, TarnWellError> register_model(ModelDefinition model) {
        return engine_->register_model(std::move(model));
    }
    // CREATE TABLE / INDEX IF NOT EXISTS for every registered model, as one batch.
    Op<base::Unit> create_tables();
    // The engine's transaction on one pooled connection of the primary pool,
    // behind the reservoir check; the tenant form scopes its record
    // operations to one tenant. See TarnWellTransaction for commit, rollback
    // and drop.
    Op<TarnWellTransaction> transaction();
    Op<TarnWellTransaction> transaction_with_tenant(std::string tenant_id);
    // A memory-bounded read of `sql` on one connection of the primary pool
    // (see RowStream); the keyset form pages by `key_column` on MySQL and SQLite.
    Op<RowStream> stream(std::string sql, std::vector<core::Value> params, std::size_t batch_size);
    Op<RowStream> stream_keyset(std::string sql, std::string key_column, std::vector<core::Value> params,
                                std::size_t batch_size);
    // Stops the engine's background tasks and closes its pools. Idempotent.
    boost::asio::awaitable<void> close();

    Op<RecordMap> create(std::string model, core::ValueMap record);
    Op<RecordMap> create_with_tenant(std::string model, core::ValueMap record, std::string tenant_id);
    Op<RecordMap> create_scoped(std::string model, core::ValueMap record, bool validate, WriteScope scope);

    // The row with key `id`, or none. Soft-deleted rows only with `include_deleted`.
    Op<std::optional<RecordMap>> read(std::string model, core::Value id, Tenant tenant = {}, bool include_deleted = false);
    Op<std::optional<RecordMap>> read_row(std::string model, core::Value id, Tenant tenant = {},
                                          bool include_deleted = false) {
        return read(std::move(model), std::move(id), std::move(tenant), include_deleted);
    }
    Op<std::optional<RecordMap>> read_with_tenant(std::string model, core::Value id, std::string tenant_id) {
        return read(std::move(model), std::move(id), std::move(tenant_id), false);
    }

    Op<RecordMap> update(std::string model, core::Value id, core::ValueMap patch);
    Op<RecordMap> update_with_tenant(std::string model, core::Value id, core::ValueMap patch, std::string tenant_id);
    Op<RecordMap> update_scoped(std::string model, core::Value id, core::ValueMap patch, bool validate, WriteScope scope);

    // Inserts the record or updates the row with its key. With a tenant the
    // key only ever matches that tenant's row: another tenant's row with the
    // key is refused (NotFound) and left untouched.
    Op<RecordMap> upsert(std::string model, core::ValueMap record);
    Op<RecordMap> upsert_with_tenant(std::string model, core::ValueMap record, std::string tenant_id);
    Op<RecordMap> upsert_scoped(std::string model, core::ValueMap record, bool validate, WriteScope scope);

    // Whether a row was affected; a soft-delete model keeps the row, marked.
    Op<bool> remove(std::string model, core::Value id) { return delete_with_tenant(std::move(model), std::move(id), {}); }
    Op<bool> delete_with_tenant(std::string model, core::Value id, Tenant tenant);
    // Whether a tombstoned row was brought back.
    Op<bool> restore(std::string model, core::Value id) { return restore_with_tenant(std::move(model), std::move(id), {}); }
    Op<bool> restore_with_tenant(std::string model, core::Value id, Tenant tenant);

    // One multi-row INSERT of all items; the created rows, in item order.
    Op<std::vector<RecordMap>> bulk_create(std::string model, std::vector<core::ValueMap> items);
    Op<std::vector<RecordMap>> bulk_create_scoped(std::string model, std::vector<core::ValueMap> items, bool validate,
                                                  WriteScope scope);
    // Every live row matching all the filters (every live row in scope
    // without filters). The unscoped forms refuse multi-tenant models.
    Op<BulkResult> bulk_update(std::string model, Filters filters, core::ValueMap patch);
    Op<BulkResult> bulk_update_with_tenant(std::string model, Tenant tenant, Filters filters, core::ValueMap patch);
    // One update per item (its own filter and patch), all in one transaction:
    // every item's change is kept or none is. The result counts the items as
    // attempted and the rows changed as succeeded.
    struct FilteredPatch {
        std::vector<FilterCondition> filters;
        core::ValueMap fields;
    };
    Op<BulkResult> bulk_update_each(std::string model, Tenant tenant, std::vector<FilteredPatch> items);
    // Needs at least one condition besides the tenant.
    Op<BulkResult> bulk_delete(std::string model, std::vector<FilterCondition> filters);
    Op<BulkResult> bulk_delete_with_tenant(std::string model, Tenant tenant, std::vector<FilterCondition> filters);

    // Upserts every record with the dialect's native upsert, one after another
    // inside one transaction: all or nothing. `conflict_columns` may only name
    // the primary key (absent or empty: the key). Under a tenant a record whose
    // key belongs to another tenant is refused and the whole batch rolled back.
    Op<BulkResult> bulk_upsert(std::string model, std::vector<core::ValueMap> records,
                               std::optional<std::vector<std::string>> conflict_columns = {}) {
        return bulk_upsert_scoped(std::move(model), std::move(records), std::move(conflict_columns), WriteScope{});
    }
    Op<BulkResult> bulk_upsert_scoped(std::string model, std::vector<core::ValueMap> records,
                                      std::optional<std::vector<std::string>> conflict_columns, WriteScope scope);

    Op<std::vector<RecordMap>> list(std::string model, ListOptions options = {}, Tenant tenant = {});
    Op<std::int64_t> count(std::string model, Filters filters = {}, Tenant tenant = {}, bool include_deleted = false);
    Op<std::vector<core::ValueMap>> count_by(std::string model, std::string group_by, Filters filters = {},
                                             Tenant tenant = {});
    Op<std::vector<core::ValueMap>> sum_by(std::string model, std::string field, std::string group_by,
                                           Filters filters = {}, Tenant tenant = {});
    Op<std::vector<core::ValueMap>> aggregate(std::string model, std::vector<AggregateSpec> specs,
                                              std::vector<std::string> group_by, Filters filters = {},
                                              Tenant tenant = {});

    // Drops the cached reads of a model (of one tenant for a multi-tenant model).
    Op<base::Unit> invalidate_model_cache(std::string model, Tenant tenant);

    struct Target;

private:
    TarnWellExpress(std::shared_ptr<TarnWell> engine, bool auto_migrate);

    base::Result<Target, TarnWellError> resolve(std::string_view model, const Tenant& tenant) const;
    // The scope's classification and tenant written into the record, which is validated.
    base::Result<base::Unit, TarnWellError> prepare_record(const Target& target, core::ValueMap& record, bool validate,
                                                           const WriteScope& scope) const;
    // Runs an insert whose key may be generated; the row's key.
    Op<std::optional<core::Value>> insert_returning_key(const ModelDefinition& model, WriteStatement insert,
                                                        std::optional<core::Value> key);
    Op<std::optional<RecordMap>> fetch_by_key(const Target& target, core::Value key, bool include_deleted,
                                              bool from_primary);
    // What an update changed, as its event tells it: the names of the Public
    // fields, only the number of the others (an event never names a
    // classified column), and for a bulk update the rows affected.
    struct ChangeSummary {
        std::vector<std::string> disclosed;
        std::size_t classified = 0;
        std::optional<std::uint64_t> affected;
    };
    // Counts a write (writes_); whether it has more to do, which after_write
    // does: drop the model's cached reads, publish the write event.
    bool note_write();
    // Drops the model's cached reads and publishes the write event (with the
    // row count of a bulk write, or what an update changed).
    Op<base::Unit> after_write(const Target& target, std::string operation, std::optional<core::Value> key,
                               std::optional<std::int64_t> count = std::nullopt,
                               std::optional<ChangeSummary> change = std::nullopt);
    // The confined UPDATE of the rows matching the filters (live rows only),
    // and what it changes.
    base::Result<std::pair<WriteStatement, ChangeSummary>, TarnWellError> filtered_update(const Target& target,
                                                                                         Filters filters,
                                                                                         core::ValueMap patch) const;
    Op<std::vector<core::ValueMap>> run_grouped(const Target& target, StatementParts parts,
                                                std::vector<std::string> hints,
                                                std::vector<std::pair<std::string, std::string>> aliases);

    std::shared_ptr<TarnWell> engine_;
    bool auto_migrate_ = true;
    std::shared_ptr<core::DomainEventBus> event_bus_;
    std::optional<std::string> reservoir_;
    // Bumped by every write before it drops cached reads: a read that saw a
    // bump while it fetched does not leave its (possibly older) row cached.
    std::atomic<std::uint64_t> writes_{0};
    // The texts of the creates and reads by key, kept per model and shape.
    struct StatementTexts;
    std::shared_ptr<StatementTexts> texts_;
};

// The fields of an update's patch that may be written: in key order, all but
// `excluded` (the key the caller names the row by), the tenant column of a
// multi-tenant model and the classification column of a row-classified one.
core::ValueMap update_field_filter(const ModelDefinition& model, const core::ValueMap& patch,
                                   const std::optional<std::string>& excluded);

}  // namespace vantiro::tarnwell
