#pragma once
// The shared state of a transaction handed to callers that may use it from
// several tasks or threads (the synchronous transaction, language bindings):
// an asynchronous lock over the live engine transaction. Commit and rollback
// empty the slot whatever their outcome, and nothing refills it: every later
// call fails with "transaction already committed or rolled back". Dropping
// the last share of an open transaction drops the transaction, which rolls
// it back (see TarnWellTransaction). Thread-safe; shared through shared_ptr.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/semaphore.hpp"
#include "base/result.hpp"
#include "core/value.hpp"
#include "tarnwell/tarnwell.hpp"

namespace vantiro::tarnwell {

class TransactionState {
public:
    template <class T>
    using Op = boost::asio::awaitable<base::Result<T, TarnWellError>>;
    using Tenant = std::optional<std::string>;

    static std::shared_ptr<TransactionState> make(TarnWellTransaction tx);

    Op<Rows> execute_raw_params(std::string sql, std::vector<core::Value> params);
    Op<std::optional<core::ValueMap>> read(std::shared_ptr<const ModelDefinition> model, core::Value id,
                                           Tenant tenant = {});
    Op<base::Unit> insert(std::shared_ptr<const ModelDefinition> model, core::ValueMap row, Tenant tenant = {});
    Op<base::Unit> upsert(std::shared_ptr<const ModelDefinition> model, core::ValueMap row, Tenant tenant = {});
    Op<base::Unit> commit();
    Op<base::Unit> rollback();

    // Whether the slot still holds the transaction (no commit or rollback yet).
    bool is_open() const;
    const Tenant& tenant_id() const noexcept { return tenant_; }
    Dialect dialect() const noexcept { return dialect_; }

    // Takes the open transaction out without finishing it, when no call is
    // using it now (dropping it then rolls it back).
    std::optional<TarnWellTransaction> try_take();

    explicit TransactionState(TarnWellTransaction tx);

private:
    Op<base::Unit> finish(bool commit);

    async::Semaphore lock_{1};
    std::atomic<bool> open_{true};
    std::optional<TarnWellTransaction> slot_;
    Tenant tenant_;
    Dialect dialect_;
};

}  // namespace vantiro::tarnwell
