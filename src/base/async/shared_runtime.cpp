/*
 * Keeps one lazily built runtime per SharedRuntime value in a process-wide table. A getter looks
 * in its cell under that cell's lock, builds a runtime with the lock released if the cell is
 * empty, then locks again to store it or give way to one stored meanwhile. Draining sets a one-way
 * flag before it visits the cells, and getters check that flag under the cell's lock.
 */
#include "base/async/shared_runtime.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace vantiro::async {

namespace {

// Must exceed the highest SharedRuntime value, which indexes the array directly: Taod is 7, so 8
// cells.
constexpr std::size_t kCount = 8;

struct Cell {
    std::mutex mutex;  // held only to store or drain, never while building
    std::shared_ptr<Runtime> runtime;
};

struct Cells {
    std::array<Cell, kCount> cells;
    std::atomic<bool> drained{false};
};

// Never destroyed: exit-time destructors must not wait for runtime threads.
Cells& cells() {
    static Cells* c = new Cells();
    return *c;
}

RuntimeOptions options_for(SharedRuntime which) {
    RuntimeOptions options;
    options.flavor = RuntimeFlavor::MultiThread;
    if (which == SharedRuntime::Taod) {
        options.worker_threads = 0;
        options.thread_name = "vantiro-taod";
    } else {
        options.worker_threads = 2;
    }
    return options;
}

RuntimeError drained_error(SharedRuntime which) {
    return RuntimeError{RuntimeErrc::ShutDown,
                        fmt::format("the shared {} runtime has been shut down", shared_runtime_label(which))};
}

}  // namespace

std::string_view shared_runtime_label(SharedRuntime which) noexcept {
    switch (which) {
        case SharedRuntime::Core: return "core";
        case SharedRuntime::Durability: return "durability";
        case SharedRuntime::TaskQueue: return "task-queue";
        case SharedRuntime::DistributedLock: return "distributed-lock";
        case SharedRuntime::Infra: return "infra";
        case SharedRuntime::DurableMetering: return "durable-metering";
        case SharedRuntime::Scheduler: return "scheduler";
        case SharedRuntime::Taod: return "TAOD";
    }
    return "unknown";
}

base::Result<std::shared_ptr<Runtime>, RuntimeError> shared_runtime(SharedRuntime which) {
    auto& all = cells();
    Cell& cell = all.cells[static_cast<std::size_t>(which)];
    {
        std::lock_guard lock(cell.mutex);
        if (all.drained.load()) return base::unexpected(drained_error(which));
        if (cell.runtime) return cell.runtime;
    }
    // Built outside the cell's lock: a thread never holds it while building.
    auto built = Runtime::create(options_for(which));
    if (!built) {
        const std::string& message = built.error().message;
        const std::string_view prefix = "failed to create the runtime: ";
        // Strips the generic prefix only when the message starts with it, so the shared wording
        // replaces it rather than nesting; any other message is kept whole. The view points into
        // `built`, which outlives the formatting.
        const std::string_view os_error =
            std::string_view(message).substr(message.rfind(prefix, 0) == 0 ? prefix.size() : 0);
        return base::unexpected(
            RuntimeError{RuntimeErrc::BuildFailed, fmt::format("failed to create the shared {} asio runtime: {}",
                                                               shared_runtime_label(which), os_error)});
    }
    // Declared before the lock guard so that it is destroyed after it: disposing of a runtime may
    // wait for its threads.
    std::shared_ptr<Runtime> surplus;  // disposed of after the lock is released
    std::lock_guard lock(cell.mutex);
    if (all.drained.load()) {
        surplus = std::move(*built);
        return base::unexpected(drained_error(which));
    }
    if (cell.runtime) {
        surplus = std::move(*built);  // lost the race
    } else {
        cell.runtime = std::move(*built);
    }
    return cell.runtime;
}

void drain_shared_runtimes() {
    auto& all = cells();
    // Set before any cell is locked: a racing builder either stored its runtime before the loop
    // locks that cell, and it is shut down here, or locks the cell later and sees the flag.
    all.drained.store(true);
    for (auto& cell : all.cells) {
        std::shared_ptr<Runtime> runtime;
        {
            std::lock_guard lock(cell.mutex);
            runtime = cell.runtime;  // the cell keeps its reference: handed-out pointers stay valid
        }
        // Called with the cell unlocked, so getters fail at once instead of waiting for the
        // shutdown to finish.
        if (runtime) runtime->shutdown();
    }
}

}  // namespace vantiro::async
