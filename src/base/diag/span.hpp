#pragma once
// Spans on the structured events: a named stretch of work is two events with
// the span's name as message, one when it opens ("span" = "open", then the
// span's own fields) and one when it closes ("span" = "close", "elapsed").
// A zero-length span (one that marks a moment rather than timing work) is a
// single event with "span" = "mark".
//
//   VANTIRO_SPAN(drain_span, Level::Info, "my_target", "my_module.work",
//                diag::str("correlation_id", id));
//
// declares `drain_span`, emits the open event at once and the close event
// when the variable leaves its scope. The span keeps no thread-local state,
// so it is safe across the suspension points of a coroutine.
#include <chrono>
#include <utility>

#include "base/diag/event.hpp"

namespace vantiro::diag {

class Span {
public:
    using Close = void (*)(std::chrono::nanoseconds elapsed) noexcept;
    explicit Span(Close close) noexcept : close_(close), start_(std::chrono::steady_clock::now()) {}
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;
    ~Span() {
        if (close_) close_(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_));
    }

private:
    Close close_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace vantiro::diag

#define VANTIRO_SPAN(VAR, LEVEL, TARGET, NAME, ...)                                                            \
    VANTIRO_EVENT(LEVEL, TARGET, NAME, ::vantiro::diag::str("span", "open") __VA_OPT__(, ) __VA_ARGS__);       \
    ::vantiro::diag::Span VAR([](std::chrono::nanoseconds elapsed_) noexcept {                                 \
        VANTIRO_EVENT(LEVEL, TARGET, NAME, ::vantiro::diag::str("span", "close"),                              \
                      ::vantiro::diag::debug("elapsed", elapsed_));                                            \
    })

#define VANTIRO_SPAN_MARK(LEVEL, TARGET, NAME, ...) \
    VANTIRO_EVENT(LEVEL, TARGET, NAME, ::vantiro::diag::str("span", "mark") __VA_OPT__(, ) __VA_ARGS__)
