#pragma once
// ParkedHandler: the completion handler of one waiting asynchronous
// operation, with its handler type erased, for waiter queues.
//
// Completing posts the handler to its own executor: the thread that wakes a
// waiter (often while it holds a lock, or inside a destructor) never runs the
// waiter's continuation itself. The parked handler keeps its executor's work
// count up until then. Destroying an uncompleted ParkedHandler destroys the
// handler (a parked coroutine is then destroyed, not resumed).
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace vantiro::async::detail {

// How a parked wait ended.
enum class WaitStatus { Done, Closed, Cancelled };

template <class... Args>
class ParkedHandler {
public:
    ParkedHandler() = default;
    template <class Handler>
        requires(!std::is_same_v<std::decay_t<Handler>, ParkedHandler>)
    explicit ParkedHandler(Handler&& handler)
        : impl_(std::make_unique<Holder<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

    explicit operator bool() const noexcept { return impl_ != nullptr; }

    // Completes the wait with `args`; the handler runs later on its executor.
    void complete(Args... args) {
        auto impl = std::move(impl_);
        impl->complete(std::move(args)...);
    }
    // The same, as a continuation of the calling handler: on a runner of the
    // handler's runtime it runs on this thread once the current handler has
    // returned, without waking another thread. Only for callers that return
    // to their runtime promptly (a reader loop handing on what it read): a
    // handler that blocks afterwards would hold the continuation back.
    void complete_as_continuation(Args... args) {
        auto impl = std::move(impl_);
        impl->complete_as_continuation(std::move(args)...);
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void complete(Args&&... args) = 0;
        virtual void complete_as_continuation(Args&&... args) = 0;
    };

    template <class Handler>
    struct Holder final : Base {
        using WorkExecutor = std::decay_t<decltype(boost::asio::prefer(
            boost::asio::get_associated_executor(std::declval<Handler&>()),
            boost::asio::execution::outstanding_work.tracked))>;

        explicit Holder(Handler&& h)
            : handler(std::move(h)),
              work(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                       boost::asio::execution::outstanding_work.tracked)) {}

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
