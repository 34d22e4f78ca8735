/*
 * Pairs incoming replies with waiting requests by id, and ends the waits that time out or lose
 * their connection. A request registers before it is sent: expect() gives a coroutine a slot to
 * await, expect_here() serves a thread that blocks in wait_here() and may read the stream itself.
 * route() then delivers the reply and removes the entry. One mutex guards the waiting list, the
 * reading turn, the timer's bookkeeping and the messages set aside. A single timer, armed for the
 * nearest deadline, serves the slots, while blocked threads watch their own. After close(), new
 * registrations fail at once.
 */
#include <algorithm>
#include <utility>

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

// Defined here because destroying the timer needs the complete Timer type. Its pending wait is
// cancelled and the handler returns on the error code.
ReplyRouter::~ReplyRouter() = default;

// A negative time-out becomes zero in the caller's variable too, so the time-out error reports the
// clamped value. Nothing is returned for a wait past the clock's range, such as
// nanoseconds::max(), which then has no deadline. Comparing with max() - now avoids the overflow
// that now + timeout would risk.
std::optional<std::chrono::steady_clock::time_point> ReplyRouter::deadline_after(std::chrono::nanoseconds& timeout) {
    const auto now = std::chrono::steady_clock::now();
    if (timeout < std::chrono::nanoseconds::zero()) timeout = std::chrono::nanoseconds::zero();
    if (timeout < std::chrono::steady_clock::time_point::max() - now) {
        return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    }
    return std::nullopt;
}

// Call with mutex_ held. There is one entry per key and a later registration replaces an earlier
// one, so ids must be unique among waiting requests.
void ReplyRouter::add_locked(Pending pending) {
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.key == pending.key; });
    if (it != pending_.end()) {
        *it = std::move(pending);
    } else {
        pending_.push_back(std::move(pending));
    }
}

std::shared_ptr<ReplyRouter::Slot> ReplyRouter::expect(const JsonRpcId& id, std::chrono::nanoseconds timeout) {
    // Room for one result, so a reply can be left here before the request starts to wait.
    auto slot = std::make_shared<Slot>(1);
    std::optional<std::chrono::steady_clock::time_point> deadline = deadline_after(timeout);
    std::lock_guard lock(mutex_);
    // The slot comes back already filled, so the caller learns of the closure through its normal
    // wait.
    if (closed_) {
        (void)slot->try_send(base::unexpected(*closed_));
        return slot;
    }
    add_locked(Pending{id.key(), slot, nullptr, deadline, timeout});
    // Only an earlier deadline moves the timer: if it is due in 30 s, a 10 s request re-arms it,
    // while a 60 s one is left for sweep() to pick up.
    if (deadline && (!armed_ || *deadline < *armed_)) arm(*deadline);
    return slot;
}

std::shared_ptr<ReplyRouter::HereReply> ReplyRouter::expect_here(const JsonRpcId& id, std::chrono::nanoseconds timeout) {
    auto reply = std::make_shared<HereReply>();
    reply->deadline = deadline_after(timeout);
    reply->timeout = timeout;
    std::lock_guard lock(mutex_);
    if (closed_) {
        reply->result.emplace(base::unexpected(*closed_));
        return reply;
    }
    // The entry carries no deadline, which keeps sweep() away from it: sweep() answers through the
    // slot, and here that is null. wait_here() checks reply->deadline itself.
    add_locked(Pending{id.key(), nullptr, reply, std::nullopt, timeout});
    return reply;
}

// Call with mutex_ held and the reading turn free. A blocked caller that is now alone is woken to
// take the turn; with several waiting, the reader loop serves them.
void ReplyRouter::wake_one_here_locked() {
    if (pending_.size() == 1 && pending_.front().here && !pending_.front().here->result) {
        pending_.front().here->woken.notify_one();
    }
}

McpResult<std::string> ReplyRouter::wait_here(
    const JsonRpcId& id, HereReply& reply,
    const std::function<void(std::optional<std::chrono::steady_clock::time_point>)>& read,
    const std::function<void()>& resume_loop) {
    std::unique_lock lock(mutex_);
    // Set once this call holds the reading turn, which it keeps until its own result is there,
    // even if other requests register meanwhile.
    bool reading = false;
    while (!reply.result) {
        if (reply.deadline && std::chrono::steady_clock::now() >= *reply.deadline) {
            // A reply arriving later finds nobody waiting and is dropped.
            const std::string key = id.key();
            // The address is compared as well as the key, so that an entry which has since taken
            // over the same id stays.
            std::erase_if(pending_, [&](const Pending& p) { return p.key == key && p.here.get() == &reply; });
            reply.result.emplace(base::unexpected(McpError::timeout_after(reply.timeout)));
            break;
        }
        // Only a lone request reads for itself: with others waiting too, the
        // reader loop serves them all without handing the turn round.
        if (!reading && turn_ == Turn::none && !closed_ && pending_.size() == 1) {
            turn_ = Turn::caller;
            reading = true;
        }
        if (reading) {
            // Reading ends in route() or close(), which lock mutex_ themselves, so holding it here
            // would deadlock. A read may also bring no reply for this request; the loop then
            // checks again.
            lock.unlock();
            read(reply.deadline);
            lock.lock();
        } else if (reply.deadline) {
            // Waking proves nothing by itself: it may mean a result, a free reading turn or a
            // spurious wake-up, so the loop tests them all again.
            reply.woken.wait_until(lock, *reply.deadline);
        } else {
            reply.woken.wait(lock);
        }
    }
    bool resume = false;
    if (reading) {
        turn_ = Turn::none;
        // Set if the reader loop found the turn taken meanwhile. Clearing it here resumes the loop
        // once, and after the unlock.
        resume = std::exchange(loop_waits_, false);
        wake_one_here_locked();
    }
    McpResult<std::string> result = std::move(*reply.result);
    lock.unlock();
    if (resume) resume_loop();
    return result;
}

bool ReplyRouter::loop_takes_turn() {
    std::lock_guard lock(mutex_);
    if (turn_ == Turn::caller) {
        // Noted under the same lock as the turn, so the caller giving up its turn cannot miss that
        // the loop is waiting.
        loop_waits_ = true;
        return false;
    }
    turn_ = Turn::loop;
    return true;
}

void ReplyRouter::loop_ends_turn() {
    std::lock_guard lock(mutex_);
    turn_ = Turn::none;
    wake_one_here_locked();
}

// Call with mutex_ held. A new expiry cancels the earlier wait, but a handler already queued can
// still run without an error; the generation number lets sweep() recognise it as stale.
void ReplyRouter::arm(std::chrono::steady_clock::time_point at) {
    armed_ = at;
    const std::uint64_t generation = ++generation_;
    timer_->timer.expires_at(at);
    // A weak pointer, so that a pending timer does not keep the router alive.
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
        // Stays empty when no deadline is left, so the next expect() that has one arms the timer
        // again.
        armed_.reset();
        const auto now = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::time_point> next;
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->deadline && *it->deadline <= now) {
                expired.push_back(std::move(*it));
                it = pending_.erase(it);
                continue;
            }
            // Finds the nearest deadline left. With deadlines at 10 s, 10.5 s and 30 s, a sweep at
            // 10.2 s expires the first and re-arms for 10.5 s.
            if (it->deadline && (!next || *it->deadline < *next)) next = it->deadline;
            ++it;
        }
        if (next) arm(*next);
    }
    // The waiting request resumes with its time-out; a reply arriving later
    // finds nobody waiting and is dropped.
    for (auto& p : expired) (void)p.slot->try_send(base::unexpected(McpError::timeout_after(p.timeout)));
}

// Does nothing when the entry is already gone, as after a reply. The slot is not filled.
void ReplyRouter::forget(const JsonRpcId& id) {
    std::string key = id.key();
    std::lock_guard lock(mutex_);
    std::erase_if(pending_, [&](const Pending& p) { return p.key == key; });
}

// Call with mutex_ held. Beyond the limit the oldest messages are dropped.
void ReplyRouter::set_aside(std::string message) {
    server_messages_.push_back(std::move(message));
    while (server_messages_.size() > kKeptServerMessages) server_messages_.pop_front();
}

void ReplyRouter::route(std::string message, bool from_runner) {
    std::optional<std::string> key;
    if (auto parsed = parse_json(message); parsed && parsed->kind() == JsonValue::Kind::Object) {
        const JsonValue* id = parsed->find("id");
        // A reply has an id and no method. A server's own request has both, so it is set aside
        // like a notification.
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
                if (it->here) {
                    // Filled under the lock because wait_here() tests the result under it;
                    // otherwise the notification could fall between its test and its wait.
                    it->here->result.emplace(std::move(message));
                    it->here->woken.notify_one();
                    pending_.erase(it);
                    return;
                }
                slot = std::move(it->slot);
                pending_.erase(it);
                break;
            }
        }
    }
    // A reply nobody waits for any more (its request timed out) is dropped.
    // The reader goes straight back to reading, so the waiting request
    // resumes on the reader's thread right after it, with no wake-up.
    if (slot) (void)slot->try_send(std::move(message), from_runner ? Slot::Wake::as_continuation : Slot::Wake::later);
}

void ReplyRouter::close(McpError error) {
    std::vector<Pending> waiting;
    {
        std::lock_guard lock(mutex_);
        // The first error is kept for later registrations, while the requests waiting now get the
        // error of this call.
        if (!closed_) closed_ = error;
        // Emptying the list under the lock ensures that no entry is also answered by route() or
        // sweep().
        waiting.swap(pending_);
        for (auto& p : waiting) {
            if (p.here) {
                p.here->result.emplace(base::unexpected(error));
                p.here->woken.notify_one();
            }
        }
    }
    for (auto& p : waiting) {
        if (p.slot) (void)p.slot->try_send(base::unexpected(error));
    }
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
    // Removes the entry however the coroutine ends, including when it is destroyed while
    // suspended. The references stay valid because the parameters live in the coroutine's frame
    // and outlast this guard.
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
