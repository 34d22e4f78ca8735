#pragma once
// Process-wide shared runtimes: one MultiThread runtime per store family,
// built on first use and kept until drain_shared_runtimes() (which the Python
// layer's exit hook calls) or the end of the process.
//
//   label               getter                             workers  thread name
//   "core"              core_shared_runtime()              2        vantiro-runtime
//   "durability"        durability_shared_runtime()        2        vantiro-runtime
//   "task-queue"        task_queue_shared_runtime()        2        vantiro-runtime
//   "distributed-lock"  distributed_lock_shared_runtime()  2        vantiro-runtime
//   "infra"             infra_shared_runtime()             2        vantiro-runtime
//   "durable-metering"  durable_metering_shared_runtime()  2        vantiro-runtime
//   "scheduler"         scheduler_shared_runtime()         2        vantiro-runtime
//   "TAOD"              taod_shared_runtime()              default  vantiro-taod
//
// A getter returns the same runtime on every call. Several threads may race
// to build one: exactly one runtime is kept and the others are disposed of
// (see runtime.hpp). A failed build leaves the cell empty, so a later call
// tries again; its error reads "failed to create the shared {label} asio
// runtime: {os error}". Once drained, getters fail with ShutDown.
#include <memory>
#include <string_view>

#include "base/async/runtime.hpp"
#include "base/result.hpp"

namespace vantiro::async {

enum class SharedRuntime {
    Core,
    Durability,
    TaskQueue,
    DistributedLock,
    Infra,
    DurableMetering,
    Scheduler,
    Taod,
};

std::string_view shared_runtime_label(SharedRuntime which) noexcept;

base::Result<std::shared_ptr<Runtime>, RuntimeError> shared_runtime(SharedRuntime which);

inline base::Result<std::shared_ptr<Runtime>, RuntimeError> core_shared_runtime() {
    return shared_runtime(SharedRuntime::Core);
}
inline base::Result<std::shared_ptr<Runtime>, RuntimeError> durability_shared_runtime() {
    return shared_runtime(SharedRuntime::Durability);
}
inline base::Result<std::shared_ptr<Runtime>, RuntimeError> task_queue_shared_runtime() {
    return shared_runtime(SharedRuntime::TaskQueue);
}
inline base::Result<std::shared_ptr<Runtime>, RuntimeError> distributed_lock_shared_runtime() {
    return shared_runtime(SharedRuntime::DistributedLock);
}
inline base::Result<std::shared_ptr<Runtime>, RuntimeError> infra_shared_runtime() {
    return shared_runtime(SharedRuntime::Infra);
}
inline base::Result<std::shared_ptr<Runtime>, RuntimeError> durable_metering_shared_runtime() {
    return shared_runtime(SharedRuntime::DurableMetering);
}
inline base::Result<std::shared_ptr<Runtime>, RuntimeError> scheduler_shared_runtime() {
    return shared_runtime(SharedRuntime::Scheduler);
}
inline base::Result<std::shared_ptr<Runtime>, RuntimeError> taod_shared_runtime() {
    return shared_runtime(SharedRuntime::Taod);
}

// Shuts every shared runtime built so far down and makes the getters fail
// from now on. For the interpreter's exit: call it without the interpreter
// lock (or with the hooks installed) from a thread outside every runtime;
// elsewhere the shutdowns are handed to the runtime-drop thread. Idempotent.
void drain_shared_runtimes();

}  // namespace vantiro::async
