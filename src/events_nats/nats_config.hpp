#pragma once
// The configuration of the NATS JetStream event bus and the validation of its
// connection string. The bus never reads the environment: the caller gives
// the connection string.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/errors/event_bus_error.hpp"

namespace vantiro::events_nats {

struct NatsEventBusConfig {
    // One or more comma-separated URLs, schemes nats, tls, ws or wss (the
    // scheme decides only TLS); user name and password from the first only.
    std::string url;
    // Name of the backing stream, created when missing.
    std::string stream = "VANTIRO_EVENTS";
    // Refuse a server that offers no TLS (Python: not allow_plaintext).
    bool require_tls = true;
    // Publishes in flight at most.
    std::uint64_t publish_buffer = 256;
    // Bounds the wait for a publish permit and, separately, for the ack.
    std::chrono::nanoseconds backpressure_timeout = std::chrono::seconds(5);
    // Redeliveries of a message before it is dead-lettered.
    std::uint32_t max_redeliveries = 3;
    // How long shutdown waits for publishes in flight.
    std::chrono::nanoseconds shutdown_drain = std::chrono::seconds(30);
    // Time-out of the one connection attempt.
    std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
    // A subscription's durable consumer that no client has pulled from for
    // this long is removed by the server (the consumers of processes that
    // ended without unsubscribing).
    std::chrono::nanoseconds consumer_inactive_threshold = std::chrono::hours(1);
};

struct ParsedConnectionString {
    std::vector<std::string> servers;  // "host:port", in order
    std::optional<std::string> user;      // as written, not percent-decoded
    std::optional<std::string> password;  // as written
    bool tls_required = false;
};

// Validates `config.url` (empty, not a URL, unsupported scheme, no host, a
// NUL byte or "%00" in the first password: BackendUnavailable).
base::Result<ParsedConnectionString, core::EventBusError> parse_connection_string(const NatsEventBusConfig& config);

}  // namespace vantiro::events_nats
