/*
 * Builds a Runtime and fills its store slots to suit the level that detect_infra_level picks.
 * configure reads the environment and delegates to configure_full, which returns early for the two
 * local levels and otherwise works in a fixed order: connect the pool, ensure the schema, create
 * the stores, attach them, then add the task queue for several workers. The database stores and
 * the queue are all built on that one pool. Each failing step is turned into an InfraError and
 * ends the work, and the runtime reaches the caller only after the last step has succeeded.
 */
#include "core/infra/auto_configure.hpp"

#include <fmt/format.h>

#include "base/diag/event.hpp"
#include "base/text/number_text.hpp"
#include "base/redact/url_mask.hpp"
#include "core/stores/dlq/in_memory_dlq.hpp"
#include "core/stores/in_memory_checkpoint_store.hpp"
#include "core/stores/in_memory_execution_store.hpp"
#include "core/stores/in_memory_idempotency_store.hpp"
#include "core/stores/in_memory_saga_store.hpp"
#include "core/stores/sql/infra_schema.hpp"
#include "core/stores/sql/sql_checkpoint_store.hpp"
#include "core/stores/sql/sql_dead_letter_queue.hpp"
#include "core/stores/sql/sql_execution_store.hpp"
#include "core/stores/sql/sql_idempotency_store.hpp"
#include "core/stores/sql/sql_saga_store.hpp"
#include "core/stores/sql/sqlite_checkpoint_store.hpp"

namespace vantiro::core::infra {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "vantiro_core::infra_config";
constexpr std::size_t kInMemoryDlqCapacity = 1000;
// Applies to the PostgreSQL queue only; the local file level keeps its dead letters in memory and
// so gets the smaller capacity above.
constexpr std::size_t kSqlDlqCapacity = 10000;

// The four stores every level below the shared database keeps in memory.
void attach_in_memory_stores(Runtime& runtime) {
    runtime.set_execution_store(std::make_shared<stores::InMemoryExecutionStore>(10000));
    runtime.set_dead_letter_queue(dlq::runtime_sink(std::make_shared<dlq::InMemoryDlq>(kInMemoryDlqCapacity)));
    runtime.set_idempotency_store(std::make_shared<stores::InMemoryIdempotencyStore>());
    runtime.set_saga_store(std::make_shared<stores::InMemorySagaStore>());
}

// Two passes: paths are masked first, then database URLs in the result. Used for driver messages,
// which may quote either.
std::string masked(std::string_view text) { return redact::mask_db_url_text(redact::mask_path_text(text)); }

}  // namespace

// Only the text survives the conversion; a caller can tell the kind afterwards, but not which
// DurabilityError it was.
InfraError InfraError::checkpoint(const DurabilityError& error) { return InfraError(Kind::Checkpoint, error.to_string()); }

std::string InfraError::to_string() const {
    return fmt::format("{}: {}", kind_ == Kind::Checkpoint ? "checkpoint store error" : "database error", detail_);
}

std::shared_ptr<Runtime> configure_in_memory_level(RuntimeConfig config, std::shared_ptr<const NodeRegistry> registry) {
    auto runtime = Runtime::create(std::move(config), std::move(registry));
    runtime->set_checkpoint_store(std::make_shared<stores::InMemoryCheckpointStore>());
    attach_in_memory_stores(*runtime);
    VANTIRO_EVENT(diag::Level::Info, kTarget, "Level 0 (in-memory): all stores configured");
    return runtime;
}

std::string sqlite_file_path_of_url(std::string_view url) {
    if (url.size() >= 7 && url.starts_with("sqlite:")) url.remove_prefix(7);
    while (url.starts_with("//")) url.remove_prefix(2);
    return std::string(url);
}

base::Result<std::shared_ptr<Runtime>, DurabilityError> configure_local_file_level(
    RuntimeConfig config, std::shared_ptr<const NodeRegistry> registry, std::string_view url) {
    auto runtime = Runtime::create(std::move(config), std::move(registry));
    const std::string path = sqlite_file_path_of_url(url);
    // The only step here that can fail. It comes before the other stores are attached, and on an
    // error the runtime is released with the local pointer.
    auto store = stores::SqliteCheckpointStore::open(path);
    if (!store) return base::unexpected(std::move(store).error());
    runtime->set_checkpoint_store(std::move(*store));
    VANTIRO_EVENT(diag::Level::Info, kTarget, "SQLite checkpoint store opened", diag::str("path", path));
    attach_in_memory_stores(*runtime);
    VANTIRO_EVENT(diag::Level::Info, kTarget, "Level 0.5 (local file): stores configured");
    return runtime;
}

InfraError driver_error_to_infra_error(const sql::SqlError& error) {
    // The three named kinds get a prefix of their own around the bare message. Any other kind
    // keeps the driver's full display text, where only URLs are masked.
    switch (error.kind()) {
        case sql::SqlErrorKind::Configuration:
            return InfraError::database(fmt::format("database connection configuration error: {}", masked(error.message())));
        case sql::SqlErrorKind::Io: return InfraError::database(fmt::format("database I/O error: {}", masked(error.message())));
        case sql::SqlErrorKind::Tls: return InfraError::database(fmt::format("database TLS error: {}", masked(error.message())));
        default: return InfraError::database(redact::mask_db_url_text(error.display()));
    }
}

// Adds only the inner prefix; the leading "database error: " comes from InfraError::to_string.
InfraError infra_schema_error(std::string message) {
    return InfraError::database(fmt::format("schema error: {}", message));
}

// An unset, non-UTF-8 or unparsable value falls back to the default without an error or a log
// entry. A number that parses is returned with no further range check.
std::uint64_t visibility_timeout_secs_from_env() {
    auto text = env_text("VANTIRO_VISIBILITY_TIMEOUT_SECS");
    if (!text) return stores::SqlTaskQueue::kDefaultVisibilityTimeoutSecs;
    return base::parse_strict_u64(*text).value_or(stores::SqlTaskQueue::kDefaultVisibilityTimeoutSecs);
}

std::uint32_t db_max_connections_from_env() {
    auto text = env_text("VANTIRO_DB_MAX_CONNECTIONS");
    if (!text) return 10;
    auto n = base::parse_strict_u64(*text);
    // Checked before the cast, which would otherwise wrap: 4294967296 would become 0. A number
    // that is too large gives the default, not the nearest allowed value.
    if (!n || *n > UINT32_MAX) return 10;
    return static_cast<std::uint32_t>(*n);
}

// The configuration and the registry are taken by value, so they live in the coroutine frame and
// stay valid across each suspension. Both settings and registry are moved from in exactly one of
// the three branches.
asio::awaitable<base::Result<ConfiguredInfra, InfraError>> configure_full(InfraConfig config,
                                                                         std::shared_ptr<const NodeRegistry> registry) {
    const InfraLevel level = detect_infra_level(config);
    RuntimeConfig settings;
    settings.checkpoint_policy = checkpoint_policy_from_text(config.checkpoint_policy);
    settings.idempotency_strategy = parse_idempotency_strategy(config.idempotency);
    VANTIRO_EVENT(diag::Level::Info, kTarget, "vantiro infrastructure auto-configured",
                  diag::str("level", infra_level_text(level)),
                  diag::str("checkpoint_policy", checkpoint_policy_text(settings.checkpoint_policy)),
                  diag::str("idempotency", idempotency_strategy_kind(settings.idempotency_strategy)),
                  diag::uint("workers", config.workers), diag::str("worker_id", config.worker_id));

    ConfiguredInfra out;
    out.level = level;
    out.worker_id = config.worker_id;
    if (level == InfraLevel::InMemory) {
        out.runtime = configure_in_memory_level(std::move(settings), std::move(registry));
        co_return out;
    }
    // detect_infra_level reports InMemory whenever the URL is absent, so from here on database_url
    // holds a value and may be dereferenced.
    if (level == InfraLevel::LocalFile) {
        auto runtime = configure_local_file_level(std::move(settings), std::move(registry), *config.database_url);
        if (!runtime) co_return base::unexpected(InfraError::checkpoint(runtime.error()));
        out.runtime = std::move(*runtime);
        co_return out;
    }

    // The infrastructure's statements are PostgreSQL's; the pool would open
    // a MySQL URL, so other schemes are refused here as before.
    if (!config.database_url->starts_with("postgres://") && !config.database_url->starts_with("postgresql://")) {
        // The message quotes the whole URL, which may contain a password. Sending it through
        // driver_error_to_infra_error as a Configuration error is what gets it masked;
        // InfraError::database alone would pass it on unchanged.
        co_return base::unexpected(driver_error_to_infra_error(sql::SqlError(
            sql::SqlErrorKind::Configuration,
            fmt::format("unsupported database URL {}: expected postgres://, postgresql:// or sqlite:", *config.database_url))));
    }
    auto pool = co_await sql::Pool::connect(*config.database_url,
                                            stores::durability_pool_options(db_max_connections_from_env()));
    if (!pool) co_return base::unexpected(driver_error_to_infra_error(pool.error()));
    // Runs once, before any store is created, so a schema failure is reported as such and not as
    // the failure of one particular store.
    if (auto schema = co_await stores::ensure_postgres_infra_schema(*pool); !schema) {
        co_return base::unexpected(infra_schema_error(std::move(schema).error()));
    }
    auto runtime = Runtime::create(std::move(settings), std::move(registry));
    // Each store ensures the (already present) schema once more; cheap, and
    // it keeps every store usable on its own.
    auto checkpoints = co_await stores::PostgresCheckpointStore::create(*pool);
    if (!checkpoints) co_return base::unexpected(InfraError::database(checkpoints.error().to_string()));
    auto executions = co_await stores::PostgresExecutionStore::create(*pool);
    if (!executions) co_return base::unexpected(InfraError::database(executions.error().to_string()));
    auto dead_letters = co_await dlq::PostgresDlq::create(*pool, kSqlDlqCapacity);
    if (!dead_letters) co_return base::unexpected(InfraError::database(dead_letters.error().to_string()));
    auto sagas = co_await stores::PostgresSagaStore::create(*pool);
    if (!sagas) co_return base::unexpected(InfraError::database(sagas.error().to_string()));
    // The stores are attached only after all four creations have succeeded. The dead-letter queue
    // goes through runtime_sink here, just as the in-memory one does.
    runtime->set_dead_letter_queue(dlq::runtime_sink(std::move(*dead_letters)));
    runtime->set_checkpoint_store(std::move(*checkpoints));
    runtime->set_execution_store(std::move(*executions));
    runtime->set_saga_store(std::move(*sagas));

    auto idempotency = co_await stores::PostgresIdempotencyStore::create(*pool);
    if (!idempotency) {
        // A Storage error contributes only its inner message, other alternatives their full text.
        // The reference points into idempotency, which must therefore outlive it.
        const auto& e = idempotency.error().detail();
        const std::string text = std::holds_alternative<IdempotencyError::Storage>(e)
                                     ? std::get<IdempotencyError::Storage>(e).message
                                     : idempotency.error().to_string();
        co_return base::unexpected(InfraError::database(fmt::format("idempotency schema initialization failed: {}", text)));
    }
    runtime->set_idempotency_store(std::move(*idempotency));
    VANTIRO_EVENT(diag::Level::Info, kTarget, "database-backed stores configured",
                  diag::str("level", infra_level_text(level)), diag::str("worker_id", config.worker_id),
                  diag::uint("workers", config.workers));
    // The queue shares the stores' pool. A schema failure here still discards the finished
    // runtime, because nothing has been handed to the caller yet.
    if (level == InfraLevel::MultiWorker) {
        // Read once, so the value logged below is the one the queue was given.
        const std::uint64_t visibility = visibility_timeout_secs_from_env();
        auto queue = std::make_shared<stores::SqlTaskQueue>(*pool, config.worker_id, visibility);
        if (auto schema = co_await queue->init_schema(); !schema) {
            co_return base::unexpected(InfraError::database(
                fmt::format("task queue schema initialization failed: {}", schema.error().to_string())));
        }
        VANTIRO_EVENT(diag::Level::Info, kTarget, "Level 2 (multi-worker): task queue and worker config created",
                      diag::str("level", infra_level_text(level)), diag::str("worker_id", config.worker_id),
                      diag::uint("workers", config.workers), diag::uint("visibility_timeout_secs", visibility));
        // Set only after init_schema has succeeded; at every other level the pointer stays null.
        out.task_queue = std::move(queue);
    }
    out.runtime = std::move(runtime);
    co_return out;
}

// Level, worker id and task queue are dropped together with the ConfiguredInfra. A caller that
// needs the level 2 queue must use configure_full.
asio::awaitable<base::Result<std::shared_ptr<Runtime>, InfraError>> configure(
    std::shared_ptr<const NodeRegistry> registry) {
    auto full = co_await configure_full(read_env_config(), std::move(registry));
    if (!full) co_return base::unexpected(std::move(full).error());
    co_return std::move(full->runtime);
}

}  // namespace vantiro::core::infra
