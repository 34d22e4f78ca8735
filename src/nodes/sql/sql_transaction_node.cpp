// SQLTransactionNode: transactions on a registered pool, either whole in one
// execution (begin_and_execute) or across executions (begin, savepoints,
// commit, rollback) on a connection pinned to the transaction id.
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/hash/hash.hpp"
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
using vantiro::sql::PooledConnection;
using vantiro::sql::Query;
using vantiro::sql::SqlError;

constexpr std::string_view kConfigurationKeys[] = {"isolation_level", "savepoint_name", "idle_timeout_ms"};
// Used when idle_timeout_ms is absent, not an integer, or not positive.
constexpr std::chrono::milliseconds kDefaultIdleLimit{300'000};

enum class IsolationLevel : std::uint8_t { ReadCommitted, RepeatableRead, Serializable };

std::vector<core::ParamDef> inputs() {
    return {
        port("pool", ParamType::of(ParamKind::String), true, {}, "Pool registry key"),
        port("action", ParamType::of(ParamKind::String), true, {},
             "Transaction action: begin, commit, rollback, begin_and_execute, savepoint, release_savepoint, "
             "rollback_to_savepoint"),
        port("transaction_id", ParamType::of(ParamKind::String), false, {}, "ID of existing transaction"),
        port("queries", ParamType::array_of(ParamKind::Object), false, {}, "Array of {query, params} objects"),
        port("savepoint_name", ParamType::of(ParamKind::String), false, {}, "Savepoint name"),
    };
}

std::vector<core::ParamDef> outputs() {
    return {
        port("transaction_id", ParamType::of(ParamKind::String), false, {}, "Transaction identifier"),
        port("status", ParamType::of(ParamKind::String), false, {},
             "Transaction status (begun, committed, rolled_back, etc.)"),
        port("rows_affected", ParamType::of(ParamKind::Integer), false, {}, "Total rows affected"),
        port("results", ParamType::array_of(ParamKind::Object), false, {}, "Results from each executed query"),
    };
}

// Gives every action the same four fields. The actions that do not run a list of queries leave
// rows_affected at 0 and results empty.
ValueMap transaction_output(std::string_view id, std::string_view status, std::int64_t rows_affected = 0,
                            ValueArray results = {}) {
    return ValueMap{{"transaction_id", Value(id)},
                    {"status", Value(status)},
                    {"rows_affected", Value(rows_affected)},
                    {"results", Value(std::move(results))}};
}

// A savepoint name cannot be bound as an argument and goes into the statement text unquoted, so
// this check must run before the text is built. "step_1" passes; "step 1", "a;b" and the empty
// name fail.
NodeOutcome<base::Unit> validate_savepoint_name(std::string_view name) {
    // The separate empty test is needed because all_of is true for an empty range.
    const bool valid = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!valid) {
        return base::unexpected(NodeError::invalid_input(
            "savepoint_name", "non-empty alphanumeric characters and underscores", std::string(name)));
    }
    return base::Unit{};
}

// Serializable leaves the switch and shares the final return, so a level added to the enum without
// its own case would be read as SERIALIZABLE.
std::string_view isolation_sql(IsolationLevel level) {
    switch (level) {
        case IsolationLevel::ReadCommitted: return "READ COMMITTED";
        case IsolationLevel::RepeatableRead: return "REPEATABLE READ";
        case IsolationLevel::Serializable: break;
    }
    return "SERIALIZABLE";
}

// Opens a transaction at `level` on `conn`. SQLite's transactions are
// serializable whatever is asked.
boost::asio::awaitable<base::Result<base::Unit, SqlError>> begin_on(PooledConnection& conn, SqlDialect dialect,
                                                                   IsolationLevel level) {
    // Sent unchanged to SQLite, and to MySQL after its separate SET statement. PostgreSQL alone
    // takes the level within BEGIN itself.
    std::string statement = "BEGIN";
    if (dialect == SqlDialect::Postgres) {
        statement = fmt::format("BEGIN ISOLATION LEVEL {}", isolation_sql(level));
    } else if (dialect == SqlDialect::MySql) {
        // Applies to the next transaction of the session only.
        auto set = co_await conn.execute(Query(fmt::format("SET TRANSACTION ISOLATION LEVEL {}", isolation_sql(level))));
        // The level has to be set before BEGIN, since MySQL does not allow it to change inside a
        // transaction. If setting it fails, no transaction has been opened.
        if (!set) co_return base::unexpected(std::move(set).error());
    }
    auto r = co_await conn.execute(Query(std::move(statement)));
    if (!r) co_return base::unexpected(std::move(r).error());
    co_return base::Unit{};
}

struct Settings {
    IsolationLevel isolation = IsolationLevel::ReadCommitted;
    std::optional<std::string> savepoint_name;
    std::chrono::milliseconds idle_limit = kDefaultIdleLimit;
};

// An isolation_level string outside the accepted spellings is an error, but other unusable
// settings fall back quietly: an idle_timeout_ms of 0 or -5 leaves the default idle limit in
// place. The savepoint name is taken as it is and checked when it is used.
NodeOutcome<Settings> read_settings(const ValueMap& config) {
    Settings s;
    if (const Value* v = config.find("isolation_level"); v && v->is_string()) {
        const std::string_view t = v->as_string();
        if (t == "read_committed" || t == "ReadCommitted") {
            s.isolation = IsolationLevel::ReadCommitted;
        } else if (t == "repeatable_read" || t == "RepeatableRead") {
            s.isolation = IsolationLevel::RepeatableRead;
        } else if (t == "serializable" || t == "Serializable") {
            s.isolation = IsolationLevel::Serializable;
        } else {
            return base::unexpected(NodeError::invalid_input(
                "isolation_level", "one of: read_committed, repeatable_read, serializable", std::string(t)));
        }
    }
    if (const Value* v = config.find("savepoint_name"); v && v->is_string()) s.savepoint_name = std::string(v->as_string());
    if (const Value* v = config.find("idle_timeout_ms"); v && v->is_int() && v->as_int() > 0) {
        s.idle_limit = std::chrono::milliseconds(v->as_int());
    }
    return s;
}

// Holds settings alone. A transaction that spans executions lives in the shared OpenTransactions
// table under its id, so one node can begin it and another commit it. The isolation level applies
// where a transaction is opened; later actions do not look at it.
class SQLTransactionNode final : public core::nodes::PortedNode {
public:
    explicit SQLTransactionNode(Settings settings)
        : PortedNode(inputs(), outputs(), kConfigurationKeys), s_(std::move(settings)) {}
    std::string_view type_name() const override { return "SQLTransactionNode"; }

    // Checks the pool and the action, then hands over to one coroutine per group of actions.
    // Action names are compared exactly, so "Commit" is refused.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& ctx) const override {
        auto input = transaction::SQLTransactionInput::read(in);
        in = ValueMap{};
        auto registry = resolve_pool_registry(ctx);
        auto resources = ctx.resource_registry;
        if (!input.pool) co_return base::unexpected(NodeError::missing_input("pool"));
        if (!input.action) co_return base::unexpected(NodeError::missing_input("action"));
        // These references point into `input`, which lives in this coroutine's frame. They stay
        // valid in the calls below because each is awaited here; a call spawned to run on its own
        // would need copies.
        const std::string& action = *input.action;
        const std::string& key = *input.pool;
        if (action == "begin") co_return co_await begin(*registry, key, std::move(resources));
        if (action == "commit" || action == "rollback") {
            if (!input.transaction_id) co_return base::unexpected(NodeError::missing_input("transaction_id"));
            PoolHandle pool = registry->get(key);
            if (!pool) co_return base::unexpected(no_pool(key));
            co_return co_await finish(*pool, key, *input.transaction_id, action == "commit");
        }
        if (action == "savepoint" || action == "release_savepoint" || action == "rollback_to_savepoint") {
            co_return co_await savepoint_action(*registry, input, action);
        }
        if (action == "begin_and_execute") co_return co_await begin_and_execute(*registry, key, input.queries);
        co_return base::unexpected(NodeError::invalid_input(
            "action", "one of: begin, commit, rollback, begin_and_execute, savepoint, release_savepoint, rollback_to_savepoint",
            action));
    }

private:
    // Used both when the table is full beforehand and when the last place is taken while a
    // connection is being opened.
    static NodeError table_full() {
        return NodeError::execution_failed(fmt::format(
            "cannot begin transaction: {} transactions are already open (max {})", OpenTransactions::kCapacity,
            OpenTransactions::kCapacity));
    }

    // A connection of `pool` with a transaction opened at the node's level.
    boost::asio::awaitable<NodeOutcome<PooledConnection>> acquire_and_begin(vantiro::sql::Pool& pool,
                                                                            const std::string& key) const {
        auto conn = co_await pool.acquire();
        if (!conn) {
            co_return base::unexpected(
                driver_failure(fmt::format("failed to acquire connection from pool '{}'", key), conn.error()));
        }
        // On success the connection goes to the caller with its transaction open, so from then on
        // the caller must commit it, roll it back or pin it.
        auto begun = co_await begin_on(*conn, vantiro::sql::dialect_of_backend(pool.backend_name()), s_.isolation);
        if (!begun) {
            // A failed begin may still have left a transaction open. It is rolled back so that the
            // connection does not return to the pool with it; the original error is the one
            // reported.
            if (conn->in_transaction()) (void)co_await conn->rollback();
            co_return base::unexpected(driver_failure("failed to begin transaction", begun.error()));
        }
        co_return std::move(*conn);
    }

    // Opens a transaction and pins its connection under a new id. The order is room in the table,
    // connection and BEGIN, the run's cleanup resource, the table entry, then the idle watcher. A
    // failure after BEGIN rolls back before returning, so no id is given out for a transaction
    // that is not in the table.
    core::NodeTask begin(PoolRegistry& registry, const std::string& key,
                         std::shared_ptr<core::ResourceRegistry> resources) const {
        PoolHandle pool = registry.get(key);
        if (!pool) co_return base::unexpected(no_pool(key));
        auto& table = OpenTransactions::instance();
        // Checked before a connection is taken. A full table first rolls back idle transactions
        // and is then measured again. This is an early exit and reserves nothing, as other
        // executions may begin during the waits that follow.
        if (table.size() >= table.capacity()) co_await table.roll_back_idle();
        if (table.size() >= table.capacity()) co_return base::unexpected(table_full());
        auto conn = co_await acquire_and_begin(*pool, key);
        if (!conn) co_return base::unexpected(std::move(conn).error());
        std::string id = "txn_" + base::Uuid::v4().to_string();
        // Takes over the connection, so from here it is reached through txn->connection and `conn`
        // must not be used. The pool is stored as a plain pointer.
        auto txn = std::make_shared<OpenTransaction>(id, key, pool.get(), std::move(*conn), s_.idle_limit,
                                                     resources.get());
        if (resources) {
            // Comes before the table entry: if the run cannot register its cleanup, the
            // transaction is rolled back here and never becomes visible under its id.
            auto registered = resources->register_resource(std::string(kOpenTransactionsResourceKey),
                                                           std::make_shared<OpenTransactionsResource>(resources.get()));
            if (!registered) {
                (void)co_await txn->connection->rollback();
                co_return base::unexpected(NodeError::execution_failed(
                    fmt::format("cannot register transaction resource: {}", registered.error().to_string())));
            }
        }
        // Settles the race that the size check above leaves open: the table can have filled up
        // while the connection was being opened.
        if (!table.add(txn)) {
            (void)co_await txn->connection->rollback();
            co_return base::unexpected(table_full());
        }
        // Started after the entry is accepted, so a failed begin leaves no watcher behind. It is
        // detached because it has to run on after this execution has returned the id.
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor, OpenTransactions::watch_idle(txn),
                              boost::asio::detached);
        co_return transaction_output(id, "begun");
    }

    // Ends a transaction by commit or rollback. Rollback can be repeated: an id that is gone
    // counts as rolled back, while committing such an id is an error.
    static core::NodeTask finish(const vantiro::sql::Pool& pool, const std::string& key, const std::string& id,
                                 bool commit) {
        auto& table = OpenTransactions::instance();
        auto found = find_open_transaction(id, pool, key);
        // The extra table lookup tells two failures apart. An id that is absent is fine for a
        // rollback, but one still open that could not be matched to this pool and key is an error
        // for rollback as well.
        if (!found) {
            // Rolling back a transaction that has already ended changes nothing.
            if (!commit && table.find(id) == nullptr) co_return transaction_output(id, "rolled_back");
            co_return base::unexpected(std::move(found).error());
        }
        auto txn = std::move(*found);
        // Waits for a statement still running on the pinned connection, so that the transaction is
        // not ended underneath it.
        auto permit = co_await txn->gate.acquire();
        // Someone else may have ended the transaction during that wait, so the connection is
        // tested again with the permit held.
        if (!txn->connection) {
            if (!commit) co_return transaction_output(id, "rolled_back");
            co_return base::unexpected(NodeError::execution_failed(fmt::format("transaction '{}' is not open", id)));
        }
        if (!commit) {
            auto r = co_await txn->connection->rollback();
            // The error is kept while the transaction is ended. Returning at once on a failed
            // rollback would leave its entry and pinned connection in place.
            std::optional<NodeError> failed;
            if (!r) failed = driver_failure("failed to rollback transaction", r.error());
            co_await table.end_with_rollback(*txn);
            if (failed) co_return base::unexpected(std::move(*failed));
            co_return transaction_output(id, "rolled_back");
        }
        // Set when a statement failed on PostgreSQL and not since undone by a rollback to a
        // savepoint. Without this test the COMMIT could appear to succeed although nothing was
        // stored.
        if (txn->aborted) {
            // PostgreSQL would answer this COMMIT with a rollback.
            co_await table.end_with_rollback(*txn);
            co_return base::unexpected(NodeError::execution_failed(fmt::format(
                "failed to commit transaction: a statement of transaction '{}' failed; it was rolled back", id)));
        }
        auto r = co_await txn->connection->commit();
        // Two ways to fail: the driver reports an error, or it reports success while the
        // connection is still in a transaction. Either way the transaction is rolled back and the
        // caller gets an error, not "committed".
        if (!r || txn->connection->in_transaction()) {
            // Never hand the connection back with the transaction still open.
            std::optional<NodeError> failed;
            if (!r) failed = driver_failure("failed to commit transaction", r.error());
            co_await table.end_with_rollback(*txn);
            if (failed) co_return base::unexpected(std::move(*failed));
            co_return base::unexpected(NodeError::execution_failed("failed to commit transaction: still open after COMMIT"));
        }
        // Letting go of the connection marks the transaction as ended: callers waiting at the gate
        // hold their own pointer to it and test this field once they get the permit. Removing the
        // table entry alone would not stop them.
        txn->connection.reset();
        txn->ended.cancel();
        table.forget(*txn);
        co_return transaction_output(id, "committed");
    }

    // Runs one savepoint statement, either on the pinned connection of a given transaction or,
    // without an id, on a connection borrowed for this statement alone.
    core::NodeTask savepoint_action(PoolRegistry& registry, const transaction::SQLTransactionInput& input,
                                    const std::string& action) const {
        // The input wins over the configured name, even when it is empty; an empty one then fails
        // the check below.
        std::optional<std::string> name = input.savepoint_name ? input.savepoint_name : s_.savepoint_name;
        if (!name) co_return base::unexpected(NodeError::missing_input("savepoint_name"));
        if (auto valid = validate_savepoint_name(*name); !valid) co_return base::unexpected(std::move(valid).error());
        const std::string& key = *input.pool;
        PoolHandle pool = registry.get(key);
        if (!pool) co_return base::unexpected(no_pool(key));
        std::string statement;
        std::string failure;
        std::string_view status;
        // The last branch stands for rollback_to_savepoint without testing it, relying on execute
        // to pass just these three actions. A fourth needs its own branch here.
        if (action == "savepoint") {
            statement = fmt::format("SAVEPOINT {}", *name);
            failure = fmt::format("failed to create savepoint '{}'", *name);
            status = "savepoint_created";
        } else if (action == "release_savepoint") {
            statement = fmt::format("RELEASE SAVEPOINT {}", *name);
            failure = fmt::format("failed to release savepoint '{}'", *name);
            status = "savepoint_released";
        } else {
            statement = fmt::format("ROLLBACK TO SAVEPOINT {}", *name);
            failure = fmt::format("failed to rollback to savepoint '{}'", *name);
            status = "rolled_back_to_savepoint";
        }
        // Without a transaction the output carries the id "none".
        const std::string id = input.transaction_id.value_or("none");
        if (input.transaction_id) {
            auto found = find_open_transaction(*input.transaction_id, *pool, key);
            if (!found) co_return base::unexpected(std::move(found).error());
            auto txn = std::move(*found);
            auto permit = co_await txn->gate.acquire();
            if (!txn->connection) {
                co_return base::unexpected(NodeError::execution_failed(fmt::format("transaction '{}' is not open", id)));
            }
            auto r = co_await txn->connection->execute(Query(statement));
            txn->touch();
            const bool postgres = pool->backend_name() == "PostgreSQL";
            if (!r) {
                // Any failed savepoint statement, such as releasing an unknown name, also puts a
                // PostgreSQL transaction into its failed state, so it is marked just as for a
                // failed query.
                if (postgres) txn->aborted = true;
                co_return base::unexpected(driver_failure(failure, r.error()));
            }
            // Rolling back to a savepoint makes a failed PostgreSQL transaction usable again.
            // After savepoint, a failing query and rollback_to_savepoint, the mark goes from true
            // to false and a commit goes ahead.
            if (postgres && action == "rollback_to_savepoint") txn->aborted = false;
            co_return transaction_output(id, status);
        }
        // Outside any open transaction: one pooled connection, and whatever
        // transaction the statement opened there is rolled back before the
        // connection goes back.
        auto conn = co_await pool->acquire();
        if (!conn) {
            co_return base::unexpected(
                driver_failure(fmt::format("failed to acquire connection from pool '{}'", key), conn.error()));
        }
        auto r = co_await conn->execute(Query(statement));
        // Done before the result is looked at, so it covers success and failure alike. In SQLite,
        // for example, SAVEPOINT outside a transaction opens one.
        if (conn->in_transaction()) (void)co_await conn->rollback();
        if (!r) co_return base::unexpected(driver_failure(failure, r.error()));
        co_return transaction_output(id, status);
    }

    // Runs all the queries in one transaction on one connection and commits at the end. The first
    // bad entry or failed query rolls everything back and ends the execution, so there are no
    // partial results in the output.
    core::NodeTask begin_and_execute(PoolRegistry& registry, const std::string& key, const ValueArray& queries) const {
        PoolHandle pool = registry.get(key);
        if (!pool) co_return base::unexpected(no_pool(key));
        // Identifies the output only. This transaction is never entered in the OpenTransactions
        // table, so the id cannot be used for a later commit or savepoint.
        std::string id = "txn_" + base::Uuid::v4().to_string();
        // An empty list counts as committed without taking a connection, though an unknown pool
        // has already failed above.
        if (queries.empty()) co_return transaction_output(id, "committed");
        auto conn = co_await acquire_and_begin(*pool, key);
        if (!conn) co_return base::unexpected(std::move(conn).error());
        std::int64_t total = 0;
        ValueArray results;
        results.reserve(queries.size());
        // Entries are checked as they are reached, not up front. If entry 2 is malformed, queries
        // 0 and 1 have already run, which is why the checks below roll back before they return.
        for (std::size_t i = 0; i < queries.size(); ++i) {
            const Value& entry = queries[i];
            if (!entry.is_object()) {
                (void)co_await conn->rollback();
                co_return base::unexpected(NodeError::invalid_input("queries", "array of objects with 'query' key",
                                                                    fmt::format("non-object at index {}", i)));
            }
            const Value* text = entry.as_object().find("query");
            if (text == nullptr || !text->is_string()) {
                (void)co_await conn->rollback();
                co_return base::unexpected(
                    NodeError::invalid_input(fmt::format("queries[{}].query", i), "string", "missing or non-string"));
            }
            Query query{std::string(text->as_string())};
            // Parameters are positional here: an Array is bound in order, and anything else binds
            // nothing. Names such as ":id" are not rewritten as they are in SQLQueryNode.
            if (const Value* params = entry.as_object().find("params"); params && params->is_array()) {
                for (const Value& v : params->as_array()) bind_sql_value(query, v);
            }
            auto r = co_await conn->execute(std::move(query));
            if (!r) {
                (void)co_await conn->rollback();
                // The index is zero-based, the same numbering as query_index in the results.
                co_return base::unexpected(
                    driver_failure(fmt::format("transaction query {} failed (rolled back)", i), r.error()));
            }
            const auto affected = static_cast<std::int64_t>(r->rows_affected);
            // Queries that affect 2 and 3 rows give a rows_affected of 5, with 2 and 3 in their
            // own result entries.
            total += affected;
            results.emplace_back(ValueMap{{"query_index", Value(static_cast<std::int64_t>(i))},
                                          {"rows_affected", Value(affected)},
                                          {"status", Value("ok")}});
        }
        auto committed = co_await conn->commit();
        // As in finish, a commit reported as successful is not believed while the connection is
        // still in a transaction.
        if (!committed || conn->in_transaction()) {
            // Never hand the connection back with the transaction still open.
            if (conn->in_transaction()) (void)co_await conn->rollback();
            // The driver's own error is preferred; the general message below is for a commit that
            // reported no error.
            if (!committed) co_return base::unexpected(driver_failure("failed to commit transaction", committed.error()));
            co_return base::unexpected(NodeError::execution_failed("failed to commit transaction: still open after COMMIT"));
        }
        co_return transaction_output(id, "committed", total, std::move(results));
    }

    Settings s_;
};

class SQLTransactionFactory final : public core::nodes::MetadataFactory {
public:
    SQLTransactionFactory()
        : MetadataFactory(core::nodes::make_metadata(
              "SQLTransactionNode", "Manages database transactions with begin/commit/rollback and savepoints",
              kSqlCategory, core::nodes::without_descriptions(inputs()), core::nodes::without_descriptions(outputs()),
              {"sql", "transaction", "database", "acid"})) {}
    // An unknown isolation_level is refused here, before a node exists. A bad savepoint_name in
    // the configuration passes and fails at the action that uses it.
    core::CreateResult create(ValueMap config) const override {
        auto settings = read_settings(config);
        if (!settings) return base::unexpected(std::move(settings).error());
        return core::NodePtr(std::make_unique<SQLTransactionNode>(std::move(*settings)));
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_sql_transaction_factory() {
    return std::make_unique<SQLTransactionFactory>();
}

void register_sql_transaction(core::NodeRegistry& registry) {
    (void)registry.register_factory(make_sql_transaction_factory());
}

}  // namespace vantiro::nodes::sql
