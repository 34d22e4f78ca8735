#pragma once
// NatsEventBus: the domain-event bus over NATS JetStream. Publishes are
// acknowledged by the stream and bounded by a pool of `publish_buffer`
// permits; every subscription is a durable pull consumer of its own, run by
// one task on the runtime that subscribed, which settles each message from
// its handler's outcome: ACK, NAK for a redelivery, or, once the redelivery
// budget is spent, a dead letter on "<subject>.DLQ" and TERM. A message is
// terminated only after its dead letter was stored; otherwise it is NAKed.
//
// The client's own threads do the network work; the bus waits for them on
// the blocking pool of its runtime. Passwords never reach the logs, only
// their fingerprint.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/events/domain_event_bus.hpp"
#include "events_nats/nats_config.hpp"

namespace vantiro::events_nats {

// What a durable handler reports besides success.
struct DomainHandlerError {
    enum class Kind : std::uint8_t {
        Retry,  // redeliver, within the budget; then dead-letter
        Drop,   // decline: acknowledge, never retried
        Fatal,  // terminate the message and stop the subscription
    };
    Kind kind;
    std::string reason;
};
using DomainEventHandler =
    std::function<boost::asio::awaitable<base::Result<base::Unit, DomainHandlerError>>(core::DomainEvent)>;

class NatsEventBus final : public core::DomainEventBus, public std::enable_shared_from_this<NatsEventBus> {
public:
    struct Impl;

    // Parses the connection string, connects once (no retry), and ensures
    // the stream. Nothing is left behind on failure.
    static boost::asio::awaitable<base::Result<std::shared_ptr<NatsEventBus>, core::EventBusError>> connect(
        NatsEventBusConfig config);

    explicit NatsEventBus(std::shared_ptr<Impl> impl);
    ~NatsEventBus() override;

    boost::asio::awaitable<base::Result<base::Unit, core::EventBusError>> publish(core::DomainEvent event) override;
    // A durable subscription: its handler's outcome settles each message.
    boost::asio::awaitable<base::Result<base::Uuid, core::EventBusError>> subscribe_domain(
        std::string topic, std::shared_ptr<const DomainEventHandler> handler);
    // A plain subscription: each decodable message is acknowledged once the
    // handler's completion finished.
    boost::asio::awaitable<base::Result<base::Uuid, core::EventBusError>> subscribe(
        std::string topic, std::shared_ptr<const core::EventHandler> handler) override;
    // Ends the subscription's task and deletes its durable consumer.
    boost::asio::awaitable<base::Result<base::Unit, core::EventBusError>> unsubscribe(base::Uuid id) override;
    std::uint64_t subscription_count() const override;
    std::uint64_t max_payload_bytes() const override;
    // Sets the shutdown flag, waits at most `shutdown_drain` for publishes in
    // flight, and cancels every subscription (their consumers stay).
    boost::asio::awaitable<base::Result<base::Unit, core::EventBusError>> shutdown() override;
    boost::asio::awaitable<base::Result<base::Unit, core::EventBusError>> shutdown(std::chrono::nanoseconds timeout);

    bool is_shutdown() const noexcept;
    // Publishes holding a permit right now.
    std::uint64_t publishes_in_flight() const;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace vantiro::events_nats
