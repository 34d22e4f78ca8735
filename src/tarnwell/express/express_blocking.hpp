#pragma once
// The express operations for synchronous callers on any thread, each run to
// completion through the engine's blocking bridge (run/blocking_bridge.hpp):
// on a single-threaded runtime of the bridge outside every runtime, in place on a multi-threaded
// runtime, on the bridge's own thread from a single-threaded runtime's
// thread. Results and errors are the express operation's, unchanged. The
// express object must stay alive for the call (the caller holds it).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnwell/express/express.hpp"

namespace vantiro::tarnwell {

template <class T>
using ExpressResult = base::Result<T, TarnWellError>;

ExpressResult<std::optional<RecordMap>> run_blocking_express_read(const std::shared_ptr<TarnWellExpress>& express,
                                                                  std::string model, core::Value id,
                                                                  TarnWellExpress::Tenant tenant = {},
                                                                  bool include_deleted = false);
ExpressResult<std::int64_t> run_blocking_express_count(const std::shared_ptr<TarnWellExpress>& express, std::string model,
                                                       TarnWellExpress::Filters filters = {},
                                                       TarnWellExpress::Tenant tenant = {}, bool include_deleted = false);
ExpressResult<std::vector<RecordMap>> run_blocking_express_list(const std::shared_ptr<TarnWellExpress>& express,
                                                                std::string model, ListOptions options = {},
                                                                TarnWellExpress::Tenant tenant = {});
ExpressResult<bool> run_blocking_express_delete(const std::shared_ptr<TarnWellExpress>& express, std::string model,
                                                core::Value id, TarnWellExpress::Tenant tenant = {});
ExpressResult<bool> run_blocking_express_restore(const std::shared_ptr<TarnWellExpress>& express, std::string model,
                                                 core::Value id, TarnWellExpress::Tenant tenant = {});
ExpressResult<std::vector<core::ValueMap>> run_blocking_express_count_by(const std::shared_ptr<TarnWellExpress>& express,
                                                                        std::string model, std::string group_by,
                                                                        TarnWellExpress::Filters filters = {},
                                                                        TarnWellExpress::Tenant tenant = {});
ExpressResult<std::vector<core::ValueMap>> run_blocking_express_sum_by(const std::shared_ptr<TarnWellExpress>& express,
                                                                      std::string model, std::string field,
                                                                      std::string group_by,
                                                                      TarnWellExpress::Filters filters = {},
                                                                      TarnWellExpress::Tenant tenant = {});
ExpressResult<std::vector<core::ValueMap>> run_blocking_express_aggregate(
    const std::shared_ptr<TarnWellExpress>& express, std::string model, std::vector<AggregateSpec> specs,
    std::vector<std::string> group_by, TarnWellExpress::Filters filters = {}, TarnWellExpress::Tenant tenant = {});
// The unscoped forms refuse multi-tenant models, as the express API does.
ExpressResult<BulkResult> run_blocking_express_bulk_update(const std::shared_ptr<TarnWellExpress>& express,
                                                           std::string model, TarnWellExpress::Tenant tenant,
                                                           TarnWellExpress::Filters filters, core::ValueMap patch);
ExpressResult<BulkResult> run_blocking_express_bulk_delete(const std::shared_ptr<TarnWellExpress>& express,
                                                           std::string model, TarnWellExpress::Tenant tenant,
                                                           std::vector<FilterCondition> filters);
// The unscoped bulk upsert (an empty write scope): all or nothing.
ExpressResult<BulkResult> run_blocking_express_bulk_upsert(const std::shared_ptr<TarnWellExpress>& express,
                                                           std::string model, std::vector<core::ValueMap> records,
                                                           std::optional<std::vector<std::string>> conflict_columns = {});
// Begins a transaction (the reservoir check first) on a connection of the
// primary pool; dropped unfinished, it is rolled back.
ExpressResult<TarnWellTransaction> run_blocking_express_transaction(const std::shared_ptr<TarnWellExpress>& express);
// Stops the engine's background tasks and closes its pools; idempotent, no error.
void run_blocking_express_close(const std::shared_ptr<TarnWellExpress>& express);

}  // namespace vantiro::tarnwell
