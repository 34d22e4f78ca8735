#pragma once
// ParkedHandler: the completion handler of one waiting asynchronous
// operation, with its handler type erased, for waiter queues.
//
// Completing posts the handler to its own executor: the thread that wakes a
// waiter (often while it holds a lock, or inside a destructor) never runs the
// waiter's continuation itself. The parked handler keeps its executor's work
// count up until then. Destroying an uncompleted ParkedHandler destroys the
// handler (a parked coroutine is then destroyed, not resumed).
//
// The maker that completes a wait may be another runtime or a thread of a
// library, and may come after the waiter's runtime has been destroyed: its
// io_context, and with it everything the handler and its work count point
// into, is then gone, so the handler can be neither posted nor destroyed.
// It is kept, untouched, for the rest of the process instead. A runtime that
// has only shut down still has its io_context: the handler is posted there
// and destroyed with the context's pending handlers, unrun, which is how
// every other waiter of a runtime that shuts down ends. Handlers whose
// executor belongs to no runtime are completed and destroyed as they come.
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

#include "base/async/runtime.hpp"

namespace vantiro::async::detail {

// How a parked wait ended.
enum class WaitStatus { Done, Closed, Cancelled };

// A wait held by a ParkedHandler, as the runtime layer sees it.
struct ParkedWait {
    virtual ~ParkedWait() = default;
};

// The runtime whose io_context `context` is, held weakly; empty for a context
// of no runtime. Cheap where the calling thread belongs to that runtime.
std::weak_ptr<Runtime::Impl> runtime_of(boost::asio::execution_context& context) noexcept;
// Keeps a wait whose runtime is gone for the rest of the process, reachable
// (so that leak checkers see it as kept on purpose), never run nor destroyed.
void keep_orphaned(std::unique_ptr<ParkedWait> wait) noexcept;

template <class... Args>
class ParkedHandler {
public:
    ParkedHandler() = default;
    template <class Handler>
        requires(!std::is_same_v<std::decay_t<Handler>, ParkedHandler>)
    explicit ParkedHandler(Handler&& handler)
        : impl_(std::make_unique<Holder<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

    ParkedHandler(ParkedHandler&&) noexcept = default;
    ParkedHandler& operator=(ParkedHandler&& other) noexcept {
        if (this != &other) {
            release([](Base&) {});
            impl_ = std::move(other.impl_);
        }
        return *this;
    }
    ~ParkedHandler() {
        release([](Base&) {});
    }

    explicit operator bool() const noexcept { return impl_ != nullptr; }

    // Completes the wait with `args`; the handler runs later on its executor.
    void complete(Args... args) {
        release([&](Base& impl) { impl.complete(std::move(args)...); });
    }
    // The same, as a continuation of the calling handler: on a runner of the
    // handler's runtime it runs on this thread once the current handler has
    // returned, without waking another thread. Only for callers that return
    // to their runtime promptly (a reader loop handing on what it read): a
    // handler that blocks afterwards would hold the continuation back.
    void complete_as_continuation(Args... args) {
        release([&](Base& impl) { impl.complete_as_continuation(std::move(args)...); });
    }

private:
    struct Base : ParkedWait {
        virtual void complete(Args&&... args) = 0;
        virtual void complete_as_continuation(Args&&... args) = 0;

        // The runtime of the handler's executor, if it has one.
        std::weak_ptr<Runtime::Impl> runtime;
        bool on_runtime = false;
    };

    // Takes the handler out, lets `use` complete it (or nothing, to drop
    // it), then destroys it, all while its runtime is held; a handler whose
    // runtime is gone is kept instead.
    template <class Use>
    void release(Use&& use) {
        if (!impl_) return;
        std::shared_ptr<Runtime::Impl> held;  // outlives `impl`
        std::unique_ptr<Base> impl = std::move(impl_);
        if (impl->on_runtime) {
            held = impl->runtime.lock();
            if (!held) return keep_orphaned(std::move(impl));
        }
        use(*impl);
    }

    template <class Handler>
    struct Holder final : Base {
        using WorkExecutor = std::decay_t<decltype(boost::asio::prefer(
            boost::asio::get_associated_executor(std::declval<Handler&>()),
            boost::asio::execution::outstanding_work.tracked))>;

        explicit Holder(Handler&& h)
            : handler(std::move(h)),
              work(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                       boost::asio::execution::outstanding_work.tracked)) {
            // The waiter runs on its executor now: a runtime it has is alive.
            this->runtime = runtime_of(boost::asio::query(work, boost::asio::execution::context));
            this->on_runtime = !this->runtime.expired();
        }

        void complete(Args&&... args) override {
            boost::asio::post(work, boost::asio::append(std::move(handler), std::move(args)...));
        }
        void complete_as_continuation(Args&&... args) override {
            boost::asio::defer(work, boost::asio::append(std::move(handler), std::move(args)...));
        }

        Handler handler;
        WorkExecutor work;
    };

    std::unique_ptr<Base> impl_;
};

}  // namespace vantiro::async::detail
