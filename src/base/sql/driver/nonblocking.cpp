#include "base/sql/driver/nonblocking.hpp"

#include <poll.h>

#include <optional>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/async/spawn.hpp"

namespace vantiro::sql::driver {

namespace asio = boost::asio;

struct SocketWaiter::Impl {
    // Registered with the reactor of the runtime that waits now (a pooled
    // connection may serve callers of several runtimes in turn), for the
    // length of one wait.
    std::optional<asio::posix::stream_descriptor> descriptor;
    // That runtime, kept alive as long as the descriptor (the connection may
    // outlive the runtime's other users).
    std::shared_ptr<async::Runtime> runtime;
};

SocketWaiter::SocketWaiter() : impl_(std::make_unique<Impl>()) {}
SocketWaiter::~SocketWaiter() { forget(); }

void SocketWaiter::forget() noexcept {
    if (impl_->descriptor) {
        impl_->descriptor->release();  // the library closes its own socket
        impl_->descriptor.reset();
    }
    impl_->runtime.reset();
}

asio::awaitable<unsigned> SocketWaiter::wait(IoStep step) {
    auto ex = co_await asio::this_coro::executor;
    forget();
    impl_->runtime = async::current_runtime();
    impl_->descriptor.emplace(ex, step.fd);
    // Unregistered however the wait ends: done, failed or cancelled (the
    // frame is destroyed then, or the cancellation is thrown through here).
    struct Unregister {
        SocketWaiter& waiter;
        ~Unregister() { waiter.forget(); }
    } unregister{*this};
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

namespace {

// How long a runner may block for a socket before the reactor takes over: a
// local server answers well within it.
constexpr std::chrono::milliseconds kRunnerPatience{1};

// Waits for `step` on the calling thread where it may block (see
// async::wait_in_place); nothing when it may not, or when the time ran out
// first (the runtime's reactor then takes over).
std::optional<unsigned> wait_in_place(const IoStep& step) {
    if (step.fd < 0) return std::nullopt;
    unsigned ready = 0;
    const bool timed = (step.wait & kWaitTimeout) != 0;
    const bool waited = async::wait_in_place(kRunnerPatience, [&](std::chrono::nanoseconds left) {
        const bool times_out_first = timed && step.timeout <= left;
        if (times_out_first) left = step.timeout;
        pollfd p{step.fd, 0, 0};
        if (step.wait & kWaitRead) p.events |= POLLIN;
        if (step.wait & kWaitWrite) p.events |= POLLOUT;
        if (step.wait & kWaitExcept) p.events |= POLLPRI;
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec limit{static_cast<time_t>(secs.count()), static_cast<long>((left - secs).count())};
        const int rc = ::ppoll(&p, 1, &limit, nullptr);
        if (rc == 0) {
            if (!times_out_first) return false;
            ready = kWaitTimeout;
            return true;
        }
        if (rc < 0) return false;  // interrupted: the reactor waits instead
        // As the reactor does: an error or a hang-up completes the wait asked for.
        const bool broken = (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        if ((step.wait & kWaitRead) && ((p.revents & POLLIN) || broken)) ready |= kWaitRead;
        if ((step.wait & kWaitWrite) && ((p.revents & POLLOUT) || broken)) ready |= kWaitWrite;
        if ((step.wait & kWaitExcept) && ((p.revents & POLLPRI) || broken)) ready |= kWaitExcept;
        return ready != 0;
    });
    if (!waited) return std::nullopt;
    return ready;
}

}  // namespace

asio::awaitable<void> pump(SocketWaiter& waiter, IoStep first, async::detail::FunctionRef<IoStep(unsigned)> next) {
    IoStep step = first;
    while (step.wait != 0) {
        unsigned ready = 0;
        if (auto here = wait_in_place(step)) {
            ready = *here;
        } else {
            ready = co_await waiter.wait(step);
        }
        step = next(ready);
    }
}

}  // namespace vantiro::sql::driver
