/*
 * Puts locking, write checks, timing and failure handling around a database engine, its express
 * API and named outside sources. A record method prepares an express operation and hands it to
 * recorded(), which takes the engine lock, checks writes, awaits the operation and logs the
 * result. fetch() consults the source's breaker, calls the adapter with the sources mutex
 * released, then finds the entry again to store the outcome. The two plain mutexes let breaker()
 * and the poison checks answer without waiting for the engine lock, and neither is held across a
 * co_await.
 */
#include "tarnwell/fabric/data_fabric.hpp"

#include <fmt/format.h>

#include "base/diag/event.hpp"
#include "base/redact/database_error.hpp"
#include "tarnwell/statements/ddl.hpp"
#include "tarnwell/tenancy/reservoir.hpp"

namespace vantiro::tarnwell {

namespace asio = boost::asio;

std::string_view breaker_state_name(BreakerState state) noexcept {
    switch (state) {
        case BreakerState::Closed: return "Closed";
        case BreakerState::Open: return "Open";
        case BreakerState::HalfOpen: return "HalfOpen";
    }
    // Reached only by a value outside the enumerators; it gives every path a return value.
    return "Closed";
}

TarnWellError auto_migrate_failure(std::string_view model, const TarnWellError& error) {
    std::string message = fmt::format("auto_migrate failed for model '{}': {}", model, error.to_string());
    std::optional<std::string> sql;
    if (error.kind() == TarnWellErrorKind::DdlFailed) {
        // Field 0 is the message and field 1 the optional SQL, the layout also built below. An
        // error with a single field therefore has no SQL to pass on.
        if (error.fields().size() > 1) sql = error.fields()[1];
    } else if (error.kind() == TarnWellErrorKind::Database && error.driver_error()) {
        std::string text = redact::redact_database_error(*error.driver_error());
        if (!text.empty()) sql = std::move(text);
    }
    std::vector<std::string> fields{std::move(message)};
    if (sql) fields.push_back(std::move(*sql));
    return TarnWellError::with_fields(TarnWellErrorKind::DdlFailed, std::move(fields));
}

// The order of the initializers matters. express_ reads the mode from the parameter before it is
// moved into options_, and logger_ reads the threshold from options_ after the move. The members
// must stay declared in this order.
DataFabricEngine::DataFabricEngine(std::shared_ptr<TarnWell> engine, FabricOptions options)
    : engine_(std::move(engine)),
      express_(TarnWellExpress::over(engine_, options.auto_migrate != AutoMigrateMode::Off)),
      options_(std::move(options)),
      logger_(std::make_shared<QueryEngine>(options_.slow_query_threshold)) {
    // now() calls the clock without testing it, and calling an empty std::function throws.
    if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
}

// The constructor is private, which rules out make_shared here.
std::shared_ptr<DataFabricEngine> DataFabricEngine::over(std::shared_ptr<TarnWell> engine, FabricOptions options) {
    return std::shared_ptr<DataFabricEngine>(new DataFabricEngine(std::move(engine), std::move(options)));
}

DataFabricEngine::Op<std::shared_ptr<DataFabricEngine>> DataFabricEngine::open(FabricOptions options) {
    TarnWellConfig config = config_from_env(options.database_url);
    config.enable_lightweight_pool = true;
    if (options.auto_migrate != AutoMigrateMode::Off && options.database_url == "sqlite::memory:") {
        config.pool_size = PoolSize::fixed(1);
    }
    auto engine = co_await TarnWell::open(std::move(config));
    if (!engine) co_return base::unexpected(std::move(engine).error());
    co_return over(std::move(*engine), std::move(options));
}

// Record operations use the binding held by the express object, while fetch() bypasses express and
// checks the copy kept here.
void DataFabricEngine::bind_reservoir(std::optional<std::string> reservoir) {
    express_->bind_reservoir(reservoir);
    reservoir_ = std::move(reservoir);
}

// --- models ------------------------------------------------------------------------

void DataFabricEngine::mark_schema_poisoned(std::string_view model) {
    std::lock_guard lock(poison_mutex_);
    // Adding a name twice changes nothing, and no method removes one, so a poisoned name stays
    // refused for the life of this object.
    poisoned_models_.emplace(model);
}

bool DataFabricEngine::is_schema_poisoned(std::string_view model) const {
    std::lock_guard lock(poison_mutex_);
    return poisoned_models_.find(model) != poisoned_models_.end();
}

DataFabricEngine::Op<base::Unit> DataFabricEngine::register_model(ModelDefinition model) {
    auto permit = co_await lock_.acquire();
    // Copied because model is moved into the engine below, while the name is still needed for
    // poisoning and error messages.
    const std::string name = model.name;
    if (is_schema_poisoned(name)) co_return base::unexpected(TarnWellError::make(TarnWellErrorKind::SchemaPoisoned, name));
    auto registered = engine_->register_model(std::move(model));
    if (!registered) co_return base::unexpected(std::move(registered).error());
    if (options_.auto_migrate == AutoMigrateMode::Off) co_return base::Unit{};
    auto statements = build_table_ddl(**registered);
    std::optional<TarnWellError> failure;
    if (!statements) {
        failure = std::move(statements).error();
    } else {
        // Stops at the first failure. Statements that already ran are not undone here; as they use
        // IF NOT EXISTS, a later attempt can run them again.
        for (auto& statement : *statements) {
            auto ran = co_await engine_->execute_statement(std::move(statement));
            if (!ran) {
                failure = std::move(ran).error();
                break;
            }
        }
    }
    if (!failure) co_return base::Unit{};
    switch (options_.auto_migrate) {
        // The caller sees success in this mode, so only the log, is_schema_poisoned() or a second
        // registration reveals the failure.
        case AutoMigrateMode::Warn:
            mark_schema_poisoned(name);
            VANTIRO_WARN("vantiro_tarnwell::fabric",
                         "auto_migrate=Warn: DDL failed for model; schema marked poisoned. Subsequent register attempts "
                         "will return SchemaPoisoned without re-attempting DDL (issue #674).",
                         diag::str("model", name), diag::str("error", failure->to_string()));
            co_return base::Unit{};
        case AutoMigrateMode::Strict:
            mark_schema_poisoned(name);
            co_return base::unexpected(auto_migrate_failure(name, *failure));
        // On leaves the switch to return the database error unchanged. Off has already returned
        // above and is listed to keep the switch complete.
        case AutoMigrateMode::On:
        case AutoMigrateMode::Off: break;
    }
    co_return base::unexpected(std::move(*failure));
}

asio::awaitable<std::optional<DataClassification>> DataFabricEngine::classify_field(std::string model, std::string field) {
    auto permit = co_await lock_.acquire();
    auto found = engine_->model_registry().find(model);
    if (!found) co_return std::nullopt;
    for (const FieldDef& f : found->fields) {
        if (f.name == field) co_return f.classification;
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<RetentionAction>> DataFabricEngine::check_retention(std::string field, std::uint32_t age_days) {
    auto permit = co_await lock_.acquire();
    if (!retention_) co_return std::nullopt;
    co_return retention_->check(field, age_days);
}

// An empty optional removes the current policy. The engine lock keeps the swap apart from a
// running check_retention().
asio::awaitable<void> DataFabricEngine::set_retention_policy(std::optional<DataRetentionEnforcer> policy) {
    auto permit = co_await lock_.acquire();
    retention_ = std::move(policy);
}

asio::awaitable<bool> DataFabricEngine::has_retention_policy() {
    auto permit = co_await lock_.acquire();
    co_return retention_.has_value();
}

// --- sources ------------------------------------------------------------------------------

DataFabricEngine::Op<base::Unit> DataFabricEngine::register_source(std::string name,
                                                                   std::shared_ptr<SourceAdapter> adapter) {
    auto permit = co_await lock_.acquire();
    // Needed besides the engine lock because breaker() reads the map under this mutex alone.
    std::lock_guard lock(sources_mutex_);
    if (sources_.find(name) != sources_.end()) {
        co_return base::unexpected(TarnWellError::config(fmt::format("source adapter already registered: {}", name)));
    }
    // The defaults give a closed breaker with no failures, so the first fetch goes to the source.
    SourceEntry entry;
    entry.adapter = std::move(adapter);
    sources_.emplace(std::move(name), std::move(entry));
    co_return base::Unit{};
}

asio::awaitable<std::vector<std::string>> DataFabricEngine::source_names() {
    auto permit = co_await lock_.acquire();
    std::lock_guard lock(sources_mutex_);
    std::vector<std::string> names;
    names.reserve(sources_.size());
    for (const auto& [name, entry] : sources_) names.push_back(name);
    co_return names;
}

// Skips the engine lock, so it can answer while a fetch is running and may then show HalfOpen. An
// Open state stays Open however much time passes, until a fetch moves it on.
std::optional<BreakerSnapshot> DataFabricEngine::breaker(const std::string& name) const {
    std::lock_guard lock(sources_mutex_);
    auto it = sources_.find(name);
    if (it == sources_.end()) return std::nullopt;
    return BreakerSnapshot{it->second.state, it->second.failure_count, it->second.cached.has_value()};
}

DataFabricEngine::Op<FabricFetch> DataFabricEngine::fetch(std::string name, std::optional<std::string> query) {
    auto permit = co_await lock_.acquire();
    if (auto access = check_reservoir_access(reservoir_); !access) {
        co_return base::unexpected(std::move(access).error());
    }
    const auto not_found = [&name] {
        return TarnWellError::make(TarnWellErrorKind::NotFound, fmt::format("source adapter not registered: {}", name));
    };
    std::shared_ptr<SourceAdapter> adapter;
    {
        // The gate: an open breaker passes a fetch only once the reset time
        // has passed since the last failure; otherwise the cached value or a
        // refusal answers without reaching the source.
        std::lock_guard lock(sources_mutex_);
        auto it = sources_.find(name);
        if (it == sources_.end()) co_return base::unexpected(not_found());
        SourceEntry& entry = it->second;
        if (entry.state == BreakerState::Open) {
            const auto at = now();
            // With the 30 s timeout and a last failure at 100 s, a fetch at 129 s is still held
            // back and one at 130 s tries the source.
            const bool waited = entry.last_failure && at > *entry.last_failure &&
                                at - *entry.last_failure >= entry.reset_timeout;
            if (waited) {
                entry.state = BreakerState::HalfOpen;
            } else if (entry.cached) {
                // Returns a copy, so the cached value remains for further fetches while the
                // breaker is open.
                co_return FabricFetch{*entry.cached, true};
            } else {
                co_return base::unexpected(TarnWellError::config(
                    fmt::format("circuit breaker open for source '{}' (failures: {}, state: {})", name,
                                entry.failure_count, breaker_state_name(BreakerState::Open))));
            }
        }
        // Closed and half-open breakers both get here. The shared_ptr copy keeps the adapter
        // usable after the mutex is released.
        adapter = entry.adapter;
    }
    // The sources mutex must be free here, since a coroutine may resume on another thread and a
    // std::mutex has to be unlocked by the thread that locked it. The engine lock stays held, so
    // other operations wait for the source.
    auto fetched = co_await adapter->fetch(std::move(query));
    std::lock_guard lock(sources_mutex_);
    auto it = sources_.find(name);
    if (it == sources_.end()) co_return base::unexpected(not_found());
    SourceEntry& entry = it->second;
    if (fetched) {
        entry.failure_count = 0;
        entry.state = BreakerState::Closed;
        entry.last_success = now();
        // Copied into the cache before the next line moves the value out to the caller.
        entry.cached = *fetched;
        co_return FabricFetch{std::move(*fetched), false};
    }
    // Only a success resets the count. Failures 1 and 2 leave the breaker closed and failure 3
    // opens it. If the half-open trial then fails, the count is 4, still at or above 3, so the
    // breaker opens again at once and the wait restarts from the new failure time.
    entry.failure_count += 1;
    entry.last_failure = now();
    if (entry.failure_count >= entry.failure_threshold) entry.state = BreakerState::Open;
    co_return base::unexpected(std::move(fetched).error());
}

// --- records ---------------------------------------------------------------------------------

template <class T>
DataFabricEngine::Op<T> DataFabricEngine::recorded(const char* operation, std::string model, const core::ValueMap* body,
                                                   asio::awaitable<base::Result<T, TarnWellError>> op) {
    // op arrives as an awaitable and is awaited only after the lock is held and the guard has
    // passed. When the guard refuses, it is dropped without being awaited.
    auto permit = co_await lock_.acquire();
    const std::string_view name(operation);
    // Writes are recognised by these exact names, so a new kind of write has to be added here or
    // it skips the guard.
    if (name == "create" || name == "update" || name == "delete") {
        if (auto guard = check_fabric_write(integrity_, FabricWrite{name, model, body}); !guard) {
            co_return base::unexpected(std::move(guard).error());
        }
    }
    // Taken after the lock is held, so time spent queueing behind other operations does not count
    // towards a slow query. A refused write returns earlier and is not logged.
    const auto start = std::chrono::steady_clock::now();
    auto result = co_await std::move(op);
    logger_.record_query(name, model, start, result.has_value());
    co_return result;
}

DataFabricEngine::Op<RecordMap> DataFabricEngine::create(std::string model, std::optional<core::ValueMap> data) {
    // A null body means that no data was given, which the guard can tell from an empty map. The
    // pointer refers to data in this coroutine's frame, which outlives the awaited call; express
    // gets a separate copy, so moving that copy leaves the guard's view intact.
    const core::ValueMap* body = data ? &*data : nullptr;
    core::ValueMap record = data ? *data : core::ValueMap{};
    // The order in which arguments are evaluated is unspecified, so model is copied for both uses;
    // moving it into one could leave the other empty.
    co_return co_await recorded<RecordMap>("create", model, body, express_->create(model, std::move(record)));
}

// A missing record is a successful result here and is logged as such.
DataFabricEngine::Op<std::optional<RecordMap>> DataFabricEngine::read(std::string model, core::Value id) {
    co_return co_await recorded<std::optional<RecordMap>>("read", model, nullptr, express_->read(model, std::move(id)));
}

DataFabricEngine::Op<RecordMap> DataFabricEngine::update(std::string model, core::Value id,
                                                         std::optional<core::ValueMap> data) {
    const core::ValueMap* body = data ? &*data : nullptr;
    core::ValueMap patch = data ? *data : core::ValueMap{};
    // Unlike model, id is used once in this expression, so it can be moved.
    co_return co_await recorded<RecordMap>("update", model, body, express_->update(model, std::move(id), std::move(patch)));
}

DataFabricEngine::Op<bool> DataFabricEngine::remove(std::string model, core::Value id) {
    // Logged as "delete", the name recorded() matches; calling it "remove" would bypass the write
    // guard.
    co_return co_await recorded<bool>("delete", model, nullptr, express_->remove(model, std::move(id)));
}

DataFabricEngine::Op<std::vector<RecordMap>> DataFabricEngine::list(std::string model, ListOptions options) {
    co_return co_await recorded<std::vector<RecordMap>>("list", model, nullptr, express_->list(model, std::move(options)));
}

// Like read and list, this is not a guarded name, so close() does not make the write guard refuse
// it.
DataFabricEngine::Op<std::int64_t> DataFabricEngine::count(std::string model) {
    co_return co_await recorded<std::int64_t>("count", model, nullptr, express_->count(model));
}

asio::awaitable<void> DataFabricEngine::close() {
    // Set before waiting for the lock, so writes already queued ahead of close() are refused when
    // their turn comes. An operation that is already running finishes first, and only then are the
    // pools closed.
    integrity_.closed.store(true, std::memory_order_release);
    auto permit = co_await lock_.acquire();
    co_await engine_->close();
}

}  // namespace vantiro::tarnwell
