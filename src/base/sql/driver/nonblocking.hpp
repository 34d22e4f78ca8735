#pragma once
// Driving a non-blocking client library on the runtime.
//
// Client libraries with a non-blocking mode (libpq, MariaDB Connector/C) work
// in steps: a step either finishes or reports which readiness of which socket
// it waits for (and, for MariaDB, a time-out). `pump` waits for that on the
// runtime's reactor and calls the next step with what happened, until a step
// reports nothing more to wait for. The readiness bits are those of MariaDB's
// MYSQL_WAIT_* so its `_start`/`_cont` calls plug in unchanged.
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/async/detail/function_ref.hpp"

namespace vantiro::sql::driver {

inline constexpr unsigned kWaitRead = 1;
inline constexpr unsigned kWaitWrite = 2;
inline constexpr unsigned kWaitExcept = 4;
inline constexpr unsigned kWaitTimeout = 8;

struct IoStep {
    unsigned wait = 0;  // 0: the operation has finished
    int fd = -1;
    std::chrono::milliseconds timeout{0};  // with kWaitTimeout

    static IoStep done() noexcept { return {}; }
};

// Waits on the sockets of one connection. The library owns the socket; the
// waiter never closes it, and follows it when the library replaces it (libpq
// may, while connecting). The socket is known to the runtime's reactor only
// while a wait is under way: one left registered between waits would wake
// the reactor's thread for every answer that arrives, even the answers that
// the connection reads at once or waits for in place, which would cost a
// thread's wake-up per statement.
class SocketWaiter {
public:
    SocketWaiter();
    ~SocketWaiter();
    SocketWaiter(const SocketWaiter&) = delete;
    SocketWaiter& operator=(const SocketWaiter&) = delete;

    // Waits for what `step` asks and returns the bits that happened.
    boost::asio::awaitable<unsigned> wait(IoStep step);
    // Forgets the socket (before the library closes it).
    void forget() noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Runs `next` until it finishes: `first` is the step that started the
// operation, each later step gets the readiness bits of the wait before it.
// Each wait first blocks in place where the thread may (async::wait_in_place),
// as a blocking client would: a local server's answer then costs no hand-off
// to the reactor's thread and back; a slower one goes to the reactor.
boost::asio::awaitable<void> pump(SocketWaiter& waiter, IoStep first,
                                  async::detail::FunctionRef<IoStep(unsigned ready)> next);

}  // namespace vantiro::sql::driver
