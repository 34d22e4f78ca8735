// TarnWellTransaction and TarnWellTransactionSync from Python.
//
// TarnWellTransaction keeps the engine transaction in a cell behind an
// asynchronous lock, shared with the operations in flight on it, and runs
// every statement, commit and rollback on the runtime of the object that
// began it. The cell is emptied once the transaction is committed or rolled
// back; a commit or rollback that fails leaves it in the cell without its
// connection (spent), so is_finished stays false and every later call
// reports the finished transaction as the engine's error.
//
// TarnWellTransactionSync keeps the facade's transaction behind a blocking
// lock, taken only with the interpreter lock released; a holder that fails
// leaves it poisoned for good. Commit, rollback and exit take the transaction
// out before any engine work.
#include "python/tarnwell/transaction.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/block_on.hpp"
#include "base/async/semaphore.hpp"
#include "base/diag/event.hpp"
#include "python/bridge/gil_bridge.hpp"
#include "python/convert/value.hpp"
#include "python/core/arguments.hpp"
#include "python/plumbing/class_def.hpp"
#include "python/plumbing/registration.hpp"
#include "python/tarnwell/engine_run.hpp"
#include "python/tarnwell/support.hpp"
#include "python/tarnwell/tarnwell_areas.hpp"
#include "tarnwell/express/sync_transaction.hpp"
#include "tarnwell/tarnwell.hpp"

namespace vantiro::py::tarnwell_py {
namespace {

namespace asio = boost::asio;
using tarnwell::TarnWellError;

constexpr const char* kFinished = "transaction already committed or rolled back";

constexpr auto execute_raw_arguments = arguments("execute_raw", "sql", Parameter{"params", "None"});
constexpr auto exit_arguments =
    arguments("__exit__", Parameter{"exc_type", "None"}, Parameter{"_exc_val", "None"}, Parameter{"_exc_tb", "None"});

// Whether an exception is in flight: `exc_type` given and not None.
std::optional<bool> exit_rollback_wanted(const CallArgs& call) {
    PyObject* a[3] = {};
    if (!extract_arguments(exit_arguments, call, a)) return std::nullopt;
    return a[0] != nullptr && a[0] != Py_None;
}

PyObject* enter_self(PyObject* self, PyObject*) {
    PythonEntry entry;
    return Py_NewRef(self);
}

// --- TarnWellTransaction -------------------------------------------------------------

struct TransactionCell {
    async::Semaphore lock{1};
    // Empty once committed or rolled back.
    std::optional<tarnwell::TarnWellTransaction> slot;
};

// What one operation on the cell found: the slot empty, or the engine's result.
template <class T>
struct CellOutcome {
    bool finished = false;
    std::optional<base::Result<T, TarnWellError>> result;
};

asio::awaitable<CellOutcome<tarnwell::Rows>> cell_execute(std::shared_ptr<TransactionCell> cell, std::string sql,
                                                          std::vector<core::Value> params) {
    auto permit = co_await cell->lock.acquire();
    CellOutcome<tarnwell::Rows> out;
    if (!cell->slot) {
        out.finished = true;
        co_return out;
    }
    out.result.emplace(co_await cell->slot->execute_raw_params(std::move(sql), std::move(params)));
    co_return out;
}

// Commit or rollback; the slot is emptied on success.
asio::awaitable<CellOutcome<base::Unit>> cell_finish(std::shared_ptr<TransactionCell> cell, bool commit) {
    auto permit = co_await cell->lock.acquire();
    CellOutcome<base::Unit> out;
    if (!cell->slot) {
        out.finished = true;
        co_return out;
    }
    if (commit) {
        out.result.emplace(co_await cell->slot->commit());
    } else {
        out.result.emplace(co_await cell->slot->rollback());
    }
    if (*out.result) cell->slot.reset();
    co_return out;
}

// The exit step: nothing on a finished transaction; with an exception in
// flight a rollback whose failure is dropped (a spent transaction finishes
// too); otherwise a commit, whose failure leaves the transaction spent.
asio::awaitable<base::Result<base::Unit, TarnWellError>> cell_exit(std::shared_ptr<TransactionCell> cell,
                                                                   bool rollback) {
    auto permit = co_await cell->lock.acquire();
    if (!cell->slot) co_return base::Unit{};
    if (rollback) {
        (void)co_await cell->slot->rollback();
        cell->slot.reset();
        co_return base::Unit{};
    }
    auto committed = co_await cell->slot->commit();
    if (committed) cell->slot.reset();
    co_return committed;
}

asio::awaitable<bool> cell_is_finished(std::shared_ptr<TransactionCell> cell) {
    auto permit = co_await cell->lock.acquire();
    co_return !cell->slot.has_value();
}

asio::awaitable<std::optional<std::string>> cell_tenant(std::shared_ptr<TransactionCell> cell) {
    auto permit = co_await cell->lock.acquire();
    if (!cell->slot) co_return std::optional<std::string>();
    co_return cell->slot->tenant_id();
}

asio::awaitable<void> roll_back_dropped(tarnwell::TarnWellTransaction tx) {
    VANTIRO_WARN("vantiro_tarnwell::transaction",
                 "TarnWellTransaction dropped without commit or rollback -- implicit rollback will occur");
    // A failed rollback closes the connection rather than pooling it open.
    (void)co_await tx.rollback();
}

// The runtime is declared first, so it goes last.
struct TransactionValue {
    async::GuardedRuntime runtime;
    std::shared_ptr<TransactionCell> cell;

    TransactionValue(async::GuardedRuntime r, tarnwell::TarnWellTransaction tx)
        : runtime(std::move(r)), cell(std::make_shared<TransactionCell>()) {
        cell->slot.emplace(std::move(tx));
    }
    TransactionValue(TransactionValue&&) noexcept = default;
    TransactionValue& operator=(TransactionValue&&) = delete;
    // Runs with the interpreter lock released (see the class's spec). An open
    // transaction is rolled back on the runtime and its connection goes back
    // to the pool; only where that runtime is gone does the engine
    // transaction's own drop close the connection instead.
    ~TransactionValue() {
        if (!cell || cell.use_count() != 1 || !cell->slot) return;
        auto permit = cell->lock.try_acquire();
        if (!permit) return;
        tarnwell::TarnWellTransaction tx(std::move(*cell->slot));
        cell->slot.reset();
        auto handle = runtime.handle();
        if (!handle) return;
        try {
            async::block_on(**handle, roll_back_dropped(std::move(tx)));
        } catch (...) {
            // The runtime shut down meanwhile: the transaction was dropped with it.
        }
    }
};

struct TarnWellTransactionClass : ClassDef<TarnWellTransactionClass, TransactionValue> {
    static const ClassSpec spec;
};

PyObject* transaction_execute_raw(const TransactionValue& v, const CallArgs& call) {
    std::string sql;
    std::vector<core::Value> params;
    bool has_params = false;
    if (!raw_sql_arguments(execute_raw_arguments, call, sql, params, &has_params)) return nullptr;
    auto outcome = run_on_engine(v.runtime, v.cell, cell_execute(v.cell, std::move(sql), std::move(params)));
    if (!outcome) return nullptr;
    if (outcome->finished) return raise_error(PyExc_RuntimeError, kFinished);
    if (!*outcome->result) return raise_prefixed("transaction execute failed: ", outcome->result->error());
    return records_to_py_list(**outcome->result);
}

template <bool Commit>
PyObject* transaction_finish(const TransactionValue& v) {
    auto outcome = run_on_engine(v.runtime, v.cell, cell_finish(v.cell, Commit));
    if (!outcome) return nullptr;
    if (outcome->finished) return raise_error(PyExc_RuntimeError, kFinished);
    if (!*outcome->result) {
        return raise_prefixed(Commit ? "transaction commit failed: " : "transaction rollback failed: ",
                              outcome->result->error());
    }
    Py_RETURN_NONE;
}

PyObject* transaction_exit(const TransactionValue& v, const CallArgs& call) {
    auto rollback = exit_rollback_wanted(call);
    if (!rollback) return nullptr;
    auto exited = run_on_engine(v.runtime, v.cell, cell_exit(v.cell, *rollback));
    if (!exited) return nullptr;
    if (!*exited) return raise_prefixed("transaction commit failed: ", exited->error());
    Py_RETURN_FALSE;
}

std::optional<bool> finished_of(const TransactionValue& v) {
    return run_on_engine(v.runtime, v.cell, cell_is_finished(v.cell));
}

PyObject* transaction_is_finished(const TransactionValue& v) {
    auto finished = finished_of(v);
    if (!finished) return nullptr;
    return PyBool_FromLong(*finished);
}

PyObject* transaction_tenant_id(const TransactionValue& v) {
    auto tenant = run_on_engine(v.runtime, v.cell, cell_tenant(v.cell));
    if (!tenant) return nullptr;
    return optional_text_to_py(*tenant);
}

PyObject* transaction_repr(const TransactionValue& v) {
    auto finished = finished_of(v);
    if (!finished) return nullptr;
    return text_to_py(*finished ? "TarnWellTransaction(finished=True)" : "TarnWellTransaction(finished=False)");
}

const ClassItem transaction_items[] = {
    TarnWellTransactionClass::method<&transaction_execute_raw>(execute_raw_arguments,
                                                               "Execute raw SQL within this transaction."),
    TarnWellTransactionClass::method<&transaction_finish<true>>("commit", "Commit the transaction."),
    TarnWellTransactionClass::method<&transaction_finish<false>>("rollback", "Roll back the transaction."),
    ClassItem::make_method(ArgumentSpec{"__enter__", {}}, &enter_self, METH_NOARGS,
                           "Context manager entry: returns self."),
    TarnWellTransactionClass::method<&transaction_exit>(
        exit_arguments, "Context manager exit: commits on success, rolls back on exception."),
    TarnWellTransactionClass::getter<&transaction_is_finished>(
        "is_finished", "Whether the transaction has been committed or rolled back."),
    TarnWellTransactionClass::getter<&transaction_tenant_id>(
        "tenant_id", "The tenant ID (if this is a tenant-scoped transaction)."),
};
const PyType_Slot transaction_slots[] = {
    TarnWellTransactionClass::unary_slot<Py_tp_repr, &transaction_repr>(),
};

// --- TarnWellTransactionSync -------------------------------------------------------------

constexpr const char* kPoisoned = "lock poisoned: poisoned lock: another task failed inside";

struct SyncCell {
    std::mutex lock;
    bool poisoned = false;
    // Empty once committed, rolled back or exited (consumed).
    std::optional<tarnwell::TarnWellTransactionSync> tx;
};

// Dropped with the interpreter lock released: the facade transaction's own
// drop rolls an open transaction back.
struct TransactionSyncValue {
    std::unique_ptr<SyncCell> cell;
};

struct TarnWellTransactionSyncClass : ClassDef<TarnWellTransactionSyncClass, TransactionSyncValue> {
    static const ClassSpec spec;
};

// Runs `work(cell)` under the cell's lock, with the interpreter lock
// released for the wait and the work; an exception escaping `work` poisons
// the lock. False when the lock was poisoned (nothing ran).
template <class Work>
bool under_sync_lock(SyncCell& cell, Work&& work) {
    return run_with_lock_released([&cell, &work] {
        std::lock_guard<std::mutex> held(cell.lock);
        if (cell.poisoned) return false;
        try {
            work(cell);
        } catch (...) {
            cell.poisoned = true;
            throw;
        }
        return true;
    });
}

struct SyncExecuteOutcome {
    bool consumed = false;
    std::optional<base::Result<std::uint64_t, TarnWellError>> affected;
    std::optional<base::Result<tarnwell::Rows, TarnWellError>> rows;
};

PyObject* sync_execute_raw(const TransactionSyncValue& v, const CallArgs& call) {
    std::string sql;
    std::vector<core::Value> params;
    bool has_params = false;
    if (!raw_sql_arguments(execute_raw_arguments, call, sql, params, &has_params)) return nullptr;
    SyncExecuteOutcome out;
    const bool ran = under_sync_lock(*v.cell, [&](SyncCell& cell) {
        if (!cell.tx) {
            out.consumed = true;
        } else if (has_params) {
            out.rows.emplace(cell.tx->execute_raw_params(std::move(sql), std::move(params)));
        } else {
            out.affected.emplace(cell.tx->execute_raw(std::move(sql)));
        }
    });
    if (!ran) return raise_error(PyExc_RuntimeError, kPoisoned);
    if (out.consumed) return raise_error(PyExc_RuntimeError, kFinished);
    if (out.rows) {
        if (!*out.rows) return raise_prefixed("transaction execute failed: ", out.rows->error());
        return records_to_py_list(**out.rows);
    }
    if (!*out.affected) return raise_prefixed("transaction execute failed: ", out.affected->error());
    return PyLong_FromUnsignedLongLong(**out.affected);
}

struct SyncFinishOutcome {
    bool consumed = false;
    std::optional<base::Result<base::Unit, TarnWellError>> result;
};

// Takes the transaction out, then commits or rolls it back; `quiet` drops a
// rollback's failure (the exit with an exception in flight).
SyncFinishOutcome sync_finish(SyncCell& cell, bool commit, bool quiet) {
    SyncFinishOutcome out;
    std::optional<tarnwell::TarnWellTransactionSync> taken = std::move(cell.tx);
    cell.tx.reset();
    if (!taken) {
        out.consumed = true;
        return out;
    }
    if (commit) {
        out.result.emplace(taken->commit_blocking());
    } else {
        out.result.emplace(taken->rollback_blocking());
        if (quiet) out.result.emplace(base::Unit{});
    }
    return out;
}

template <bool Commit>
PyObject* sync_finish_method(const TransactionSyncValue& v) {
    SyncFinishOutcome out;
    if (!under_sync_lock(*v.cell, [&out](SyncCell& cell) { out = sync_finish(cell, Commit, false); })) {
        return raise_error(PyExc_RuntimeError, kPoisoned);
    }
    if (out.consumed) return raise_error(PyExc_RuntimeError, kFinished);
    if (!*out.result) {
        return raise_prefixed(Commit ? "transaction commit failed: " : "transaction rollback failed: ",
                              out.result->error());
    }
    Py_RETURN_NONE;
}

PyObject* sync_exit(const TransactionSyncValue& v, const CallArgs& call) {
    auto rollback = exit_rollback_wanted(call);
    if (!rollback) return nullptr;
    SyncFinishOutcome out;
    if (!under_sync_lock(*v.cell, [&](SyncCell& cell) { out = sync_finish(cell, !*rollback, true); })) {
        return raise_error(PyExc_RuntimeError, kPoisoned);
    }
    if (!out.consumed && !*out.result) return raise_prefixed("transaction commit failed: ", out.result->error());
    Py_RETURN_FALSE;
}

// A poisoned lock reports finished; read-only, so it never raises.
bool sync_finished(const TransactionSyncValue& v) {
    SyncCell& cell = *v.cell;
    std::unique_lock<std::mutex> held(cell.lock, std::try_to_lock);
    if (!held.owns_lock()) run_with_lock_released([&held] { held.lock(); });
    return cell.poisoned || !cell.tx;
}

PyObject* sync_is_finished(const TransactionSyncValue& v) { return PyBool_FromLong(sync_finished(v)); }
PyObject* sync_repr(const TransactionSyncValue& v) {
    return text_to_py(sync_finished(v) ? "TarnWellTransactionSync(finished=True)"
                                       : "TarnWellTransactionSync(finished=False)");
}

const ClassItem transaction_sync_items[] = {
    TarnWellTransactionSyncClass::method<&sync_execute_raw>(execute_raw_arguments,
                                                            "Execute raw SQL within this transaction."),
    TarnWellTransactionSyncClass::method<&sync_finish_method<true>>("commit", "Commit the transaction."),
    TarnWellTransactionSyncClass::method<&sync_finish_method<false>>("rollback", "Roll back the transaction."),
    ClassItem::make_method(ArgumentSpec{"__enter__", {}}, &enter_self, METH_NOARGS,
                           "Context manager entry: returns self."),
    TarnWellTransactionSyncClass::method<&sync_exit>(
        exit_arguments, "Context manager exit: commits on success, rolls back on exception."),
    TarnWellTransactionSyncClass::getter<&sync_is_finished>(
        "is_finished", "Whether the transaction has been committed or rolled back."),
};
const PyType_Slot transaction_sync_slots[] = {
    TarnWellTransactionSyncClass::unary_slot<Py_tp_repr, &sync_repr>(),
};

}  // namespace

const ClassSpec TarnWellTransactionClass::spec = TarnWellTransactionClass::make_spec({
    .name = "TarnWellTransaction",
    .doc = "A database transaction with context manager support.\n\n"
           "Leaving a with block commits; leaving it by an exception rolls back, and the exception propagates.",
    .release_lock_released = true,
    .items = {transaction_items, transaction_slots},
});
const ClassSpec TarnWellTransactionSyncClass::spec = TarnWellTransactionSyncClass::make_spec({
    .name = "TarnWellTransactionSync",
    .doc = "Synchronous database transaction with context manager support.\n\n"
           "Leaving a with block commits; leaving it by an exception rolls back, and the exception propagates.",
    .release_lock_released = true,
    .items = {transaction_sync_items, transaction_sync_slots},
});

PyObject* wrap_transaction(const async::GuardedRuntime& runtime, tarnwell::TarnWellTransaction transaction) {
    auto share = runtime.share();
    if (!share) return raise_error(PyExc_RuntimeError, share.error().message);
    return TarnWellTransactionClass::wrap(TransactionValue(std::move(*share), std::move(transaction)));
}

PyObject* wrap_transaction_sync(tarnwell::TarnWellTransactionSync transaction) {
    auto cell = std::make_unique<SyncCell>();
    cell->tx.emplace(std::move(transaction));
    return TarnWellTransactionSyncClass::wrap(TransactionSyncValue{std::move(cell)});
}

PyObject* begin_transaction(const async::GuardedRuntime& runtime, const std::shared_ptr<tarnwell::TarnWell>& engine) {
    auto begun = run_on_engine(runtime, engine, engine->transaction());
    if (!begun) return nullptr;
    if (!*begun) return raise_prefixed("failed to begin transaction: ", begun->error());
    return wrap_transaction(runtime, std::move(**begun));
}

PyObject* begin_tenant_transaction(const async::GuardedRuntime& runtime,
                                   const std::shared_ptr<tarnwell::TarnWell>& engine, const CallArgs& call) {
    auto tenant = str_argument(transaction_with_tenant_arguments, call);
    if (!tenant) return nullptr;
    auto begun = run_on_engine(runtime, engine, engine->transaction_with_tenant(std::move(*tenant)));
    if (!begun) return nullptr;
    if (!*begun) return raise_prefixed("failed to begin tenant transaction: ", begun->error());
    return wrap_transaction(runtime, std::move(**begun));
}

const NamedClass kTransactionClasses[] = {
    {"TarnWellTransaction", &add_class<TarnWellTransactionClass>},
    {"TarnWellTransactionSync", &add_class<TarnWellTransactionSyncClass>},
};
std::span<const NamedClass> transaction_classes() { return kTransactionClasses; }

}  // namespace vantiro::py::tarnwell_py
