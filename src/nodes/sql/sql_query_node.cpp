// SQLQueryNode: one parameterised statement on a registered pool, its rows
// decoded into Values.
#include <chrono>

#include <fmt/format.h>

#include "base/async/abandoning_race.hpp"
#include "base/async/race.hpp"
#include "core/node_api/execution_context.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/sql/open_transactions.hpp"
#include "nodes/sql/pool_registry.hpp"
#include "nodes/sql/sql_nodes.hpp"
#include "nodes/sql/sql_support.hpp"

namespace vantiro::nodes::sql {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;
using Clock = std::chrono::steady_clock;

// The same four names that read_settings looks up; a new setting has to be added in both places.
constexpr std::string_view kConfigurationKeys[] = {"query", "param_style", "max_rows", "timeout_ms"};

enum class ParamStyle : std::uint8_t { Positional, Named, Auto };

// Built twice: with descriptions for the node's own ports, and stripped of them for the factory's
// metadata.
std::vector<core::ParamDef> inputs() {
    return {
        port("pool", ParamType::of(ParamKind::String), true, {}, "Pool registry key"),
        port("query", ParamType::of(ParamKind::String), false, {}, "SQL query (overrides config)"),
        port("params", ParamType::of(ParamKind::Any), false, {},
             "Query parameters (Array for positional, Object for named)"),
        port("transaction_id", ParamType::of(ParamKind::String), false, {},
             "Open transaction (from SQLTransactionNode begin) to run the query in"),
    };
}

std::vector<core::ParamDef> outputs() {
    return {
        port("rows", ParamType::array_of(ParamKind::Object), false, {}, "Query result rows"),
        port("row_count", ParamType::of(ParamKind::Integer), false, {}, "Number of rows returned"),
        port("columns", ParamType::array_of(ParamKind::String), false, {}, "Column names in result set"),
        port("elapsed_ms", ParamType::of(ParamKind::Integer), false, {}, "Query execution time in milliseconds"),
    };
}

struct Settings {
    // Limits the rows handed out, not the rows fetched. Absent or negative means no limit.
    std::optional<std::int64_t> max_rows;
    std::optional<std::int64_t> timeout_ms;
    std::optional<std::string> query;
    ParamStyle style = ParamStyle::Auto;
};

// A setting of the wrong type is treated as absent and keeps its default. The one thing that fails
// here is a param_style string outside the accepted spellings, which are lower case or
// capitalised, so "NAMED" is refused.
NodeOutcome<Settings> read_settings(const ValueMap& config) {
    Settings s;
    if (const Value* v = config.find("query"); v && v->is_string()) s.query = std::string(v->as_string());
    if (const Value* v = config.find("max_rows"); v && v->is_int()) s.max_rows = v->as_int();
    if (const Value* v = config.find("timeout_ms"); v && v->is_int()) s.timeout_ms = v->as_int();
    if (const Value* v = config.find("param_style"); v && v->is_string()) {
        const std::string_view text = v->as_string();
        if (text == "positional" || text == "Positional") {
            s.style = ParamStyle::Positional;
        } else if (text == "named" || text == "Named") {
            s.style = ParamStyle::Named;
        } else if (text == "auto" || text == "Auto") {
            s.style = ParamStyle::Auto;
        } else {
            return base::unexpected(
                NodeError::invalid_input("param_style", "one of: positional, named, auto", std::string(text)));
        }
    }
    return s;
}

class SQLQueryNode final : public core::nodes::PortedNode {
public:
    explicit SQLQueryNode(Settings settings)
        : PortedNode(inputs(), outputs(), kConfigurationKeys), s_(std::move(settings)) {}
    std::string_view type_name() const override { return "SQLQueryNode"; }

    // Resolves the pool, the text and the optional transaction, builds the bound statement, runs
    // it by one of three routes (pinned connection, pooled with a limit, pooled without) and
    // decodes the rows. All three routes leave their outcome in `fetched`, so the error handling
    // and decoding below are shared.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& ctx) const override {
        auto registry = resolve_pool_registry(ctx);
        const Value* key_value = in.find("pool");
        if (key_value == nullptr || !key_value->is_string()) co_return base::unexpected(NodeError::missing_input("pool"));
        const std::string key(key_value->as_string());
        // Holding the handle keeps the pool alive across the waits below, even if its key is
        // removed or replaced meanwhile.
        PoolHandle pool = registry->get(key);
        if (!pool) co_return base::unexpected(no_pool(key));
        std::string text;
        if (const Value* q = in.find("query"); q && q->is_string()) {
            text = std::string(q->as_string());
        } else if (s_.query) {
            text = *s_.query;
        } else {
            co_return base::unexpected(NodeError::missing_input("query"));
        }
        std::shared_ptr<OpenTransaction> txn;
        if (const Value* id = in.find("transaction_id"); id && id->is_string()) {
            // An id that cannot be resolved ends the execution. Falling back to a pooled
            // connection would run the statement outside the transaction the caller named.
            auto found = find_open_transaction(id->as_string(), *pool, key);
            if (!found) co_return base::unexpected(std::move(found).error());
            txn = std::move(*found);
        }
        // Points into `in`, which is emptied once the statement is built, so it must not be used
        // after the binding below. bind_sql_value copies strings and bytes, so the query does not
        // depend on `in`.
        const Value* params = in.find("params");
        // Started before the rewriting and the wait for the gate or a connection, so elapsed_ms
        // covers those as well as the statement itself.
        const auto start = Clock::now();

        const SqlDialect dialect = vantiro::sql::dialect_of_backend(pool->backend_name());
        // With Auto the text decides: "id = :id" is taken as named, while "id = $1" and "id::text"
        // are positional because neither holds a ':' that opens a name.
        const bool named = s_.style == ParamStyle::Named ||
                           (s_.style == ParamStyle::Auto && uses_named_placeholders(text, dialect));
        vantiro::sql::Query query;
        if (named) {
            // Params that are not an Object are passed as null, so the first name found in the
            // text is reported as a missing key rather than left unbound.
            auto rewritten = rewrite_named_placeholders(
                text, params != nullptr && params->is_object() ? &params->as_object() : nullptr, dialect);
            if (!rewritten) co_return base::unexpected(std::move(rewritten).error());
            query = std::move(*rewritten);
        } else {
            query.sql = std::move(text);
            if (params != nullptr && params->is_array()) {
                for (const Value& v : params->as_array()) bind_sql_value(query, v);
            }
        }
        in = ValueMap{};

        // Taken as unsigned: a negative limit is too far away ever to pass.
        std::optional<Clock::duration> limit;
        std::uint64_t limit_ms = 0;
        if (s_.timeout_ms) {
            limit_ms = static_cast<std::uint64_t>(*s_.timeout_ms);
            // Half the clock's range, so that adding the limit to the current time cannot
            // overflow. With a nanosecond clock that is 4611686018427 ms; a timeout_ms of -1
            // becomes 18446744073709551615 and is above it, so no limit is set. A timeout_ms of 0
            // does set a limit, of zero length.
            const auto cap = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max() / 2);
            if (limit_ms <= static_cast<std::uint64_t>(cap.count())) limit = std::chrono::milliseconds(limit_ms);
        }
        Fetched fetched;
        if (txn) {
            // Inside an open transaction: on its pinned connection, one
            // statement at a time.
            auto permit = co_await txn->gate.acquire();
            // Tested after the gate, not before: another holder may have ended the transaction
            // while this one waited, and an ended transaction has no connection.
            if (!txn->connection) co_return base::unexpected(not_open(txn->id));
            fetched = co_await fetch(txn->connection->execute(std::move(query)), limit);
            if (!fetched) {
                // The statement was abandoned half-way: the transaction cannot go on.
                co_await OpenTransactions::instance().end_with_rollback(*txn);
            } else if (!*fetched && dialect == SqlDialect::Postgres) {
                // PostgreSQL refuses further work in a transaction after a failed statement. The
                // mark makes a later commit through SQLTransactionNode fail instead of reporting
                // success; rolling back to a savepoint clears it.
                txn->aborted = true;
            }
            txn->touch();
        } else if (limit) {
            // A statement that ignores cancellation (one waiting on another
            // thread) is left to finish on its own; its connection goes back
            // to the pool when it does.
            auto run = [](PoolHandle p, vantiro::sql::Query q) -> boost::asio::awaitable<Fetched::value_type> {
                // The handle and the query are parameters and so live in this coroutine's frame.
                // An abandoned statement therefore keeps its pool alive after execute has
                // returned; capturing them by reference would leave it dangling.
                co_return co_await p->execute(std::move(q));
            };
            auto raced = co_await async::race_abandoning(run(pool, std::move(query)), async::CancellationToken(),
                                                         Clock::now() + *limit);
            if (raced.end == async::AbandoningOutcome<Fetched::value_type>::End::Completed) {
                fetched = std::move(raced.value);
            }
        } else {
            fetched = co_await pool->execute(std::move(query));
        }
        // Empty on the limited routes alone, since the unlimited ones store the statement's
        // outcome. So limit_ms holds the configured timeout here and not its initial 0.
        if (!fetched) co_return base::unexpected(NodeError::timeout(std::chrono::milliseconds(limit_ms)));
        auto& result = *fetched;
        if (!result) co_return base::unexpected(driver_failure("query execution failed", result.error()));
        const auto elapsed = whole_ms(Clock::now() - start);

        auto& rows = result->rows;
        ValueArray columns;
        ValueArray out_rows;
        // Column names are read from the first row, so a result without rows gives an empty
        // columns list too.
        if (!rows.empty()) {
            columns = column_names(rows.front().columns());
            std::size_t keep = rows.size();
            // Of 10 rows, a max_rows of 3 keeps 3, 20 keeps 10 and -1 keeps 10. With 0 no row is
            // kept, but columns is still filled.
            if (s_.max_rows && *s_.max_rows >= 0) keep = std::min<std::size_t>(keep, static_cast<std::uint64_t>(*s_.max_rows));
            out_rows.reserve(keep);
            const RowDecoder decoder(rows.front().columns());
            for (std::size_t i = 0; i < keep; ++i) out_rows.push_back(decoder.decode(rows[i]));
        }
        // Counts the rows handed out after the cut, and is taken before out_rows is moved into the
        // output.
        const auto count = static_cast<std::int64_t>(out_rows.size());
        co_return ValueMap{{"rows", Value(std::move(out_rows))},
                           {"row_count", Value(count)},
                           {"columns", Value(std::move(columns))},
                           {"elapsed_ms", Value(elapsed)}};
    }

private:
    using Fetched = std::optional<base::Result<vantiro::sql::QueryResult, vantiro::sql::SqlError>>;

    // The statement's outcome, or nothing when `limit` passed first (the
    // statement is then abandoned).
    static boost::asio::awaitable<Fetched> fetch(
        boost::asio::awaitable<base::Result<vantiro::sql::QueryResult, vantiro::sql::SqlError>> op,
        std::optional<Clock::duration> limit) {
        if (!limit) co_return co_await std::move(op);
        auto raced = co_await async::race(std::move(op), async::CancellationToken(), limit);
        if (!raced) co_return std::nullopt;
        co_return std::move(*raced);
    }

    static NodeError not_open(const std::string& id) {
        return NodeError::execution_failed(fmt::format("transaction '{}' is not open", id));
    }

    Settings s_;
};

class SQLQueryFactory final : public core::nodes::MetadataFactory {
public:
    SQLQueryFactory()
        : MetadataFactory(core::nodes::make_metadata(
              "SQLQueryNode", "Executes parameterized SQL queries with safe parameter binding", kSqlCategory,
              core::nodes::without_descriptions(inputs()), core::nodes::without_descriptions(outputs()),
              {"sql", "query", "database", "select"})) {}
    // Settings are checked here, so a bad param_style fails when the node is created and not when
    // it runs.
    core::CreateResult create(ValueMap config) const override {
        auto settings = read_settings(config);
        if (!settings) return base::unexpected(std::move(settings).error());
        return core::NodePtr(std::make_unique<SQLQueryNode>(std::move(*settings)));
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_sql_query_factory() { return std::make_unique<SQLQueryFactory>(); }

void register_sql_query(core::NodeRegistry& registry) { (void)registry.register_factory(make_sql_query_factory()); }

}  // namespace vantiro::nodes::sql
