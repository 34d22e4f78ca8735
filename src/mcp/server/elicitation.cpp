/*
 * Sends a question to the client and suspends the asking coroutine until somebody fills its reply
 * slot or the time runs out. request_input registers a slot under a fresh id, sends the request
 * and waits on the slot's channel; provide_input, cancel_request and drain find the slot by id and
 * put a value or an error in it. Whoever takes the entry out of the pending table is the one that
 * may answer, so two answers to one id cannot both get through. Changing the transport drains the
 * table first and swaps the pointer afterwards.
 */
#include "mcp/server/elicitation.hpp"

#include <atomic>
#include <shared_mutex>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/async/channel.hpp"
#include "base/async/race.hpp"
#include "base/diag/event.hpp"
#include "base/hash/hash.hpp"
#include "base/sharded_map.hpp"
#include "mcp/json_form.hpp"

namespace vantiro::mcp {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "vantiro_mcp::advanced::elicitation";

// One request's reply slot. The waiter marks itself gone when it stops
// waiting, so a late answer can tell "delivered" from "nobody listens".
struct Slot {
    // Room for one outcome, so a sender can leave it with try_send before the waiter has begun to
    // receive, for instance while the send is still under way.
    async::Channel<McpResult<JsonValue>> channel{1};
    std::atomic<bool> waiting{true};
};

// Clears the flag from its destructor, which covers every co_return of request_input and also the
// destruction of its suspended frame. The release store pairs with the acquire loads in
// provide_input and cancel_request.
struct WaiterGone {
    std::shared_ptr<Slot> slot;
    ~WaiterGone() { slot->waiting.store(false, std::memory_order_release); }
};

std::string type_name(const JsonValue& v) {
    using K = JsonValue::Kind;
    switch (v.kind()) {
        case K::Null: return "null";
        case K::Bool: return "boolean";
        // Splits numbers by how they are held: F64 gives "number", any other kind gives "integer".
        // check_against_schema relies on this to refuse a floating value where an integer is
        // wanted.
        case K::Number: return v.as_number().kind == base::json::Number::Kind::F64 ? "number" : "integer";
        case K::String: return "string";
        case K::Array: return "array";
        case K::Object: return "object";
    }
    return "null";
}

}  // namespace

struct ElicitationSystem::State {
    base::ShardedMap<std::shared_ptr<Slot>> pending;
    mutable std::shared_mutex transport_mutex;
    std::shared_ptr<ElicitationTransport> transport;

    // Removes the entry and hands its slot to the caller in one step. When several parties race
    // for one id, the first gets the slot and the others get null, which they read as an unknown
    // request.
    std::shared_ptr<Slot> take(std::string_view id) {
        std::shared_ptr<Slot> out;
        pending.erase_key_if(id, [&](std::shared_ptr<Slot>& s) {
            out = std::move(s);
            return true;
        });
        return out;
    }
};

ElicitationSystem::ElicitationSystem() : state_(std::make_unique<State>()) {}
ElicitationSystem::~ElicitationSystem() = default;

// The constructor is private, so make_shared cannot reach it. The object must be owned by a
// shared_ptr from the start, because request_input calls shared_from_this.
std::shared_ptr<ElicitationSystem> ElicitationSystem::create(std::shared_ptr<ElicitationTransport> transport) {
    std::shared_ptr<ElicitationSystem> s(new ElicitationSystem());
    s->state_->transport = std::move(transport);
    return s;
}

std::optional<std::string> check_against_schema(const JsonValue& schema, const JsonValue& value) {
    using K = JsonValue::Kind;
    // A schema that is not an object, such as plain true, sets no condition here and lets every
    // value through.
    if (schema.kind() != K::Object) return std::nullopt;
    if (const JsonValue* t = schema.find("type"); t != nullptr && t->kind() == K::String) {
        const std::string& want = t->as_string();
        const std::string got = type_name(value);
        bool known = true;
        bool ok = false;
        // "number" is tested on the kind and not on the name, so that integers satisfy it too: 5
        // has the name "integer" yet passes both "number" and "integer", while a value held as F64
        // passes only "number".
        if (want == "number") ok = value.kind() == K::Number;
        else if (want == "null" || want == "boolean" || want == "integer" || want == "string" || want == "array" ||
                 want == "object")
            ok = got == want;
        else known = false;
        // A type name outside the list is not enforced, and neither is a "type" that is not a
        // string, such as an array of names; the check moves on to "required".
        if (known && !ok) return fmt::format("type mismatch: schema requires '{}', got '{}'", want, got);
    }
    if (const JsonValue* req = schema.find("required"); req != nullptr && req->kind() == K::Array) {
        // Applies even when the schema has no "type" and even when the list is empty: declaring
        // "required" alone makes any non-object answer fail.
        if (value.kind() != K::Object) return std::string("required fields declared but value is not an object");
        for (const auto& name : req->as_array()) {
            if (name.kind() != K::String) continue;
            // Only the presence of the name is tested, not its value. The first missing name in
            // list order is the one reported.
            if (value.find(name.as_string()) == nullptr) {
                return fmt::format("missing required field '{}'", name.as_string());
            }
        }
    }
    return std::nullopt;
}

asio::awaitable<McpResult<JsonValue>> ElicitationSystem::request_input(std::string prompt,
                                                                       std::optional<JsonValue> schema,
                                                                       std::chrono::nanoseconds timeout) {
    // Keeps the system alive across the suspensions below, even if every other owner lets go
    // meanwhile. It runs only when the coroutine starts, so the object must still be owned at that
    // moment.
    auto self = shared_from_this();
    const std::string id = base::Uuid::v4().to_string();
    std::shared_ptr<ElicitationTransport> transport;
    {
        // The pointer is copied under the lock and used after it. The send thus happens unlocked,
        // and a rebind in the middle cannot destroy the transport that is sending.
        std::shared_lock lock(state_->transport_mutex);
        transport = state_->transport;
    }
    // Checked before a slot exists, so this failure leaves nothing behind in the pending table.
    if (!transport) co_return base::unexpected(McpError::transport("no elicitation transport bound"));
    auto slot = std::make_shared<Slot>();
    WaiterGone gone{slot};
    // Registered before the send, because the answer can arrive before send returns; without the
    // entry it would be turned away as an unknown request.
    state_->pending.insert(id, slot);
    // A negative time-out counts as zero, which means one look at the slot after the send and no
    // waiting. The millisecond figure is rounded down and used only in events: 1,999,999 ns shows
    // as 1.
    const auto clamped = timeout < std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds::zero() : timeout;
    const std::uint64_t timeout_ms = static_cast<std::uint64_t>(clamped.count() / 1'000'000);
    VANTIRO_EVENT(diag::Level::Info, kTarget, "elicitation.request.start", diag::str("request_id", id),
                  diag::boolean("has_schema", schema.has_value()), diag::uint("timeout_ms", timeout_ms));

    JsonValue::Object params;
    params.emplace_back("prompt", json_string(prompt));
    params.emplace_back("requestId", json_string(id));
    // Copied, not moved, because the answer is checked against the same schema after the wait.
    if (schema) params.emplace_back("schema", *schema);
    auto request = JsonRpcRequest::make("elicitation/create", JsonValue::object(std::move(params)), JsonRpcId::text(id));
    auto sent = co_await transport->send(std::move(request));
    if (!sent) {
        // The entry is withdrawn so that a late answer is refused. The send error decides the
        // result even if an answer has already reached the slot.
        state_->take(id);
        const std::string text = sent.error().to_string();
        VANTIRO_EVENT(diag::Level::Warn, kTarget, "elicitation.request.send_failed", diag::str("request_id", id),
                      diag::str("error", text));
        co_return base::unexpected(std::move(sent.error()));
    }

    // The slot is looked at before the clock: an outcome ready at the
    // deadline still counts.
    std::optional<McpResult<JsonValue>> outcome = slot->channel.try_receive();
    bool closed = false;
    if (!outcome && clamped > std::chrono::nanoseconds::zero()) {
        // A stand-by limit of 30 years of 365 days. It is used when the time-out is so large that
        // adding it to the present clock reading would overflow, as nanoseconds::max() would;
        // shorter time-outs replace it below.
        std::chrono::steady_clock::duration limit = std::chrono::seconds(946'080'000);
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        if (clamped < std::chrono::steady_clock::duration::max() - now) {
            limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(clamped);
        }
        auto raced = co_await async::race(slot->channel.receive(), async::CancellationToken(), limit);
        // Two layers to tell apart: raced itself fails when the race ended without the channel,
        // and a successful race holding nothing means that the channel was closed.
        if (raced) {
            if (*raced) outcome = std::move(**raced);
            else closed = true;
        } else {
            // One last look, since an outcome may have landed between the end of the limit and the
            // moment this coroutine resumed.
            outcome = slot->channel.try_receive();
        }
    }
    if (closed) {
        state_->take(id);
        co_return base::unexpected(McpError::transport(fmt::format("elicitation awaiter dropped (request_id={})", id)));
    }
    if (!outcome) {
        state_->take(id);
        VANTIRO_EVENT(diag::Level::Warn, kTarget, "elicitation.request.timeout", diag::str("request_id", id),
                      diag::uint("timeout_ms", timeout_ms));
        co_return base::unexpected(McpError::elicitation_timeout(id));
    }
    // The optional is filled but holds an error, put there by cancel_request or drain. They took
    // the entry before sending, so there is nothing to remove here.
    if (!*outcome) {
        const std::string text = outcome->error().to_string();
        VANTIRO_EVENT(diag::Level::Info, kTarget, "elicitation.request.err", diag::str("request_id", id),
                      diag::str("error", text));
        co_return base::unexpected(std::move(outcome->error()));
    }
    if (schema) {
        // The entry is already used up by now, so an answer that fails the check ends the request;
        // the client cannot send a corrected one under the same id.
        if (auto failure = check_against_schema(*schema, **outcome)) {
            VANTIRO_EVENT(diag::Level::Warn, kTarget, "elicitation.request.schema_failed",
                          diag::str("request_id", id), diag::str("error", *failure));
            co_return base::unexpected(McpError::schema_validation(id, std::move(*failure)));
        }
    }
    VANTIRO_EVENT(diag::Level::Info, kTarget, "elicitation.request.ok", diag::str("request_id", id));
    co_return std::move(**outcome);
}

bool ElicitationSystem::provide_input(std::string_view request_id, JsonValue content) {
    // Taking comes first and is final: the id is spent even when the answer then turns out to have
    // no listener, and a second call with it finds nothing.
    auto slot = state_->take(request_id);
    if (!slot) {
        VANTIRO_EVENT(diag::Level::Debug, kTarget, "elicitation.provide_input.unknown_request",
                      diag::str("request_id", request_id));
        return false;
    }
    // The flag is tested before the send because the channel has a free place even when nobody
    // will read it, so try_send alone could not reveal a departed waiter.
    if (!slot->waiting.load(std::memory_order_acquire) || !slot->channel.try_send(std::move(content))) {
        VANTIRO_EVENT(diag::Level::Warn, kTarget, "elicitation.provide_input.awaiter_gone",
                      diag::str("request_id", request_id));
        return false;
    }
    return true;
}

bool ElicitationSystem::cancel_request(std::string_view request_id, std::string reason) {
    auto slot = state_->take(request_id);
    if (!slot) {
        VANTIRO_EVENT(diag::Level::Debug, kTarget, "elicitation.cancel_request.unknown_request",
                      diag::str("request_id", request_id));
        return false;
    }
    VANTIRO_EVENT(diag::Level::Info, kTarget, "elicitation.request.cancelled", diag::str("request_id", request_id),
                  diag::str("reason", reason));
    if (!slot->waiting.load(std::memory_order_acquire)) return false;
    return static_cast<bool>(
        slot->channel.try_send(base::unexpected(McpError::request_cancelled(std::string(request_id), std::move(reason)))));
}

// Fails the pending requests on behalf of bind_transport and unbind_transport; the argument only
// chooses the event. The count is taken once at the start and goes into each error, so with three
// pending requests each waiter is told 3.
std::size_t ElicitationSystem::drain(bool rebind) {
    const std::size_t count = state_->pending.size();
    if (count == 0) {
        if (rebind) VANTIRO_EVENT(diag::Level::Info, kTarget, "elicitation.transport.rebind");
        return 0;
    }
    if (rebind) {
        VANTIRO_EVENT(diag::Level::Warn, kTarget, "elicitation.transport.rebind_with_pending",
                      diag::uint("pending_count", count));
    } else {
        VANTIRO_EVENT(diag::Level::Warn, kTarget, "elicitation.transport.unbind_with_pending",
                      diag::uint("pending_count", count));
    }
    std::vector<std::string> keys;
    // The ids are copied out first because take erases from the same table, which must not change
    // while for_each is walking it. A request answered in between makes take return null and is
    // passed over.
    state_->pending.for_each([&](const std::string& k, const std::shared_ptr<Slot>&) { keys.push_back(k); });
    for (const auto& k : keys) {
        if (auto slot = state_->take(k)) (void)slot->channel.try_send(base::unexpected(McpError::transport_rebound(count)));
    }
    return count;
}

void ElicitationSystem::bind_transport(std::shared_ptr<ElicitationTransport> transport) {
    drain(true);
    // Declared before the lock and released after it, so if this was the last reference, the old
    // transport's destructor runs unlocked. A destructor that called is_transport_bound under the
    // lock would block itself.
    std::shared_ptr<ElicitationTransport> old;
    std::unique_lock lock(state_->transport_mutex);
    old = std::exchange(state_->transport, std::move(transport));
    lock.unlock();
}

void ElicitationSystem::unbind_transport() {
    drain(false);
    std::shared_ptr<ElicitationTransport> old;
    std::unique_lock lock(state_->transport_mutex);
    old = std::exchange(state_->transport, nullptr);
    lock.unlock();
}

bool ElicitationSystem::is_transport_bound() const {
    std::shared_lock lock(state_->transport_mutex);
    return state_->transport != nullptr;
}

std::size_t ElicitationSystem::pending_count() const { return state_->pending.size(); }

}  // namespace vantiro::mcp
