/*
 * Drives one transaction from blocking code, with an optional that holds it as the sole record of
 * whether it is still open. Statements borrow the transaction and leave it in place, while commit
 * and rollback move it out before they run. If it is still there at destruction, the destructor
 * picks a way to roll back that suits the thread it is on. Failures there can only be logged, as
 * no caller is left to receive them.
 */
#include "tarnwell/express/sync_transaction.hpp"

#include "base/async/spawn.hpp"
#include "base/diag/event.hpp"

namespace vantiro::tarnwell {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSyncTarget = "vantiro_tarnwell::express_sync";

TarnWellError consumed() { return TarnWellError::config("transaction already consumed"); }

// Borrows the transaction, which works because the destructor blocks until this coroutine is done.
asio::awaitable<base::Result<base::Unit, TarnWellError>> roll_back(TarnWellTransaction& tx) { co_return co_await tx.rollback(); }

// The rollback of a handle dropped on a thread that drives a single-threaded
// runtime, which cannot block: it runs later, as a task of that runtime.
asio::awaitable<void> roll_back_later(TarnWellTransaction tx) {
    auto r = co_await tx.rollback();
    if (!r)
        VANTIRO_EVENT_FMT(diag::Level::Error, kSyncTarget, "TarnWellTransactionSync drop rollback failed (current-thread): {}",
                          (r.error().to_string()));
}

}  // namespace

TarnWellTransactionSync::TarnWellTransactionSync(TarnWellTransaction transaction, std::shared_ptr<async::Runtime> runtime)
    : transaction_(std::move(transaction)), runtime_(std::move(runtime)) {}

// Moving from an optional leaves it with a value, so the source is reset; otherwise its destructor
// would roll back a transaction that now belongs to this handle.
TarnWellTransactionSync::TarnWellTransactionSync(TarnWellTransactionSync&& other) noexcept
    : transaction_(std::move(other.transaction_)), runtime_(std::move(other.runtime_)) {
    other.transaction_.reset();
}

base::Result<TarnWellTransactionSync, TarnWellError> TarnWellTransactionSync::begin(
    const std::shared_ptr<TarnWellExpress>& express, std::shared_ptr<async::Runtime> runtime) {
    // A failed begin returns here before a handle exists, so there is nothing to roll back.
    auto tx = run_blocking_on(*runtime, express->transaction());
    if (!tx) return base::unexpected(std::move(tx).error());
    return TarnWellTransactionSync(std::move(*tx), std::move(runtime));
}

TarnWellTransactionSync::~TarnWellTransactionSync() {
    // Empty after commit, rollback or a move, and then there is nothing to undo.
    if (!transaction_) return;
    TarnWellTransaction tx(std::move(*transaction_));
    transaction_.reset();
    auto current = async::current_runtime();
    // Blocking here would stall the very thread that has to run the rollback.
    if (current && current->flavor() == async::RuntimeFlavor::CurrentThread) {
        VANTIRO_WARN(kSyncTarget,
                     "TarnWellTransactionSync dropped inside a current-thread runtime \xe2\x80\x94 scheduling rollback "
                     "asynchronously");
        async::spawn(*current, roll_back_later(std::move(tx)));
        return;
    }
    const bool in_place = current && current->flavor() == async::RuntimeFlavor::MultiThread;
    base::Result<base::Unit, TarnWellError> r = base::Unit{};
    // An exception leaving a destructor would end the program, so one thrown while driving, such
    // as for a stopped runtime, is turned into an error and logged below.
    try {
        r = in_place ? async::block_on(*current, roll_back(tx)) : async::block_on(*runtime_, roll_back(tx));
    } catch (const std::exception& e) {
        r = base::unexpected(TarnWellError::config(e.what()));
    }
    if (!r) {
        if (in_place)
            VANTIRO_EVENT_FMT(diag::Level::Error, kSyncTarget, "TarnWellTransactionSync drop rollback failed (multi-thread): {}",
                              (r.error().to_string()));
        else
            VANTIRO_EVENT_FMT(diag::Level::Error, kSyncTarget,
                              "TarnWellTransactionSync drop rollback failed (owned runtime): {}", (r.error().to_string()));
    }
}

// A failed or refused statement leaves the transaction in the handle, so the caller can still roll
// it back.
base::Result<std::uint64_t, TarnWellError> TarnWellTransactionSync::execute_raw(std::string sql) {
    if (!transaction_) return base::unexpected(consumed());
    auto r = run_blocking_on(*runtime_, transaction_->execute(std::move(sql)));
    if (!r) return base::unexpected(std::move(r).error());
    return r->rows_affected;
}

base::Result<Rows, TarnWellError> TarnWellTransactionSync::execute_raw_params(std::string sql,
                                                                             std::vector<core::Value> params) {
    if (!transaction_) return base::unexpected(consumed());
    return run_blocking_on(*runtime_, transaction_->execute_raw_params(std::move(sql), std::move(params)));
}

base::Result<base::Unit, TarnWellError> TarnWellTransactionSync::finish(bool commit) {
    if (!transaction_) return base::unexpected(consumed());
    // Taken out first: after a failed commit or rollback nothing is left to use.
    TarnWellTransaction tx(std::move(*transaction_));
    transaction_.reset();
    // `tx` lives in this frame until the drive returns, so the operation can use it throughout. If
    // the thread is refused, the error comes back with the handle already finished, and a retry
    // gets the "already consumed" error.
    return run_blocking_on(*runtime_, commit ? tx.commit() : tx.rollback());
}

base::Result<base::Unit, TarnWellError> TarnWellTransactionSync::commit_blocking() { return finish(true); }
base::Result<base::Unit, TarnWellError> TarnWellTransactionSync::rollback_blocking() { return finish(false); }

}  // namespace vantiro::tarnwell
