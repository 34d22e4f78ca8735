#pragma once
// TarnWellTransactionSync: one open transaction of the express API for
// blocking callers. It holds the transaction and a share of the runtime of
// the synchronous facade that began it (which it keeps alive, also after the
// facade is gone). Each call is driven to completion on the calling thread:
// in place on the thread's multi-threaded runtime when it belongs to one,
// otherwise on the held runtime; a thread that drives a single-threaded
// runtime cannot block and is refused before anything runs.
//
// Commit and rollback take the transaction out whatever their outcome; every
// later call fails with "transaction already consumed". Destroyed with its
// transaction open, the handle rolls it back: at once on a plain thread (on
// the held runtime) or on a multi-threaded runtime's thread (in place); on a
// thread that drives a single-threaded runtime, by a task spawned there.
// One caller at a time; movable between threads.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "base/result.hpp"
#include "core/value.hpp"
#include "tarnwell/express/express.hpp"
#include "tarnwell/express/sync_drive.hpp"
#include "tarnwell/tarnwell.hpp"

namespace vantiro::tarnwell {

class TarnWellTransactionSync {
public:
    template <class T>
    using Result = base::Result<T, TarnWellError>;

    // Begins a transaction through `express` (its reservoir check first),
    // driven as above on `runtime`, the facade's single-threaded runtime.
    static Result<TarnWellTransactionSync> begin(const std::shared_ptr<TarnWellExpress>& express,
                                                 std::shared_ptr<async::Runtime> runtime);
    TarnWellTransactionSync(TarnWellTransaction transaction, std::shared_ptr<async::Runtime> runtime);
    TarnWellTransactionSync(TarnWellTransactionSync&& other) noexcept;
    TarnWellTransactionSync& operator=(TarnWellTransactionSync&&) = delete;
    ~TarnWellTransactionSync();

    // The statement as written, without parameters: the rows it affected.
    Result<std::uint64_t> execute_raw(std::string sql);
    // "?" placeholders (or PostgreSQL's "$n") bound in order: the result rows.
    Result<Rows> execute_raw_params(std::string sql, std::vector<core::Value> params);
    Result<base::Unit> commit_blocking();
    Result<base::Unit> rollback_blocking();

    // Whether commit or rollback has taken the transaction out.
    bool is_finished() const noexcept { return !transaction_.has_value(); }

private:
    Result<base::Unit> finish(bool commit);

    std::optional<TarnWellTransaction> transaction_;
    std::shared_ptr<async::Runtime> runtime_;
};

}  // namespace vantiro::tarnwell
