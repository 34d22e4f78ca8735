#include "base/async/runtime.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "base/async/detail/blocking_pool.hpp"
#include "base/async/detail/caller_lane.hpp"
#include "base/async/detail/parked_handler.hpp"
#include "base/async/detail/runtime_impl.hpp"
#include "base/async/interpreter_hooks.hpp"
#include "base/diag/event.hpp"

namespace vantiro::async {

namespace asio = boost::asio;
using detail::ThreadRole;

namespace {

constexpr const char* kAsyncTarget = "vantiro_base::async";
constexpr const char* kDropThreadName = "vantiro-vomel-runtime-drop";

// Blocks the asynchronous signals on the calling thread for its lifetime
// (when asked to); the ones a fault raises stay deliverable.
class SignalsHeld {
public:
    explicit SignalsHeld(bool hold) noexcept {
        if (!hold) return;
        sigset_t all;
        sigfillset(&all);
        for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&all, fault);
        held_ = pthread_sigmask(SIG_BLOCK, &all, &saved_) == 0;
    }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
    ~SignalsHeld() {
        if (held_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }

private:
    sigset_t saved_{};
    bool held_ = false;
};

std::size_t default_worker_count() {
    static const std::size_t count = [] {
        if (const char* env = std::getenv("VANTIRO_WORKER_THREADS")) {
            if (auto n = parse_min_stack(env); n && *n > 0) return *n;
        }
        const unsigned hw = std::thread::hardware_concurrency();
        return static_cast<std::size_t>(hw == 0 ? 1 : hw);
    }();
    return count;
}

// Counts the forks this process came from: a child's count differs from the
// one its parent's runtimes recorded.
std::atomic<std::uint64_t> g_fork_generation{0};

void note_fork_in_child() noexcept { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t current_fork_generation() {
    static const bool hooked = [] { return pthread_atfork(nullptr, nullptr, &note_fork_in_child) == 0; }();
    (void)hooked;
    return g_fork_generation.load(std::memory_order_relaxed);
}

// Where a runtime is shut down, by the rules in runtime.hpp.
enum class DisposalPlace { InPlace, InPlaceWithoutLock, DropThread };

DisposalPlace disposal_place();
void run_without_interpreter_lock(detail::FunctionRef<void()> work);

// Shuts `impl` down on a fresh detached thread; leaks it when no thread can
// be started.
void shut_down_on_drop_thread(std::shared_ptr<Runtime::Impl> impl) {
    auto holder = std::make_shared<std::shared_ptr<Runtime::Impl>>(std::move(impl));
    auto started = Thread::start(kDropThreadName, [holder] {
        std::shared_ptr<Runtime::Impl> taken = std::move(*holder);
        taken->stop_and_join();
        taken.reset();
    });
    if (started) {
        started->detach();
        return;
    }
    VANTIRO_ERROR("vantiro_python::runtime_drop",
                  "could not spawn the deferred runtime-drop thread; leaking the runtime rather than "
                  "dropping it inside an asynchronous context",
                  diag::str("error", started.error()));
    // Leak: the runtime is never shut down and its workers live until the process ends.
    new std::shared_ptr<Runtime::Impl>(std::move(*holder));
}

void dispose(std::shared_ptr<Runtime::Impl> impl) {
    if (!impl->running()) return;  // someone else is shutting it down (or has)
    if (impl->inherited_by_fork()) {
        // Its threads stayed in the parent: joining them would never return.
        new std::shared_ptr<Runtime::Impl>(std::move(impl));
        return;
    }
    switch (disposal_place()) {
        case DisposalPlace::InPlace:
            impl->stop_and_join();
            return;
        case DisposalPlace::InPlaceWithoutLock:
            run_without_interpreter_lock([&] { impl->stop_and_join(); });
            return;
        case DisposalPlace::DropThread:
            shut_down_on_drop_thread(std::move(impl));
            return;
    }
}

}  // namespace

// ---- interpreter hooks ------------------------------------------------------

namespace {
std::atomic<bool (*)()> g_holds_lock{nullptr};
std::atomic<void (*)(void (*)(void*), void*)> g_without_lock{nullptr};

bool thread_holds_interpreter_lock() {
    auto holds = g_holds_lock.load(std::memory_order_acquire);
    return holds != nullptr && holds();
}

void run_without_interpreter_lock(detail::FunctionRef<void()> work) {
    auto without = g_without_lock.load(std::memory_order_acquire);
    if (without == nullptr || !thread_holds_interpreter_lock()) {
        work();
        return;
    }
    without([](void* arg) { (*static_cast<detail::FunctionRef<void()>*>(arg))(); }, &work);
}

DisposalPlace disposal_place() {
    if (inside_runtime()) return DisposalPlace::DropThread;
    if (!thread_holds_interpreter_lock()) return DisposalPlace::InPlace;
    return g_without_lock.load(std::memory_order_acquire) != nullptr ? DisposalPlace::InPlaceWithoutLock
                                                                     : DisposalPlace::DropThread;
}
}  // namespace

void set_interpreter_hooks(const InterpreterHooks& hooks) noexcept {
    g_without_lock.store(hooks.without_lock, std::memory_order_release);
    g_holds_lock.store(hooks.holds_lock, std::memory_order_release);
}

namespace detail {

// ---- thread context ---------------------------------------------------------

namespace {
thread_local ThreadContext t_context;
}

ThreadContext& thread_context() noexcept { return t_context; }

ThreadContextScope::ThreadContextScope(Runtime::Impl* runtime, ThreadRole role) noexcept : saved_(t_context) {
    t_context = ThreadContext{runtime, role};
}

ThreadContextScope::~ThreadContextScope() { t_context = saved_; }

std::weak_ptr<Runtime::Impl> runtime_of(asio::execution_context& context) noexcept {
    // The waiter mostly parks on a thread of its own runtime.
    if (Runtime::Impl* here = t_context.runtime; here != nullptr && &context == &here->io) {
        return here->weak_from_this();
    }
    if (!asio::has_service<RuntimeService>(context)) return {};
    Runtime::Impl* owner = asio::use_service<RuntimeService>(context).owner;
    return owner != nullptr ? owner->weak_from_this() : std::weak_ptr<Runtime::Impl>();
}

void keep_orphaned(std::unique_ptr<ParkedWait> wait) noexcept {
    // Never destroyed: what it holds may outlive every static destructor.
    static auto* kept = new std::pair<std::mutex, std::vector<std::unique_ptr<ParkedWait>>>();
    std::lock_guard lock(kept->first);
    try {
        kept->second.push_back(std::move(wait));
    } catch (...) {
        (void)wait.release();  // no room to keep it reachable: left as it is
    }
}

BlockingPool& fallback_blocking_pool() {
    // Never destroyed: pool threads may still be finishing at process exit.
    static BlockingPool* pool = new BlockingPool("vantiro-blocking", 512, std::chrono::seconds(10), nullptr);
    return *pool;
}

// ---- wait slot ---------------------------------------------------------------

namespace {
// How long a wait watches for its end before it sleeps: about what a hop
// through a runner and back takes, well below a round trip to a peer.
constexpr std::chrono::microseconds kWaitSpin{20};
// Ready handlers a CurrentThread runtime's driver runs after its operation
// has finished, at most.
constexpr int kFollowUpHandlers = 256;
}  // namespace

bool WaitSlot::finish(std::exception_ptr error) noexcept {
    std::lock_guard lock(mutex_);
    if (done_) return false;
    done_ = true;
    error_ = std::move(error);
    done_flag_.store(true, std::memory_order_release);
    cv_.notify_all();
    return true;
}

bool WaitSlot::finished() const noexcept {
    // Asked after every step a caller's lane or a driver runs: the flag is
    // set, with release, after the error it publishes.
    return done_flag_.load(std::memory_order_acquire);
}

void WaitSlot::wait() {
    // Many operations end within microseconds of the wait starting (a reply
    // on a local pipe, a short hop through a runner): watching the flag for
    // a moment spares the sleep and the wake-up that would cost more.
    if (spin_until([this] { return done_flag_.load(std::memory_order_acquire); }, kWaitSpin)) return;
    run_without_interpreter_lock([this] {
        std::unique_lock lock(mutex_);
        if (tick == nullptr) {
            cv_.wait(lock, [this] { return done_; });
            return;
        }
        while (!cv_.wait_for(lock, tick->period, [this] { return done_; })) {
            lock.unlock();
            tick->tick();
            lock.lock();
        }
    });
}

std::exception_ptr WaitSlot::error() const noexcept {
    // Written once, before the flag that publishes it.
    if (done_flag_.load(std::memory_order_acquire)) return error_;
    std::lock_guard lock(mutex_);
    return error_;
}

}  // namespace detail

// ---- Runtime::Impl ------------------------------------------------------------

Runtime::Impl::Impl(const RuntimeOptions& options, std::size_t worker_count)
    : flavor(options.flavor),
      fork_generation(current_fork_generation()),
      workers(worker_count),
      thread_name(options.thread_name),
      io(flavor == RuntimeFlavor::MultiThread ? static_cast<int>(worker_count) : 1),
      pool(options.thread_name, options.max_blocking_threads, options.blocking_keep_alive,
           [this] { detail::thread_context() = detail::ThreadContext{this, ThreadRole::Pool}; }),
      beside(*this, io) {
    asio::make_service<detail::RuntimeService>(io, this);
    work_.emplace(io.get_executor());
}

bool Runtime::Impl::inherited_by_fork() const noexcept {
    return fork_generation != g_fork_generation.load(std::memory_order_relaxed);
}

Runtime::Impl::~Impl() {
    // Only a stopped runtime (or one whose workers never started) is destroyed.
    if (!stopped()) stop_and_join();
}

base::Result<base::Unit, std::string> Runtime::Impl::start_workers() {
    active_runners_.store(static_cast<long>(workers));
    for (std::size_t i = 0; i < workers; ++i) {
        auto t = Thread::start(thread_name, [this] { worker_main(); });
        if (!t) return base::unexpected(std::move(t.error()));
        worker_threads_.push_back(std::move(*t));
    }
    return base::Unit{};
}

void Runtime::Impl::worker_main() {
    detail::ThreadContextScope scope(this, ThreadRole::Runner);
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            VANTIRO_ERROR(kAsyncTarget, "runtime.worker.handler_failed", diag::str("error", e.what()));
        } catch (...) {
            VANTIRO_ERROR(kAsyncTarget, "runtime.worker.handler_failed", diag::str("error", "unknown exception"));
        }
    }
}

void Runtime::Impl::runner_blocks() {
    active_runners_.fetch_sub(1);
    if (!running()) return;
    // The replacement retires by itself once the blocked runner is back.
    pool.submit([this] { spare_runner_main(); }, /*urgent=*/true);
}

void Runtime::Impl::runner_resumes() noexcept { active_runners_.fetch_add(1); }

bool Runtime::Impl::enter_runner_call() noexcept {
    const long calls = runner_calls_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (calls < active_runners_.load(std::memory_order_relaxed)) return true;
    runner_calls_.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

void Runtime::Impl::spare_runner_main() {
    detail::ThreadContextScope scope(this, ThreadRole::Runner);
    active_runners_.fetch_add(1);
    const long target = static_cast<long>(workers);
    for (;;) {
        long active = active_runners_.load();
        while (active > target) {
            if (active_runners_.compare_exchange_weak(active, active - 1)) return;
        }
        if (io.stopped()) {
            active_runners_.fetch_sub(1);
            return;
        }
        try {
            // A bounded wait: the replacement must notice when it is surplus.
            io.run_one_for(std::chrono::milliseconds(20));
        } catch (const std::exception& e) {
            VANTIRO_ERROR(kAsyncTarget, "runtime.worker.handler_failed", diag::str("error", e.what()));
        } catch (...) {
            VANTIRO_ERROR(kAsyncTarget, "runtime.worker.handler_failed", diag::str("error", "unknown exception"));
        }
    }
}

asio::any_io_executor Runtime::Impl::make_strand() { return asio::make_strand(io.get_executor()); }

bool Runtime::Impl::register_wait(const std::shared_ptr<detail::WaitSlot>& slot) {
    // A list through the slots themselves: registering allocates nothing.
    std::lock_guard lock(waits_mutex_);
    if (waits_closed_) return false;
    auto& entry = slot->listed;
    entry.previous = nullptr;
    entry.next = waits_;
    entry.listed = true;
    if (waits_ != nullptr) waits_->listed.previous = slot.get();
    waits_ = slot.get();
    return true;
}

void Runtime::Impl::unregister_wait(detail::WaitSlot* slot) {
    std::lock_guard lock(waits_mutex_);
    auto& entry = slot->listed;
    if (!entry.listed) return;
    if (entry.previous != nullptr) entry.previous->listed.next = entry.next;
    else waits_ = entry.next;
    if (entry.next != nullptr) entry.next->listed.previous = entry.previous;
    entry = {};
}

void Runtime::Impl::wait_here(const std::shared_ptr<detail::WaitSlot>& slot,
                              detail::FunctionRef<void(const asio::any_io_executor&)> start) {
    if (inherited_by_fork()) {
        slot->finish(std::make_exception_ptr(RuntimeForked()));
        return;
    }
    if (!running() || !register_wait(slot)) {
        slot->finish(std::make_exception_ptr(RuntimeStopped()));
        return;
    }
    struct Unregister {
        Impl& impl;
        detail::WaitSlot* slot;
        ~Unregister() { impl.unregister_wait(slot); }
    } unregister{*this, slot.get()};
    if (flavor == RuntimeFlavor::MultiThread) {
        if (detail::thread_context().runtime == nullptr) {
            // A thread of no runtime runs the operation itself until it
            // suspends: no runner is woken for a start that may well finish
            // the whole operation, nor is the caller woken back. A wait that
            // ticks (to run the caller's signal handlers) holds the
            // asynchronous signals back meanwhile, so that a signal never
            // interrupts the operation's code on this thread: it stays
            // pending (or goes to another thread) and the tick meets it.
            run_without_interpreter_lock([&] {
                SignalsHeld held(slot->tick != nullptr);
                detail::ThreadContextScope scope(this, ThreadRole::Caller);
                detail::CallerLane::drive(io, start, [&] { return slot->finished(); });
            });
        } else {
            start(make_strand());
        }
        slot->wait();
    } else {
        std::unique_lock<std::mutex> driver(driver_mutex_, std::try_to_lock);
        if (driver.owns_lock()) {
            // No other thread drives the runtime: this one runs the
            // operation's first steps itself, on a lane (as a thread of no
            // runtime does on a multi-threaded one), so that an operation
            // that never waits completes without a trip through the
            // scheduler and its reactor for each step. Only once it holds
            // the driver: an operation started while another thread drives
            // is queued first, as below, so that the driver runs it should
            // its own operation wait for it.
            detail::ThreadContextScope scope(this, ThreadRole::Driver);
            detail::CallerLane::drive(io, start, [&] { return slot->finished(); });
        } else {
            start(make_strand());
            run_without_interpreter_lock([&] { driver.lock(); });
        }
        detail::ThreadContextScope scope(this, ThreadRole::Driver);
        while (!slot->finished()) {
            // Blocks for the next handler; 0 only once the runtime is stopped.
            if (io.run_one() == 0) break;
        }
        // What the operation left ready (a connection going back to its
        // pool, an event on its way out) runs now rather than at the next
        // drive, which may never come; bounded, so work that keeps queuing
        // itself cannot hold the caller.
        for (int turn = 0; turn < detail::kFollowUpHandlers && slot->finished() && io.poll_one() > 0; ++turn) {
        }
        if (!slot->finished()) slot->finish(std::make_exception_ptr(RuntimeStopped()));
    }
}

void Runtime::Impl::stop_and_join() {
    {
        std::unique_lock lock(state_mutex_);
        if (state_.load() != State::Running) {
            state_cv_.wait(lock, [this] { return state_.load() == State::Stopped; });
            return;
        }
        state_.store(State::Stopping);
    }
    token.cancel();
    work_.reset();
    io.stop();
    // Wake every thread blocked on this runtime, workers blocked in place
    // included. Under the lock: a listed slot lives until its waiter has
    // taken it off the list, which waits for the lock.
    {
        std::lock_guard lock(waits_mutex_);
        waits_closed_ = true;
        for (detail::WaitSlot* slot = std::exchange(waits_, nullptr); slot != nullptr;) {
            detail::WaitSlot* next = slot->listed.next;
            slot->listed = {};
            slot->finish(std::make_exception_ptr(RuntimeStopped()));
            slot = next;
        }
    }
    for (auto& t : worker_threads_) t.join();
    pool.stop_and_join();
    // Destroys the tasks that never finished, on this thread.
    io.destroy_pending_handlers();
    {
        std::lock_guard lock(state_mutex_);
        state_.store(State::Stopped);
    }
    state_cv_.notify_all();
}

// ---- Runtime ------------------------------------------------------------------

Runtime::Runtime(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Runtime::~Runtime() { dispose(std::move(impl_)); }

base::Result<std::shared_ptr<Runtime>, RuntimeError> Runtime::create(const RuntimeOptions& options) {
    const std::size_t workers = options.flavor == RuntimeFlavor::CurrentThread ? 0
                                : options.worker_threads != 0                 ? options.worker_threads
                                                                               : default_worker_count();
    std::shared_ptr<Impl> impl;
    try {
        impl = std::make_shared<Impl>(options, workers);
    } catch (const std::exception& e) {
        return base::unexpected(
            RuntimeError{RuntimeErrc::BuildFailed, fmt::format("failed to create the runtime: {}", e.what())});
    }
    std::shared_ptr<Runtime> runtime(new Runtime(impl));
    impl->self = runtime;
    if (auto started = impl->start_workers(); !started) {
        return base::unexpected(RuntimeError{RuntimeErrc::BuildFailed,
                                             fmt::format("failed to create the runtime: {}", started.error())});
        // `runtime` goes out of scope here and shuts the started workers down.
    }
    return runtime;
}

RuntimeFlavor Runtime::flavor() const noexcept { return impl_->flavor; }
std::size_t Runtime::worker_count() const noexcept { return impl_->workers; }
const std::string& Runtime::thread_name() const noexcept { return impl_->thread_name; }
CancellationToken Runtime::cancellation_token() const { return impl_->token; }
bool Runtime::is_shut_down() const noexcept { return !impl_->running(); }
bool Runtime::inherited_by_fork() const noexcept { return impl_->inherited_by_fork(); }

void Runtime::shutdown() { dispose(impl_); }

std::shared_ptr<Runtime> current_runtime() {
    auto* impl = detail::thread_context().runtime;
    return impl != nullptr ? impl->self.lock() : nullptr;
}

bool inside_runtime() noexcept { return detail::thread_context().runtime != nullptr; }

bool runs_runtime_handlers() noexcept {
    const ThreadRole role = detail::thread_context().role;
    return role == ThreadRole::Runner || role == ThreadRole::Driver;
}

// ---- GuardedRuntime -----------------------------------------------------------

namespace {
RuntimeError handle_taken() {
    return RuntimeError{RuntimeErrc::HandleTaken, "GuardedRuntime dereferenced after its Drop took the runtime"};
}
}  // namespace

GuardedRuntime& GuardedRuntime::operator=(GuardedRuntime&& other) noexcept {
    if (this != &other) {
        release();
        runtime_ = std::move(other.runtime_);
    }
    return *this;
}

base::Result<std::shared_ptr<Runtime>, RuntimeError> GuardedRuntime::handle() const {
    if (!runtime_) return base::unexpected(handle_taken());
    return runtime_;
}

base::Result<GuardedRuntime, RuntimeError> GuardedRuntime::share() const {
    if (!runtime_) return base::unexpected(handle_taken());
    return GuardedRuntime(runtime_);
}

void GuardedRuntime::release() noexcept {
    // The last reference runs ~Runtime, which disposes of the runtime safely.
    std::shared_ptr<Runtime> taken = std::move(runtime_);
}

}  // namespace vantiro::async
