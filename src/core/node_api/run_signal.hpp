#pragma once
// The run signal: a latest-value channel of a one-byte code (255 until the
// first send). Whoever holds the sending end (the run's active-run entry) may
// post a code; the level loop and every node read the latest one.
#include <atomic>
#include <cstdint>
#include <memory>

namespace vantiro::core {

namespace detail {
struct RunSignalState {
    std::atomic<std::uint8_t> code{255};
    std::atomic<std::uint64_t> version{0};
};
}  // namespace detail

class RunSignal {
public:
    static constexpr std::uint8_t kInitial = 255;

    class Receiver {
    public:
        Receiver() = default;
        // The latest code; kInitial for a receiver that belongs to no run.
        std::uint8_t current() const noexcept { return state_ ? state_->code.load(std::memory_order_acquire) : kInitial; }
        // Whether a code was sent since this receiver last looked.
        bool has_changed() const noexcept {
            return state_ && state_->version.load(std::memory_order_acquire) != seen_;
        }
        // The latest code, marking it seen.
        std::uint8_t borrow_and_update() noexcept {
            if (!state_) return kInitial;
            seen_ = state_->version.load(std::memory_order_acquire);
            return state_->code.load(std::memory_order_acquire);
        }

    private:
        friend class RunSignal;
        std::shared_ptr<detail::RunSignalState> state_;
        std::uint64_t seen_ = 0;
    };

    RunSignal() : state_(std::make_shared<detail::RunSignalState>()) {}
    void send(std::uint8_t code) noexcept {
        state_->code.store(code, std::memory_order_release);
        state_->version.fetch_add(1, std::memory_order_acq_rel);
    }
    Receiver subscribe() const {
        Receiver r;
        r.state_ = state_;
        r.seen_ = state_->version.load(std::memory_order_acquire);
        return r;
    }

private:
    std::shared_ptr<detail::RunSignalState> state_;
};

}  // namespace vantiro::core
