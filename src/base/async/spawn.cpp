#include "base/async/spawn.hpp"

#include <memory>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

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

namespace detail {

bool submit_blocking(asio::execution_context& context, UniqueFunction job) {
    if (asio::has_service<RuntimeService>(context)) {
        if (auto* owner = asio::use_service<RuntimeService>(context).owner) return owner->pool.submit(std::move(job));
    }
    return fallback_blocking_pool().submit(std::move(job));
}

}  // namespace detail

}  // namespace vantiro::async
