#include <boost/asio/use_awaitable.hpp>

#include "base/async/channel.hpp"
#include "mcp/transport/transport.hpp"

namespace vantiro::mcp {

ReplyRouter::ReplyRouter() = default;
ReplyRouter::~ReplyRouter() = default;

std::shared_ptr<ReplyRouter::Slot> ReplyRouter::expect(const JsonRpcId& id) {
    auto slot = std::make_shared<Slot>(1);
    std::string key = id.key();
    std::lock_guard lock(mutex_);
    if (closed_) {
        (void)slot->try_send(base::unexpected(*closed_));
        return slot;
    }
    for (auto& [k, s] : pending_) {
        if (k == key) {
            s = slot;
            return slot;
        }
    }
    pending_.emplace_back(std::move(key), slot);
    return slot;
}

void ReplyRouter::forget(const JsonRpcId& id) {
    std::string key = id.key();
    std::lock_guard lock(mutex_);
    std::erase_if(pending_, [&](const auto& p) { return p.first == key; });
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
            if (it->first == *key) {
                slot = std::move(it->second);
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
    std::vector<std::pair<std::string, std::shared_ptr<Slot>>> waiting;
    {
        std::lock_guard lock(mutex_);
        if (!closed_) closed_ = error;
        waiting.swap(pending_);
    }
    for (auto& [key, slot] : waiting) (void)slot->try_send(base::unexpected(error));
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
