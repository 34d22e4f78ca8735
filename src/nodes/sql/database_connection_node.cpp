// DatabaseConnectionNode: connect, ping, disconnect and pool_status on one
// named pool of the shared pool registry.
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "base/diag/event.hpp"
#include "base/redact/database_error.hpp"
#include "base/text/utf8.hpp"
#include "core/node_api/execution_context.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/sql/open_transactions.hpp"
#include "nodes/sql/pool_registry.hpp"
#include "nodes/sql/sql_nodes.hpp"
#include "nodes/sql/sql_support.hpp"
#include "nodes/transaction/transaction_inputs.hpp"

namespace vantiro::nodes::sql {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "vantiro_nodes::sql::database_connection";
constexpr std::string_view kConfigurationKeys[] = {"connection_string", "connection_string_env", "pool_key",
                                                   "max_connections",   "min_connections",       "connect_timeout_ms",
                                                   "idle_timeout_ms",   "max_lifetime_ms"};

// The two optional time-outs stay empty instead of taking a default here, because connect must
// tell a configured value from none when it decides whether to warn that it is ignored.
struct Settings {
    std::optional<std::string> connection_string;
    std::string connection_string_env = "DATABASE_URL";
    std::string pool_key = "default";
    std::uint32_t max_connections = 5;
    std::uint32_t min_connections = 1;
    std::uint64_t connect_timeout_ms = 30'000;
    std::optional<std::uint64_t> idle_timeout_ms;
    std::optional<std::uint64_t> max_lifetime_ms;

    // Has no failure result: a key that is absent, of another type or out of range leaves its
    // field at the default. With max_connections given as the text "10" the result is still 5.
    static Settings read(const ValueMap& config) {
        Settings s;
        const auto text = [&](std::string_view key) -> std::optional<std::string> {
            const Value* v = config.find(key);
            if (v == nullptr || !v->is_string()) return std::nullopt;
            return std::string(v->as_string());
        };
        // The range is checked on the signed 64-bit value before it is narrowed, so 4294967296 for
        // max_connections is dropped and leaves 5 instead of wrapping round to 0. A negative value
        // is dropped in the same way.
        const auto integer = [&](std::string_view key, std::int64_t lo, std::int64_t hi) -> std::optional<std::int64_t> {
            const Value* v = config.find(key);
            if (v == nullptr || !v->is_int() || v->as_int() < lo || v->as_int() > hi) return std::nullopt;
            return v->as_int();
        };
        constexpr std::int64_t kU32 = 4'294'967'295;
        constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
        s.connection_string = text("connection_string");
        if (auto v = text("connection_string_env")) s.connection_string_env = std::move(*v);
        if (auto v = text("pool_key")) s.pool_key = std::move(*v);
        if (auto v = integer("max_connections", 0, kU32)) s.max_connections = static_cast<std::uint32_t>(*v);
        if (auto v = integer("min_connections", 0, kU32)) s.min_connections = static_cast<std::uint32_t>(*v);
        if (auto v = integer("connect_timeout_ms", 0, kMax)) s.connect_timeout_ms = static_cast<std::uint64_t>(*v);
        if (auto v = integer("idle_timeout_ms", 0, kMax)) s.idle_timeout_ms = static_cast<std::uint64_t>(*v);
        if (auto v = integer("max_lifetime_ms", 0, kMax)) s.max_lifetime_ms = static_cast<std::uint64_t>(*v);
        return s;
    }
};

std::vector<core::ParamDef> inputs() {
    return {port("action", ParamType::of(ParamKind::String), true, {}, "One of: connect, ping, disconnect, pool_status")};
}

std::vector<core::ParamDef> outputs() {
    return {
        port("connected", ParamType::of(ParamKind::Bool), false, {}, "Whether the pool is active"),
        port("pool_key", ParamType::of(ParamKind::String), false, {}, "The registry key for this pool"),
        port("pool_size", ParamType::of(ParamKind::Integer), false, {}, "Total connections in the pool"),
        port("idle_connections", ParamType::of(ParamKind::Integer), false, {}, "Number of idle connections"),
        port("latency_ms", ParamType::of(ParamKind::Integer), false, {}, "Ping latency in milliseconds"),
        port("driver", ParamType::of(ParamKind::String), false, {}, "Detected database driver name"),
    };
}

// Gives the actions one common shape that matches outputs(), so a reader finds the same six fields
// whichever action ran. Callers pass 0 for figures they have not measured.
ValueMap status_output(bool connected, const std::string& key, std::uint64_t size, std::uint64_t idle,
                       std::uint64_t latency_ms, std::string_view driver) {
    return ValueMap{{"connected", Value(connected)},
                    {"pool_key", Value(key)},
                    {"pool_size", Value(static_cast<std::int64_t>(size))},
                    {"idle_connections", Value(static_cast<std::int64_t>(idle))},
                    {"latency_ms", Value(static_cast<std::int64_t>(latency_ms))},
                    {"driver", Value(driver)}};
}

std::string_view detect_driver(std::string_view url) {
    if (url.starts_with("postgres://") || url.starts_with("postgresql://")) return "postgres";
    if (url.starts_with("sqlite:")) return "sqlite";
    if (url.starts_with("mysql://")) return "mysql";
    return "unknown";
}

bool is_in_memory_url(std::string_view url) {
    std::string lower(url);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower.find(":memory:") != std::string::npos || lower.find("mode=memory") != std::string::npos;
}

// Keeps no pool itself: connect puts one in the registry under pool_key, and the other actions
// look it up there. Nodes that share a key and a registry therefore work on the same pool.
class DatabaseConnectionNode final : public core::nodes::PortedNode {
public:
    explicit DatabaseConnectionNode(Settings settings)
        : PortedNode(inputs(), outputs(), kConfigurationKeys), s_(std::move(settings)) {}
    std::string_view type_name() const override { return "DatabaseConnectionNode"; }

    core::NodeTask execute(ValueMap in, const core::ExecutionContext& ctx) const override {
        const auto input = transaction::DatabaseConnectionInput::read(in);
        in = ValueMap{};
        // This frame holds both pointers, so the registry outlives the handlers that take it by
        // reference and suspend.
        auto registry = resolve_pool_registry(ctx);
        auto resources = ctx.resource_registry;
        if (!input.action) co_return base::unexpected(NodeError::missing_input("action"));
        const std::string& action = *input.action;
        if (action == "connect") co_return co_await connect(*registry, registry, resources);
        if (action == "ping") co_return co_await ping(*registry);
        if (action == "disconnect") co_return co_await disconnect(*registry, resources);
        if (action == "pool_status") co_return pool_status(*registry);
        co_return base::unexpected(
            NodeError::invalid_input("action", "one of: connect, ping, disconnect, pool_status", action));
    }

private:
    // The order matters: open the new pool, put it in the registry, close the one it replaced,
    // then register the resource. A failed open therefore leaves an existing pool under the same
    // key in place.
    core::NodeTask connect(PoolRegistry& registry, std::shared_ptr<PoolRegistry> shared,
                           std::shared_ptr<core::ResourceRegistry> resources) const {
        std::string url;
        if (s_.connection_string) {
            url = *s_.connection_string;
        } else {
            // A NUL inside the configured name would cut c_str() short and look up a different
            // variable, so such a name counts as not set. A value that is not valid UTF-8 ends in
            // the same error as a missing one.
            const char* raw = s_.connection_string_env.find('\0') == std::string::npos
                                  ? std::getenv(s_.connection_string_env.c_str())
                                  : nullptr;
            if (raw == nullptr || !base::is_valid_utf8(raw)) {
                co_return base::unexpected(NodeError::execution_failed(fmt::format(
                    "connection string not found: neither 'connection_string' config nor '{}' environment variable "
                    "is set",
                    s_.connection_string_env)));
            }
            url = raw;
        }
        const std::string_view driver = detect_driver(url);
        // A pool needs at least one connection; zero would make every
        // acquisition wait out its time-out.
        if (s_.max_connections == 0) {
            co_return base::unexpected(NodeError::execution_failed(
                fmt::format("cannot connect pool '{}': max_connections must be at least 1", s_.pool_key)));
        }
        vantiro::sql::PoolOptions options;
        options.max_connections = s_.max_connections;
        options.min_connections = s_.min_connections;
        options.acquire_timeout = std::chrono::milliseconds(s_.connect_timeout_ms);
        if (is_in_memory_url(url) && s_.max_connections == 1) {
            // Recycling the only connection would destroy the in-memory database.
            if (s_.idle_timeout_ms || s_.max_lifetime_ms) {
                const std::string lifetime = s_.max_lifetime_ms ? std::to_string(*s_.max_lifetime_ms) : "None";
                const std::string idle = s_.idle_timeout_ms ? std::to_string(*s_.idle_timeout_ms) : "None";
                VANTIRO_EVENT(diag::Level::Warn, kTarget,
                              "pinning pool max_lifetime/idle_timeout to None for a single-connection in-memory SQLite "
                              "pool; recycling the sole connection would destroy the in-memory database",
                              diag::str("reason", "in_memory_single_conn"),
                              diag::str("ignored_max_lifetime_ms", lifetime),
                              diag::str("ignored_idle_timeout_ms", idle));
            }
            // Zero stands for no limit here, so the sole connection is not retired for age or
            // idleness.
            options.idle_timeout = std::chrono::milliseconds(0);
            options.max_lifetime = std::chrono::milliseconds(0);
        } else {
            // Without configured values a connection may idle for 600'000 ms (10 minutes) and live
            // for 1'800'000 ms (30 minutes).
            options.idle_timeout = std::chrono::milliseconds(s_.idle_timeout_ms.value_or(600'000));
            options.max_lifetime = std::chrono::milliseconds(s_.max_lifetime_ms.value_or(1'800'000));
        }
        auto opened = co_await vantiro::sql::Pool::connect(std::move(url), options);
        if (!opened) {
            // Driver errors can quote parts of the connection string, so the text is redacted even
            // for the debug event, and the node's own error carries a fixed message.
            const std::string error = redact::redact_database_error(opened.error());
            VANTIRO_EVENT(diag::Level::Debug, kTarget, "Database connection failed", diag::str("error", error));
            co_return base::unexpected(
                NodeError::execution_failed("failed to connect to database (check connection string and network)"));
        }
        PoolHandle pool = std::move(*opened);
        // Success yields the pool formerly under this key, or a null handle if there was none. The
        // local `pool` keeps its own reference for the resource registered below.
        auto inserted = registry.insert(s_.pool_key, pool);
        if (!inserted) {
            pool->close();
            co_return base::unexpected(NodeError::execution_failed(
                fmt::format("cannot register pool '{}': {}", s_.pool_key, inserted.error())));
        }
        // The registry already holds the new pool, so a node that looks up the key while the old
        // one closes does not get the pool being shut down.
        if (PoolHandle displaced = std::move(*inserted)) {
            VANTIRO_EVENT(diag::Level::Info, kTarget, "Closing displaced pool on reconnect",
                          diag::str("pool_key", s_.pool_key));
            co_await close_pool(displaced);
        }
        if (resources) {
            auto resource = std::make_shared<PoolResource>(s_.pool_key, pool, std::move(shared));
            auto registered = resources->register_resource(s_.pool_key, std::move(resource));
            if (!registered) {
                co_return base::unexpected(NodeError::execution_failed(
                    fmt::format("cannot register pool resource '{}': {}", s_.pool_key, registered.error().to_string())));
            }
            VANTIRO_EVENT(diag::Level::Debug, kTarget, "Pool registered with ResourceRegistry for lifecycle management",
                          diag::str("pool_key", s_.pool_key));
        }
        // Reports the configured maximum and 0 idle, not live counts: with the defaults the output
        // says 5 and 0. Ping and pool_status ask the pool itself.
        co_return status_output(true, s_.pool_key, s_.max_connections, 0, 0, driver);
    }

    // Rolls back the transactions still pinned on `pool`, then closes it.
    static boost::asio::awaitable<void> close_pool(const PoolHandle& pool) {
        // Matching is by pool address, not by key, because after a reconnect the old and new pools
        // share one key and only the old one's transactions may be rolled back.
        const vantiro::sql::Pool* raw = pool.get();
        // Comes before the close because a pinned connection goes back to its pool only when its
        // transaction ends. An action still running is waited for through the transaction's gate.
        co_await OpenTransactions::instance().roll_back_where([raw](const OpenTransaction& t) { return t.pool == raw; });
        (void)co_await pool->close_and_wait(kPoolCloseWait);
    }

    core::NodeTask ping(PoolRegistry& registry) const {
        PoolHandle pool = registry.get(s_.pool_key);
        if (!pool) co_return base::unexpected(no_pool(s_.pool_key));
        // The clock spans the whole pool call, so any wait for a free connection counts towards
        // the latency too.
        const auto start = Clock::now();
        auto r = co_await pool->execute(vantiro::sql::Query("SELECT 1"));
        if (!r) {
            const std::string error = redact::redact_database_error(r.error());
            VANTIRO_EVENT(diag::Level::Debug, kTarget, "Database ping failed", diag::str("error", error));
            co_return base::unexpected(NodeError::execution_failed("database ping failed"));
        }
        const auto latency = whole_ms(Clock::now() - start);
        co_return status_output(true, s_.pool_key, pool->size(), pool->idle_count(), static_cast<std::uint64_t>(latency),
                                "detected");
    }

    core::NodeTask disconnect(PoolRegistry& registry, std::shared_ptr<core::ResourceRegistry> resources) const {
        // The rollbacks and the close finish before the key leaves the registry. With no pool
        // under the key the steps below still run, so a second disconnect gives the same output as
        // the first.
        if (PoolHandle pool = registry.get(s_.pool_key)) co_await close_pool(pool);
        (void)registry.remove(s_.pool_key);
        if (resources) (void)resources->remove(s_.pool_key);
        co_return status_output(false, s_.pool_key, 0, 0, 0, "none");
    }

    // Sends nothing to the database, so `connected` means that a pool is registered, not that the
    // server answers. A missing pool is a normal result with zeros, where ping returns an error.
    NodeOutcome<ValueMap> pool_status(const PoolRegistry& registry) const {
        if (PoolHandle pool = registry.get(s_.pool_key)) {
            return status_output(true, s_.pool_key, pool->size(), pool->idle_count(), 0, "detected");
        }
        return status_output(false, s_.pool_key, 0, 0, 0, "none");
    }

    Settings s_;
};

class DatabaseConnectionFactory final : public core::nodes::MetadataFactory {
public:
    DatabaseConnectionFactory()
        : MetadataFactory(core::nodes::make_metadata(
              "DatabaseConnectionNode", "Manages database connection pools with lifecycle operations", kSqlCategory,
              core::nodes::without_descriptions(inputs()), core::nodes::without_descriptions(outputs()),
              {"sql", "database", "connection", "pool"})) {}
    // Reading the settings cannot be refused, so a missing connection string shows up only when
    // connect runs.
    core::CreateResult create(ValueMap config) const override {
        return core::NodePtr(std::make_unique<DatabaseConnectionNode>(Settings::read(config)));
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_database_connection_factory() {
    return std::make_unique<DatabaseConnectionFactory>();
}

void register_database_connection(core::NodeRegistry& registry) {
    (void)registry.register_factory(make_database_connection_factory());
}

}  // namespace vantiro::nodes::sql
