#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/channel.hpp"
#include "base/async/executor.hpp"
#include "base/async/runtime.hpp"
#include "mcp/transport/transport.hpp"

namespace vantiro::mcp {

struct ReplyRouter::Timer {
    boost::asio::steady_timer timer;
};

std::shared_ptr<ReplyRouter> ReplyRouter::create(std::shared_ptr<async::Runtime> runtime) {
    return std::shared_ptr<ReplyRouter>(new ReplyRouter(std::move(runtime)));
}

ReplyRouter::ReplyRouter(std::shared_ptr<async::Runtime> runtime)
    : runtime_(std::move(runtime)), timer_(std::make_unique<Timer>(Timer{boost::asio::steady_timer(async::io_context(*runtime_))})) {}

ReplyRouter::~ReplyRouter() = default;

std::shared_ptr<ReplyRouter::Slot> ReplyRouter::expect(const JsonRpcId& id, std::chrono::nanoseconds timeout) {
    auto slot = std::make_shared<Slot>(1);
    std::string key = id.key();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    const auto now = std::chrono::steady_clock::now();
    if (timeout < std::chrono::nanoseconds::zero()) timeout = std::chrono::nanoseconds::zero();
    if (timeout < std::chrono::steady_clock::time_point::max() - now) {
        deadline = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    }
    std::lock_guard lock(mutex_);
    if (closed_) {
        (void)slot->try_send(base::unexpected(*closed_));
        return slot;
    }
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.key == key; });
    if (it != pending_.end()) {
        *it = Pending{std::move(key), slot, deadline, timeout};
    } else {
        pending_.push_back(Pending{std::move(key), slot, deadline, timeout});
    }
    if (deadline && (!armed_ || *deadline < *armed_)) arm(*deadline);
    return slot;
}

void ReplyRouter::arm(std::chrono::steady_clock::time_point at) {
    armed_ = at;
    const std::uint64_t generation = ++generation_;
    timer_->timer.expires_at(at);
    timer_->timer.async_wait([weak = weak_from_this(), generation](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto router = weak.lock()) router->sweep(generation);
    });
}

void ReplyRouter::sweep(std::uint64_t generation) {
    std::vector<Pending> expired;
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_) return;
        armed_.reset();
        const auto now = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::time_point> next;
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->deadline && *it->deadline <= now) {
                expired.push_back(std::move(*it));
                it = pending_.erase(it);
                continue;
            }
            if (it->deadline && (!next || *it->deadline < *next)) next = it->deadline;
            ++it;
        }
        if (next) arm(*next);
    }
    // The waiting request resumes with its time-out; a reply arriving later
    // finds nobody waiting and is dropped.
    for (auto& p : expired) (void)p.slot->try_send(base::unexpected(McpError::timeout_after(p.timeout)));
}

void ReplyRouter::forget(const JsonRpcId& id) {
    std::string key = id.key();
    std::lock_guard lock(mutex_);
    std::erase_if(pending_, [&](const Pending& p) { return p.key == key; });
}

void ReplyRouter::set_aside(std::string message) {
    server_messages_.push_back(std::move(message));
    while (server_messages_.size() > kKeptServerMessages) server_messages_.pop_front();
}

void ReplyRouter::route(std::string message) {
    std::optional<std::string> key;
    if (auto parsed = parse_json(message); parsed && parsed->kind() == JsonValue::Kind::Object) {
        const JsonValue* id = parsed->find("id");
        if (!parsed->find("method") && id) {
            if (auto v = id_from_value(*id); v && *v) key = (*v)->key();
        }
    }
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard lock(mutex_);
        if (!key) {
            set_aside(std::move(message));
            return;
        }
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->key == *key) {
                slot = std::move(it->slot);
                pending_.erase(it);
                break;
            }
        }
    }
    // A reply nobody waits for any more (its request timed out) is dropped.
    // The reader goes straight back to reading, so the waiting request
    // resumes on the reader's thread right after it, with no wake-up.
    if (slot) (void)slot->try_send(std::move(message), Slot::Wake::as_continuation);
}

void ReplyRouter::close(McpError error) {
    std::vector<Pending> waiting;
    {
        std::lock_guard lock(mutex_);
        if (!closed_) closed_ = error;
        waiting.swap(pending_);
    }
    for (auto& p : waiting) (void)p.slot->try_send(base::unexpected(error));
}

std::vector<std::string> ReplyRouter::take_server_messages() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out(std::make_move_iterator(server_messages_.begin()),
                                 std::make_move_iterator(server_messages_.end()));
    server_messages_.clear();
    return out;
}

boost::asio::awaitable<McpResult<std::string>> ReplyRouter::wait(std::shared_ptr<ReplyRouter> router, JsonRpcId id,
                                                                 std::shared_ptr<Slot> slot) {
    struct Forget {
        ReplyRouter& router;
        const JsonRpcId& id;
        ~Forget() { router.forget(id); }
    } forget{*router, id};
    auto reply = co_await slot->receive();
    if (!reply) co_return base::unexpected(McpError::connection("connection closed"));
    co_return std::move(*reply);
}

}  // namespace vantiro::mcp
