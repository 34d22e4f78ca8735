/*
 * Gives synchronous code an express API that owns its runtime. Opening creates a current-thread
 * runtime and opens the engine on it, and later calls block while the express coroutine runs. The
 * runtime and the express object are tied together: the engine's tasks and connections live on
 * that runtime, so the destructor lets go of the express object first and the runtime last. Raw
 * SQL is the exception, going directly to the engine's own blocking call.
 */
#include "tarnwell/express/express_sync.hpp"

#include <fmt/format.h>

namespace vantiro::tarnwell {

namespace {

// Wraps close, which yields nothing, in a Result so that run_blocking_on can take it. The by-value
// shared_ptr keeps the express object alive until the coroutine has finished.
boost::asio::awaitable<base::Result<base::Unit, TarnWellError>> close_of(std::shared_ptr<TarnWellExpress> express) {
    co_await express->close();
    co_return base::Unit{};
}

}  // namespace

base::Result<std::unique_ptr<TarnWellExpressSync>, TarnWellError> TarnWellExpressSync::open(std::string database_url,
                                                                                          bool auto_migrate) {
    // The engine's background tasks must land on the facade's runtime, never
    // on a runtime the caller happens to be on.
    if (async::inside_runtime()) return base::unexpected(TarnWellError::config(std::string(kNestedRuntimeRefusal)));
    async::RuntimeOptions options;
    // No worker thread drives this flavor in the background: its tasks advance while some thread
    // blocks on it, which is why the destructor has to give them a last turn.
    options.flavor = async::RuntimeFlavor::CurrentThread;
    options.thread_name = "tarnwell-express-sync";
    auto runtime = async::Runtime::create(options);
    if (!runtime) return base::unexpected(TarnWellError::config(fmt::format("failed to create runtime: {}", runtime.error().message)));
    std::shared_ptr<async::Runtime> own = std::move(*runtime);
    // Opening has to run on the new runtime, since whatever the engine starts or connects
    // meanwhile is bound to the runtime it runs on.
    auto express = async::block_on(*own, TarnWellExpress::open(std::move(database_url), auto_migrate));
    if (!express) {
        // No facade exists on this path, so its destructor will not wind anything down; the
        // runtime is stopped here before the open error is handed back.
        own->shutdown();
        return base::unexpected(std::move(express).error());
    }
    return std::unique_ptr<TarnWellExpressSync>(new TarnWellExpressSync(std::move(own), std::move(*express)));
}

TarnWellExpressSync::~TarnWellExpressSync() {
    // Must come before the turn given below, because the tasks are told to stop only when the
    // engine goes. If someone else still holds the express object, this drops just one reference
    // and the engine lives on.
    express_.reset();
    // The engine's tasks were told to stop as it went; they end when they next
    // run. Until then they hold the pools, whose connections hold this
    // runtime: unless this thread cannot drive it, they get that turn now.
    auto current = async::current_runtime();
    // Outside every runtime current is null, so this is false and the next test depends on
    // runs_runtime_handlers alone. On a multi-threaded runtime it is true and blocking is allowed
    // even inside a handler; inside a handler of a single-threaded one the turn is skipped.
    const bool multi_threaded = current && current->flavor() == async::RuntimeFlavor::MultiThread;
    if ((multi_threaded || !async::runs_runtime_handlers()) && !runtime_->is_shut_down()) {
        try {
            // The runtime may still stop between the check above and this call. The exception is
            // caught because destructors are noexcept by default, and letting it escape would end
            // the process.
            async::block_on(*runtime_, bridge_detail::let_follow_ups_run());
        } catch (const async::RuntimeStopped&) {
        }
    }
    runtime_.reset();
}

// With auto-migration on, each registration runs the whole table batch again: registering three
// models on a fresh engine runs it for one, then two, then three models. IF NOT EXISTS makes the
// repeats harmless. When creating the tables fails, the error is returned but the model stays
// registered.
base::Result<base::Unit, TarnWellError> TarnWellExpressSync::register_model(ModelDefinition model) const {
    auto registered = express_->register_model(std::move(model));
    if (!registered) return base::unexpected(std::move(registered).error());
    if (!express_->auto_migrate()) return base::Unit{};
    return create_tables();
}

base::Result<base::Unit, TarnWellError> TarnWellExpressSync::create_tables() const {
    return run_blocking(express_->create_tables());
}

// Names the runtime explicitly and discards whatever comes back, so a caller gets no sign of
// failure. The facade keeps its express object and runtime; they are released in the destructor.
void TarnWellExpressSync::close() const { (void)run_blocking_on(*runtime_, close_of(express_), true); }

base::Result<RecordMap, TarnWellError> TarnWellExpressSync::create(std::string_view model, core::ValueMap data) const {
    return run_blocking(express_->create(std::string(model), std::move(data)));
}

// This and count are the only calls here that accept a tenant; the others run without a scope.
base::Result<std::optional<RecordMap>, TarnWellError> TarnWellExpressSync::read(std::string_view model, core::Value id,
                                                                               Tenant tenant_id,
                                                                               bool include_deleted) const {
    return run_blocking(express_->read(std::string(model), std::move(id), std::move(tenant_id), include_deleted));
}

base::Result<RecordMap, TarnWellError> TarnWellExpressSync::update(std::string_view model, core::Value id,
                                                                  core::ValueMap data) const {
    return run_blocking(express_->update(std::string(model), std::move(id), std::move(data)));
}

base::Result<bool, TarnWellError> TarnWellExpressSync::remove(std::string_view model, core::Value id) const {
    return run_blocking(express_->delete_with_tenant(std::string(model), std::move(id), std::nullopt));
}

base::Result<RecordMap, TarnWellError> TarnWellExpressSync::upsert(std::string_view model, core::ValueMap data) const {
    return run_blocking(express_->upsert(std::string(model), std::move(data)));
}

base::Result<bool, TarnWellError> TarnWellExpressSync::restore(std::string_view model, core::Value id) const {
    return run_blocking(express_->restore_with_tenant(std::string(model), std::move(id), std::nullopt));
}

// Soft-deleted rows are requested through options.include_deleted, as there is no separate
// argument.
base::Result<std::vector<RecordMap>, TarnWellError> TarnWellExpressSync::list(std::string_view model,
                                                                             ListOptions options) const {
    return run_blocking(express_->list(std::string(model), std::move(options), std::nullopt));
}

base::Result<std::int64_t, TarnWellError> TarnWellExpressSync::count(std::string_view model, Filters filters,
                                                                    Tenant tenant_id, bool include_deleted) const {
    return run_blocking(express_->count(std::string(model), std::move(filters), std::move(tenant_id), include_deleted));
}

base::Result<std::vector<core::ValueMap>, TarnWellError> TarnWellExpressSync::count_by(std::string_view model,
                                                                                      std::string_view group_by,
                                                                                      Filters filters) const {
    return run_blocking(express_->count_by(std::string(model), std::string(group_by), std::move(filters), std::nullopt));
}

base::Result<std::vector<core::ValueMap>, TarnWellError> TarnWellExpressSync::sum_by(std::string_view model,
                                                                                    std::string_view field,
                                                                                    std::string_view group_by,
                                                                                    Filters filters) const {
    return run_blocking(express_->sum_by(std::string(model), std::string(field), std::string(group_by),
                                         std::move(filters), std::nullopt));
}

base::Result<std::vector<core::ValueMap>, TarnWellError> TarnWellExpressSync::aggregate(
    std::string_view model, std::vector<AggregateSpec> specs, std::vector<std::string> group_by, Filters filters) const {
    return run_blocking(express_->aggregate(std::string(model), std::move(specs), std::move(group_by),
                                            std::move(filters), std::nullopt));
}

// Items go into one INSERT, so the returned rows can be matched to them by position.
base::Result<std::vector<RecordMap>, TarnWellError> TarnWellExpressSync::bulk_create(
    std::string_view model, std::vector<core::ValueMap> items) const {
    return run_blocking(express_->bulk_create(std::string(model), std::move(items)));
}

// Skips the express object's own operations: nothing here adds a tenant condition or counts a
// write for the cached reads. The SQL text is passed as a view, so it must stay valid for the
// whole call.
base::Result<Rows, TarnWellError> TarnWellExpressSync::execute_raw_blocking(std::string_view sql,
                                                                           std::vector<core::Value> params) const {
    return express_->engine()->execute_raw_blocking(sql, std::move(params));
}

}  // namespace vantiro::tarnwell
