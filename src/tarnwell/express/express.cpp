/*
 * Carries out single-record and bulk reads and writes, lists, counts and aggregates on registered
 * models, as coroutines that return a Result. A call resolves its model name and tenant into a
 * Target, builds a statement, works the tenant into the record, the filter or the WHERE, and runs
 * it on one of the engine's pools or, for a batch, on one held connection inside a transaction.
 * Successful writes bump a shared counter, drop the model's cached reads and publish an event;
 * read compares that counter around its fetch to keep stale rows out of the cache.
 */
#include "tarnwell/express/express.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "base/diag/event.hpp"
#include "tarnwell/cache/query_cache_key.hpp"
#include "tarnwell/events/bulk_outcome.hpp"
#include "tarnwell/events/write_events.hpp"
#include "tarnwell/statements/ddl.hpp"
#include "tarnwell/statements/express_helpers.hpp"
#include "tarnwell/statements/read.hpp"
#include "tarnwell/statements/write.hpp"
#include "tarnwell/tenancy/reservoir.hpp"
#include "tarnwell/tenancy/scope_proof.hpp"
#include "tarnwell/validation/record_validation.hpp"

namespace vantiro::tarnwell {

namespace asio = boost::asio;
template <class T>
using Res = base::Result<T, TarnWellError>;

// Early return of a failed Result inside the coroutines below.
#define EX_CAT_INNER(a, b) a##b
// The extra step lets __LINE__ expand to its number before the pasting. Pasted directly, the names
// would hold the word itself, and two EX_TRY in one scope would declare the same variable.
#define EX_CAT(a, b) EX_CAT_INNER(a, b)
// Expands to three statements (the result, its test, the moved-out value), so it cannot be the
// body of an `if` without braces, and `var` lands in the surrounding scope. Two uses on one line
// of the same scope would clash, since the hidden name is made from the line number. `expr` is
// evaluated once.
#define EX_TRY(var, expr)                                                                 \
    auto EX_CAT(ex_result_, __LINE__) = (expr);                                           \
    if (!EX_CAT(ex_result_, __LINE__))                                                    \
        co_return ::vantiro::base::unexpected(std::move(EX_CAT(ex_result_, __LINE__)).error()); \
    auto var = std::move(*EX_CAT(ex_result_, __LINE__))
// One statement thanks to the do/while, so it may follow an `if` without braces, as in read and
// update_scoped. A success value is dropped.
#define EX_TRY_UNIT(expr)                                                                     \
    do {                                                                                      \
        auto ex_unit_result = (expr);                                                         \
        if (!ex_unit_result) co_return ::vantiro::base::unexpected(std::move(ex_unit_result).error()); \
    } while (0)
// The bookkeeping after a write: the write count always, then after_write
// when there are cached reads to drop or an event to publish (a write with
// neither costs no coroutine for it).
#define EX_AFTER_WRITE(...)                                              \
    do {                                                                 \
        if (note_write()) EX_TRY_UNIT(co_await after_write(__VA_ARGS__)); \
    } while (0)

namespace {

constexpr std::string_view kTarget = "vantiro_tarnwell::express";
// Statements of a bulk write are sent in chunks of this many.
constexpr std::size_t kBulkChunk = 1000;

TarnWellError not_found(std::string text) { return TarnWellError::make(TarnWellErrorKind::NotFound, std::move(text)); }

// The key as text for cache keys and messages: texts as they are, numbers in
// decimal, anything else in the value's text form.
std::string record_id_text(const core::Value& key) {
    // The integer 7 and the text "7" both come out as 7. read coerces the id to the key column
    // first and builds its cache key from the result.
    if (key.is_string()) return std::string(key.as_string());
    if (key.is_int()) return std::to_string(key.as_int());
    return key.to_text();
}

// What a pool's or a connection's execute gave, its error as a database
// error; a plain function, so that a statement costs one coroutine of ours.
Res<sql::QueryResult> database_result(base::Result<sql::QueryResult, sql::SqlError> result) {
    if (!result) return base::unexpected(TarnWellError::database(std::move(result).error()));
    return std::move(*result);
}

// A statement with "?" placeholders, run on a pool or a held connection;
// values bound by the hint given for each, else by the cast the statement
// writes after its placeholder.
template <class Executor>
asio::awaitable<Res<sql::QueryResult>> run_statement(Executor& executor, Dialect dialect, const std::string& sql,
                                                     const std::vector<core::Value>& values,
                                                     const std::vector<std::optional<CastHint>>& hints = {}) {
    // The parameters are references, so a call has to be awaited in the expression that makes it,
    // as the callers here do: the default hints and a literal SQL text are temporaries that die at
    // its end. Translation comes before binding, because the binds are worked out from the text
    // the driver will get.
    auto translated = translate_placeholders_or_error(sql, dialect);
    if (!translated) co_return base::unexpected(std::move(translated).error());
    sql::Query query(std::move(*translated));
    query.binds = bind_with_hints(query.sql, values, hints);
    co_return database_result(co_await executor.execute(std::move(query)));
}

// A statement's text as built (for the scope proof) and as it goes to the
// driver, with the casts the driver's text writes after its placeholders.
struct StatementText {
    // The "?" form, which fetch_by_key hands to the scope proof; `sql` is its translation for the
    // driver.
    std::string built;
    std::string sql;
    // Parsed once from `sql` when the text is made, so that a reuse of the text does not parse it
    // again.
    std::vector<std::optional<CastHint>> casts;
};

// The query of the kept statement `text` with `values`, bound as
// run_statement binds them. The callers run it themselves (no coroutine of
// its own between them and the pool).
sql::Query text_query(const StatementText& text, const std::vector<core::Value>& values,
                      const std::vector<std::optional<CastHint>>& hints = {}) {
    sql::Query query(text.sql);
    // The caller's hints count only when there is exactly one per value; with three values and two
    // hints, or with none, the casts kept with the text are used instead.
    query.binds = !hints.empty() && hints.size() == values.size() ? bind_with_hints(text.sql, values, hints)
                                                                   : bind_with_casts(text.casts, values);
    return query;
}

// Puts the tenant test first into the WHERE of a finished statement; its
// value follows the `before_where` values bound ahead of the WHERE.
Res<StatementParts> scope_statement(const ModelDefinition& model, StatementParts parts,
                                    const std::optional<TenantBinding>& binding, std::size_t before_where = 0) {
    // Without a binding there is no tenant to test for, and the statement goes back as it came.
    if (!binding) return parts;
    auto sql = inject_express_tenant_predicate(parts.sql, model);
    if (!sql) return base::unexpected(std::move(sql).error());
    parts.sql = std::move(*sql);
    // Placeholders take their values by position, so the tenant must sit where its test stands in
    // the text. With `before_where` 0, {key} becomes {tenant, key}; with 1, {set value, key}
    // becomes {set value, tenant, key}.
    parts.values.insert(parts.values.begin() + static_cast<std::ptrdiff_t>(before_where), core::Value(binding->tenant_id));
    return parts;
}

}  // namespace

// The statement texts of creates and reads by key, made once per model and
// shape: building one quotes every column and formats the whole statement,
// which costs more than SQLite takes to run it. An entry names the model
// object it was made for, so a model registered anew gets texts of its own.
struct TarnWellExpress::StatementTexts {
    using Shared = std::shared_ptr<const StatementText>;

    // The text kept under `key` for `model`, else the one `build` makes
    // (the statement with "?" placeholders), kept from then on.
    template <class Build>
    Res<Shared> get(const std::shared_ptr<const ModelDefinition>& model, std::string_view key, Build&& build) {
        {
            // The lock covers the lookup alone and is released before the text is built, so a slow
            // build does not hold up other threads. Two threads may therefore build the same text;
            // each gets a usable one and the later stays in the map.
            std::lock_guard lock(mutex);
            auto it = entries.find(key);
            // An entry made for another model object of the same name counts as a miss and is
            // overwritten below.
            if (it != entries.end() && it->second.model == model) return it->second.text;
        }
        // A failed build or translation returns here with nothing stored, so the next call tries
        // again.
        Res<std::string> built = build();
        if (!built) return base::unexpected(std::move(built).error());
        auto translated = translate_placeholders_or_error(*built, model->dialect);
        if (!translated) return base::unexpected(std::move(translated).error());
        auto casts = parse_sql_cast_hints(*translated);
        Shared text = std::make_shared<const StatementText>(
            StatementText{std::move(*built), std::move(*translated), std::move(casts)});
        std::lock_guard lock(mutex);
        // Shapes are few in practice; a caller that makes endless ones
        // starts the set afresh rather than growing it.
        if (entries.size() >= kMaxEntries) entries.clear();
        // Overwrites on purpose: the key may already hold a text for an earlier model object, and
        // a plain insert would keep that one and make each later lookup miss.
        entries.insert_or_assign(std::string(key), Entry{model, text});
        return text;
    }

    // The key of a statement's text, made in a buffer of the calling
    // thread's that is reused from call to call: looking a text up
    // allocates nothing.
    static std::string& key_buffer() {
        // Clearing keeps the capacity, which is what saves the allocation. Every caller on the
        // thread gets the same string, so a coroutine that held it across a suspension could find
        // another call's key in it.
        thread_local std::string buffer;
        buffer.clear();
        return buffer;
    }

private:
    // The bound is met by emptying: with 512 entries held, storing another text clears them all
    // and leaves one. Texts in use at that moment survive, because their callers hold shared
    // pointers.
    static constexpr std::size_t kMaxEntries = 512;
    struct Entry {
        // Owning the model, not just its address, keeps the pointer comparison in get sound: while
        // the entry exists, no new model can be given the same address.
        std::shared_ptr<const ModelDefinition> model;
        Shared text;
    };
    // Looked up by string_view, so a lookup makes no string.
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
    };
    // Guards `entries`. The texts themselves are const and are read without it.
    std::mutex mutex;
    // std::equal_to<> and the is_transparent mark of KeyHash are both needed for find to take a
    // string_view.
    std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> entries;
};

TarnWellExpress::TarnWellExpress(std::shared_ptr<TarnWell> engine, bool auto_migrate)
    : engine_(std::move(engine)), auto_migrate_(auto_migrate), texts_(std::make_shared<StatementTexts>()) {}

// What resolve found out for one call. The model is held by shared pointer, so it stays alive
// across suspensions even if the registry lets go of it meanwhile. An empty binding means that no
// tenant confines the call.
struct TarnWellExpress::Target {
    std::shared_ptr<const ModelDefinition> model;
    std::optional<TenantBinding> binding;

    std::optional<std::string> tenant() const {
        return binding ? std::optional<std::string>(binding->tenant_id) : std::nullopt;
    }
    // Refuses a statement on a multi-tenant model whose WHERE does not hold
    // the tenant test as a conjunct: what cannot be proven confined never runs.
    Res<base::Unit> prove(const std::string& sql, const std::vector<core::Value>& values) const {
        return check_tenant_scope(model->name, model->is_multi_tenant, binding, sql, ScopeProofKind::ExecutedSql,
                                  values);
    }
};

// Copies the patch without the columns an update must leave alone: `excluded` when given, the
// tenant column of a multi-tenant model and the classification column of a row-classified one. On
// a model without the matching trait such a column is ordinary data and stays. A patch of key,
// tenant and name with the key excluded leaves {name}; the result may be empty, and callers have
// to test for that.
core::ValueMap update_field_filter(const ModelDefinition& model, const core::ValueMap& patch,
                                   const std::optional<std::string>& excluded) {
    const std::string tenant_column = model.tenant_column_name();
    const std::string class_column = model.row_classification_column_name();
    core::ValueMap out;
    for (const auto& [key, value] : patch) {
        const std::string_view k = key.view();
        if (excluded && k == *excluded) continue;
        if (model.is_multi_tenant && k == tenant_column) continue;
        if (model.is_row_classified && k == class_column) continue;
        out.insert_or_assign(k, value);
    }
    return out;
}

TarnWellExpress::Op<std::shared_ptr<TarnWellExpress>> TarnWellExpress::open(std::string database_url,
                                                                            bool auto_migrate) {
    TarnWellConfig config = config_from_env(database_url);
    // These assignments come after config_from_env and so replace whatever it set for the same
    // fields; its other settings stay.
    config.min_connections = 1;
    config.connect_timeout_secs = 30;
    config.max_lifetime_secs = 1800;
    config.leak_detection_threshold_secs = 30;
    config.query_cache_ttl_secs = 60;
    config.query_cache_max_entries = 10'000;
    // Each connection of an in-memory SQLite database is a database of its
    // own: the tables created by one must be the ones every call sees.
    if (auto_migrate && database_url == "sqlite::memory:") config.pool_size = PoolSize::fixed(1);
    EX_TRY(engine, co_await TarnWell::open(std::move(config)));
    co_return over(std::move(engine), auto_migrate);
}

std::shared_ptr<TarnWellExpress> TarnWellExpress::over(std::shared_ptr<TarnWell> engine, bool auto_migrate) {
    return std::shared_ptr<TarnWellExpress>(new TarnWellExpress(std::move(engine), auto_migrate));
}

TarnWellExpress::Op<base::Unit> TarnWellExpress::create_tables() {
    std::vector<std::string> statements;
    // The statements of all models are gathered before the first one runs, so a model whose DDL
    // cannot be built fails the call with the database untouched.
    for (const auto& model : engine_->model_registry().models()) {
        EX_TRY(ddl, build_table_ddl(*model));
        for (auto& s : ddl) statements.push_back(std::move(s));
    }
    // With no model registered, or none that needs a statement, there is nothing to send and the
    // call succeeds.
    if (statements.empty()) co_return base::Unit{};
    EX_TRY(results, co_await engine_->execute_ddl_batch(std::move(statements)));
    // The batch call can succeed and still carry failed statements, so each result is looked at.
    // The first failure in order is the one reported.
    for (const auto& r : results) {
        if (!r.success)
            co_return base::unexpected(TarnWellError::make(
                TarnWellErrorKind::DdlFailed, fmt::format("DDL statement failed in batch: {}", r.error.value_or(""))));
    }
    co_return base::Unit{};
}

asio::awaitable<void> TarnWellExpress::close() { co_await engine_->close(); }

// Turns a model name and an optional tenant into the Target the other methods work on. The
// reservoir check comes first, so a denied caller is refused before learning whether the model
// exists.
Res<TarnWellExpress::Target> TarnWellExpress::resolve(std::string_view model_name, const Tenant& tenant) const {
    if (auto access = check_reservoir_access(reservoir_); !access) return base::unexpected(std::move(access).error());
    auto model = engine_->model_registry().find(model_name);
    if (!model) return base::unexpected(not_found(fmt::format("model not registered: {}", model_name)));
    // Needs the model, and so has to run before the model is moved into the Target.
    auto binding = resolve_tenant_binding(*model, tenant);
    if (!binding) return base::unexpected(std::move(binding).error());
    return Target{std::move(model), std::move(*binding)};
}

// Reads one row by key, for read itself and for the read-backs after single-record writes. The row
// is decoded but not yet passed through classify_read_record; callers do that, which lets read
// cache the plain row. No matching row is an empty optional, not an error. Read-backs set
// `from_primary`, since the read pool need not show a fresh write yet.
TarnWellExpress::Op<std::optional<RecordMap>> TarnWellExpress::fetch_by_key(const Target& target, core::Value key,
                                                                           bool include_deleted, bool from_primary) {
    const ModelDefinition& model = *target.model;
    const bool scoped = target.binding.has_value();
    // This thread's buffer: used before the first suspension only.
    std::string& text_key = StatementTexts::key_buffer();
    ((text_key += "read\x1f") += model.name) += include_deleted ? "\x1f" "deleted too" : "\x1f" "live";
    // Only the presence of a tenant goes into the key, not its id: the text holds a placeholder
    // for the id, so one text serves all tenants of the model.
    if (scoped) text_key += "\x1f" "tenant";
    // On a miss the statement is built with this call's key and tenant, but just its SQL is kept.
    // The values are put together anew on each call.
    EX_TRY(text, texts_->get(target.model, text_key, [&]() -> Res<std::string> {
        auto read = build_read(model, key, include_deleted);
        if (!read) return base::unexpected(std::move(read).error());
        auto parts = scope_statement(model, std::move(*read), target.binding);
        if (!parts) return base::unexpected(std::move(parts).error());
        return std::move(parts->sql);
    }));
    // The values in the order build_read and scope_statement give them: the
    // tenant test comes first in the WHERE, then the key.
    std::vector<core::Value> values;
    values.reserve(2);
    if (scoped) values.emplace_back(target.binding->tenant_id);
    values.push_back(std::move(key));
    // Done on each call, even for a kept text, because the proof also takes this call's values. It
    // gets the "?" form, not the driver's.
    EX_TRY_UNIT(target.prove(text->built, values));
    auto pool = from_primary ? engine_->pool() : engine_->read_pool();
    // Passed to execute_now without being moved, so that the query is still whole for execute when
    // the pool did not run it in place.
    sql::Query query = text_query(*text, values);
    // A read that the pool runs in place (a kept statement on SQLite) costs
    // no trip through its coroutine.
    auto ran = pool->execute_now(query);
    if (!ran) ran.emplace(co_await pool->execute(std::move(query)));
    EX_TRY(result, database_result(std::move(*ran)));
    if (result.rows.empty()) co_return std::optional<RecordMap>();
    co_return std::optional<RecordMap>(decode_record_row(result.rows.front(), model));
}

// Counts the write and tells EX_AFTER_WRITE whether after_write has anything to do. The count has
// to rise before the cache is cleared: a reader that stored an old row before the rise loses it to
// after_write, and one that stored it later sees the changed count and drops the row itself. The
// other order would leave a gap in which an old row could stay.
bool TarnWellExpress::note_write() {
    writes_.fetch_add(1, std::memory_order_acq_rel);
    return engine_->query_cache() != nullptr || event_bus_ != nullptr;
}

// Runs once the database has accepted the write. The cache is cleared before the event goes out,
// so a subscriber that reads on hearing of the event does not find the entries dropped here. An
// error from the cache becomes the error of the whole call, although the write itself stands.
TarnWellExpress::Op<base::Unit> TarnWellExpress::after_write(const Target& target, std::string operation,
                                                              std::optional<core::Value> key,
                                                              std::optional<std::int64_t> count,
                                                              std::optional<ChangeSummary> change) {
    const ModelDefinition& model = *target.model;
    // The drop covers the model within the target's tenant, not just the key that was written,
    // since bulk writes pass no key.
    if (const auto& cache = engine_->query_cache()) {
        // A cached row of this model may be the one just changed.
        EX_TRY(dropped, co_await cache->invalidate_model(model.name, target.tenant()));
        (void)dropped;
    }
    if (event_bus_) {
        base::json::JsonValue::Object payload;
        payload.emplace_back("model", base::json::JsonValue::string(model.name));
        payload.emplace_back("operation", base::json::JsonValue::string(operation));
        // Single-record writes name their key here; the bulk writes pass none and may give a count
        // instead.
        if (key) payload.emplace_back("record_id", base::json::JsonValue::string(record_id_text(*key)));
        if (count) payload.emplace_back("count", base::json::JsonValue::number(base::json::Number::from_i64(*count)));
        if (change) {
            const auto number = [](std::uint64_t n) {
                return base::json::JsonValue::number(base::json::Number::from_u64(n));
            };
            // A summary with an affected count comes from a bulk update and lists the disclosed
            // column names; a single update gives just their number. Classified columns appear as
            // a number in both. Two disclosed names, one classified column and three rows give
            // affected_count 3, the two names and a classified count of 1; without the affected
            // count the names shrink to fields_changed_count 2.
            if (change->affected) {
                payload.emplace_back("affected_count", number(*change->affected));
                base::json::JsonValue::Array names;
                names.reserve(change->disclosed.size());
                for (const auto& name : change->disclosed) names.push_back(base::json::JsonValue::string(name));
                payload.emplace_back("fields_changed", base::json::JsonValue::array(std::move(names)));
            } else {
                payload.emplace_back("fields_changed_count", number(change->disclosed.size()));
            }
            payload.emplace_back("classified_fields_changed_count", number(change->classified));
        }
        // Returns nothing to test: a failure to make or publish the event is logged there and does
        // not reach the caller.
        co_await publish_write_event(event_bus_, model.name, std::move(operation),
                                     base::json::JsonValue::object(std::move(payload)));
    }
    co_return base::Unit{};
}

// Goes through resolve like any other call, so the reservoir check and the tenant rules hold for
// clearing the cache too. Without a cache it succeeds and does nothing.
TarnWellExpress::Op<base::Unit> TarnWellExpress::invalidate_model_cache(std::string model_name, Tenant tenant) {
    EX_TRY(target, resolve(model_name, tenant));
    if (const auto& cache = engine_->query_cache()) {
        EX_TRY(dropped, co_await cache->invalidate_model(target.model->name, target.tenant()));
        (void)dropped;
    }
    co_return base::Unit{};
}

// ---------------------------------------------------------------- create

TarnWellExpress::Op<RecordMap> TarnWellExpress::create(std::string model, core::ValueMap record) {
    // The empty scope gives neither tenant nor classification; resolve and prepare_record decide
    // whether the model lets that pass.
    return create_scoped(std::move(model), std::move(record), true, WriteScope{});
}

TarnWellExpress::Op<RecordMap> TarnWellExpress::create_with_tenant(std::string model, core::ValueMap record,
                                                                  std::string tenant_id) {
    return create_scoped(std::move(model), std::move(record), true, WriteScope{std::move(tenant_id), std::nullopt});
}

// Completes a record before it is written: classification first, then tenant, then validation, so
// that the validator sees the record as it will be stored. It changes `record` in place and has to
// run before the key or the column list is taken from it.
Res<base::Unit> TarnWellExpress::prepare_record(const Target& target, core::ValueMap& record, bool validate,
                                                const WriteScope& scope) const {
    const ModelDefinition& model = *target.model;
    // Must come before the assignment below, which dereferences the classification and relies on
    // this check to have refused a row-classified model without one. The assignment overwrites a
    // classification the caller put into the record.
    if (auto r = model.require_row_classification(scope.classification); !r) return r;
    if (model.is_row_classified)
        record.insert_or_assign(model.row_classification_column_name(),
                                core::Value(static_cast<std::int64_t>(*scope.classification)));
    inject_tenant_id(model, record, target.tenant());
    if (validate) return validate_record(engine_->model_registry(), model.name, record);
    return base::Unit{};
}

// Runs an insert and finds out the row's key in one of three ways: from a RETURNING clause outside
// MySQL, from the key the record already named, or from LAST_INSERT_ID(). An empty optional means
// the statement ran but gave no key, and callers have to handle it apart from an error.
TarnWellExpress::Op<std::optional<core::Value>> TarnWellExpress::insert_returning_key(const ModelDefinition& model,
                                                                                    WriteStatement insert,
                                                                                    std::optional<core::Value> key) {
    const std::string key_column = model.primary_key_column();
    const FieldDef* key_field = model.find_field(key_column);
    // Both queries that end here select a single column, hence index 0. A key column the model
    // does not declare is decoded from what the driver reports.
    auto key_of = [&](const sql::Row& row) {
        return key_field ? field_column_to_value(row, 0, *key_field) : any_row_column_to_value(row, 0);
    };
    if (model.dialect != Dialect::MySql) {
        // No row back: the conflict guard of an upsert refused the write.
        EX_TRY(key_q, model.quote(key_column));
        insert.sql += " RETURNING " + key_q;
        EX_TRY(result, co_await run_statement(*engine_->pool(), model.dialect, insert.sql, insert.values, insert.cast_hints));
        if (result.rows.empty()) co_return std::optional<core::Value>();
        co_return std::optional<core::Value>(key_of(result.rows.front()));
    }
    // MySQL with a key named by the record: the key is handed back without a look at the result.
    // Whether a row is visible under it is left to the caller's read-back.
    if (key) {
        EX_TRY(result, co_await run_statement(*engine_->pool(), model.dialect, insert.sql, insert.values, insert.cast_hints));
        (void)result;
        co_return key;
    }
    // The generated key is only known to the connection that inserted.
    auto conn = co_await engine_->acquire();
    if (!conn) co_return base::unexpected(TarnWellError::database(std::move(conn).error()));
    EX_TRY(result, co_await run_statement(*conn, model.dialect, insert.sql, insert.values, insert.cast_hints));
    (void)result;
    // Has to run on `conn`, the connection of the insert; another one from the pool would answer
    // for its own last insert.
    EX_TRY(last, co_await run_statement(*conn, model.dialect, "SELECT LAST_INSERT_ID()", {}));
    if (last.rows.empty()) co_return std::optional<core::Value>();
    co_return std::optional<core::Value>(key_of(last.rows.front()));
}

namespace {

// The record's key matched to the key column's type, when it names one.
Res<std::optional<core::Value>> record_key(const ModelDefinition& model, core::ValueMap& record) {
    const std::string key_column = model.primary_key_column();
    const auto* given = record.find(key_column);
    // A null key counts as not given, so the database is left to generate one.
    if (!given || given->is_null()) return std::optional<core::Value>();
    auto coerced = coerce_primary_key_value(model, *given);
    if (!coerced) return base::unexpected(std::move(coerced).error());
    // The coerced value replaces the caller's in the record, so the insert and the later lookup
    // use the same key.
    record.insert_or_assign(key_column, *coerced);
    return std::optional<core::Value>(std::move(*coerced));
}

}  // namespace

namespace {

// Whether a row that a write gave back is one a read in the same scope would
// show: the scope's tenant's, and not tombstoned.
bool visible_in_scope(const ModelDefinition& model, const std::optional<TenantBinding>& binding,
                      const RecordMap& row) {
    if (binding) {
        const auto* t = row.find(model.tenant_column_name());
        // A tenant column that is missing or not a text counts as foreign; doubt hides the row.
        if (!t || !t->is_string() || t->as_string() != binding->tenant_id) return false;
    }
    if (auto soft = model.soft_delete_column()) {
        const auto* d = row.find(*soft);
        // A row without the tombstone column, or with null in it, is live.
        if (d && !d->is_null()) return false;
    }
    return true;
}

}  // namespace

// Writes one record and answers with the row as stored. Outside MySQL the insert returns that row
// itself; on MySQL the key is found first and the row is then read back within the tenant. Both
// ways end in the same bookkeeping and the same classify_read_record step, so a change to one
// usually belongs in the other.
TarnWellExpress::Op<RecordMap> TarnWellExpress::create_scoped(std::string model_name, core::ValueMap record,
                                                             bool validate, WriteScope scope) {
    EX_TRY(target, resolve(model_name, scope.tenant_id));
    const ModelDefinition& model = *target.model;
    EX_TRY_UNIT(prepare_record(target, record, validate, scope));
    EX_TRY(given, record_key(model, record));
    // Taken after prepare_record and record_key, so it includes the injected columns and the
    // coerced key.
    EX_TRY(shape, insert_shape(model, record));
    if (model.dialect != Dialect::MySql) {
        // The insert gives the created row back itself: no second round trip.
        // This thread's buffer: used before the first suspension only.
        std::string& text_key = StatementTexts::key_buffer();
        (text_key += "create\x1f") += model.name;
        // The column names are part of the key because the INSERT text lists them: a record with a
        // and b and one with only a need two texts. The separator keeps the names "ab" and "a",
        // "b" apart.
        for (const auto& column : shape.columns) (text_key += '\x1f') += column;
        // The whole select list is returned, not just the key, so that the row can be decoded as a
        // read would decode it.
        EX_TRY(text, texts_->get(target.model, text_key, [&]() -> Res<std::string> {
            auto sql = insert_text(model, shape);
            if (!sql) return sql;
            auto select = model.select_list();
            if (!select) return select;
            return *sql + " RETURNING " + *select;
        }));
        // The SQL is shared between calls, while the values and hints belong to this record and
        // are bound here.
        sql::Query insert = text_query(*text, shape.values, shape.cast_hints);
        EX_TRY(result, database_result(co_await engine_->pool()->execute(std::move(insert))));
        if (result.rows.empty()) co_return base::unexpected(not_found("failed to read back created record with pk=<none>"));
        RecordMap row = decode_record_row(result.rows.front(), model);
        const auto* found = row.find(model.primary_key_column());
        // The key in the returned row is preferred, since the database may have generated it; the
        // one the record named is the fallback.
        std::optional<core::Value> key = found ? std::optional<core::Value>(*found) : given;
        // Gives the same not-found answer as the scoped read-back of the MySQL way below.
        if (!visible_in_scope(model, target.binding, row))
            co_return base::unexpected(not_found(fmt::format("failed to read back created record with pk={}",
                                                             key ? record_id_text(*key) : std::string("<none>"))));
        EX_AFTER_WRITE(target, "create", std::move(key));
        co_return classify_read_record(model, std::move(row));
    }
    // From here on MySQL: the text is built for each call and not kept.
    EX_TRY(insert_sql, insert_text(model, shape));
    WriteStatement insert{std::move(insert_sql), std::move(shape.values), std::move(shape.cast_hints)};
    EX_TRY(key, co_await insert_returning_key(model, std::move(insert), std::move(given)));
    if (!key) co_return base::unexpected(not_found("failed to read back created record with pk=<none>"));
    // Read back inside the same tenant: a key can only ever show this tenant's row.
    EX_TRY(row, co_await fetch_by_key(target, *key, false, true));
    if (!row)
        co_return base::unexpected(
            not_found(fmt::format("failed to read back created record with pk={}", record_id_text(*key))));
    EX_AFTER_WRITE(target, "create", key);
    co_return classify_read_record(model, std::move(*row));
}

TarnWellExpress::Op<RecordMap> TarnWellExpress::upsert(std::string model, core::ValueMap record) {
    return upsert_scoped(std::move(model), std::move(record), true, WriteScope{});
}

TarnWellExpress::Op<RecordMap> TarnWellExpress::upsert_with_tenant(std::string model, core::ValueMap record,
                                                                  std::string tenant_id) {
    return upsert_scoped(std::move(model), std::move(record), true, WriteScope{std::move(tenant_id), std::nullopt});
}

// Inserts the record or updates the row with its key, then reads it back within the scope. The
// insert's own answer does not decide the outcome; the read-back does, since it alone shows
// whether the row is this tenant's.
TarnWellExpress::Op<RecordMap> TarnWellExpress::upsert_scoped(std::string model_name, core::ValueMap record,
                                                             bool validate, WriteScope scope) {
    EX_TRY(target, resolve(model_name, scope.tenant_id));
    const ModelDefinition& model = *target.model;
    EX_TRY_UNIT(prepare_record(target, record, validate, scope));
    EX_TRY(given, record_key(model, record));
    const std::optional<std::string> merged =
        model.is_multi_tenant ? std::optional<std::string>(model.tenant_column_name()) : std::nullopt;
    // Only a multi-tenant model passes its tenant column in. What comes back goes to build_upsert
    // as the guard on the conflict.
    EX_TRY(guard, check_upsert_tenant_consistency(model, merged));
    EX_TRY(stmt, build_upsert(model, record, guard, std::nullopt));
    EX_TRY(key, co_await insert_returning_key(model, std::move(stmt), given));
    // A write refused by the guard returns no key. Trying the key the record named lets the
    // read-back settle whether that row is visible here.
    if (!key) key = given;
    const std::string shown = key ? record_id_text(*key) : std::string("<none>");
    // The read-back carries the tenant: a key owned by another tenant shows
    // nothing here, whatever the server did with the conflict.
    std::optional<RecordMap> row;
    if (key) {
        EX_TRY(found, co_await fetch_by_key(target, *key, false, true));
        row = std::move(found);
    }
    // Reached when no key is known at all or when the key shows no row in the scope. With a tenant
    // the message explains the refusal; without one there is no guard to blame.
    if (!row) {
        if (target.binding)
            co_return base::unexpected(not_found(fmt::format(
                "failed to read back upserted record with pk={} — no row with that primary key is visible under this "
                "tenant's scope, so the conflict guard refused the write and nothing was created or updated",
                shown)));
        co_return base::unexpected(not_found(fmt::format("failed to read back upserted record with pk={}", shown)));
    }
    EX_AFTER_WRITE(target, "upsert", key);
    co_return classify_read_record(model, std::move(*row));
}

// ---------------------------------------------------------------- read

TarnWellExpress::Op<std::optional<RecordMap>> TarnWellExpress::read(std::string model_name, core::Value id,
                                                                   Tenant tenant, bool include_deleted) {
    // Serves one record, from the cache when it can. The order matters: key coerced, cache asked,
    // write count noted, row fetched, count compared, row stored, count compared again. Noting the
    // count after the fetch would miss a write that finished during it.
    EX_TRY(target, resolve(model_name, tenant));
    const ModelDefinition& model = *target.model;
    // Coerced before the cache key is made, so different spellings of an id that coerce to the
    // same value share one slot.
    EX_TRY(key, coerce_primary_key_value(model, id));
    const auto& cache = engine_->query_cache();
    // Only the plain read is cached: a tombstoned row must not be served to it.
    std::optional<QueryCacheKey> cache_key;
    if (cache && !include_deleted) {
        // The tenant takes part in the key, as it does in the invalidation, so that entries are
        // looked up and dropped for the same tenant.
        EX_TRY(k, QueryCacheKey::for_model(engine_->cache_namespace(), model, "read", record_id_text(key),
                                           target.tenant()));
        EX_TRY(hit, co_await cache->get(k));
        // A cached value that is not an object is treated as a miss. The cache holds rows from
        // before classify_read_record, so hits and fresh reads go through it alike.
        if (hit && hit->value.is_object()) co_return std::optional<RecordMap>(classify_read_record(model, hit->value.as_object()));
        cache_key = std::move(k);
    }
    // If the count is 5 here and a write makes it 6 while the row is fetched, the row may predate
    // that write: it is returned but not stored.
    const std::uint64_t writes_before = writes_.load(std::memory_order_acquire);
    EX_TRY(row, co_await fetch_by_key(target, key, include_deleted, false));
    // A missing record is not cached, so a row created later is found at once.
    if (!row) co_return std::optional<RecordMap>();
    if (cache_key && writes_.load(std::memory_order_acquire) == writes_before) {
        // A conflict is no failure: whoever filled the slot, the row just read is still the
        // answer.
        EX_TRY(outcome, co_await cache->compare_and_set(*cache_key, core::Value(*row), std::nullopt));
        if (outcome.kind == CasOutcome::Kind::Conflict)
            VANTIRO_DEBUG(kTarget, "cache slot already populated by concurrent reader", diag::str("model", model.name));
        // A write that began while the slot was filled may already have
        // dropped the model's entries: this row may be older than it.
        if (outcome.kind == CasOutcome::Kind::Stored && writes_.load(std::memory_order_acquire) != writes_before)
            EX_TRY_UNIT(co_await cache->invalidate(std::move(*cache_key)));
    }
    co_return std::optional<RecordMap>(classify_read_record(model, std::move(*row)));
}

// ---------------------------------------------------------------- update

TarnWellExpress::Op<RecordMap> TarnWellExpress::update(std::string model, core::Value id, core::ValueMap patch) {
    return update_scoped(std::move(model), std::move(id), std::move(patch), true, WriteScope{});
}

TarnWellExpress::Op<RecordMap> TarnWellExpress::update_with_tenant(std::string model, core::Value id,
                                                                  core::ValueMap patch, std::string tenant_id) {
    return update_scoped(std::move(model), std::move(id), std::move(patch), true,
                         WriteScope{std::move(tenant_id), std::nullopt});
}

// Updates one live row and answers with its new state. The number of rows changed is not examined:
// a key that matches nothing, or a tombstoned row, shows up as not found in the read-back at the
// end.
TarnWellExpress::Op<RecordMap> TarnWellExpress::update_scoped(std::string model_name, core::Value id,
                                                             core::ValueMap patch, bool validate, WriteScope scope) {
    EX_TRY(target, resolve(model_name, scope.tenant_id));
    const ModelDefinition& model = *target.model;
    EX_TRY(key, coerce_primary_key_value(model, id));
    // An empty patch is refused here, one emptied by the filter further down, so that each gets a
    // message of its own.
    if (patch.empty()) co_return base::unexpected(TarnWellError::query_build("no fields provided to update"));
    const std::string key_column = model.primary_key_column();
    // The key column is left out as well: the row is addressed by it and keeps it.
    core::ValueMap fields = update_field_filter(model, patch, key_column);
    if (fields.empty())
        co_return base::unexpected(TarnWellError::query_build(
            "no updatable fields provided: the patch named only tenant-identity or row-classification columns, "
            "neither of which an update may re-assign"));
    // Validation sees only the fields that will be written, so a value in a dropped column cannot
    // fail the call.
    if (validate) EX_TRY_UNIT(validate_record(engine_->model_registry(), model.name, fields));
    std::optional<ChangeSummary> change;
    {
        // Has to come before build_update, which takes `fields` by move. The affected count stays
        // empty, which makes after_write report the number of changed fields without their names.
        auto [disclosed, classified] = split_changed_fields(model, fields);
        change = ChangeSummary{std::move(disclosed), classified, std::nullopt};
    }

    // The filter holds the key and, under a tenant, the tenant as well; `guard` is then checked
    // against the model before a statement is built.
    auto [filter, guard] = build_id_filter(model, key_column, key, target.tenant());
    EX_TRY_UNIT(check_update_tenant_consistency(model, guard));
    EX_TRY(stmt, build_update(model, filter, core::Value(std::move(fields)), guard));
    // A tombstoned row stays as it was deleted.
    if (auto soft = model.soft_delete_column()) {
        EX_TRY(soft_q, model.quote(*soft));
        // Appended with AND, which relies on the id filter having given the statement a WHERE.
        stmt.sql += fmt::format(" AND {} IS NULL", soft_q);
    }
    // Comes after the last change to the text, so what is proven is what runs.
    EX_TRY_UNIT(target.prove(stmt.sql, stmt.values));
    EX_TRY(result, co_await run_statement(*engine_->pool(), model.dialect, stmt.sql, stmt.values, stmt.cast_hints));
    (void)result;
    // Before the read-back, because the update has already happened: if the read-back fails, the
    // stale cache entries are gone all the same.
    EX_AFTER_WRITE(target, "update", key, std::nullopt, std::move(change));
    EX_TRY(row, co_await fetch_by_key(target, key, false, true));
    if (!row) co_return base::unexpected(not_found(fmt::format("record not found after update in model {}", model.name)));
    co_return classify_read_record(model, std::move(*row));
}

// ---------------------------------------------------------------- delete and restore

TarnWellExpress::Op<bool> TarnWellExpress::delete_with_tenant(std::string model_name, core::Value id, Tenant tenant) {
    // Answers whether a row was affected; deleting a key that is absent or outside the tenant
    // gives false, not an error.
    EX_TRY(target, resolve(model_name, tenant));
    const ModelDefinition& model = *target.model;
    EX_TRY(key, coerce_primary_key_value(model, id));
    // Only the statement, the first part of the pair, is used here.
    EX_TRY(built, build_delete(model, key));
    EX_TRY(parts, append_tenant_predicate(model, std::move(built.first), target.tenant()));
    EX_TRY_UNIT(target.prove(parts.sql, parts.values));
    EX_TRY(result, co_await run_statement(*engine_->pool(), model.dialect, parts.sql, parts.values));
    const bool affected = result.rows_affected > 0;
    // With no row affected the cached reads are still right, so the count stays, nothing is
    // dropped and no event goes out.
    if (affected) EX_AFTER_WRITE(target, "delete", key);
    co_return affected;
}

// Brings a tombstoned row back and answers whether one was changed. As with a delete, false leaves
// cache and events alone.
TarnWellExpress::Op<bool> TarnWellExpress::restore_with_tenant(std::string model_name, core::Value id, Tenant tenant) {
    EX_TRY(target, resolve(model_name, tenant));
    const ModelDefinition& model = *target.model;
    EX_TRY(key, coerce_primary_key_value(model, id));
    EX_TRY(built, build_restore(model, key));
    // Only the key is bound inside the WHERE of a restore.
    const std::size_t before_where = built.values.size() - 1;
    EX_TRY(parts, scope_statement(model, std::move(built), target.binding, before_where));
    EX_TRY_UNIT(target.prove(parts.sql, parts.values));
    EX_TRY(result, co_await run_statement(*engine_->pool(), model.dialect, parts.sql, parts.values));
    const bool restored = result.rows_affected > 0;
    if (restored) EX_AFTER_WRITE(target, "restore", key);
    co_return restored;
}

// ---------------------------------------------------------------- bulk writes

namespace {

// The result of a batch that succeeded as a whole: attempted and succeeded are both the given
// count and nothing failed. An update or delete by filter passes the rows affected, so 12 matched
// rows read as 12 attempted.
BulkResult bulk_result(std::string operation, std::string model, std::uint64_t count) {
    const auto n = static_cast<std::int64_t>(count);
    (void)log_bulk_outcome(operation, model, n, n, 0, std::nullopt);
    // The strings are moved only after the report above has used them; the outcome it returned
    // views `operation` and is dropped at once.
    return BulkResult{std::move(operation), std::move(model), n, n, 0, std::nullopt};
}

// A failed bulk statement: logged with its redacted driver error, then returned.
TarnWellError bulk_failure(std::string_view operation, std::string_view model, TarnWellError error) {
    // Goes through to_string, where driver text is redacted, and is then redacted again and cut.
    // The error itself is returned unchanged.
    const std::string text = bulk_error_excerpt(error.to_string());
    VANTIRO_WARN(kTarget, "bulk write failed", diag::str("event", "tarnwell.bulk.complete"),
                 diag::str("operation", operation), diag::str("model", model), diag::uint("attempted", 0),
                 diag::uint("succeeded", 0), diag::str("first_error", text));
    return error;
}

TarnWellError scoped_method_required(const ModelDefinition& model, const char* method, const char* replacement) {
    // The order model, method, replacement is the one to_string reads by position.
    return TarnWellError::with_fields(TarnWellErrorKind::TenantScopedMethodRequired, {model.name, method, replacement});
}

}  // namespace

TarnWellExpress::Op<std::vector<RecordMap>> TarnWellExpress::bulk_create(std::string model,
                                                                        std::vector<core::ValueMap> items) {
    return bulk_create_scoped(std::move(model), std::move(items), true, WriteScope{});
}

namespace {

// Rows ordered by their key, found by binary search.
class RowsByKey {
public:
    // Rows without the key column get no entry and so are not given out. The index is sorted
    // instead of the rows, which stay where they are.
    RowsByKey(std::vector<RecordMap> rows, const std::string& key_column) : rows_(std::move(rows)) {
        entries_.reserve(rows_.size());
        for (std::size_t i = 0; i < rows_.size(); ++i)
            if (const auto* k = rows_[i].find(key_column)) entries_.push_back({*k, i, false});
        std::sort(entries_.begin(), entries_.end(),
                  [](const Entry& a, const Entry& b) { return less(a.key, b.key); });
    }
    // The row with this key, taken (each row is given once).
    std::optional<RecordMap> take(const core::Value& key) {
        // Starts at the first equal key and walks over those already taken. With the keys 3, 5, 5
        // the first two calls for 5 get one row each, and a third gets nothing.
        auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                   [](const Entry& e, const core::Value& k) { return less(e.key, k); });
        for (; it != entries_.end() && !less(key, it->key); ++it)
            if (!it->taken) return take_entry(*it);
        return std::nullopt;
    }
    // The next row not yet taken, in key order.
    std::optional<RecordMap> take_lowest() {
        // The cursor moves only forward, since a taken row stays taken. It is not advanced on a
        // hit; the next call sees the flag and steps on.
        for (; next_ < entries_.size(); ++next_)
            if (!entries_[next_].taken) return take_entry(entries_[next_]);
        return std::nullopt;
    }

private:
    // The key is a copy: a row taken is moved out.
    struct Entry {
        core::Value key;
        // An index into rows_, which is not resized after construction.
        std::size_t row;
        bool taken;
    };
    static bool less(const core::Value& a, const core::Value& b) {
        // Only a definite "less" counts, so two values that cannot be ordered are treated as
        // equal.
        return core::Value::compare(a, b) == std::partial_ordering::less;
    }
    RecordMap take_entry(Entry& e) {
        // The flag is what keeps a moved-out row from being given a second time.
        e.taken = true;
        return std::move(rows_[e.row]);
    }
    std::vector<RecordMap> rows_;
    std::vector<Entry> entries_;
    std::size_t next_ = 0;
};

}  // namespace

// Creates many records, all or none. Every item is prepared and every statement built before a
// connection is taken, so a bad item fails the call with nothing written. The chunks then run in
// one transaction. Outside MySQL the inserts return their rows; on MySQL the keys are worked out
// and the rows read back after the commit. in_item_order puts either result into the order of the
// items.
TarnWellExpress::Op<std::vector<RecordMap>> TarnWellExpress::bulk_create_scoped(std::string model_name,
                                                                               std::vector<core::ValueMap> items,
                                                                               bool validate, WriteScope scope) {
    EX_TRY(target, resolve(model_name, scope.tenant_id));
    const ModelDefinition& model = *target.model;
    const std::string key_column = model.primary_key_column();
    std::vector<core::Value> rows;
    // The key each item names, if any.
    std::vector<std::optional<core::Value>> given;
    rows.reserve(items.size());
    given.reserve(items.size());
    for (auto& item : items) {
        EX_TRY_UNIT(prepare_record(target, item, validate, scope));
        // Taken after prepare_record and before the item is moved into `rows`, since it also
        // writes the coerced key into the item. `given` stays parallel to the items.
        EX_TRY(key, record_key(model, item));
        given.push_back(std::move(key));
        rows.emplace_back(std::move(item));
    }
    // One multi-row INSERT per chunk (a statement's parameters stay within
    // every server's limit), every statement built before anything is written.
    std::vector<WriteStatement> inserts;
    std::vector<std::size_t> generated_per_chunk;
    // 2500 items give chunks of 1000, 1000 and 500.
    for (std::size_t from = 0; from < rows.size(); from += kBulkChunk) {
        const std::size_t to = std::min(rows.size(), from + kBulkChunk);
        // The slice takes the values by move and leaves emptied ones behind. Only the size of
        // `rows` is used after that, until it is cleared.
        std::vector<core::Value> slice(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(from)),
                                       std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(to)));
        EX_TRY(insert, build_bulk_insert(model, slice, std::nullopt));
        inserts.push_back(std::move(insert));
        // The number of items in this chunk that named no key. The MySQL way uses it to tell how
        // many keys the statement generated.
        std::size_t generated = 0;
        for (std::size_t i = from; i < to; ++i) generated += given[i] ? 0 : 1;
        generated_per_chunk.push_back(generated);
    }
    if (rows.empty()) {
        // The builder's own refusal of an empty batch.
        EX_TRY(insert, build_bulk_insert(model, rows, std::nullopt));
        (void)insert;
    }
    rows.clear();
    const auto count = static_cast<std::int64_t>(given.size());

    // The created rows in item order: a row with the key an item named goes
    // to that item; generated keys rise in the order the rows were inserted,
    // which is item order.
    auto in_item_order = [&](RowsByKey found) {
        // Two passes, named keys first: otherwise a keyless item could take a row that belongs to
        // a later item. For items with the keys none, 7, none and the rows 7, 8, 9, the second
        // item gets 7, then the first gets 8 and the third 9.
        std::vector<std::optional<RecordMap>> slots(given.size());
        for (std::size_t i = 0; i < given.size(); ++i)
            if (given[i]) slots[i] = found.take(*given[i]);
        for (std::size_t i = 0; i < given.size(); ++i)
            if (!given[i]) slots[i] = found.take_lowest();
        std::vector<RecordMap> out;
        // An item whose row was not found is left out, so the answer may be shorter than the
        // batch.
        out.reserve(given.size());
        for (auto& row : slots)
            if (row) out.push_back(classify_read_record(model, std::move(*row)));
        return out;
    };

    // All chunks in one transaction: all rows or none.
    auto conn = co_await engine_->acquire();
    if (!conn) co_return base::unexpected(TarnWellError::database(std::move(conn).error()));
    if (auto begun = co_await conn->begin(); !begun)
        co_return base::unexpected(TarnWellError::database(std::move(begun).error()));
    // Hands back the error that caused the failure; the outcome of the rollback is dropped so that
    // it cannot hide that error. It uses `conn` by reference, so it has to be awaited in place.
    auto failed = [&](TarnWellError error) -> asio::awaitable<TarnWellError> {
        (void)co_await conn->rollback();
        co_return error;
    };

    if (model.dialect != Dialect::MySql) {
        // The inserts themselves give the created rows back: no second round trip.
        EX_TRY(select, model.select_list());
        // Filled chunk by chunk and sorted into item order later, so the order in which the server
        // returns rows does not matter.
        std::vector<RecordMap> created;
        created.reserve(given.size());
        for (auto& insert : inserts) {
            insert.sql += " RETURNING " + select;
            auto result = co_await run_statement(*conn, model.dialect, insert.sql, insert.values, insert.cast_hints);
            if (!result) co_return base::unexpected(co_await failed(std::move(result).error()));
            for (const auto& row : result->rows) {
                auto record = decode_record_row(row, model);
                // Only what a read in the scope would show is given back.
                if (visible_in_scope(model, target.binding, record)) created.push_back(std::move(record));
            }
        }
        if (auto committed = co_await conn->commit(); !committed)
            co_return base::unexpected(TarnWellError::database(std::move(committed).error()));
        { sql::PooledConnection returned = std::move(*conn); }
        // The connection was given back just above, so after_write does not keep it from others
        // while it waits. The count is that of the items, not of the visible rows.
        EX_AFTER_WRITE(target, "bulk_create", std::nullopt, count);
        co_return in_item_order(RowsByKey(std::move(created), key_column));
    }

    // The generated keys are only known to the connection that inserted:
    // one statement takes consecutive keys from the first one it reports.
    std::vector<core::Value> keys;
    // The first and last generated key of each insert that generated some; `keys` holds the named
    // and the generated ones together.
    std::vector<std::pair<core::Value, core::Value>> ranges;
    std::size_t generated_total = 0;
    for (const auto& key : given)
        if (key) keys.push_back(*key);
    for (std::size_t c = 0; c < inserts.size(); ++c) {
        auto result = co_await run_statement(*conn, model.dialect, inserts[c].sql, inserts[c].values,
                                             inserts[c].cast_hints);
        if (!result) co_return base::unexpected(co_await failed(std::move(result).error()));
        // An insert that generated no key does not change LAST_INSERT_ID(), so asking here would
        // give the value of an earlier statement.
        if (generated_per_chunk[c] == 0) continue;
        auto last = co_await run_statement(*conn, model.dialect, "SELECT LAST_INSERT_ID()", {});
        if (!last) co_return base::unexpected(co_await failed(std::move(last).error()));
        const core::Value first = last->rows.empty() ? core::Value() : any_row_column_to_value(last->rows.front(), 0);
        // Without an integer to count from, the rows could not be found again, so the batch is
        // rolled back and not committed blindly.
        if (!first.is_int()) co_return base::unexpected(co_await failed(not_found("failed to read back created records")));
        const auto n = static_cast<std::int64_t>(generated_per_chunk[c]);
        // A first key of 101 with three generated rows gives 101, 102 and 103, and the range 101
        // to 103.
        for (std::int64_t i = 0; i < n; ++i) keys.emplace_back(first.as_int() + i);
        ranges.emplace_back(core::Value(first.as_int()), core::Value(first.as_int() + n - 1));
        generated_total += generated_per_chunk[c];
    }
    if (auto committed = co_await conn->commit(); !committed)
        co_return base::unexpected(TarnWellError::database(std::move(committed).error()));
    // Back to the pool before the read-back, which may need the same connection.
    { sql::PooledConnection returned = std::move(*conn); }
    EX_AFTER_WRITE(target, "bulk_create", std::nullopt, count);

    // The created rows, read back from the primary inside the scope: the
    // generated keys of each statement are one range, read at once; named
    // keys in lists of a bounded length.
    std::vector<core::ValueMap> filters;
    // The ranges serve only when every key was generated, that is, when `keys` holds nothing else.
    // One named key in the batch sends all keys through the lists.
    if (generated_total > 0 && keys.size() == generated_total) {
        for (auto& [low, high] : ranges) {
            core::ValueMap range;
            range.insert_or_assign("$gte", std::move(low));
            range.insert_or_assign("$lte", std::move(high));
            core::ValueMap filter;
            filter.insert_or_assign(key_column, core::Value(std::move(range)));
            filters.push_back(std::move(filter));
        }
    } else {
        constexpr std::size_t kChunk = 500;
        // 1200 keys give lists of 500, 500 and 200.
        for (std::size_t from = 0; from < keys.size(); from += kChunk) {
            const std::size_t to = std::min(keys.size(), from + kChunk);
            core::ValueMap in;
            in.insert_or_assign("$in", core::Value(core::ValueArray(keys.begin() + static_cast<std::ptrdiff_t>(from),
                                                                    keys.begin() + static_cast<std::ptrdiff_t>(to))));
            core::ValueMap filter;
            filter.insert_or_assign(key_column, core::Value(std::move(in)));
            filters.push_back(std::move(filter));
        }
    }
    std::vector<RecordMap> found;
    found.reserve(keys.size());
    for (auto& filter : filters) {
        // The largest limit and offset 0, so the read-back is not cut to a page; tombstoned rows
        // are left out.
        EX_TRY(built, build_list(model, core::Value(std::move(filter)), std::nullopt, std::nullopt,
                                 std::numeric_limits<std::int64_t>::max(), 0, false));
        // A range or list of keys alone says nothing about the tenant, so the read-back is scoped
        // and proven like any other list.
        EX_TRY(parts, scope_statement(model, std::move(built), target.binding));
        EX_TRY_UNIT(target.prove(parts.sql, parts.values));
        EX_TRY(result, co_await run_statement(*engine_->pool(), model.dialect, parts.sql, parts.values));
        for (const auto& row : result.rows) found.push_back(decode_record_row(row, model));
    }
    // Rows are matched by key here, so the order of the filters and of the rows within them is of
    // no account.
    co_return in_item_order(RowsByKey(std::move(found), key_column));
}

// Upserts each record with a statement of its own, all within one transaction. A failed statement
// or a record refused by the tenant guard rolls back the whole batch, and the caller gets an error
// in place of a partial result.
TarnWellExpress::Op<BulkResult> TarnWellExpress::bulk_upsert_scoped(std::string model_name,
                                                                    std::vector<core::ValueMap> records,
                                                                    std::optional<std::vector<std::string>> conflict_columns,
                                                                    WriteScope scope) {
    EX_TRY_UNIT(check_reservoir_access(reservoir_));
    if (records.empty())
        co_return base::unexpected(TarnWellError::query_build("bulk_upsert requires at least one record"));
    // The model is looked up ahead of resolve so that a missing classification is reported before
    // a tenant problem. resolve then repeats the access and model checks and adds the tenant.
    auto registered = engine_->model_registry().find(model_name);
    if (!registered) co_return base::unexpected(not_found(fmt::format("model not registered: {}", model_name)));
    EX_TRY_UNIT(registered->require_row_classification(scope.classification));
    EX_TRY(target, resolve(model_name, scope.tenant_id));
    const ModelDefinition& model = *target.model;
    const std::string key_column = model.primary_key_column();
    std::vector<std::optional<core::Value>> keys;
    keys.reserve(records.size());
    for (auto& record : records) {
        // Prepares every record and coerces its key before the first statement is built; `keys`
        // stays parallel to `records` and later tells which row a refusal concerns.
        EX_TRY_UNIT(prepare_record(target, record, true, scope));
        EX_TRY(given, record_key(model, record));
        keys.push_back(std::move(given));
    }
    // The list is only checked, not passed on, as the statements conflict on the key anyway. An
    // absent or empty list passes, and so does one that names just the key column.
    if (conflict_columns) {
        for (const auto& column : *conflict_columns)
            if (column != key_column)
                co_return base::unexpected(TarnWellError::query_build(fmt::format(
                    "bulk_upsert conflict_columns currently accept only the primary key ({}); non-PK conflict targets "
                    "are not yet supported",
                    key_column)));
    }
    const std::optional<std::string> merged =
        model.is_multi_tenant ? std::optional<std::string>(model.tenant_column_name()) : std::nullopt;
    EX_TRY(guard, check_upsert_tenant_consistency(model, merged));
    // Every statement is built before anything is written.
    const bool returning = model.dialect != Dialect::MySql;
    // Stays empty on MySQL, so appending it below changes nothing there.
    std::string returning_clause;
    if (returning) {
        EX_TRY(key_q, model.quote(key_column));
        returning_clause = " RETURNING " + key_q;
    }
    std::vector<WriteStatement> statements;
    statements.reserve(records.size());
    for (const auto& record : records) {
        EX_TRY(stmt, build_upsert(model, record, guard, std::nullopt));
        stmt.sql += returning_clause;
        statements.push_back(std::move(stmt));
    }

    auto conn = co_await engine_->acquire();
    if (!conn) co_return base::unexpected(TarnWellError::database(std::move(conn).error()));
    if (auto begun = co_await conn->begin(); !begun)
        co_return base::unexpected(TarnWellError::database(std::move(begun).error()));
    // A failed batch leaves nothing behind; the rollback's own failure is
    // moot, the pool rolls back a connection returned inside a transaction.
    auto abandon = [&]() -> asio::awaitable<void> { (void)co_await conn->rollback(); };
    // One statement at a time, so that the index of the failing record is known and logged.
    for (std::size_t i = 0; i < statements.size(); ++i) {
        auto result = co_await run_statement(*conn, model.dialect, statements[i].sql, statements[i].values,
                                             statements[i].cast_hints);
        if (!result) {
            VANTIRO_WARN(kTarget, "bulk_upsert.partial_failure: batch rolled back on first row error",
                         diag::str("model", model.name), diag::uint("index", i));
            co_await abandon();
            co_return base::unexpected(std::move(result).error());
        }
        // Under a tenant the key only ever matches that tenant's row: the
        // guarded upsert of another tenant's key changes nothing, which shows
        // as no row back (or, on MySQL, no such row visible in the scope).
        if (!target.binding || !keys[i]) continue;
        bool refused = false;
        if (returning) {
            refused = result->rows.empty();
        } else {
            // Deleted rows are included: a tombstoned row of this tenant is still its own and must
            // not pass for a refusal. The read runs on `conn`, because another connection would
            // not see the uncommitted upsert.
            EX_TRY(read, build_read(model, *keys[i], true));
            EX_TRY(parts, scope_statement(model, std::move(read), target.binding));
            EX_TRY_UNIT(target.prove(parts.sql, parts.values));
            auto visible = co_await run_statement(*conn, model.dialect, parts.sql, parts.values);
            if (!visible) {
                co_await abandon();
                co_return base::unexpected(std::move(visible).error());
            }
            refused = visible->rows.empty();
        }
        // The rollback also undoes the records before this one, which had succeeded.
        if (refused) {
            VANTIRO_WARN(kTarget,
                         "bulk_upsert.partial_failure: an item's primary key is owned by another tenant; the conflict "
                         "guard refused it and the batch is rolled back",
                         diag::str("model", model.name), diag::uint("index", i));
            co_await abandon();
            co_return base::unexpected(not_found(fmt::format(
                "bulk upsert on model '{}': the conflict guard refused the write for primary key {} — no row with that "
                "primary key is visible under this tenant's scope, so nothing was created or updated. The whole batch "
                "is rolled back.",
                model.name, record_id_text(*keys[i]))));
        }
    }
    if (auto committed = co_await conn->commit(); !committed)
        co_return base::unexpected(TarnWellError::database(std::move(committed).error()));
    // Counts records, not rows affected, since a server may count an upsert that updates
    // differently from one that inserts.
    const auto n = static_cast<std::int64_t>(records.size());
    EX_AFTER_WRITE(target, "bulk_upsert", std::nullopt, n);
    co_return bulk_result("bulk_upsert", model_name, records.size());
}

// The form without a tenant. A multi-tenant model is refused with the name of the method to use,
// so that a forgotten tenant cannot become an update across tenants; otherwise the scoped form
// does the work with no tenant.
TarnWellExpress::Op<BulkResult> TarnWellExpress::bulk_update(std::string model_name, Filters filters,
                                                             core::ValueMap patch) {
    EX_TRY_UNIT(check_reservoir_access(reservoir_));
    auto model = engine_->model_registry().find(model_name);
    if (!model) co_return base::unexpected(not_found(fmt::format("model not registered: {}", model_name)));
    if (model->is_multi_tenant)
        co_return base::unexpected(scoped_method_required(*model, "bulk_update", "bulk_update_with_tenant"));
    co_return co_await bulk_update_with_tenant(std::move(model_name), std::nullopt, std::move(filters), std::move(patch));
}

// Applies one patch to all rows the filters match, in a single statement. filtered_update does the
// checks and the building; here the statement runs and is reported.
TarnWellExpress::Op<BulkResult> TarnWellExpress::bulk_update_with_tenant(std::string model_name, Tenant tenant,
                                                                         Filters filters, core::ValueMap patch) {
    EX_TRY(target, resolve(model_name, tenant));
    const ModelDefinition& model = *target.model;
    EX_TRY(prepared, filtered_update(target, std::move(filters), std::move(patch)));
    // The names refer into `prepared`, which has to stay alive until both have been used.
    auto& [stmt, change] = prepared;
    auto result = co_await run_statement(*engine_->pool(), model.dialect, stmt.sql, stmt.values, stmt.cast_hints);
    if (!result) co_return base::unexpected(bulk_failure("bulk_update", model_name, std::move(result).error()));
    // Setting the affected count makes after_write list the changed column names along with the
    // number of rows.
    change.affected = result->rows_affected;
    EX_AFTER_WRITE(target, "bulk_update", std::nullopt, std::nullopt, std::move(change));
    co_return bulk_result("bulk_update", model_name, result->rows_affected);
}

// Builds and proves one update by filter without running it. That lets bulk_update_each prepare a
// whole batch before its first write. The steps run from patch validation through the filter and
// the tenant scope to the fields, the tombstone test and the proof.
Res<std::pair<WriteStatement, TarnWellExpress::ChangeSummary>> TarnWellExpress::filtered_update(
    const Target& target, Filters filters, core::ValueMap patch) const {
    const ModelDefinition& model = *target.model;
    if (auto valid = validate_record(engine_->model_registry(), model.name, patch); !valid)
        return base::unexpected(std::move(valid).error());
    core::ValueMap conditions;
    // Absent and empty filters both leave the conditions empty, which means every live row within
    // the scope.
    if (filters && !filters->empty()) {
        auto merged = conditions_to_filter(*filters);
        if (!merged) return base::unexpected(std::move(merged).error());
        if (merged->is_object()) conditions = merged->as_object();
    }
    const std::string tenant_column = model.tenant_column_name();
    if (target.binding && !conditions.empty()) {
        // Looks for a condition on some column other than the tenant's. A filter on the tenant
        // column alone would have its value replaced by the resolved tenant, and an update meant
        // for a few rows would reach them all.
        bool survives = false;
        for (const auto& [column, value] : conditions) survives = survives || column.view() != tenant_column;
        if (!survives)
            return base::unexpected(TarnWellError::query_build(fmt::format(
                "filter-based update supplied {} condition(s), none of which survives the tenant scope: every one names "
                "the guard column, which the resolved scope overwrites. The statement would widen from the rows named "
                "to every row of the tenant. Pass `None` as the filter if that is what was intended.",
                filters->size())));
    }
    std::optional<std::string> guard;
    // The guard names the tenant column only when a binding exists; the check below compares it
    // with the model before a statement is built.
    if (target.binding) {
        apply_tenant_scope_to_filter(conditions, tenant_column, target.binding->tenant_id);
        guard = tenant_column;
    }
    if (auto consistent = check_update_tenant_consistency(model, guard); !consistent)
        return base::unexpected(std::move(consistent).error());
    if (patch.empty()) return base::unexpected(TarnWellError::query_build("no fields provided to update"));
    // A bulk update never re-assigns a row's tenant or classification.
    core::ValueMap fields = update_field_filter(model, patch, std::nullopt);
    if (fields.empty())
        return base::unexpected(TarnWellError::query_build(
            "no updatable fields provided: the patch named only tenant-identity or row-classification columns, "
            "neither of which an update may re-assign"));
    // Worked out before `fields` is moved into build_update. The affected count is left for the
    // caller, who knows it after the run.
    auto [disclosed, classified] = split_changed_fields(model, fields);
    ChangeSummary change{std::move(disclosed), classified, std::nullopt};
    auto stmt = build_update(model, core::Value(std::move(conditions)), core::Value(std::move(fields)), guard);
    if (!stmt) return base::unexpected(std::move(stmt).error());
    if (auto soft = model.soft_delete_column()) {
        auto soft_q = model.quote(*soft);
        if (!soft_q) return base::unexpected(std::move(soft_q).error());
        // Without filters and without a tenant the update has no WHERE yet, so the tombstone test
        // opens one; otherwise it joins the existing conditions with AND. Values are bound, not
        // written into the text, so they cannot be mistaken for the keyword.
        stmt->sql += stmt->sql.find(" WHERE ") == std::string::npos ? fmt::format(" WHERE {} IS NULL", *soft_q)
                                                                    : fmt::format(" AND {} IS NULL", *soft_q);
    }
    // Last, so that the proof covers the text with the tombstone test in it.
    if (auto proven = target.prove(stmt->sql, stmt->values); !proven) return base::unexpected(std::move(proven).error());
    return std::pair{std::move(*stmt), std::move(change)};
}

// Applies a separate filter and patch per item, all in one transaction. The write count rises once
// and one event covers the batch, with the changes of all items merged into one summary.
TarnWellExpress::Op<BulkResult> TarnWellExpress::bulk_update_each(std::string model_name, Tenant tenant,
                                                                  std::vector<FilteredPatch> items) {
    EX_TRY(target, resolve(model_name, tenant));
    const ModelDefinition& model = *target.model;
    // Every statement is built (and proven confined) before anything is written.
    std::vector<WriteStatement> statements;
    statements.reserve(items.size());
    ChangeSummary change;
    for (auto& item : items) {
        EX_TRY(prepared, filtered_update(target, std::move(item.filters), std::move(item.fields)));
        // Collects the names without repeats, in the order they first appear.
        for (auto& name : prepared.second.disclosed)
            if (std::find(change.disclosed.begin(), change.disclosed.end(), name) == change.disclosed.end())
                change.disclosed.push_back(std::move(name));
        // The largest count of any item, not the sum: the items give numbers without names, so the
        // same column in two of them could not be told apart. Counts of 2 and 1 give 2.
        change.classified = std::max(change.classified, prepared.second.classified);
        statements.push_back(std::move(prepared.first));
    }
    items.clear();

    auto conn = co_await engine_->acquire();
    if (!conn) co_return base::unexpected(TarnWellError::database(std::move(conn).error()));
    if (auto begun = co_await conn->begin(); !begun)
        co_return base::unexpected(TarnWellError::database(std::move(begun).error()));
    // All items or none: the first failure rolls back every earlier one (the
    // pool also rolls back a connection returned inside a transaction).
    std::uint64_t total = 0;
    // The chunks shape only the debug events; the statements run one by one, and the transaction
    // spans all chunks.
    for (std::size_t from = 0; from < statements.size(); from += kBulkChunk) {
        const std::size_t to = std::min(statements.size(), from + kBulkChunk);
        VANTIRO_DEBUG(kTarget, "executing bulk update chunk", diag::str("model", model.name),
                      diag::uint("chunk_size", to - from));
        for (std::size_t i = from; i < to; ++i) {
            auto result = co_await run_statement(*conn, model.dialect, statements[i].sql, statements[i].values,
                                                 statements[i].cast_hints);
            if (!result) {
                (void)co_await conn->rollback();
                co_return base::unexpected(bulk_failure("bulk_update", model_name, std::move(result).error()));
            }
            // Adds up rows, not items, and a row matched by two items counts twice if the server
            // reports it for both.
            total += result->rows_affected;
        }
    }
    if (auto committed = co_await conn->commit(); !committed)
        co_return base::unexpected(TarnWellError::database(std::move(committed).error()));
    { sql::PooledConnection returned = std::move(*conn); }
    // Set after the commit, when the total is final.
    change.affected = total;
    EX_AFTER_WRITE(target, "bulk_update", std::nullopt, std::nullopt, std::move(change));
    // Filters may match several rows each (or none): failed is the item count
    // less the rows changed, negative when they matched more.
    const auto attempted = static_cast<std::int64_t>(statements.size());
    // Three items that changed 5 rows report failed as -2, and three that changed 1 row report 2.
    // Only the second case makes log_bulk_outcome add its warning.
    const auto succeeded = static_cast<std::int64_t>(total);
    (void)log_bulk_outcome("bulk_update", model_name, attempted, succeeded, attempted - succeeded, std::nullopt);
    // `model_name` is moved only now, after the report has read it.
    co_return BulkResult{"bulk_update", std::move(model_name), attempted, succeeded, attempted - succeeded,
                         std::nullopt};
}

// The form without a tenant, refused for multi-tenant models just as bulk_update is. The access
// check stands first, so a denied caller does not learn whether the model is registered.
TarnWellExpress::Op<BulkResult> TarnWellExpress::bulk_delete(std::string model_name,
                                                             std::vector<FilterCondition> filters) {
    EX_TRY_UNIT(check_reservoir_access(reservoir_));
    auto model = engine_->model_registry().find(model_name);
    if (!model) co_return base::unexpected(not_found(fmt::format("model not registered: {}", model_name)));
    if (model->is_multi_tenant)
        co_return base::unexpected(scoped_method_required(*model, "bulk_delete", "bulk_delete_with_tenant"));
    co_return co_await bulk_delete_with_tenant(std::move(model_name), std::nullopt, std::move(filters));
}

// Deletes by filter within the scope. Unlike bulk_update_with_tenant it insists on a condition, so
// that a missing or empty filter cannot turn into a delete of every row.
TarnWellExpress::Op<BulkResult> TarnWellExpress::bulk_delete_with_tenant(std::string model_name, Tenant tenant,
                                                                         std::vector<FilterCondition> filters) {
    EX_TRY(target, resolve(model_name, tenant));
    const ModelDefinition& model = *target.model;
    core::ValueMap conditions;
    if (!filters.empty()) {
        EX_TRY(merged, conditions_to_filter(filters));
        if (merged.is_object()) conditions = merged.as_object();
    }
    const std::string tenant_column = model.tenant_column_name();
    bool kept = false;
    // Without a tenant any condition will do. With one, a condition on the tenant column does not
    // count, since the scope overwrites it and the delete would reach the tenant's whole data. No
    // conditions at all leave `kept` false.
    for (const auto& [column, value] : conditions) kept = kept || !target.binding || column.view() != tenant_column;
    if (!kept)
        co_return base::unexpected(TarnWellError::query_build(
            "filter-based delete requires at least one condition that the tenant scope does not overwrite"));
    // The tenant goes into the filter here, not into the finished statement, and the proof below
    // checks that it arrived there.
    if (target.binding) apply_tenant_scope_to_filter(conditions, tenant_column, target.binding->tenant_id);
    EX_TRY(parts, build_delete_by_filter(model, core::Value(std::move(conditions))));
    EX_TRY_UNIT(target.prove(parts.sql, parts.values));
    auto result = co_await run_statement(*engine_->pool(), model.dialect, parts.sql, parts.values);
    if (!result) co_return base::unexpected(bulk_failure("bulk_delete", model_name, std::move(result).error()));
    // Runs even when no row matched, unlike the delete by key, and passes neither key nor count to
    // the event.
    EX_AFTER_WRITE(target, "bulk_delete", std::nullopt);
    co_return bulk_result("bulk_delete", model_name, result->rows_affected);
}

// ---------------------------------------------------------------- list and count

namespace {

Res<std::optional<core::Value>> filter_of(const std::optional<std::vector<FilterCondition>>& filters) {
    // An absent list and an empty one mean the same, no filter, so the builders have to deal with
    // one case only.
    if (!filters || filters->empty()) return std::optional<core::Value>();
    auto filter = conditions_to_filter(*filters);
    if (!filter) return base::unexpected(std::move(filter).error());
    return std::optional<core::Value>(std::move(*filter));
}

}  // namespace

TarnWellExpress::Op<std::vector<RecordMap>> TarnWellExpress::list(std::string model_name, ListOptions options,
                                                                 Tenant tenant) {
    // Checked ahead of the options, so a denied caller gets the refusal even with a bad offset.
    // resolve checks it again.
    EX_TRY_UNIT(check_reservoir_access(reservoir_));
    if (options.offset && *options.offset < 0)
        co_return base::unexpected(
            TarnWellError::query_build(fmt::format("OFFSET must be non-negative, got {}", *options.offset)));
    EX_TRY(target, resolve(model_name, tenant));
    const ModelDefinition& model = *target.model;
    EX_TRY(filter, filter_of(options.filters));
    // No limit becomes the largest 64-bit integer and no offset becomes 0, so the builder is given
    // a number for each. The tenant is not in the filter yet; scope_statement adds it to the
    // finished text.
    EX_TRY(built, build_list(model, filter, options.order_by, options.order_dir,
                             options.limit.value_or(std::numeric_limits<std::int64_t>::max()), options.offset.value_or(0),
                             options.include_deleted));
    EX_TRY(parts, scope_statement(model, std::move(built), target.binding));
    EX_TRY_UNIT(target.prove(parts.sql, parts.values));
    // Plain reads go to the read pool; the read-backs after writes use pool() instead.
    EX_TRY(result, co_await run_statement(*engine_->read_pool(), model.dialect, parts.sql, parts.values));
    co_return decode_read_records(result.rows, model);
}

// Counts the matching rows within the scope. The answer has to be an integer in a column named
// "count"; anything else is an error and not a zero, so a broken query cannot pass for an empty
// table.
TarnWellExpress::Op<std::int64_t> TarnWellExpress::count(std::string model_name, Filters filters, Tenant tenant,
                                                         bool include_deleted) {
    EX_TRY(target, resolve(model_name, tenant));
    const ModelDefinition& model = *target.model;
    EX_TRY(filter, filter_of(filters));
    EX_TRY(built, build_count(model, filter, include_deleted));
    EX_TRY(parts, scope_statement(model, std::move(built), target.binding));
    EX_TRY_UNIT(target.prove(parts.sql, parts.values));
    EX_TRY(result, co_await run_statement(*engine_->read_pool(), model.dialect, parts.sql, parts.values));
    // Made up front because three different refusals below return it.
    const auto not_integer = TarnWellError::query_build("count query did not return an integer");
    if (result.rows.empty()) co_return base::unexpected(not_integer);
    const auto& row = result.rows.front();
    // Found by name, so build_count has to call its column "count"; a negative index means there
    // is no such column.
    const auto index = row.columns().find("count");
    if (index < 0) co_return base::unexpected(not_integer);
    const core::Value v = any_row_column_to_value(row, static_cast<std::size_t>(index));
    if (!v.is_int()) co_return base::unexpected(not_integer);
    co_return v.as_int();
}

// The common end of count_by, sum_by and aggregate: scope, prove, run, decode, mask. `hints` names
// the model field behind each result column, by position, with an empty text where there is none.
// `aliases` ties an output name to its source field, so that masking can treat the computed column
// by that field's rules.
TarnWellExpress::Op<std::vector<core::ValueMap>> TarnWellExpress::run_grouped(
    const Target& target, StatementParts built, std::vector<std::string> hints,
    std::vector<std::pair<std::string, std::string>> aliases) {
    const ModelDefinition& model = *target.model;
    EX_TRY(parts, scope_statement(model, std::move(built), target.binding));
    EX_TRY_UNIT(target.prove(parts.sql, parts.values));
    EX_TRY(result, co_await run_statement(*engine_->read_pool(), model.dialect, parts.sql, parts.values));
    std::vector<core::ValueMap> rows;
    rows.reserve(result.rows.size());
    // Each row is decoded with the hints first and masked afterwards, and nothing leaves unmasked.
    for (const auto& row : result.rows)
        rows.push_back(mask_aggregate_row(model.fields, decode_aggregate_row(row, model, hints), aliases));
    co_return rows;
}

// Counts rows per value of one column and returns a map for each group.
TarnWellExpress::Op<std::vector<core::ValueMap>> TarnWellExpress::count_by(std::string model_name,
                                                                          std::string group_by, Filters filters,
                                                                          Tenant tenant) {
    EX_TRY(target, resolve(model_name, tenant));
    EX_TRY(filter, filter_of(filters));
    EX_TRY(built, build_count_by(*target.model, group_by, filter));
    // Two result columns: the group value, decoded as its field, and the count, which belongs to
    // no field. For the same reason no alias is passed on.
    std::vector<std::string> hints{group_by, std::string()};
    co_return co_await run_grouped(target, std::move(built), std::move(hints), {});
}

// Adds up one field per value of another and returns a map for each group.
TarnWellExpress::Op<std::vector<core::ValueMap>> TarnWellExpress::sum_by(std::string model_name, std::string field,
                                                                        std::string group_by, Filters filters,
                                                                        Tenant tenant) {
    EX_TRY(target, resolve(model_name, tenant));
    EX_TRY(filter, filter_of(filters));
    EX_TRY(built, build_sum_by(*target.model, field, group_by, filter));
    std::vector<std::string> hints{group_by, std::string()};
    std::vector<std::pair<std::string, std::string>> aliases;
    // Ties the "sum" column to the summed field, so that masking does not take it for a column
    // without a source.
    aliases.emplace_back("sum", field);
    co_return co_await run_grouped(target, std::move(built), std::move(hints), std::move(aliases));
}

TarnWellExpress::Op<std::vector<core::ValueMap>> TarnWellExpress::aggregate(std::string model_name,
                                                                           std::vector<AggregateSpec> specs,
                                                                           std::vector<std::string> group_by,
                                                                           Filters filters, Tenant tenant) {
    // Needs no model, so it is tested before resolve and comes ahead of any access or tenant
    // error.
    if (specs.empty())
        co_return base::unexpected(TarnWellError::query_build("aggregate query requires at least one AggregateSpec"));
    EX_TRY(target, resolve(model_name, tenant));
    EX_TRY(filter, filter_of(filters));
    EX_TRY(built, build_aggregate(*target.model, specs, group_by, filter));
    // Positions count: the group columns come first, then one entry per spec in the given order,
    // which has to match the columns build_aggregate selects.
    std::vector<std::string> hints = group_by;
    std::vector<std::pair<std::string, std::string>> aliases;
    for (const auto& spec : specs) {
        // A minimum or maximum is one of the field's own values and is decoded as such; other
        // results get no hint. Grouping by region with the Max of price and a spec on "*" gives
        // the hints region, price and an empty text.
        const bool keeps_type = spec.op == AggregateOp::Min || spec.op == AggregateOp::Max;
        hints.push_back(keeps_type ? spec.field : "");
        // "*" names no field, so there is nothing to tie its result to; every other spec gets an
        // alias for masking.
        if (spec.field != "*") aliases.emplace_back(aggregate_alias(spec), spec.field);
    }
    co_return co_await run_grouped(target, std::move(built), std::move(hints), std::move(aliases));
}

}  // namespace vantiro::tarnwell
