#include "base/async/spawn.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/detail/caller_lane.hpp"
#include "base/async/detail/runtime_impl.hpp"
#include "base/diag/event.hpp"

namespace vantiro::async {

namespace asio = boost::asio;

namespace {

// Ties a task's cancellation slot to a token for the task's lifetime.
struct TaskCancellation {
    asio::cancellation_signal signal;
    CancellationToken::Registration registration;
};

void report_task_failure(std::exception_ptr error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const RuntimeStopped&) {
        return;  // the runtime shut down under the task, as a cancellation does: not a failure
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) return;  // cancelled: not a failure
        VANTIRO_ERROR("vantiro_base::async", "runtime.task.failed", diag::str("error", e.what()));
    } catch (const std::exception& e) {
        VANTIRO_ERROR("vantiro_base::async", "runtime.task.failed", diag::str("error", e.what()));
    } catch (...) {
        VANTIRO_ERROR("vantiro_base::async", "runtime.task.failed", diag::str("error", "unknown exception"));
    }
}

}  // namespace

void spawn(Runtime& runtime, asio::awaitable<void> task, CancellationToken token) {
    auto& impl = runtime.impl();
    if (!impl.running()) return;
    auto strand = impl.make_strand();
    auto cancellation = std::make_shared<TaskCancellation>();
    // The signal is emitted on the task's strand, never concurrently with the task.
    std::weak_ptr<TaskCancellation> weak = cancellation;
    auto emit = [weak, strand] {
        asio::post(strand, [weak] {
            if (auto c = weak.lock()) c->signal.emit(asio::cancellation_type::terminal);
        });
    };
    // Registered before the task starts: the completion handler resets it.
    cancellation->registration = token.on_cancel(emit);
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(cancellation->signal.slot(),
                                                [cancellation](std::exception_ptr error) {
                                                    cancellation->registration.reset();
                                                    report_task_failure(error);
                                                }));
    // A cancellation emitted before the task had started reached no wait; repeat it.
    if (token.is_cancelled()) emit();
}

void spawn(Runtime& runtime, asio::awaitable<void> task) {
    spawn(runtime, std::move(task), runtime.cancellation_token().child());
}

bool wait_in_place(std::chrono::nanoseconds patience, detail::FunctionRef<bool(std::chrono::nanoseconds)> wait) {
    if (const auto left = detail::CallerLane::time_left_here(); left > std::chrono::nanoseconds::zero()) {
        return wait(patience == std::chrono::nanoseconds::max() ? patience : left);
    }
    const detail::ThreadContext here = detail::thread_context();
    Runtime::Impl* runtime = here.runtime;
    if (runtime == nullptr || here.role != detail::ThreadRole::Runner || runtime->flavor != RuntimeFlavor::MultiThread ||
        patience <= std::chrono::nanoseconds::zero() || !runtime->enter_runner_call()) {
        return false;
    }
    struct Leave {
        Runtime::Impl* runtime;
        ~Leave() { runtime->leave_runner_call(); }
    } leave{runtime};
    return wait(patience);
}

namespace detail {

Runtime::Impl* runner_runtime(asio::execution_context& context) noexcept {
    const ThreadContext here = thread_context();
    Runtime::Impl* runtime = here.runtime;
    if (runtime == nullptr || here.role != ThreadRole::Runner || runtime->flavor != RuntimeFlavor::MultiThread ||
        static_cast<asio::execution_context*>(&runtime->io) != &context) {
        return nullptr;
    }
    return runtime;
}

namespace {
// How long a call of run_beside may hold up the calls behind it.
constexpr std::chrono::microseconds kBesidePatience{200};
// The most calls sent to the pool at one watch: 2 to this power.
constexpr unsigned kMaxSpreadShift = 10;
// The longest a watch waits while the calls keep turning over: the patience
// times 2 to this power.
constexpr unsigned kMaxQuietShift = 3;
using LaneClock = std::chrono::steady_clock;
LaneClock::rep lane_now() noexcept { return LaneClock::now().time_since_epoch().count(); }
// How long the call that started at `since` (lane_now ticks) has run.
LaneClock::duration ran_since(LaneClock::rep since) noexcept { return LaneClock::duration(lane_now() - since); }
// The call that this thread runs for a lane: the lane, if any, whether the
// call runs under the lane's hold, and then whether it has returned under it
// (its job is to be called again). One thread-local, found with one look-up.
struct RunningCall {
    BesideLane* lane = nullptr;
    bool held = false;
    bool returned = false;
    // Where the job says on which executor it resumes its caller, once it
    // has returned under the hold.
    asio::any_io_executor* resume = nullptr;
    // The executor inside which the lane resumes a series of callers, while
    // it does (see end_hold).
    const asio::any_io_executor* resuming_inside = nullptr;
};
thread_local RunningCall t_running_call;
}  // namespace

bool beside_call_returned() noexcept { return BesideLane::call_returned(); }

void beside_call_resumes_on(asio::any_io_executor resume) noexcept {
    RunningCall& call = t_running_call;
    if (call.returned && call.resume != nullptr) *call.resume = std::move(resume);
}

bool beside_resumes_inside(const asio::any_io_executor& resume) noexcept {
    const asio::any_io_executor* inside = t_running_call.resuming_inside;
    return inside != nullptr && *inside == resume;
}

bool BesideLane::call_returned() noexcept {
    RunningCall& call = t_running_call;
    BesideLane* lane = std::exchange(call.lane, nullptr);
    if (lane == nullptr) return false;
    // No lock: a watch or an add that still finds the call under way acts as
    // it would have just before the call returned.
    lane->running_since_.store(0, std::memory_order_relaxed);
    if (!call.held) return false;
    call.returned = true;
    return true;
}

void run_after_handler(Runtime::Impl& runtime, UniqueFunction job, const BesideHold* hold) {
    runtime.beside.add(std::move(job), hold);
}

void BesideLane::add(UniqueFunction job, const BesideHold* hold) {
    std::unique_lock lock(mutex_);
    const auto since = running_since_.load(std::memory_order_relaxed);
    if (since != 0 && ran_since(since) >= kBesidePatience) {
        lock.unlock();
        (void)runtime_.pool.submit(std::move(job));  // a stopped pool drops the job (and its coroutine)
        return;
    }
    waiting_.push_back(Waiting{std::move(job), hold});
    if (draining_) {
        if (since != 0) watch_locked();
        return;
    }
    draining_ = true;
    lock.unlock();
    // Deferred as a continuation: queued on this thread and run right after
    // the current handler, without waking another thread.
    asio::defer(runtime_.io.get_executor(), [this] { drain(); });
}

void BesideLane::drain() {
    std::unique_lock lock(mutex_);
    // The hold taken for the calls in a row that name it, and since when.
    const BesideHold* held = nullptr;
    LaneClock::rep held_since = 0;
    // When the last call under the hold returned, as read for its patience
    // check: the next call, which starts right after it unless the hold went
    // back in between, counts as running from then (one reading of the clock
    // per call instead of two).
    LaneClock::rep returned_at = 0;
    auto give_back = [&] {
        returned_at = 0;
        lock.unlock();
        end_hold(*std::exchange(held, nullptr));
        lock.lock();
    };
    while (!waiting_.empty()) {
        Waiting next = std::move(waiting_.front());
        waiting_.pop_front();
        if (held != nullptr && next.hold != held) give_back();
        if (!runtime_.enter_runner_call()) {
            // No runner to spare: the call goes to the pool.
            if (held != nullptr) give_back();
            lock.unlock();
            (void)runtime_.pool.submit(std::move(next.job));
            lock.lock();
            continue;
        }
        running_since_.store(returned_at != 0 ? std::exchange(returned_at, 0) : lane_now(), std::memory_order_relaxed);
        spread_rounds_ = 0;
        // A hold is taken only for a call that another one naming it follows:
        // a lone call takes its lock itself, as cheaply.
        const bool take =
            held == nullptr && next.hold != nullptr && !waiting_.empty() && waiting_.front().hold == next.hold;
        if (!waiting_.empty()) watch_locked();
        lock.unlock();
        if (take && next.hold->take()) {
            held = next.hold;
            held_since = lane_now();
        }
        RunningCall& call = t_running_call;
        asio::any_io_executor resume;
        call = RunningCall{this, held != nullptr, false, &resume, call.resuming_inside};
        next.job();
        if (std::exchange(call, RunningCall{nullptr, false, false, nullptr, call.resuming_inside}).returned) {
            held_back_.push_back(HeldBack{std::move(next.job), std::move(resume)});
        } else {
            next.job = UniqueFunction();
        }
        runtime_.leave_runner_call();
        lock.lock();
        running_since_.store(0, std::memory_order_relaxed);
        // The hold goes back before the next call when that one does not name
        // it, or once the series has held it for the patience.
        if (held != nullptr) {
            bool back = waiting_.empty() || waiting_.front().hold != held;
            if (!back) {
                returned_at = lane_now();
                back = LaneClock::duration(returned_at - held_since) >= kBesidePatience;
            }
            if (back) give_back();
        }
    }
    draining_ = false;
    quiet_watches_ = 0;
}

void BesideLane::end_hold(const BesideHold& hold) {
    hold.give_back();
    // Each job resumes its caller, which may queue its next call: draining_
    // is still set, so that call waits for this drain's next round. The list
    // is taken first (and its room handed back after), so that nothing a
    // caller does meanwhile can add to the list being run.
    std::vector<HeldBack> jobs;
    jobs.swap(held_back_);
    for (std::size_t i = 0; i < jobs.size();) {
        std::size_t end = i + 1;
        if (jobs[i].resume) {
            while (end < jobs.size() && jobs[end].resume == jobs[i].resume) ++end;
        }
        if (end - i == 1) {
            std::exchange(jobs[i].job, UniqueFunction())();
        } else {
            // Callers that resume on one executor (the workers of one run, on
            // its strand) are resumed in one entry of it, one after the other
            // in their order, as they would be entry by entry: each job's own
            // hand-back then finds itself inside the executor and runs in
            // place, instead of queueing on the strand and entering it once
            // per caller.
            std::vector<UniqueFunction> series;
            series.reserve(end - i);
            for (std::size_t k = i; k < end; ++k) series.push_back(std::exchange(jobs[k].job, UniqueFunction()));
            // Inside the executor, each job knows it (beside_resumes_inside)
            // and resumes its caller at once, without going through the
            // executor again.
            asio::dispatch(jobs[i].resume, [series = std::move(series), inside = jobs[i].resume]() mutable {
                RunningCall& call = t_running_call;
                const asio::any_io_executor* outer = std::exchange(call.resuming_inside, &inside);
                struct Restore {
                    RunningCall& call;
                    const asio::any_io_executor* outer;
                    ~Restore() { call.resuming_inside = outer; }
                } restore{call, outer};
                for (UniqueFunction& job : series) std::exchange(job, UniqueFunction())();
            });
        }
        i = end;
    }
    jobs.clear();
    if (held_back_.empty()) held_back_.swap(jobs);
}

void BesideLane::watch_locked() {
    if (watching_) return;
    arm_locked(kBesidePatience);
}

void BesideLane::arm_locked(std::chrono::steady_clock::duration after) {
    watching_ = true;
    timer_.expires_after(after);
    timer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) on_watch();
    });
}

void BesideLane::on_watch() {
    std::vector<UniqueFunction> spread;
    {
        std::lock_guard lock(mutex_);
        watching_ = false;
        const auto since = running_since_.load(std::memory_order_relaxed);
        if (since == 0 || waiting_.empty()) return;
        const auto ran = ran_since(since);
        if (ran < kBesidePatience) {
            // A later call than the one that armed the watch: the calls turn
            // over. Wait for this one's turn, longer each time they do.
            const auto wait = kBesidePatience * (1u << std::min(quiet_watches_++, kMaxQuietShift));
            arm_locked(wait - ran);
            return;
        }
        quiet_watches_ = 0;
        // One call, then two, four ... per patience while the call under way
        // goes on: calls that block (a sleep, a socket) all get going within a
        // few rounds, while a call that merely lost its processor for a
        // moment (a loaded machine) sends only one or two of the calls behind
        // it to other threads, where calls that all take one lock (an
        // interpreter's) would only fight for it.
        const std::size_t count = std::size_t{1} << std::min<unsigned>(spread_rounds_++, kMaxSpreadShift);
        while (!waiting_.empty() && spread.size() < count) {
            spread.push_back(std::move(waiting_.front().job));
            waiting_.pop_front();
        }
        if (!waiting_.empty()) arm_locked(kBesidePatience);
    }
    for (auto& job : spread) (void)runtime_.pool.submit(std::move(job));
}

bool submit_blocking(asio::execution_context& context, UniqueFunction job) {
    if (asio::has_service<RuntimeService>(context)) {
        if (auto* owner = asio::use_service<RuntimeService>(context).owner) return owner->pool.submit(std::move(job));
    }
    return fallback_blocking_pool().submit(std::move(job));
}

}  // namespace detail

}  // namespace vantiro::async
