#pragma once
// Asynchronous runtimes: an Asio io_context with the threads that drive it.
//
// Two flavours:
// - MultiThread: N worker threads (one per processor by default, or the
//   count in VANTIRO_WORKER_THREADS) run the io_context for the runtime's
//   whole life;
// - CurrentThread: no workers; the io_context runs on whichever thread blocks
//   on it (block_on), one such driving thread at a time.
// Each runtime also has a blocking pool (run_blocking in spawn.hpp) whose
// threads belong to the runtime.
//
// Runtimes are shared through std::shared_ptr and are shut down when the last
// reference goes, or earlier through `shutdown()`. Shutting down stops
// accepting work, cancels `cancellation_token()`, stops the io_context, fails
// pending block_on waits with RuntimeStopped, joins the workers and the
// blocking pool, and destroys the tasks that never finished. That waiting is
// never done on a thread that belongs to any runtime (a worker, a driving
// thread, a blocking-pool thread) nor with the interpreter lock held (see
// interpreter_hooks.hpp): there it is handed to a detached thread named
// "vantiro-vomel-runtime-drop". If that thread cannot be started the runtime
// is leaked (never shut down) and an ERROR event is emitted.
//
// This header is free of Asio; executor.hpp exposes the io_context to code
// that drives asynchronous work.
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/async/cancellation_token.hpp"
#include "base/result.hpp"

namespace vantiro::async {

enum class RuntimeFlavor { MultiThread, CurrentThread };

enum class RuntimeErrc {
    BuildFailed,  // the operating system refused a thread or a resource
    HandleTaken,  // a GuardedRuntime was used after its release
    ShutDown,     // the runtime (or the shared runtime's cell) was shut down
};

struct RuntimeError {
    RuntimeErrc code;
    std::string message;
};

// Thrown by block_on to its C++ caller when the target runtime shuts down
// before the operation completes (or had already shut down).
class RuntimeStopped : public std::runtime_error {
public:
    RuntimeStopped() : std::runtime_error("the runtime has shut down") {}
};

// Thrown by block_on when the target runtime was created by the parent of a
// forked process: its threads exist only in the parent.
class RuntimeForked : public std::runtime_error {
public:
    RuntimeForked()
        : std::runtime_error(
              "this runtime was created before fork() and its threads do not exist in this process; "
              "create the runtime in the child process") {}
};

struct RuntimeOptions {
    RuntimeFlavor flavor = RuntimeFlavor::MultiThread;
    // MultiThread only; 0 means VANTIRO_WORKER_THREADS when set to a positive
    // number, else one per processor (at least 1).
    std::size_t worker_threads = 0;
    // Name of every thread of the runtime (workers and blocking pool).
    std::string thread_name = "vantiro-runtime";
    // Upper bound of blocking-pool threads running run_blocking work.
    std::size_t max_blocking_threads = 512;
    // An idle blocking-pool thread ends after this long without work.
    std::chrono::milliseconds blocking_keep_alive{10'000};
};

class Runtime : public std::enable_shared_from_this<Runtime> {
public:
    struct Impl;

    // Builds a runtime and starts its workers. Error message: "failed to
    // create the runtime: {os error}" (BuildFailed).
    static base::Result<std::shared_ptr<Runtime>, RuntimeError> create(const RuntimeOptions& options = {});

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Disposes of the runtime as described above; never blocks a runtime
    // thread, never fails.
    ~Runtime();

    RuntimeFlavor flavor() const noexcept;
    // Worker threads (0 for CurrentThread).
    std::size_t worker_count() const noexcept;
    const std::string& thread_name() const noexcept;

    // Cancelled when the runtime shuts down; tasks started with `spawn` get a
    // child of it by default.
    CancellationToken cancellation_token() const;

    // Shuts the runtime down now. Blocks until done when called outside every
    // runtime (and without the interpreter lock, or with the lock-release hook
    // installed); otherwise hands the work to the runtime-drop thread and
    // returns at once. Idempotent and thread-safe.
    void shutdown();
    bool is_shut_down() const noexcept;
    // Whether the runtime was created in the parent of this (forked)
    // process. Such a runtime runs nothing: block_on throws RuntimeForked,
    // and disposing of it leaks it rather than joining threads that are not
    // there.
    bool inherited_by_fork() const noexcept;

    // Internal: the implementation, for the async layer's own code.
    Impl& impl() const noexcept { return *impl_; }

private:
    explicit Runtime(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// The runtime the calling thread belongs to right now: a worker's or
// blocking-pool thread's runtime, or the CurrentThread runtime that the thread
// is driving; null elsewhere (and while the runtime is being destroyed).
std::shared_ptr<Runtime> current_runtime();
// Whether the calling thread belongs to a runtime (any flavour), even one
// whose last reference has already gone.
bool inside_runtime() noexcept;
// Whether the calling thread runs a runtime's handlers (a runner, or the
// driver of a CurrentThread runtime): a task it starts may begin before the
// start returns.
bool runs_runtime_handlers() noexcept;

// The holder through which engine objects own a runtime. Copies are not
// implicit: `share()` makes a second holder over the same runtime. Releasing
// the last holder (or reference) disposes of the runtime safely wherever it
// happens.
class GuardedRuntime {
public:
    GuardedRuntime() = default;
    explicit GuardedRuntime(std::shared_ptr<Runtime> runtime) noexcept : runtime_(std::move(runtime)) {}
    GuardedRuntime(GuardedRuntime&&) noexcept = default;
    GuardedRuntime& operator=(GuardedRuntime&& other) noexcept;
    GuardedRuntime(const GuardedRuntime&) = delete;
    GuardedRuntime& operator=(const GuardedRuntime&) = delete;
    ~GuardedRuntime() { release(); }

    // The runtime, for spawning or blocking on; HandleTaken "GuardedRuntime
    // dereferenced after its Drop took the runtime" once released.
    base::Result<std::shared_ptr<Runtime>, RuntimeError> handle() const;
    // A second holder over the same runtime; same error once released.
    base::Result<GuardedRuntime, RuntimeError> share() const;
    // Takes the runtime out; the last reference disposes of it.
    void release() noexcept;
    bool holds_runtime() const noexcept { return runtime_ != nullptr; }

private:
    std::shared_ptr<Runtime> runtime_;
};

}  // namespace vantiro::async
