#pragma once
// Event: a flag that coroutines wait for.
//
// set() resumes every waiter, and later waits return at once, until reset().
// Any thread may set, reset or read it; a waiter resumes on its own executor,
// never inside set(). Cancelling a wait through its cancellation slot ends it
// with boost::asio::error::operation_aborted. Waits still parked when the
// Event is destroyed are dropped (their coroutines destroyed, not resumed).
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace vantiro::async {

class Event {
public:
    Event();
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    void reset();
    bool is_set() const;
    // Returns once the event is set (at once when it is).
    boost::asio::awaitable<void> wait();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vantiro::async
