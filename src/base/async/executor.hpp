#pragma once
// Asio access to a Runtime, for code that drives asynchronous work on it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async/runtime.hpp"

namespace vantiro::async {

// The runtime's io_context (for I/O objects and timers bound to the runtime).
boost::asio::io_context& io_context(Runtime& runtime) noexcept;

// The io_context that runs `ex`: a runtime's, for any executor of a runtime
// (a task's strand, the lane of a block_on caller), or the io_context of an
// executor of one or of a strand on one; null for executors of anything else.
boost::asio::io_context* io_context_of(const boost::asio::any_io_executor& ex) noexcept;

// A new strand of the runtime: the executor on which one task runs. Every
// task that this layer starts (spawn, block_on) runs on its own strand, so a
// task's continuations never run concurrently with each other.
boost::asio::any_io_executor make_task_executor(Runtime& runtime);

// A new strand on the runtime that runs `ex`, for one task whose steps hand
// on to each other (a run's level loop and its node workers): what one of its
// handlers queues on it runs next on the same runtime thread, without waking
// another one for it. Outside a runtime, `ex` itself.
boost::asio::any_io_executor make_continuation_strand(const boost::asio::any_io_executor& ex);

// For a step of an operation that block_on runs on its calling thread until
// the operation first waits, between two steps of a long operation that does
// not wait, or before a call that may block (one the calling thread would
// make on the blocking pool and wait for): true once the calling thread has
// spent its budget for the operation's first steps (the caller then waits as
// usual and notices its signals); the step then lets its executor go (a
// post) to be resumed on the runtime's threads, where such calls cost no
// hand-off. False, and nothing changes, on any other thread.
bool leave_caller_lane_if_spent() noexcept;

}  // namespace vantiro::async
