#include "base/sql/driver/nonblocking.hpp"

#include <optional>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"

namespace vantiro::sql::driver {

namespace asio = boost::asio;

struct SocketWaiter::Impl {
    std::optional<asio::posix::stream_descriptor> descriptor;
    int fd = -1;
    // The runtime whose reactor the descriptor is registered with, kept alive
    // as long as the descriptor (the connection may outlive the runtime's
    // other users).
    std::shared_ptr<async::Runtime> runtime;
};

SocketWaiter::SocketWaiter() : impl_(std::make_unique<Impl>()) {}
SocketWaiter::~SocketWaiter() { forget(); }

void SocketWaiter::forget() noexcept {
    if (impl_->descriptor) {
        impl_->descriptor->release();  // the library closes its own socket
        impl_->descriptor.reset();
    }
    impl_->fd = -1;
    impl_->runtime.reset();
}

asio::awaitable<unsigned> SocketWaiter::wait(IoStep step) {
    auto ex = co_await asio::this_coro::executor;
    // The descriptor lives on the reactor of the runtime that waits now (a
    // pooled connection may serve callers of several runtimes in turn).
    auto& context = asio::query(ex, asio::execution::context);
    if (impl_->descriptor && &impl_->descriptor->get_executor().context() != &context) forget();
    if (!impl_->descriptor || impl_->fd != step.fd) {
        forget();
        impl_->runtime = async::current_runtime();
        impl_->descriptor.emplace(ex, step.fd);
        impl_->fd = step.fd;
    }
    auto& d = *impl_->descriptor;
    const bool read = (step.wait & kWaitRead) != 0;
    const bool write = (step.wait & kWaitWrite) != 0;
    const bool timed = (step.wait & kWaitTimeout) != 0;
    if (!timed) {
        if (read && !write) {
            co_await d.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
            co_return kWaitRead;
        }
        if (write && !read) {
            co_await d.async_wait(asio::posix::descriptor_base::wait_write, asio::use_awaitable);
            co_return kWaitWrite;
        }
    }
    // Several conditions: the first that happens wins, the others are cancelled.
    asio::steady_timer timer(ex);
    if (timed) {
        timer.expires_after(step.timeout);
    } else {
        timer.expires_at(asio::steady_timer::time_point::max());
    }
    using asio::posix::descriptor_base;
    auto read_op = d.async_wait(read ? descriptor_base::wait_read : descriptor_base::wait_error, asio::deferred);
    auto write_op = d.async_wait(write ? descriptor_base::wait_write : descriptor_base::wait_error, asio::deferred);
    auto [order, read_ec, write_ec, timer_ec] =
        co_await asio::experimental::make_parallel_group(std::move(read_op), std::move(write_op),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)read_ec;
    (void)write_ec;
    (void)timer_ec;
    switch (order[0]) {
        case 0: co_return read ? kWaitRead : kWaitExcept;
        case 1: co_return write ? kWaitWrite : kWaitExcept;
        default: co_return kWaitTimeout;
    }
}

asio::awaitable<void> pump(SocketWaiter& waiter, IoStep first, async::detail::FunctionRef<IoStep(unsigned)> next) {
    IoStep step = first;
    while (step.wait != 0) {
        const unsigned ready = co_await waiter.wait(step);
        step = next(ready);
    }
}

}  // namespace vantiro::sql::driver
