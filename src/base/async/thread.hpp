#pragma once
// Threads started by the async layer (runtime workers, blocking-pool threads,
// bridge helper threads, the runtime-drop thread).
//
// Every such thread gets the process's thread stack size: the decimal byte
// count in VANTIRO_MIN_STACK (read once, the first time a thread is started;
// an optional leading "+", 0 for the platform default), or 2 MiB when the
// variable is unset or not such a number. Names longer than the operating
// system allows (15 bytes on Linux) are shortened there; `current_thread_name`
// still reports the full name.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vantiro::async {

inline constexpr std::size_t default_thread_stack_size = 2 * 1024 * 1024;

// The stack size that a VANTIRO_MIN_STACK value asks for, or nothing when the
// value is not valid (the caller then uses the default).
std::optional<std::size_t> parse_min_stack(std::string_view text);

// The process's thread stack size (0: the platform's default).
std::size_t thread_stack_size();

// The full name given to the calling thread when it was started through
// Thread::start, or "" for any other thread.
std::string_view current_thread_name() noexcept;

// An operating-system thread; joinable until joined or detached. Destroying a
// joinable Thread detaches it.
class Thread {
public:
    Thread() = default;
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread();

    // Starts `body` on a new thread named `name` (empty: unnamed). The error
    // is the operating system's text when the thread cannot be started.
    static base::Result<Thread, std::string> start(std::string name, std::function<void()> body);

    bool joinable() const noexcept { return joinable_; }
    void join();
    void detach();
    // Whether the calling thread is this thread.
    bool is_current() const noexcept;

private:
    unsigned long handle_ = 0;  // pthread_t
    bool joinable_ = false;
};

}  // namespace vantiro::async
