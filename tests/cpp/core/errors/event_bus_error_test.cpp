/*
 * Checks the display text of each event bus error case against an exact string, and the number of
 * the last kind. Each row calls a factory and then to_string(), so argument order is covered as
 * well as wording.
 */
#include "core/errors/event_bus_error.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

namespace vantiro::core {
namespace {

using namespace std::chrono_literals;

// Parsed from upper case while the tables expect lower case, so the rows also pin the output
// spelling. A failed parse is recorded with EXPECT because ASSERT cannot be used in a function
// that returns a value.
base::Uuid test_uuid() {
    base::Uuid id;
    EXPECT_TRUE(base::Uuid::parse("0F0E0D0C-0B0A-4908-8706-050403020100", id));
    return id;
}

TEST(EventBusError, DisplayTexts) {
    struct Case {
        std::string got, want;
    };
    const Case cases[] = {
        {EventBusError::publish_failed("nats down").to_string(), "publish failed: nats down"},
        {EventBusError::subscribe_failed("nope").to_string(), "subscribe failed: nope"},
        {EventBusError::subscription_not_found(test_uuid()).to_string(),
         "subscription not found: 0f0e0d0c-0b0a-4908-8706-050403020100"},
        {EventBusError::shutdown().to_string(), "bus shutdown"},
        {EventBusError::backpressure(256, 256).to_string(), "backpressure: bounded buffer full (256/256)"},
        {EventBusError::payload_too_large(2000000, 1048576).to_string(),
         "payload exceeds backend limit: 2000000 > 1048576 bytes"},
        {EventBusError::dead_lettered(test_uuid(), "orders", 3).to_string(),
         "dead-lettered: event 0f0e0d0c-0b0a-4908-8706-050403020100 on orders after 3 retries"},
        {EventBusError::tls_required("plain nats://").to_string(), "TLS required: plain nats://"},
        {EventBusError::backend_unavailable("timeout").to_string(), "backend unavailable: timeout"},
        {EventBusError::shutdown_timeout(10us, 4).to_string(), "shutdown timeout after 10µs with 4 events pending"},
        {fmt::format("[{:>8}]", EventBusError::shutdown()), "[bus shutdown]"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
    // Kinds count from zero, so 9 is the tenth case; adding one before it would shift this number.
    EXPECT_EQ(static_cast<int>(EventBusError::shutdown_timeout(1s, 0).kind()), 9);
}

}  // namespace
}  // namespace vantiro::core
