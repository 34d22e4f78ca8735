// Events per second through a durable subscription of the NATS event bus
// against the official npm JetStream client consuming the same stored events
// on the same server: each reads 10,000 events from a durable consumer of its
// own, decodes each and acknowledges it; timed from creating the consumer to
// the last acknowledgement. The NATS URL comes from VANTIRO_TEST_NATS_URL or
// build/services/nats.url (scripts/services.sh start); the npm peer is
// tests/peers/nats (scripts/deps.sh installs it).
#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "base/hash/hash.hpp"
#include "events_nats/nats_event_bus.hpp"
#include "nats_bench_support.hpp"

// GCC 12 misreads the paired operator new/delete of Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace vantiro;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

constexpr int kEvents = 10'000;

}  // namespace

int main() {
    const std::string url = bench::nats_url();
    const std::string peer = std::string(VANTIRO_SOURCE_DIR) + "/tests/peers/nats";
    if (url.empty() || !std::filesystem::exists(peer + "/node_modules/@nats-io/jetstream")) {
        std::puts("bench_durable_subscription: no NATS server or npm peer (scripts/services.sh start, "
                  "scripts/deps.sh); skipped");
        return 0;
    }
    auto runtime = *async::Runtime::create();
    auto bus = bench::plain_bus(*runtime, url, "bench_durable_subscription");
    if (!bus) return 1;
    // The same stored events for both readers.
    const std::string subject = "vantiro.events.bench.durable." + base::Uuid::v4().to_string();
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    natsConnection_ConnectTo(&nc, url.c_str());
    natsConnection_JetStream(&js, nc, nullptr);
    for (int i = 0; i < kEvents; ++i) {
        const std::string payload =
            core::DomainEvent::create("bench.event", subject, "bench",
                                      base::json::JsonValue::object({{"n", base::json::JsonValue::number(
                                                                               base::json::Number::from_u64(i))}}))
                ->to_json();
        js_PublishAsync(js, subject.c_str(), payload.data(), static_cast<int>(payload.size()), nullptr);
    }
    jsPubOptions wait;
    jsPubOptions_Init(&wait);
    wait.MaxWait = 30'000;
    js_PublishAsyncComplete(js, &wait);

    std::atomic<int> seen{0};
    auto handler = std::make_shared<const events_nats::DomainEventHandler>(
        [&](core::DomainEvent) -> asio::awaitable<base::Result<base::Unit, events_nats::DomainHandlerError>> {
            seen.fetch_add(1, std::memory_order_relaxed);
            co_return base::Unit{};
        });
    const auto start = Clock::now();
    auto id = async::block_on(*runtime, bus->subscribe_domain(subject, handler));
    if (!id) {
        std::printf("bench_durable_subscription: %s\n", id.error().to_string().c_str());
        return 1;
    }
    while (seen.load(std::memory_order_relaxed) < kEvents) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double ours_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    (void)async::block_on(*runtime, bus->unsubscribe(*id));

    const std::string command =
        "node " + peer + "/nats_peer.mjs drain " + url + " VANTIRO_EVENTS " + subject + " " + std::to_string(kEvents);
    FILE* out = popen(command.c_str(), "r");
    char line[64] = {};
    const bool read = out != nullptr && std::fgets(line, sizeof line, out) != nullptr;
    if (out != nullptr) pclose(out);
    const double npm_ms = read ? std::atof(line) : 0;

    std::printf("%-48s %14s %14s %8s\n", "durable subscription, events per second", "NatsEventBus", "npm consume()",
                "ratio");
    std::printf("%-48s %14.0f %14.0f %8.2f\n", (std::to_string(kEvents) + " stored events, decoded and acked").c_str(),
                kEvents / (ours_ms / 1000), npm_ms > 0 ? kEvents / (npm_ms / 1000) : 0.0,
                npm_ms > 0 ? npm_ms / ours_ms : 0.0);
    (void)async::block_on(*runtime, bus->shutdown());
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    return 0;
}
