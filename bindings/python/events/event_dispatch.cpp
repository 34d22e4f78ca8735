// The process-wide dispatch queue and thread of Python event callbacks.
#include "python/events/event_dispatch.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <vector>

#include "base/async/thread.hpp"
#include "base/diag/event.hpp"
#include "python/bridge/python_call.hpp"
#include "python/events/domain_event.hpp"

namespace vantiro::py {
namespace {

constexpr std::string_view kTarget = "_vantiro::event_bus";
constexpr std::size_t kDefaultCapacity = 1024;
constexpr std::size_t kMaxCapacity = 1048576;
constexpr std::size_t kBatch = 256;  // jobs called under one hold of the interpreter lock
// How long jobs that follow a batch closely may gather before the next one.
constexpr std::chrono::milliseconds kGather{1};

struct Job {
    std::shared_ptr<const PyObjectHandle> callback;
    core::DomainEvent event;
    DispatchDone done;
};

// Created once, never destroyed (the thread may outlive every other static).
class Dispatcher {
public:
    enum class State : std::uint8_t { not_started, running, disabled };

    static Dispatcher& instance() {
        static Dispatcher* dispatcher = new Dispatcher();
        return *dispatcher;
    }

    void offer(Job job) {
        std::call_once(started_, [this] { start(); });
        if (state_ == State::disabled) return finish(std::move(job), DispatchOutcome::shed);
        {
            std::lock_guard lock(mutex_);
            if (queue_.size() + unstarted_.load(std::memory_order_relaxed) < capacity_) {
                queue_.push_back(std::move(job));
                ready_.notify_one();
                return;
            }
        }
        const std::uint64_t total = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (total == 1 || total % 1000 == 0) {
            VANTIRO_WARN(kTarget, "vantiro-eventbus dispatch queue full; shedding event (slow or stuck subscriber)",
                         diag::uint("dropped_total", total), diag::uint("channel_capacity", capacity_),
                         diag::str("shed_policy", "drop-newest"));
        }
        finish(std::move(job), DispatchOutcome::shed);
    }

    std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

private:
    static void finish(Job job, DispatchOutcome outcome) {
        DispatchDone done = std::move(job.done);
        job = Job{};  // the callback's reference goes deferred without the lock
        if (done) done(outcome);
    }

    void start() {
        const ChannelCapacity parsed = parse_channel_capacity(std::getenv("VANTIRO_EVENTBUS_CHANNEL_CAPACITY"));
        if (parsed.clamped) {
            VANTIRO_WARN(kTarget,
                         "VANTIRO_EVENTBUS_CHANNEL_CAPACITY exceeds the maximum; clamping to preserve the "
                         "bounded-memory guarantee (#1612)",
                         diag::uint("requested", parsed.requested), diag::uint("clamped_to", kMaxCapacity));
        }
        capacity_ = parsed.capacity;
        auto thread = async::Thread::start("vantiro-eventbus-dispatch", [this] { loop(); });
        if (!thread) {
            VANTIRO_EVENT_FMT(diag::Level::Error, kTarget,
                              "vantiro-eventbus-dispatch thread failed to spawn ({}); event-bus Python callbacks are "
                              "disabled for this process",
                              (thread.error()));
            state_ = State::disabled;
            return;
        }
        thread->detach();
        state_ = State::running;
    }

    // Takes the jobs queued so far (up to kBatch) and calls them under one
    // hold of the interpreter lock: a publisher that keeps the lock busy
    // then trades it once per batch rather than once per job. The jobs of a
    // batch still count against the capacity until each one starts.
    void loop() {
        std::vector<Job> batch;
        std::vector<DispatchOutcome> outcomes;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !queue_.empty(); });
                // Jobs that keep coming (a publisher in a loop) are left to
                // gather for a moment after the last batch: each batch takes
                // the interpreter lock from the publisher once. A first job
                // after a quiet spell is called at once.
                const auto gathered_by = last_batch_ + kGather;
                if (queue_.size() < kBatch && std::chrono::steady_clock::now() < gathered_by) {
                    ready_.wait_until(lock, gathered_by, [&] { return queue_.size() >= kBatch; });
                }
                const std::size_t n = std::min(queue_.size(), kBatch);
                for (std::size_t i = 0; i < n; ++i) {
                    batch.push_back(std::move(queue_.front()));
                    queue_.pop_front();
                }
                unstarted_.store(n, std::memory_order_relaxed);
            }
            outcomes.assign(batch.size(), DispatchOutcome::shed);
            {
                PythonLock lock;
                for (std::size_t i = 0; i < batch.size(); ++i) {
                    unstarted_.fetch_sub(1, std::memory_order_relaxed);
                    if (!lock.held()) continue;
                    outcomes[i] = call(batch[i]);
                    batch[i].callback.reset();
                }
            }
            for (std::size_t i = 0; i < batch.size(); ++i) finish(std::move(batch[i]), outcomes[i]);
            batch.clear();
            last_batch_ = std::chrono::steady_clock::now();
        }
    }

    // Each callback runs in a fresh context, as a call under a lock of its
    // own would: what one callback sets in a context variable stays its own.
    static DispatchOutcome call(const Job& job) {
        PyObject* context = PyContext_New();
        if (context == nullptr || PyContext_Enter(context) != 0) {
            Py_XDECREF(context);
            PyErr_Clear();
            return DispatchOutcome::failed;
        }
        const DispatchOutcome outcome = call_in_context(job);
        if (PyContext_Exit(context) != 0) PyErr_Clear();
        Py_DECREF(context);
        return outcome;
    }

    static DispatchOutcome call_in_context(const Job& job) {
        PyRef dict = PyRef::steal(domain_event_dict(job.event));
        if (!dict) {
            PyErr_Clear();
            return DispatchOutcome::failed;
        }
        CallOutcome outcome = call_object(job.callback->get(), {dict.get()});
        if (outcome.ok()) return DispatchOutcome::delivered;
        const std::string text = render_exception(outcome.exception.get(), ExceptionForm::typed);
        VANTIRO_EVENT_FMT(diag::Level::Warn, kTarget, "Python event handler error: {}", (text));
        return DispatchOutcome::failed;
    }

    std::once_flag started_;
    std::atomic<State> state_{State::not_started};
    std::size_t capacity_ = kDefaultCapacity;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> queue_;
    std::atomic<std::size_t> unstarted_{0};  // jobs of the current batch not yet started
    std::chrono::steady_clock::time_point last_batch_;  // when the last batch ended (dispatcher thread only)
    std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace

ChannelCapacity parse_channel_capacity(const char* value) {
    ChannelCapacity out{kDefaultCapacity, false, 0};
    if (value == nullptr) return out;
    std::string_view text(value);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return out;
    std::uint64_t parsed = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return out;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (parsed > (UINT64_MAX - digit) / 10) return out;
        parsed = parsed * 10 + digit;
    }
    if (parsed == 0) return out;
    out.requested = parsed;
    if (parsed > kMaxCapacity) {
        out.capacity = kMaxCapacity;
        out.clamped = true;
    } else {
        out.capacity = static_cast<std::size_t>(parsed);
    }
    return out;
}

void dispatch_to_python(std::shared_ptr<const PyObjectHandle> callback, core::DomainEvent event, DispatchDone done) {
    Dispatcher::instance().offer(Job{std::move(callback), std::move(event), std::move(done)});
}

std::shared_ptr<const core::EventHandler> python_event_handler(PyObject* callback) {
    auto holder = std::make_shared<const PyObjectHandle>(PyObjectHandle::from_borrowed(callback));
    return std::make_shared<const core::EventHandler>(
        [holder = std::move(holder)](core::DomainEvent event) -> boost::asio::awaitable<void> {
            dispatch_to_python(holder, std::move(event));
            co_return;
        });
}

std::uint64_t dispatch_dropped_total() noexcept { return Dispatcher::instance().dropped(); }

}  // namespace vantiro::py
