// Opening an engine on first use.
#include "base/async/semaphore.hpp"
#include "tarnwell/tarnwell.hpp"

namespace vantiro::tarnwell {

namespace asio = boost::asio;

struct LazyTarnWell::State {
    explicit State(TarnWellConfig c) : config(std::move(c)) {}
    TarnWellConfig config;
    // Held across the whole opening, which suspends; the mutex guards only the brief accesses to
    // engine.
    async::Semaphore permit{1};
    std::mutex mutex;
    std::shared_ptr<TarnWell> engine;

    std::shared_ptr<TarnWell> stored() {
        std::lock_guard lock(mutex);
        return engine;
    }
};

LazyTarnWell::LazyTarnWell(TarnWellConfig config) : state_(std::make_shared<State>(std::move(config))) {}
LazyTarnWell::~LazyTarnWell() = default;

asio::awaitable<base::Result<std::shared_ptr<TarnWell>, TarnWellError>> LazyTarnWell::get() {
    // Keeps the state alive if the LazyTarnWell is destroyed while this coroutine is suspended.
    auto state = state_;
    if (auto engine = state->stored()) co_return engine;
    // One opener at a time; the others wait and then find the engine stored.
    auto permit = co_await state->permit.acquire();
    if (auto engine = state->stored()) co_return engine;
    // Opens from a copy, so the stored configuration stays intact for another attempt.
    TarnWellConfig config = state->config;
    auto opened = co_await TarnWell::open(std::move(config));
    // A failure stores nothing and releases the permit, so the next caller tries to open again.
    if (!opened) co_return base::unexpected(std::move(opened).error());
    std::lock_guard lock(state->mutex);
    state->engine = *opened;
    co_return std::move(*opened);
}

}  // namespace vantiro::tarnwell
