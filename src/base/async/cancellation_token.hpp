#pragma once
// CancellationToken: a shareable, hierarchical cancellation flag.
//
// Copies of a token share one state. `child()` makes a new token that is
// cancelled whenever its parent is, while cancelling the child leaves the
// parent (and the child's siblings) alone. Callbacks registered with
// `on_cancel` run once, on the thread that cancels, outside any lock of the
// token; a Registration that is destroyed while its callback runs on another
// thread waits for that callback to return, so a callback never outlives the
// registration that owns it.
//
// Asynchronous code observes a token through the awaitable utilities
// (`cancelled()` in race.hpp, `spawn` in spawn.hpp), which wire it to Asio's
// per-operation cancellation slots. This header stays free of Asio.
#include <functional>
#include <memory>

namespace vantiro::async {

class CancellationToken {
public:
    // Keeps one `on_cancel` callback registered for its lifetime.
    class Registration {
    public:
        Registration() noexcept;
        Registration(Registration&&) noexcept;
        Registration& operator=(Registration&&) noexcept;
        ~Registration();
        // Deregisters now (waits if the callback is running on another thread).
        void reset();

    private:
        friend class CancellationToken;
        struct Callback;
        std::unique_ptr<Callback> callback_;
    };

    // A new root token, not cancelled.
    CancellationToken();

    // A new token cancelled together with this one (but not the other way round).
    CancellationToken child() const;

    // Cancels this token and every descendant. Idempotent; callbacks run on
    // the calling thread before it returns.
    void cancel() const;

    bool is_cancelled() const noexcept;

    // Runs `fn` when the token is cancelled; at once, on this thread, when it
    // already is. Keep the Registration for as long as `fn` may run.
    [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

    // Whether two tokens share one state.
    friend bool operator==(const CancellationToken& a, const CancellationToken& b) noexcept {
        return a.state_ == b.state_;
    }

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vantiro::async
