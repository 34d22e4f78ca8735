// Record operations inside an engine transaction, the express API's
// transactions and their shared state.
#include "tarnwell/express/transaction.hpp"

#include <fmt/format.h>

#include "tarnwell/diagnostics/event_text.hpp"
#include "tarnwell/express/express.hpp"
#include "tarnwell/statements/express_helpers.hpp"
#include "tarnwell/statements/read.hpp"
#include "tarnwell/statements/write.hpp"
#include "tarnwell/tenancy/reservoir.hpp"
#include "tarnwell/tenancy/scope_proof.hpp"

namespace vantiro::tarnwell {

namespace asio = boost::asio;
template <class T>
using Res = base::Result<T, TarnWellError>;

namespace {

// Shared by run(), when the transaction has no connection left, and by the TransactionState calls
// that find the slot empty, so both layers report the same error kind.
TarnWellError finished_error() { return TarnWellError::make(TarnWellErrorKind::TransactionFinished, {}); }

}  // namespace

// ---------------------------------------------------------------- record operations

Res<TarnWellTransaction::Tenant> TarnWellTransaction::effective_tenant(const ModelDefinition& model, Tenant given) const {
    // Only two different names conflict. In a transaction scoped to "a", an operation naming "a"
    // or nothing runs under "a" and one naming "b" fails. In an unscoped transaction the named
    // tenant applies to that one call, since tenant_ is not changed here.
    if (given && tenant_ && *given != *tenant_)
        return base::unexpected(TarnWellError::query_build(fmt::format(
            "transaction is scoped to one tenant; an operation on model {} named another", model.name)));
    return given ? std::move(given) : tenant_;
}

// The single way from this file's record operations to the connection. Placeholders are translated
// before the connection is looked up, so SQL that cannot be translated reports that error even
// when the transaction is already finished.
asio::awaitable<Res<sql::QueryResult>> TarnWellTransaction::run(const std::string& sql,
                                                                const std::vector<core::Value>& values,
                                                                const std::vector<std::optional<CastHint>>& hints) {
    auto translated = translate_placeholders_or_error(sql, dialect_);
    if (!translated) co_return base::unexpected(std::move(translated).error());
    auto* conn = connection();
    if (!conn) co_return base::unexpected(finished_error());
    sql::Query query(std::move(*translated));
    // Binding reads query.sql, the translated text, so it has to follow the construction of the
    // query.
    query.binds = bind_with_hints(query.sql, values, hints);
    auto r = co_await conn->execute(std::move(query));
    if (!r) co_return base::unexpected(TarnWellError::database(std::move(r).error()));
    co_return std::move(*r);
}

// Every check comes before the SQL runs, so a tenant conflict, a key of the wrong type or a failed
// scope proof never reaches the connection. upsert() also uses this method to find out whether its
// write was refused.
asio::awaitable<Res<std::optional<core::ValueMap>>> TarnWellTransaction::read(const ModelDefinition& model,
                                                                             core::Value id, Tenant tenant) {
    auto effective = effective_tenant(model, std::move(tenant));
    if (!effective) co_return base::unexpected(std::move(effective).error());
    auto binding = resolve_tenant_binding(model, *effective);
    if (!binding) co_return base::unexpected(std::move(binding).error());
    auto key = coerce_primary_key_value(model, id);
    if (!key) co_return base::unexpected(std::move(key).error());
    // Tombstoned rows too: "none" means no row with this key in the tenant.
    auto read = build_read(model, *key, true);
    if (!read) co_return base::unexpected(std::move(read).error());
    // No binding gives an empty scope, which is passed on as it is; append_tenant_predicate() gets
    // the model too and can fail.
    const Tenant scope = *binding ? Tenant((*binding)->tenant_id) : Tenant();
    auto parts = append_tenant_predicate(model, std::move(*read), scope);
    if (!parts) co_return base::unexpected(std::move(parts).error());
    // The proof looks at the final SQL and values, so it must stay after the predicate is appended
    // and before run(). Any later change to parts would go to the database unproved.
    if (auto proof = check_tenant_scope(model.name, model.is_multi_tenant, *binding, parts->sql,
                                        ScopeProofKind::ExecutedSql, parts->values);
        !proof)
        co_return base::unexpected(std::move(proof).error());
    auto result = co_await run(parts->sql, parts->values);
    if (!result) co_return base::unexpected(std::move(result).error());
    // No row is a successful answer with an empty optional, not an error. upsert() depends on that
    // difference.
    if (result->rows.empty()) co_return std::optional<core::ValueMap>();
    co_return std::optional<core::ValueMap>(classify_read_record(model, decode_record_row(result->rows.front(), model)));
}

// Prepares a row for insert() and upsert() and changes the caller's map in place: the tenant is
// injected and the key is replaced by its coerced form. The tenant and key are also returned,
// because upsert() needs them after the statement has run.
Res<TarnWellTransaction::ScopedRow> TarnWellTransaction::scope_row(const ModelDefinition& model, core::ValueMap& row,
                                                                    Tenant tenant) const {
    auto effective = effective_tenant(model, std::move(tenant));
    if (!effective) return base::unexpected(std::move(effective).error());
    auto binding = resolve_tenant_binding(model, *effective);
    if (!binding) return base::unexpected(std::move(binding).error());
    // A transaction carries no classification to write.
    if (auto r = model.require_row_classification(std::nullopt); !r) return base::unexpected(std::move(r).error());
    ScopedRow out;
    if (*binding) out.tenant = (*binding)->tenant_id;
    inject_tenant_id(model, row, out.tenant);
    const std::string key_column = model.primary_key_column();
    // A missing or null key is accepted and leaves out.key empty. insert() never looks at it;
    // upsert() needs it only when it has to read the row back.
    if (const auto* given = row.find(key_column); given && !given->is_null()) {
        auto key = coerce_primary_key_value(model, *given);
        if (!key) return base::unexpected(std::move(key).error());
        // The coerced key goes back into the row so that the value written and the value later
        // read by are the same.
        row.insert_or_assign(key_column, *key);
        out.key = std::move(*key);
    }
    return out;
}

asio::awaitable<Res<base::Unit>> TarnWellTransaction::insert(const ModelDefinition& model, core::ValueMap row,
                                                            Tenant tenant) {
    auto scoped = scope_row(model, row, std::move(tenant));
    if (!scoped) co_return base::unexpected(std::move(scoped).error());
    auto stmt = build_insert(model, row);
    if (!stmt) co_return base::unexpected(std::move(stmt).error());
    auto result = co_await run(stmt->sql, stmt->values, stmt->cast_hints);
    if (!result) co_return base::unexpected(std::move(result).error());
    // Reached only after the statement succeeded, so a failed insert adds no entry.
    written_.emplace_back(model.name, scoped->tenant);
    co_return base::Unit{};
}

asio::awaitable<Res<base::Unit>> TarnWellTransaction::upsert(const ModelDefinition& model, core::ValueMap row,
                                                            Tenant tenant) {
    auto scoped = scope_row(model, row, std::move(tenant));
    if (!scoped) co_return base::unexpected(std::move(scoped).error());
    const Tenant& scope = scoped->tenant;
    const std::optional<core::Value>& key = scoped->key;
    const std::optional<std::string> merged =
        model.is_multi_tenant ? std::optional<std::string>(model.tenant_column_name()) : std::nullopt;
    // The guard has to be obtained before the statement is built, because build_upsert() takes it
    // as an argument.
    auto guard = check_upsert_tenant_consistency(model, merged);
    if (!guard) co_return base::unexpected(std::move(guard).error());
    auto stmt = build_upsert(model, row, *guard, std::nullopt);
    if (!stmt) co_return base::unexpected(std::move(stmt).error());
    auto result = co_await run(stmt->sql, stmt->values, stmt->cast_hints);
    if (!result) co_return base::unexpected(std::move(result).error());
    // For a model without tenants, zero affected rows is accepted as success, as there is no other
    // tenant's row to protect.
    if (result->rows_affected == 0 && model.is_multi_tenant) {
        // Nothing changed: either the row already held these values, or the
        // conflict guard refused a key owned by another tenant. Only a read
        // inside this tenant tells the two apart.
        if (!key)
            co_return base::unexpected(TarnWellError::query_build(fmt::format(
                "upsert on model '{}' affected no rows and carries no primary key to verify against; cannot "
                "establish whether the write was refused",
                model.name)));
        // Example: tenant "a" upserts key 7 and no row changes. If "a" already holds key 7 with
        // these values, the read finds it and the upsert succeeds; if key 7 belongs to "b", the
        // read finds nothing and NotFound is returned. Tombstoned rows count as found.
        auto seen = co_await read(model, *key, scope);
        if (!seen) co_return base::unexpected(std::move(seen).error());
        if (!*seen)
            co_return base::unexpected(TarnWellError::make(
                TarnWellErrorKind::NotFound,
                fmt::format("failed to read back upserted record with pk={} — no row with that primary key is visible "
                            "under this tenant's scope, so the conflict guard refused the write and nothing was "
                            "created or updated",
                            format_record_id_for_event(model, key))));
    }
    // An upsert that changed nothing but passed the read back is recorded here too.
    written_.emplace_back(model.name, scope);
    co_return base::Unit{};
}

// ---------------------------------------------------------------- shared state

TransactionState::TransactionState(TarnWellTransaction tx)
    : slot_(std::move(tx)), tenant_(slot_->tenant_id()), dialect_(slot_->dialect()) {}

// make_shared constructs from outside the class, so the constructor has to be public. That
// constructor reads the tenant and dialect from slot_, which must therefore stay declared before
// them; the copies keep tenant_id() and dialect() usable once the slot is empty.
std::shared_ptr<TransactionState> TransactionState::make(TarnWellTransaction tx) {
    return std::make_shared<TransactionState>(std::move(tx));
}

// Reads the flag without the lock, so the answer may be out of date when the caller acts on it.
// The operations therefore test slot_ again under the lock.
bool TransactionState::is_open() const { return open_.load(std::memory_order_acquire); }

// Not a coroutine, so it cannot wait: it gives up at once when another call holds the lock. An
// empty result means either that or an already emptied slot.
std::optional<TarnWellTransaction> TransactionState::try_take() {
    auto permit = lock_.try_acquire();
    if (!permit || !slot_) return std::nullopt;
    std::optional<TarnWellTransaction> out(std::move(*slot_));
    // Moving out of an optional's value leaves the optional engaged, so without this reset later
    // calls would use a moved-from transaction.
    slot_.reset();
    open_.store(false, std::memory_order_release);
    return out;
}

// The permit lives in the coroutine frame until the database call has finished, so calls on one
// state never overlap. The slot is tested after the wait because a commit or rollback may have
// emptied it meanwhile.
TransactionState::Op<Rows> TransactionState::execute_raw_params(std::string sql, std::vector<core::Value> params) {
    auto permit = co_await lock_.acquire();
    if (!slot_) co_return base::unexpected(finished_error());
    co_return co_await slot_->execute_raw_params(std::move(sql), std::move(params));
}

// The shared_ptr is taken by value so that the frame keeps the model alive while the inner read
// holds only a reference to it.
TransactionState::Op<std::optional<core::ValueMap>> TransactionState::read(std::shared_ptr<const ModelDefinition> model,
                                                                          core::Value id, Tenant tenant) {
    auto permit = co_await lock_.acquire();
    if (!slot_) co_return base::unexpected(finished_error());
    co_return co_await slot_->read(*model, std::move(id), std::move(tenant));
}

// A failed insert leaves the slot filled, so the transaction remains to be committed, rolled back
// or dropped.
TransactionState::Op<base::Unit> TransactionState::insert(std::shared_ptr<const ModelDefinition> model,
                                                          core::ValueMap row, Tenant tenant) {
    auto permit = co_await lock_.acquire();
    if (!slot_) co_return base::unexpected(finished_error());
    co_return co_await slot_->insert(*model, std::move(row), std::move(tenant));
}

// The lock covers both the write and its possible read back, so no other call through this state
// can run between them.
TransactionState::Op<base::Unit> TransactionState::upsert(std::shared_ptr<const ModelDefinition> model,
                                                          core::ValueMap row, Tenant tenant) {
    auto permit = co_await lock_.acquire();
    if (!slot_) co_return base::unexpected(finished_error());
    co_return co_await slot_->upsert(*model, std::move(row), std::move(tenant));
}

// Of two competing calls, the first to get the lock decides the outcome and the second gets the
// finished error.
TransactionState::Op<base::Unit> TransactionState::finish(bool commit) {
    auto permit = co_await lock_.acquire();
    if (!slot_) co_return base::unexpected(finished_error());
    // The slot is emptied whatever the outcome: a failed commit or rollback
    // has already given the connection up.
    TarnWellTransaction tx(std::move(*slot_));
    slot_.reset();
    // Cleared before the commit or rollback is awaited, so is_open() already answers false while
    // that is still running.
    open_.store(false, std::memory_order_release);
    // (One co_await per statement: GCC 12 mishandles co_await inside ?:.)
    if (commit) co_return co_await tx.commit();
    co_return co_await tx.rollback();
}

TransactionState::Op<base::Unit> TransactionState::commit() { return finish(true); }
TransactionState::Op<base::Unit> TransactionState::rollback() { return finish(false); }

// ---------------------------------------------------------------- express entry points

TarnWellExpress::Op<TarnWellTransaction> TarnWellExpress::transaction() {
    // An asio coroutine starts suspended, so this check runs when the result is awaited, not when
    // transaction() is called. A refusal returns before the engine is asked for a transaction.
    if (auto access = check_reservoir_access(reservoir_); !access) co_return base::unexpected(std::move(access).error());
    co_return co_await engine_->transaction();
}

TarnWellExpress::Op<TarnWellTransaction> TarnWellExpress::transaction_with_tenant(std::string tenant_id) {
    if (auto access = check_reservoir_access(reservoir_); !access) co_return base::unexpected(std::move(access).error());
    co_return co_await engine_->transaction_with_tenant(std::move(tenant_id));
}

}  // namespace vantiro::tarnwell
