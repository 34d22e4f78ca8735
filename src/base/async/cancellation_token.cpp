#include "base/async/cancellation_token.hpp"

#include <optional>
#include <stop_token>
#include <utility>

namespace vantiro::async {

namespace {
// Parent-to-child link: cancels the child's stop state when the parent's fires.
struct Forward {
    std::stop_source child;
    void operator()() noexcept { child.request_stop(); }
};
}  // namespace

struct CancellationToken::State {
    std::stop_source source;
    // Keeps the parent's state alive and this token subscribed to it; the
    // link is declared last so that it is removed first, while the parent
    // still exists.
    std::shared_ptr<State> parent;
    std::optional<std::stop_callback<Forward>> link;
};

struct CancellationToken::Registration::Callback {
    // The token's state outlives the callback registered with it.
    std::shared_ptr<State> state;
    std::stop_callback<std::function<void()>> callback;

    Callback(std::shared_ptr<State> s, std::function<void()> fn)
        : state(std::move(s)), callback(state->source.get_token(), std::move(fn)) {}
};

CancellationToken::Registration::Registration() noexcept = default;
CancellationToken::Registration::Registration(Registration&&) noexcept = default;
CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&&) noexcept = default;
CancellationToken::Registration::~Registration() = default;

void CancellationToken::Registration::reset() { callback_.reset(); }

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken CancellationToken::child() const {
    CancellationToken c;
    c.state_->parent = state_;
    c.state_->link.emplace(state_->source.get_token(), Forward{c.state_->source});
    return c;
}

void CancellationToken::cancel() const { state_->source.request_stop(); }

bool CancellationToken::is_cancelled() const noexcept { return state_->source.stop_requested(); }

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> fn) const {
    Registration r;
    r.callback_ = std::make_unique<Registration::Callback>(state_, std::move(fn));
    return r;
}

}  // namespace vantiro::async
