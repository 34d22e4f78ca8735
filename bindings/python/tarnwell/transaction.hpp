#pragma once
// TarnWellTransaction and TarnWellTransactionSync from Python: one open
// database transaction each, used as a context manager (leaving the block
// commits, leaving it by an exception rolls back).
#include <Python.h>

#include <memory>

#include "base/async/runtime.hpp"
#include "python/plumbing/arguments.hpp"

namespace vantiro::tarnwell {
class TarnWell;
class TarnWellTransaction;
class TarnWellTransactionSync;
}  // namespace vantiro::tarnwell

namespace vantiro::py::tarnwell_py {

inline constexpr auto transaction_with_tenant_arguments = arguments("transaction_with_tenant", "tenant_id");

// The bodies of TarnWell.transaction and TarnWell.transaction_with_tenant:
// a transaction begun on a connection of `engine`'s primary pool, its work
// run on `runtime`, the object's own, whose share it keeps.
PyObject* begin_transaction(const async::GuardedRuntime& runtime, const std::shared_ptr<tarnwell::TarnWell>& engine);
PyObject* begin_tenant_transaction(const async::GuardedRuntime& runtime,
                                   const std::shared_ptr<tarnwell::TarnWell>& engine, const CallArgs& call);

// A new TarnWellTransaction object over `transaction`, begun by an object
// whose runtime is `runtime` (it takes a share of it). The Python exception
// set and nullptr on failure (the transaction is then dropped, so rolled back).
PyObject* wrap_transaction(const async::GuardedRuntime& runtime, tarnwell::TarnWellTransaction transaction);
// A new TarnWellTransactionSync object over a transaction of the synchronous
// facade (TarnWellExpressSync::transaction).
PyObject* wrap_transaction_sync(tarnwell::TarnWellTransactionSync transaction);

}  // namespace vantiro::py::tarnwell_py
