// The road that block_on takes on the calling thread.
#include <cstdio>
#include <cstdlib>

#include "base/async/block_on.hpp"
#include "base/async/detail/caller_lane.hpp"
#include "base/async/detail/runtime_impl.hpp"
#include "base/async/executor.hpp"
#include "base/async/thread.hpp"

namespace vantiro::async {

namespace asio = boost::asio;

asio::io_context& io_context(Runtime& runtime) noexcept { return runtime.impl().io; }

asio::io_context* io_context_of(const asio::any_io_executor& ex) noexcept {
    auto& context = asio::query(ex, asio::execution::context);
    if (asio::has_service<detail::RuntimeService>(context)) {
        Runtime::Impl* owner = asio::use_service<detail::RuntimeService>(context).owner;
        if (owner != nullptr && static_cast<asio::execution_context*>(&owner->io) == &context) return &owner->io;
    }
    using Plain = asio::io_context::executor_type;
    using Tracked = decltype(asio::prefer(std::declval<Plain>(), asio::execution::outstanding_work.tracked));
    if (const auto* e = ex.target<Plain>()) return &e->context();
    if (const auto* e = ex.target<Tracked>()) return &e->context();
    if (const auto* e = ex.target<asio::strand<Plain>>()) return &e->get_inner_executor().context();
    if (const auto* e = ex.target<asio::strand<Tracked>>()) return &e->get_inner_executor().context();
    return nullptr;
}

asio::any_io_executor make_task_executor(Runtime& runtime) { return runtime.impl().make_strand(); }

asio::any_io_executor make_continuation_strand(const asio::any_io_executor& ex) {
    // The first task of an operation that block_on runs on its caller's lane
    // takes the operation's own strand (a continuation strand too): no hop to
    // a new strand, which from the calling thread would wake a runner.
    if (const auto* lane = ex.target<detail::LaneExecutor>(); lane != nullptr && lane->adopt_lane()) return ex;
    auto& context = asio::query(ex, asio::execution::context);
    if (!asio::has_service<detail::RuntimeService>(context)) return ex;
    Runtime::Impl* owner = asio::use_service<detail::RuntimeService>(context).owner;
    if (owner == nullptr) return ex;
    return asio::make_strand(asio::require(owner->io.get_executor(), asio::execution::relationship.continuation));
}

bool leave_caller_lane_if_spent() noexcept { return detail::CallerLane::leave_here_if_spent(); }

namespace detail {

namespace {

[[noreturn]] void fatal(const char* message) {
    std::fprintf(stderr, "vantiro: fatal: %s\n", message);
    std::fflush(stderr);
    std::abort();
}

// Runs `wait` in place on a runner, lending the runtime a replacement runner
// for the length of the wait.
void block_in_place(ThreadContext context, FunctionRef<void()> wait) {
    if (context.role != ThreadRole::Runner) {
        wait();
        return;
    }
    struct Resume {
        Runtime::Impl* runtime;
        ~Resume() { runtime->runner_resumes(); }
    };
    context.runtime->runner_blocks();
    Resume resume{context.runtime};
    wait();
}

void wait_on_helper_thread(FunctionRef<void()> wait) {
    auto helper = Thread::start(std::string(), [wait] { wait(); });
    if (!helper) {
        std::fprintf(stderr, "vantiro: fatal: failed to spawn thread: %s\n", helper.error().c_str());
        std::fflush(stderr);
        std::abort();
    }
    helper->join();
}

}  // namespace

void bridge(Runtime& target, const std::shared_ptr<WaitSlot>& slot,
            FunctionRef<void(const asio::any_io_executor&)> start, BridgeForm form) {
    Runtime::Impl& impl = target.impl();
    const ThreadContext context = thread_context();
    auto wait = [&] { impl.wait_here(slot, start); };
    if (context.runtime == nullptr) {
        wait();
        return;
    }
    if (context.role == ThreadRole::Driver && context.runtime == &impl) {
        fatal("block_on on a current-thread runtime from a task of that runtime can never complete");
    }
    const bool in_place = form == BridgeForm::MayBlockInPlace &&
                          context.runtime->flavor == RuntimeFlavor::MultiThread &&
                          context.role != ThreadRole::Driver;
    if (in_place) {
        block_in_place(context, wait);
    } else {
        slot->tick = nullptr;  // a tick belongs to the calling thread
        wait_on_helper_thread(wait);
    }
}

}  // namespace detail

}  // namespace vantiro::async
