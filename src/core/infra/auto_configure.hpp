#pragma once
// Auto-configuration: an InfraConfig and a node registry become a runtime with
// the durable stores of the level the configuration selects.
//
//   Level 0   (no URL)          every store in memory
//   Level 0.5 ("sqlite:" URL)   checkpoints in that SQLite file, the rest in memory
//   Level 1   (any other URL)   every store in one shared SQL database
//   Level 2   (2+ workers)      Level 1 plus the SQL task queue on the same pool
//
// One-shot: nothing is retried, and on an error everything built so far is
// released. No error text carries a database URL's credentials.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "base/sql/error.hpp"
#include "core/infra/infra_config.hpp"
#include "core/runtime/runtime.hpp"
#include "core/stores/sql/sql_task_queue.hpp"

namespace vantiro::core::infra {

class InfraError {
public:
    enum class Kind : std::uint8_t { Checkpoint, Database };
    // "checkpoint store error: {}" around the store's error text.
    static InfraError checkpoint(const DurabilityError& error);
    // "database error: {}".
    static InfraError database(std::string message) { return InfraError(Kind::Database, std::move(message)); }

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }
    std::string to_string() const;

private:
    InfraError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

struct ConfiguredInfra {
    std::shared_ptr<Runtime> runtime;
    InfraLevel level = InfraLevel::InMemory;
    std::string worker_id;
    // Level 2 only: the task queue of this worker, its schema in place.
    std::shared_ptr<stores::SqlTaskQueue> task_queue;
};

// Level 0: a runtime with fresh in-memory checkpoint, execution (10,000
// records), dead-letter (capacity 1,000), idempotency and saga stores.
std::shared_ptr<Runtime> configure_in_memory_level(RuntimeConfig config, std::shared_ptr<const NodeRegistry> registry);

// The file a "sqlite:" URL names: the prefix dropped, then every leading
// "//"; nothing decoded. "sqlite:///var/x.db" names "/var/x.db".
std::string sqlite_file_path_of_url(std::string_view url);

// Level 0.5: Level 0 with the checkpoints in the SQLite file of `url`; the
// store's opening error unchanged.
base::Result<std::shared_ptr<Runtime>, DurabilityError> configure_local_file_level(
    RuntimeConfig config, std::shared_ptr<const NodeRegistry> registry, std::string_view url);

// A pool that could not connect: "database connection configuration error:
// {}", "database I/O error: {}", "database TLS error: {}" (paths and URLs
// masked) or the driver's text alone (URLs masked).
InfraError driver_error_to_infra_error(const sql::SqlError& error);
// A failed schema step: "database error: schema error: {}".
InfraError infra_schema_error(std::string message);

// VANTIRO_VISIBILITY_TIMEOUT_SECS: strict unsigned 64-bit, 1800 otherwise.
std::uint64_t visibility_timeout_secs_from_env();

// VANTIRO_DB_MAX_CONNECTIONS: strict unsigned 32-bit, 10 otherwise.
std::uint32_t db_max_connections_from_env();

// The runtime of the configuration's level, with its stores attached.
boost::asio::awaitable<base::Result<ConfiguredInfra, InfraError>> configure_full(
    InfraConfig config, std::shared_ptr<const NodeRegistry> registry);
// read_env_config, then configure_full; the runtime alone.
boost::asio::awaitable<base::Result<std::shared_ptr<Runtime>, InfraError>> configure(
    std::shared_ptr<const NodeRegistry> registry);

}  // namespace vantiro::core::infra
