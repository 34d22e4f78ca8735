// The NATS JetStream event bus: connection, publishing, durable consumers,
// unsubscribe and the bounded drain.
#include "events_nats/nats_event_bus.hpp"

#include <nats/nats.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <unordered_map>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async/channel.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/sleep.hpp"
#include "base/async/spawn.hpp"
#include "base/diag/event.hpp"
#include "base/redact/log_safety.hpp"
#include "base/text/number_text.hpp"

namespace vantiro::events_nats {
namespace asio = boost::asio;
using core::DomainEvent;
using core::EventBusError;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "vantiro_events_nats::bus";
constexpr std::uint64_t kMaxPermits = (std::uint64_t{1} << 61) - 1;
// Each pull asks for at most this many messages and lasts at most this long,
// with the server's idle heartbeat every kPullHeartbeat (a missed one ends the
// pull with an error, so a dead connection is noticed).
constexpr std::uint64_t kPullBatch = 200;
constexpr std::chrono::seconds kPullExpires{30};
constexpr std::chrono::seconds kPullHeartbeat{15};
// Room for a full batch and the server's status answers in between.
constexpr std::size_t kInboxCapacity = 4 * kPullBatch;
// How long an ended consumer waits for the server's answer to the round trip
// that makes its inbox safe to free (see ConsumerTask::retire_inbox).
constexpr std::chrono::milliseconds kInboxRetireWithin{2000};

std::int64_t to_ms(std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(d, std::chrono::nanoseconds::zero())).count();
}

// The calling thread's last client error: its text, and its cause's.
std::string last_error(natsStatus status) {
    natsStatus last = NATS_OK;
    const char* text = nats_GetLastError(&last);
    std::string out = (text != nullptr && *text != '\0') ? text : natsStatus_GetText(status);
    if (last != NATS_OK && last != status && text != nullptr && *text != '\0')
        out += fmt::format(": {}", natsStatus_GetText(last));
    return out;
}

std::string hex32(const base::Uuid& id) {
    std::string s = id.to_string();
    s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
    return s;
}

// Owns the client connections and their JetStream contexts; shared by the
// bus and its tasks, so the connections live while any of them runs.
struct Client {
    natsConnection* connection = nullptr;  // consumers, settles, the stream's management
    jsCtx* jetstream = nullptr;
    natsConnection* publisher = nullptr;  // acknowledged publishes
    jsCtx* publishing = nullptr;
    ~Client() {
        if (publishing != nullptr) jsCtx_Destroy(publishing);
        if (publisher != nullptr) natsConnection_Destroy(publisher);
        if (jetstream != nullptr) jsCtx_Destroy(jetstream);
        if (connection != nullptr) natsConnection_Destroy(connection);
    }
};

// A publish's outcome: ok, timed out, or the error text.
struct PublishOutcome {
    enum class Kind { ok, timed_out, send_failed, ack_failed } kind = Kind::ok;
    std::string error;
};

// Publishes whose acknowledgement a caller awaits, by their message: the
// client's acknowledgement callback, on one of its own threads, finds the
// waiting call here and completes it on the caller's executor, so a publish
// costs no thread of the blocking pool and no hand-off to one. Process-wide
// and never destroyed: the client may call back until the process ends.
using PublishCall = async::detail::BlockingCall<PublishOutcome>;
// Where a publisher that waits for its acknowledgement in place (instead of
// suspending) sleeps; the acknowledgement callback wakes it.
struct AckWait {
    std::mutex mutex;
    std::condition_variable answered;
};
struct PendingPublish {
    std::shared_ptr<PublishCall> call;
    std::shared_ptr<AckWait> wait;
    // The client may answer (a time-out while the send stalls) before the
    // publishing call has returned, while that call still reads the message:
    // whichever of the two comes second destroys it.
    bool call_returned = false;
    bool answered = false;
};
struct PendingPublishes {
    std::mutex mutex;
    std::unordered_map<natsMsg*, PendingPublish> calls;

    void add(natsMsg* msg, PendingPublish pending) {
        std::lock_guard lock(mutex);
        calls.emplace(msg, std::move(pending));
    }
    // The client's answer: the waiting call, and whether the message may be
    // destroyed now.
    std::optional<PendingPublish> answer(natsMsg* msg, bool& destroy) {
        std::lock_guard lock(mutex);
        destroy = false;
        auto it = calls.find(msg);
        if (it == calls.end() || it->second.answered) return std::nullopt;
        PendingPublish pending = std::move(it->second);
        if (pending.call_returned) {
            destroy = true;
            calls.erase(it);
        } else {
            it->second.answered = true;
        }
        return pending;
    }
    // The publishing call has returned: true when the client answered
    // meanwhile, the message then being the caller's to destroy.
    bool call_returned(natsMsg* msg) {
        std::lock_guard lock(mutex);
        auto it = calls.find(msg);
        if (it == calls.end()) return false;
        if (it->second.answered) {
            calls.erase(it);
            return true;
        }
        it->second.call_returned = true;
        return false;
    }
    // The client refused the message: the entry goes, and the outcome the
    // client delivered meanwhile (if it did) is superseded by the refusal.
    void refused(natsMsg* msg) {
        std::lock_guard lock(mutex);
        calls.erase(msg);
    }
};
PendingPublishes& pending_publishes() {
    static auto* pending = new PendingPublishes;
    return *pending;
}

// The outcome of a publish that the client could not send: as js_Publish
// reports it. Reads the calling thread's last error, so call it at once.
PublishOutcome send_outcome(natsStatus s, jsErrCode code) {
    if (s == NATS_TIMEOUT) return {PublishOutcome::Kind::timed_out, {}};
    if (code != 0 || s == NATS_NO_RESPONDERS) return {PublishOutcome::Kind::ack_failed, last_error(s)};
    return {PublishOutcome::Kind::send_failed, last_error(s)};
}

// The client's callback for every asynchronous publish: the stream's
// acknowledgement, its refusal, or the wait for it timed out.
void on_publish_ack(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr* error, void*) {
    bool destroy = false;
    std::optional<PendingPublish> pending = pending_publishes().answer(msg, destroy);
    if (destroy) natsMsg_Destroy(msg);
    if (!pending) return;
    PublishOutcome outcome;
    if (ack == nullptr) {
        const natsStatus s = error != nullptr ? error->Err : NATS_ERR;
        if (s == NATS_TIMEOUT) {
            outcome.kind = PublishOutcome::Kind::timed_out;
        } else {
            outcome.kind = PublishOutcome::Kind::ack_failed;
            const char* text = error != nullptr ? error->ErrText : nullptr;
            outcome.error = (text != nullptr && *text != '\0') ? text : natsStatus_GetText(s);
        }
    }
    // A publisher parked on a runtime that has gone meanwhile is kept as it
    // is by the call (see ParkedHandler).
    pending->call->finish(nullptr, std::move(outcome));
    // A publisher waiting in place sees the call finished under the lock.
    { std::lock_guard lock(pending->wait->mutex); }
    pending->wait->answered.notify_one();
}

// How long a publisher may block in place for its acknowledgement before
// it suspends.
constexpr std::chrono::milliseconds kAckPatience{2};

// Publishes `data` on `subject` and waits for the stream's acknowledgement
// for at most `wait`: in place for a moment where the thread may block, else
// suspended.
asio::awaitable<PublishOutcome> publish_acknowledged(jsCtx* js, const std::string& subject, std::string_view data,
                                                     std::chrono::nanoseconds wait) {
    natsMsg* msg = nullptr;
    natsStatus s = natsMsg_Create(&msg, subject.c_str(), nullptr, data.data(), static_cast<int>(data.size()));
    if (s != NATS_OK) co_return send_outcome(s, static_cast<jsErrCode>(0));
    natsMsg* const key = msg;
    auto call = std::make_shared<PublishCall>();
    auto in_place = std::make_shared<AckWait>();
    // Registered first: the acknowledgement may come before the call returns.
    pending_publishes().add(key, {call, in_place});
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MaxWait = std::max<std::int64_t>(1, to_ms(wait));
    s = js_PublishMsgAsync(js, &msg, &options);
    if (s != NATS_OK) {
        PublishOutcome failed = send_outcome(s, static_cast<jsErrCode>(0));
        pending_publishes().refused(key);
        natsMsg_Destroy(key);  // still ours when the client refused it
        co_return failed;
    }
    if (pending_publishes().call_returned(key)) natsMsg_Destroy(key);
    // The acknowledgement of a local server comes within a fraction of a
    // millisecond: a thread that may block for it (the caller of block_on
    // running its first steps, or a runner while others stay free) waits for
    // it here, which spares the hand-off of the resumption to a runner and,
    // for block_on, the caller's wake-up after it.
    const bool answered_here = async::wait_in_place(kAckPatience, [&](std::chrono::nanoseconds limit) {
        std::unique_lock lock(in_place->mutex);
        const auto patience = std::min<std::chrono::nanoseconds>({limit, wait, kAckPatience});
        return in_place->answered.wait_for(lock, patience, [&] { return call->finished(); });
    });
    if (answered_here) co_return std::move(*call->value());
    std::optional<PublishOutcome> outcome = co_await asio::async_initiate<
        decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<PublishOutcome>)>(
        [&call](auto handler) { call->park(PublishCall::Handler(std::move(handler))); }, asio::use_awaitable);
    co_return std::move(*outcome);
}

}  // namespace

struct NatsEventBus::Impl {
    std::shared_ptr<Client> client;
    NatsEventBusConfig config;
    async::Semaphore permits;
    std::uint64_t max_payload = 0;
    std::atomic<bool> shut_down{false};

    struct Subscription {
        async::CancellationToken stop;
        std::string durable;
    };
    mutable std::mutex mutex;  // guards subscriptions
    std::map<base::Uuid, Subscription> subscriptions;

    Impl(std::shared_ptr<Client> c, NatsEventBusConfig cfg, std::uint64_t payload)
        : client(std::move(c)), config(std::move(cfg)), permits(static_cast<std::size_t>(config.publish_buffer)),
          max_payload(payload) {}

    // Consumer tasks not yet ended; each holds its inbox subscription.
    std::atomic<std::uint64_t> consumers{0};

    std::uint64_t in_flight() const {
        const std::uint64_t available = permits.available_permits();
        return config.publish_buffer > available ? config.publish_buffer - available : 0;
    }
};

NatsEventBus::NatsEventBus(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
NatsEventBus::~NatsEventBus() = default;

// --- connect ----------------------------------------------------------------------

asio::awaitable<base::Result<std::shared_ptr<NatsEventBus>, EventBusError>> NatsEventBus::connect(
    NatsEventBusConfig config) {
    auto parsed_string = parse_connection_string(config);
    if (!parsed_string) co_return base::unexpected(std::move(parsed_string).error());
    ParsedConnectionString parsed = std::move(*parsed_string);
    if (config.publish_buffer > kMaxPermits) {
        co_return base::unexpected(EventBusError::backend_unavailable(
            fmt::format("publish_buffer {} exceeds the largest permit pool ({})", config.publish_buffer, kMaxPermits)));
    }
    const std::string fingerprint = redact::log_safe_fingerprint(parsed.password.value_or(""));
    const std::string servers_text = fmt::format("[{}]", fmt::join(parsed.servers, ", "));
    VANTIRO_INFO(kTarget, "nats_event_bus.connect.start", diag::str("servers", servers_text),
                 diag::boolean("require_tls", parsed.tls_required), diag::str("credential_fp", fingerprint),
                 diag::str("stream", config.stream));

    struct Connected {
        std::shared_ptr<Client> client;
        std::uint64_t max_payload = 0;
        std::optional<EventBusError> error;
    };
    auto connect_job = [parsed, config]() -> Connected {
        Connected out;
        natsOptions* options = nullptr;
        if (natsOptions_Create(&options) != NATS_OK) {
            out.error = EventBusError::backend_unavailable("NATS connect failed: cannot create the client options");
            return out;
        }
        std::vector<std::string> urls;
        for (const std::string& server : parsed.servers) urls.push_back("nats://" + server);
        std::vector<const char*> url_ptrs;
        for (const std::string& u : urls) url_ptrs.push_back(u.c_str());
        natsStatus s = natsOptions_SetServers(options, url_ptrs.data(), static_cast<int>(url_ptrs.size()));
        if (s == NATS_OK) s = natsOptions_SetNoRandomize(options, true);
        if (s == NATS_OK) s = natsOptions_SetName(options, "vantiro-events-nats");
        if (s == NATS_OK && parsed.user && parsed.password)
            s = natsOptions_SetUserInfo(options, parsed.user->c_str(), parsed.password->c_str());
        if (s == NATS_OK) s = natsOptions_SetTimeout(options, std::max<std::int64_t>(1, to_ms(config.connect_timeout)));
        if (s == NATS_OK && parsed.tls_required) {
            s = natsOptions_SetSecure(options, true);
            // The client does not load OpenSSL's default trust store by
            // itself: the certificate file it names (SSL_CERT_FILE first).
            const char* file = std::getenv(X509_get_default_cert_file_env());
            std::string trust = file != nullptr ? file : X509_get_default_cert_file();
            std::error_code ec;
            if (s == NATS_OK && std::filesystem::exists(trust, ec))
                s = natsOptions_LoadCATrustedCertificates(options, trust.c_str());
            // The server's name is checked against its certificate.
            std::string host = parsed.servers.front().substr(0, parsed.servers.front().rfind(':'));
            if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
            if (s == NATS_OK) s = natsOptions_SetExpectedHostname(options, host.c_str());
        }
        natsConnection* connection = nullptr;
        natsConnection* publisher = nullptr;
        if (s == NATS_OK) s = natsConnection_Connect(&connection, options);
        // Acknowledged publishes have a connection of their own that sends
        // each one at once: its caller waits for the answer, so latency is
        // all it costs, while the client's flusher would hold it back to
        // batch it. Settles and pulls stay batched on the other connection.
        if (s == NATS_OK) s = natsOptions_SetSendAsap(options, true);
        if (s == NATS_OK) s = natsConnection_Connect(&publisher, options);
        natsOptions_Destroy(options);
        if (s != NATS_OK) {
            std::string text = last_error(s);
            if (connection != nullptr) natsConnection_Destroy(connection);
            if (s == NATS_SECURE_CONNECTION_WANTED || s == NATS_SECURE_CONNECTION_REQUIRED)
                text = fmt::format("TLS: {}", text);
            std::string lower = text;
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (parsed.tls_required && lower.find("tls") != std::string::npos) {
                out.error = EventBusError::tls_required(fmt::format("TLS handshake to NATS failed: {}", text));
            } else {
                out.error = EventBusError::backend_unavailable(fmt::format("NATS connect failed: {}", text));
            }
            return out;
        }
        auto client = std::make_shared<Client>();
        client->connection = connection;
        client->publisher = publisher;
        const std::int64_t payload = natsConnection_GetMaxPayload(connection);
        out.max_payload = payload > 0 ? static_cast<std::uint64_t>(payload) : 0;
        s = natsConnection_JetStream(&client->jetstream, connection, nullptr);
        if (s == NATS_OK) {
            jsOptions js_options;
            jsOptions_Init(&js_options);
            js_options.PublishAsync.AckHandler = &on_publish_ack;
            s = natsConnection_JetStream(&client->publishing, publisher, &js_options);
        }
        if (s != NATS_OK) {
            out.error = EventBusError::backend_unavailable(fmt::format("JetStream stream ensure failed: {}", last_error(s)));
            return out;
        }
        jsStreamInfo* info = nullptr;
        jsErrCode code = static_cast<jsErrCode>(0);
        s = js_GetStreamInfo(&info, client->jetstream, config.stream.c_str(), nullptr, &code);
        if (s != NATS_OK && (code == JSStreamNotFoundErr || s == NATS_NOT_FOUND)) {
            jsStreamConfig stream;
            jsStreamConfig_Init(&stream);
            stream.Name = config.stream.c_str();
            const char* subjects[] = {"vantiro.events.>"};
            stream.Subjects = subjects;
            stream.SubjectsLen = 1;
            s = js_AddStream(&info, client->jetstream, &stream, nullptr, &code);
        }
        if (info != nullptr) jsStreamInfo_Destroy(info);
        if (s != NATS_OK) {
            out.error = EventBusError::backend_unavailable(fmt::format("JetStream stream ensure failed: {}", last_error(s)));
            return out;
        }
        out.client = std::move(client);
        return out;
    };
    Connected made = co_await async::run_blocking(std::move(connect_job));
    if (made.error) co_return base::unexpected(std::move(*made.error));
    VANTIRO_INFO(kTarget, "nats_event_bus.connect.ok", diag::str("stream", config.stream),
                 diag::uint("max_payload", made.max_payload));
    auto impl = std::make_shared<Impl>(std::move(made.client), std::move(config), made.max_payload);
    co_return std::make_shared<NatsEventBus>(std::move(impl));
}

std::uint64_t NatsEventBus::subscription_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->subscriptions.size();
}
std::uint64_t NatsEventBus::max_payload_bytes() const { return impl_->max_payload; }
bool NatsEventBus::is_shutdown() const noexcept { return impl_->shut_down.load(std::memory_order_acquire); }
std::uint64_t NatsEventBus::publishes_in_flight() const { return impl_->in_flight(); }

// --- publish ----------------------------------------------------------------------

asio::awaitable<base::Result<base::Unit, EventBusError>> NatsEventBus::publish(DomainEvent event) {
    std::shared_ptr<Impl> impl = impl_;
    if (impl->shut_down.load(std::memory_order_acquire)) co_return base::unexpected(EventBusError::shutdown());
    std::string json;
    json.reserve(128);
    event.write_json(json);
    if (impl->max_payload != 0 && json.size() > impl->max_payload)
        co_return base::unexpected(EventBusError::payload_too_large(json.size(), impl->max_payload));
    const std::uint64_t capacity = impl->config.publish_buffer;
    const auto timeout = impl->config.backpressure_timeout;
    async::Semaphore::Permit permit;
    if (auto p = impl->permits.try_acquire()) {
        permit = std::move(*p);
    } else {
        auto r = co_await async::race(impl->permits.acquire(), async::CancellationToken(),
                                      std::chrono::duration_cast<Clock::duration>(timeout));
        if (!r) co_return base::unexpected(EventBusError::backpressure(impl->in_flight(), capacity));
        permit = std::move(*r);
    }
    const std::string correlation = event.correlation_id.to_string();
    VANTIRO_INFO(kTarget, "nats_event_bus.publish.start", diag::str("subject", event.topic),
                 diag::str("correlation_id", correlation), diag::str("event_type", event.event_type),
                 diag::uint("bytes", json.size()));
    // The client (and its connection) lives while this publish waits.
    std::shared_ptr<Client> client = impl->client;
    PublishOutcome outcome = co_await publish_acknowledged(client->publishing, event.topic, json, timeout);
    permit.release();
    // With no time at all for the acknowledgement, none can count as in time.
    if (outcome.kind == PublishOutcome::Kind::timed_out || timeout.count() == 0)
        co_return base::unexpected(EventBusError::backpressure(capacity, capacity));
    if (outcome.kind == PublishOutcome::Kind::send_failed)
        co_return base::unexpected(EventBusError::publish_failed(fmt::format("JetStream publish: {}", outcome.error)));
    if (outcome.kind == PublishOutcome::Kind::ack_failed)
        co_return base::unexpected(EventBusError::publish_failed(fmt::format("JetStream ack: {}", outcome.error)));
    VANTIRO_INFO(kTarget, "nats_event_bus.publish.ack", diag::str("subject", event.topic),
                 diag::str("correlation_id", correlation));
    co_return base::Unit{};
}

// --- durable consumer ----------------------------------------------------------------

namespace {

enum class Settle { ack, nak, term };

// Settles a message by answering on its reply subject, as the server expects
// of a pull consumer's messages (the message came through a plain inbox
// subscription, not one the client library tracks as JetStream's).
natsStatus settle(natsConnection* connection, natsMsg* msg, Settle how) {
    const char* reply = natsMsg_GetReply(msg);
    if (reply == nullptr) return NATS_INVALID_ARG;
    const char* body = how == Settle::ack ? "+ACK" : how == Settle::nak ? "-NAK" : "+TERM";
    return natsConnection_PublishString(connection, reply, body);
}

// The delivery count from the reply subject
// "$JS.ACK.<stream>.<consumer>.<delivered>.<stream seq>.<consumer seq>.<time>.<pending>"
// (with "<domain>.<account hash>." after "$JS.ACK." and a trailing token in
// the newer form); 1 when it cannot be read.
std::uint64_t delivery_count(natsMsg* msg) {
    const char* reply = natsMsg_GetReply(msg);
    if (reply == nullptr) return 1;
    std::vector<std::string_view> tokens;
    std::string_view rest(reply);
    for (std::size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1)) {
        tokens.push_back(rest.substr(0, dot));
    }
    tokens.push_back(rest);
    if (tokens.size() < 9 || tokens[0] != "$JS" || tokens[1] != "ACK") return 1;
    const std::string_view delivered = tokens[tokens.size() == 9 ? 4 : 6];
    std::uint64_t n = 0;
    for (const char c : delivered) {
        if (c < '0' || c > '9') return 1;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n == 0 ? 1 : n;
}

struct MsgDestroy {
    void operator()(natsMsg* m) const noexcept { natsMsg_Destroy(m); }
};
using OwnedMsg = std::unique_ptr<natsMsg, MsgDestroy>;
// What the inbox subscription hands from the client's thread to the task:
// messages and the server's status answers, in arrival order.
using InboxChannel = async::Channel<OwnedMsg>;

// What the inbox subscription's callback reaches: the channel, and the
// runtime of the task that receives from it.
struct InboxClosure {
    std::shared_ptr<InboxChannel> channel;
    std::weak_ptr<async::Runtime> runtime;
    bool on_runtime = false;
};

void on_inbox_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto& inbox = *static_cast<InboxClosure*>(closure);
    // A receiver parked on a runtime that has ended can be neither resumed
    // nor destroyed: the message is dropped, unsettled. The runtime is held
    // while a receiver is handed the message.
    std::shared_ptr<async::Runtime> runtime = inbox.runtime.lock();
    if (inbox.on_runtime && !runtime) {
        natsMsg_Destroy(msg);
        return;
    }
    auto& channel = inbox.channel;
    // Full or closed: the message is dropped unsettled, and the server
    // redelivers it after the ack wait.
    (void)channel->try_send(OwnedMsg(msg));
}
void on_inbox_complete(void* closure) { delete static_cast<InboxClosure*>(closure); }

struct ConsumerTask {
    std::shared_ptr<Client> client;
    std::shared_ptr<NatsEventBus::Impl> bus;  // the shutdown flag and the configuration
    std::string topic;
    std::string pull_subject;  // where pull requests go
    std::string inbox;         // where the consumer's messages arrive
    natsSubscription* subscription = nullptr;  // on `inbox`
    std::shared_ptr<InboxChannel> channel;
    std::shared_ptr<const DomainEventHandler> handler;
    async::CancellationToken stop;

    explicit ConsumerTask(std::shared_ptr<NatsEventBus::Impl> owner) : bus(std::move(owner)) {
        bus->consumers.fetch_add(1, std::memory_order_acq_rel);
    }
    ConsumerTask(const ConsumerTask&) = delete;
    ConsumerTask& operator=(const ConsumerTask&) = delete;
    ~ConsumerTask() {
        // The consumer stays on the server; only the inbox goes. The task
        // retires its inbox off the runtime's threads as it ends; this is
        // for a task dropped before it could.
        retire_inbox();
        if (channel) channel->close();
        bus->consumers.fetch_sub(1, std::memory_order_acq_rel);
    }

    // Ends the inbox subscription and frees it once that is safe. The client
    // library looks an arriving message's subscription up under the
    // connection's lock, but locks the subscription only after letting that
    // lock go, holding no reference to it in between: a subscription freed
    // in that window takes the connection's reader thread down with it
    // (seen while messages still pour in for an inbox being unsubscribed).
    // Once unsubscribed, no later message finds it; the reader thread
    // handles the answer to a round trip only after every message before
    // it, so once one has come back no message can still be in the window.
    // Without that answer (a lost connection) the subscription is left
    // unfreed: a small leak, not a crash. Blocks for the round trip.
    void retire_inbox() noexcept {
        natsSubscription* sub = std::exchange(subscription, nullptr);
        if (sub == nullptr) return;
        natsSubscription_Unsubscribe(sub);
        if (natsConnection_FlushTimeout(client->connection, kInboxRetireWithin.count()) == NATS_OK) {
            natsSubscription_Destroy(sub);
        }
    }
};

// Stores the dead letter (waiting for the stream's acknowledgement), then
// terminates the message; when it cannot be stored, NAKs instead so that the
// message is not lost while redeliveries remain.
//
// A message that is itself a dead letter is terminated without another copy:
// a subscription that receives dead-letter subjects (an empty topic, a
// wildcard) would otherwise feed its own dead letters back to itself, each
// one on a subject one ".DLQ" longer, without end.
asio::awaitable<void> dead_letter(ConsumerTask& task, natsMsg* msg, std::string_view correlation) {
    const std::string_view from = natsMsg_GetSubject(msg);
    if (from.ends_with(".DLQ")) {
        VANTIRO_WARN(kTarget, "nats_event_bus.subscribe.dead_letter_dropped", diag::str("subject", from),
                     diag::str("correlation_id", correlation));
        settle(task.client->connection, msg, Settle::term);
        co_return;
    }
    const std::string subject = fmt::format("{}.DLQ", from);
    const std::string_view data(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    std::shared_ptr<Client> client = task.client;
    const auto wait = task.bus->config.backpressure_timeout;
    PublishOutcome stored = co_await publish_acknowledged(client->publishing, subject, data, wait);
    if (stored.kind == PublishOutcome::Kind::ok) {
        settle(task.client->connection, msg, Settle::term);
        co_return;
    }
    const std::string error = stored.kind == PublishOutcome::Kind::timed_out ? "no acknowledgement from the stream"
                                                                             : stored.error;
    VANTIRO_WARN(kTarget, "nats_event_bus.subscribe.dlq_publish_failed", diag::str("correlation_id", correlation),
                 diag::str("error", error));
    settle(task.client->connection, msg, Settle::nak);
}

// Handles one message; false when the subscription must stop.
asio::awaitable<bool> handle_message(ConsumerTask& task, natsMsg* msg) {
    const std::uint64_t delivery = delivery_count(msg);
    const std::string_view payload(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    auto decoded = DomainEvent::from_json(payload);
    if (!decoded) {
        VANTIRO_WARN(kTarget, "nats_event_bus.subscribe.payload_decode_failed.dead_lettered",
                     diag::str("topic", task.topic), diag::str("error", decoded.error()));
        co_await dead_letter(task, msg, "");
        co_return true;
    }
    const std::string correlation = decoded->correlation_id.to_string();
    VANTIRO_INFO(kTarget, "nats_event_bus.subscribe.deliver", diag::str("topic", task.topic),
                 diag::str("correlation_id", correlation), diag::str("event_type", decoded->event_type),
                 diag::uint("delivery", delivery));
    base::Result<base::Unit, DomainHandlerError> outcome = base::Unit{};
    try {
        outcome = co_await (*task.handler)(*decoded);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        outcome = base::unexpected(DomainHandlerError{DomainHandlerError::Kind::Retry, e.what()});
    } catch (const std::exception& e) {
        outcome = base::unexpected(DomainHandlerError{DomainHandlerError::Kind::Retry, e.what()});
    }
    if (outcome) {
        if (const natsStatus acked = settle(task.client->connection, msg, Settle::ack); acked != NATS_OK) {
            VANTIRO_WARN(kTarget, "nats_event_bus.subscribe.ack_failed", diag::str("correlation_id", correlation),
                         diag::str("error", last_error(acked)));
        }
        co_return true;
    }
    const DomainHandlerError& error = outcome.error();
    switch (error.kind) {
        case DomainHandlerError::Kind::Drop:
            VANTIRO_INFO(kTarget, "nats_event_bus.subscribe.handler_drop", diag::str("correlation_id", correlation),
                         diag::str("reason", error.reason));
            settle(task.client->connection, msg, Settle::ack);
            co_return true;
        case DomainHandlerError::Kind::Fatal:
            VANTIRO_ERROR(kTarget, "nats_event_bus.subscribe.handler_fatal.stopping_subscription",
                          diag::str("correlation_id", correlation), diag::str("reason", error.reason));
            settle(task.client->connection, msg, Settle::term);
            co_return false;
        case DomainHandlerError::Kind::Retry:
            break;
    }
    if (delivery <= task.bus->config.max_redeliveries) {
        VANTIRO_INFO(kTarget, "nats_event_bus.subscribe.retry", diag::str("correlation_id", correlation),
                     diag::uint("retries", delivery), diag::str("reason", error.reason));
        settle(task.client->connection, msg, Settle::nak);
        co_return true;
    }
    VANTIRO_WARN(kTarget, "nats_event_bus.subscribe.dead_lettered", diag::str("correlation_id", correlation),
                 diag::str("topic", task.topic), diag::uint("retries", delivery), diag::str("reason", error.reason));
    co_await dead_letter(task, msg, correlation);
    co_return true;
}

// Asks the consumer for `batch` more messages, delivered to the task's inbox.
natsStatus request_pull(const ConsumerTask& task, int batch) {
    const std::string body =
        fmt::format(R"({{"batch":{},"expires":{},"idle_heartbeat":{}}})", batch,
                    std::chrono::nanoseconds(kPullExpires).count(), std::chrono::nanoseconds(kPullHeartbeat).count());
    return natsConnection_PublishRequest(task.client->connection, task.pull_subject.c_str(), task.inbox.c_str(),
                                         body.data(), static_cast<int>(body.size()));
}

std::uint64_t header_number(natsMsg* msg, const char* key) {
    const char* value = nullptr;
    if (natsMsgHeader_Get(msg, key, &value) != NATS_OK || value == nullptr) return 0;
    return std::strtoull(value, nullptr, 10);
}

// Continuous pulls: a new request tops the outstanding count back up to a
// full batch whenever half of it has arrived, so the server keeps messages
// flowing while the handler works; each request expires after kPullExpires
// and carries the server's idle heartbeat. Two heartbeat periods without a
// message or a heartbeat count as a lost pull, and a new one is sent.
asio::awaitable<void> consume(const std::shared_ptr<ConsumerTask>& task) {
    std::uint64_t outstanding = 0;  // messages asked for, neither delivered nor expired
    for (;;) {
        if (task->stop.is_cancelled() || task->bus->shut_down.load(std::memory_order_acquire)) co_return;
        if (outstanding <= kPullBatch / 2) {
            if (const natsStatus s = request_pull(*task, static_cast<int>(kPullBatch - outstanding)); s != NATS_OK) {
                VANTIRO_WARN(kTarget, "nats_event_bus.subscribe.message_error", diag::str("topic", task->topic),
                             diag::str("error", last_error(s)));
                auto paused = co_await async::race(async::sleep_for(std::chrono::milliseconds(250)), task->stop,
                                                   std::nullopt);
                if (!paused) co_return;
                continue;
            }
            outstanding = kPullBatch;
        }
        // What has arrived is taken at once; only an empty inbox is waited on
        // (against the stop token and the heartbeat deadline).
        std::optional<OwnedMsg> next = task->channel->try_receive();
        if (!next) {
            auto waited = co_await async::race(task->channel->receive(), task->stop,
                                               std::chrono::steady_clock::duration(2 * kPullHeartbeat));
            if (!waited) {
                if (waited.error() == async::RaceStop::Cancelled) co_return;
                VANTIRO_WARN(kTarget, "nats_event_bus.subscribe.heartbeat_missed", diag::str("topic", task->topic));
                outstanding = 0;
                continue;
            }
            if (!*waited) co_return;  // the inbox closed
            next = std::move(*waited);
        }
        natsMsg* msg = next->get();
        const char* status = nullptr;
        if (natsMsg_GetDataLength(msg) == 0 && natsMsgHeader_Get(msg, "Status", &status) == NATS_OK &&
            status != nullptr) {
            const std::string_view code(status);
            if (code == "100") continue;  // idle heartbeat
            if (code == "404" || code == "408") {
                // A request ended; what it still owed will not come.
                const std::uint64_t owed = header_number(msg, "Nats-Pending-Messages");
                outstanding = owed == 0 || owed > outstanding ? 0 : outstanding - owed;
                continue;
            }
            const char* description = nullptr;
            natsMsgHeader_Get(msg, "Description", &description);
            const std::string_view text = description != nullptr ? description : "";
            if (code == "409" && text.find("Consumer Deleted") != std::string_view::npos) {
                VANTIRO_WARN(kTarget, "nats_event_bus.subscribe.consumer_deleted", diag::str("topic", task->topic));
                co_return;
            }
            VANTIRO_WARN(kTarget, "nats_event_bus.subscribe.message_error", diag::str("topic", task->topic),
                         diag::str("error", fmt::format("status {} {}", code, text)));
            outstanding = 0;
            continue;
        }
        if (outstanding > 0) --outstanding;
        if (!co_await handle_message(*task, msg)) co_return;
    }
}

// The consumer, then the retirement of its inbox on the blocking pool (a
// round trip to the server). The stop that ends the consumer cancels its
// waits, so the retirement starts from a fresh cancellation state; a task
// dropped before it gets there (the runtime shutting down) retires its
// inbox as it is destroyed.
asio::awaitable<void> run_durable_consumer(std::shared_ptr<ConsumerTask> task) {
    std::exception_ptr failure;
    try {
        co_await consume(task);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await asio::this_coro::reset_cancellation_state();
    // A named job: GCC 12 destroys the temporaries of a co_await expression
    // twice.
    auto retire_job = [task] { task->retire_inbox(); };
    co_await async::run_blocking(std::move(retire_job));
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

asio::awaitable<base::Result<base::Uuid, EventBusError>> NatsEventBus::subscribe_domain(
    std::string topic, std::shared_ptr<const DomainEventHandler> handler) {
    std::shared_ptr<Impl> impl = impl_;
    if (impl->shut_down.load(std::memory_order_acquire)) co_return base::unexpected(EventBusError::shutdown());
    const base::Uuid id = base::Uuid::v4();
    const std::string durable = "vantiro-sub-" + hex32(id);
    std::shared_ptr<Client> client = impl->client;
    struct Opened {
        natsSubscription* subscription = nullptr;
        std::optional<EventBusError> error;
    };
    // Copies: the blocking job keeps nothing of this frame.
    auto channel = std::make_shared<InboxChannel>(kInboxCapacity);
    std::string inbox;
    {
        natsInbox* made = nullptr;
        natsInbox_Create(&made);
        inbox = made != nullptr ? made : "_INBOX.vantiro." + hex32(id);
        natsInbox_Destroy(made);
    }
    std::shared_ptr<async::Runtime> runtime = async::current_runtime();
    std::weak_ptr<async::Runtime> weak_runtime = runtime;
    auto open_job = [client, config = impl->config, topic, durable, channel, inbox, weak_runtime]() -> Opened {
        jsStreamInfo* info = nullptr;
        jsErrCode code = static_cast<jsErrCode>(0);
        natsStatus s = js_GetStreamInfo(&info, client->jetstream, config.stream.c_str(), nullptr, &code);
        if (info != nullptr) jsStreamInfo_Destroy(info);
        if (s != NATS_OK) {
            return {nullptr, EventBusError::subscribe_failed(fmt::format("JetStream get_stream failed: {}", last_error(s)))};
        }
        jsSubOptions options;
        jsSubOptions_Init(&options);
        options.Stream = config.stream.c_str();
        options.Config.Durable = durable.c_str();
        options.Config.DeliverPolicy = js_DeliverAll;
        options.Config.AckPolicy = js_AckExplicit;
        options.Config.AckWait = std::chrono::nanoseconds(std::chrono::seconds(30)).count();
        options.Config.MaxDeliver = static_cast<std::int64_t>(config.max_redeliveries) + 1;
        options.Config.FilterSubject = topic.empty() ? nullptr : topic.c_str();
        options.Config.ReplayPolicy = js_ReplayInstant;
        options.Config.InactiveThreshold = config.consumer_inactive_threshold.count();
        // The consumer is made here (with no filter for an empty topic: the
        // whole stream), and its messages are pulled into an inbox of ours.
        jsConsumerInfo* created = nullptr;
        s = js_AddConsumer(&created, client->jetstream, config.stream.c_str(), &options.Config, nullptr, &code);
        if (created != nullptr) jsConsumerInfo_Destroy(created);
        if (s != NATS_OK) {
            return {nullptr,
                    EventBusError::subscribe_failed(fmt::format("JetStream consumer create failed: {}", last_error(s)))};
        }
        natsSubscription* sub = nullptr;
        auto* closure = new InboxClosure{channel, weak_runtime, !weak_runtime.expired()};
        s = natsConnection_Subscribe(&sub, client->connection, inbox.c_str(), &on_inbox_message, closure);
        if (s == NATS_OK) s = natsSubscription_SetOnCompleteCB(sub, &on_inbox_complete, closure);
        if (s != NATS_OK) {
            const std::string error = last_error(s);
            if (sub != nullptr) {
                natsSubscription_Destroy(sub);
            } else {
                delete closure;
            }
            return {nullptr, EventBusError::subscribe_failed(fmt::format("JetStream consumer create failed: {}", error))};
        }
        return {sub, std::nullopt};
    };
    Opened opened = co_await async::run_blocking(std::move(open_job));
    if (opened.error) co_return base::unexpected(std::move(*opened.error));
    auto task = std::make_shared<ConsumerTask>(impl);
    task->client = client;
    task->topic = topic;
    task->subscription = opened.subscription;  // owned by the task from here
    task->channel = std::move(channel);
    task->inbox = std::move(inbox);
    task->pull_subject = fmt::format("$JS.API.CONSUMER.MSG.NEXT.{}.{}", impl->config.stream, durable);
    task->handler = std::move(handler);
    {
        std::lock_guard lock(impl->mutex);
        impl->subscriptions.insert_or_assign(id, Impl::Subscription{task->stop, durable});
    }
    if (runtime) async::spawn(*runtime, run_durable_consumer(task), task->stop);
    VANTIRO_INFO(kTarget, "nats_event_bus.subscribe.ok", diag::str("topic", topic),
                 diag::str("subscription_id", id.to_string()), diag::str("durable", durable));
    co_return id;
}

asio::awaitable<base::Result<base::Uuid, EventBusError>> NatsEventBus::subscribe(
    std::string topic, std::shared_ptr<const core::EventHandler> handler) {
    VANTIRO_WARN(kTarget,
                 "nats_event_bus.subscribe.fire_and_forget_against_broker; consider NatsEventBus::subscribe_domain "
                 "for redelivery/DLQ",
                 diag::str("topic", topic));
    auto adapter = std::make_shared<const DomainEventHandler>(
        [handler](DomainEvent event) -> asio::awaitable<base::Result<base::Unit, DomainHandlerError>> {
            co_await (*handler)(std::move(event));
            co_return base::Unit{};
        });
    co_return co_await subscribe_domain(std::move(topic), std::move(adapter));
}

asio::awaitable<base::Result<base::Unit, EventBusError>> NatsEventBus::unsubscribe(base::Uuid id) {
    std::shared_ptr<Impl> impl = impl_;
    std::optional<Impl::Subscription> removed;
    {
        std::lock_guard lock(impl->mutex);
        if (auto it = impl->subscriptions.find(id); it != impl->subscriptions.end()) {
            removed = std::move(it->second);
            impl->subscriptions.erase(it);
        }
    }
    if (!removed) co_return base::unexpected(EventBusError::subscription_not_found(id));
    removed->stop.cancel();
    // The consumer goes with the subscription, so that the server keeps no
    // messages for it.
    std::shared_ptr<Client> client = impl->client;
    const std::string stream = impl->config.stream;
    const std::string durable = removed->durable;
    auto delete_job = [client, stream, durable] {
        jsErrCode code = static_cast<jsErrCode>(0);
        const natsStatus s = js_DeleteConsumer(client->jetstream, stream.c_str(), durable.c_str(), nullptr, &code);
        return s == NATS_OK ? std::string() : last_error(s);
    };
    std::string error = co_await async::run_blocking(std::move(delete_job));
    if (!error.empty()) {
        VANTIRO_WARN(kTarget, "nats_event_bus.unsubscribe.consumer_delete_failed",
                     diag::str("subscription_id", id.to_string()), diag::str("error", error));
    }
    VANTIRO_INFO(kTarget, "nats_event_bus.unsubscribe.ok", diag::str("subscription_id", id.to_string()));
    co_return base::Unit{};
}

asio::awaitable<base::Result<base::Unit, EventBusError>> NatsEventBus::shutdown() {
    co_return co_await shutdown(impl_->config.shutdown_drain);
}

// How long shutdown waits for the cancelled consumers to end.
constexpr std::chrono::seconds kConsumersEndWithin{2};

asio::awaitable<base::Result<base::Unit, EventBusError>> NatsEventBus::shutdown(std::chrono::nanoseconds timeout) {
    std::shared_ptr<Impl> impl = impl_;
    impl->shut_down.store(true, std::memory_order_release);
    const auto now = Clock::now();
    const auto room = Clock::time_point::max() - now;
    const auto deadline = std::chrono::duration_cast<Clock::duration>(timeout) >= room
                              ? Clock::time_point::max()
                              : now + std::chrono::duration_cast<Clock::duration>(timeout);
    bool drained = impl->in_flight() == 0;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!drained && Clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(25));
        co_await timer.async_wait(asio::use_awaitable);
        drained = impl->in_flight() == 0;
    }
    std::map<base::Uuid, Impl::Subscription> subscriptions;
    {
        std::lock_guard lock(impl->mutex);
        subscriptions.swap(impl->subscriptions);
    }
    for (auto& [id, subscription] : subscriptions) subscription.stop.cancel();
    // The cancelled consumers end on the runtime and close their inboxes:
    // a caller that drops the runtime once shutdown returns must not leave
    // an inbox that the client's thread still delivers to.
    const auto consumers_by = Clock::now() + kConsumersEndWithin;
    while (impl->consumers.load(std::memory_order_acquire) != 0 && Clock::now() < consumers_by) {
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
    }
    const std::uint64_t pending = impl->in_flight();
    if (drained) {
        VANTIRO_INFO(kTarget, "nats_event_bus.shutdown.drained");
        co_return base::Unit{};
    }
    const std::string deadline_text = base::format_duration(timeout);
    VANTIRO_WARN(kTarget, "nats_event_bus.shutdown.timeout", diag::uint("pending", pending),
                 diag::str("deadline", deadline_text));
    co_return base::unexpected(EventBusError::shutdown_timeout(timeout, pending));
}

}  // namespace vantiro::events_nats
