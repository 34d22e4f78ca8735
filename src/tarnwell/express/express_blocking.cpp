/*
 * Lets synchronous callers run express operations to completion. A function here moves its
 * arguments into the matching TarnWellExpress coroutine and hands the resulting awaitable to
 * run_bridged, whose result goes back as it is. The bulk update and bulk delete first choose
 * between the scoped and the unscoped operation by whether a tenant was given. No state is kept
 * here, so the order of calls matters only as far as the express object itself cares.
 */
#include "tarnwell/express/express_blocking.hpp"

#include "tarnwell/run/blocking_bridge.hpp"

namespace vantiro::tarnwell {

ExpressResult<std::optional<RecordMap>> run_blocking_express_read(const std::shared_ptr<TarnWellExpress>& express,
                                                                  std::string model, core::Value id,
                                                                  TarnWellExpress::Tenant tenant, bool include_deleted) {
    // Calling read only builds the awaitable; its body runs once the bridge drives it. The
    // arguments are moved into the coroutine's by-value parameters, but the object is reached
    // through a plain this pointer, so the caller's shared_ptr must be non-null and stay alive
    // until this returns.
    return run_bridged(express->read(std::move(model), std::move(id), std::move(tenant), include_deleted));
}

ExpressResult<std::int64_t> run_blocking_express_count(const std::shared_ptr<TarnWellExpress>& express, std::string model,
                                                       TarnWellExpress::Filters filters, TarnWellExpress::Tenant tenant,
                                                       bool include_deleted) {
    return run_bridged(express->count(std::move(model), std::move(filters), std::move(tenant), include_deleted));
}

ExpressResult<std::vector<RecordMap>> run_blocking_express_list(const std::shared_ptr<TarnWellExpress>& express,
                                                                std::string model, ListOptions options,
                                                                TarnWellExpress::Tenant tenant) {
    // Unlike read and count, there is no separate flag for soft-deleted rows: ListOptions carries
    // include_deleted itself.
    return run_bridged(express->list(std::move(model), std::move(options), std::move(tenant)));
}

ExpressResult<bool> run_blocking_express_delete(const std::shared_ptr<TarnWellExpress>& express, std::string model,
                                                core::Value id, TarnWellExpress::Tenant tenant) {
    // An absent tenant is passed straight on, which is just what TarnWellExpress::remove does, so
    // no branch is needed here. A false result means that no row was affected, which is different
    // from an error.
    return run_bridged(express->delete_with_tenant(std::move(model), std::move(id), std::move(tenant)));
}

ExpressResult<bool> run_blocking_express_restore(const std::shared_ptr<TarnWellExpress>& express, std::string model,
                                                 core::Value id, TarnWellExpress::Tenant tenant) {
    return run_bridged(express->restore_with_tenant(std::move(model), std::move(id), std::move(tenant)));
}

ExpressResult<std::vector<core::ValueMap>> run_blocking_express_count_by(const std::shared_ptr<TarnWellExpress>& express,
                                                                        std::string model, std::string group_by,
                                                                        TarnWellExpress::Filters filters,
                                                                        TarnWellExpress::Tenant tenant) {
    return run_bridged(express->count_by(std::move(model), std::move(group_by), std::move(filters), std::move(tenant)));
}

ExpressResult<std::vector<core::ValueMap>> run_blocking_express_sum_by(const std::shared_ptr<TarnWellExpress>& express,
                                                                      std::string model, std::string field,
                                                                      std::string group_by,
                                                                      TarnWellExpress::Filters filters,
                                                                      TarnWellExpress::Tenant tenant) {
    // The field and the grouping column are both plain strings, so the compiler cannot catch a
    // swap. With field "amount" and group_by "status" the amounts are added up per status.
    return run_bridged(
        express->sum_by(std::move(model), std::move(field), std::move(group_by), std::move(filters), std::move(tenant)));
}

ExpressResult<std::vector<core::ValueMap>> run_blocking_express_aggregate(
    const std::shared_ptr<TarnWellExpress>& express, std::string model, std::vector<AggregateSpec> specs,
    std::vector<std::string> group_by, TarnWellExpress::Filters filters, TarnWellExpress::Tenant tenant) {
    return run_bridged(express->aggregate(std::move(model), std::move(specs), std::move(group_by), std::move(filters),
                                          std::move(tenant)));
}

ExpressResult<BulkResult> run_blocking_express_bulk_update(const std::shared_ptr<TarnWellExpress>& express,
                                                           std::string model, TarnWellExpress::Tenant tenant,
                                                           TarnWellExpress::Filters filters, core::ValueMap patch) {
    // Only the presence of a tenant is tested, not its text. Without one the call must go to the
    // unscoped form, which refuses multi-tenant models, so leaving out the tenant cannot turn into
    // an update across all tenants.
    if (!tenant) return run_bridged(express->bulk_update(std::move(model), std::move(filters), std::move(patch)));
    return run_bridged(
        express->bulk_update_with_tenant(std::move(model), std::move(tenant), std::move(filters), std::move(patch)));
}

ExpressResult<BulkResult> run_blocking_express_bulk_delete(const std::shared_ptr<TarnWellExpress>& express,
                                                           std::string model, TarnWellExpress::Tenant tenant,
                                                           std::vector<FilterCondition> filters) {
    // Same choice as in the bulk update. The filters are a plain vector here, not an optional one,
    // because a bulk delete needs at least one condition besides the tenant.
    if (!tenant) return run_bridged(express->bulk_delete(std::move(model), std::move(filters)));
    return run_bridged(express->bulk_delete_with_tenant(std::move(model), std::move(tenant), std::move(filters)));
}

ExpressResult<BulkResult> run_blocking_express_bulk_upsert(const std::shared_ptr<TarnWellExpress>& express,
                                                           std::string model, std::vector<core::ValueMap> records,
                                                           std::optional<std::vector<std::string>> conflict_columns) {
    return run_bridged(express->bulk_upsert(std::move(model), std::move(records), std::move(conflict_columns)));
}

ExpressResult<TarnWellTransaction> run_blocking_express_transaction(const std::shared_ptr<TarnWellExpress>& express) {
    // The transaction is moved out to the caller and outlives this call, so the caller has to
    // finish it; it occupies one pooled connection.
    return run_bridged(express->transaction());
}

namespace {
// Adapts close, which yields nothing, to the Result shape the other operations give run_bridged.
// The shared_ptr is taken by value so that the coroutine frame owns a reference to the express
// object while close is suspended.
boost::asio::awaitable<ExpressResult<base::Unit>> close_express(std::shared_ptr<TarnWellExpress> express) {
    co_await express->close();
    co_return base::Unit{};
}
}  // namespace

// The coroutine can only return Unit, so there is no close error to report and the result is
// dropped.
void run_blocking_express_close(const std::shared_ptr<TarnWellExpress>& express) {
    (void)run_bridged(close_express(express));
}

}  // namespace vantiro::tarnwell
