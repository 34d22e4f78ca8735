// Acknowledged publishes per second on the NATS event bus against a raw
// nats.c loop of js_Publish on the same server, subject and payloads, for one
// caller and for 8 callers. The NATS URL comes from VANTIRO_TEST_NATS_URL or
// build/services/nats.url (scripts/services.sh start); without it the bench
// says so and ends.
#include <nats/nats.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "events_nats/nats_event_bus.hpp"
#include "nats_bench_support.hpp"

namespace {

using namespace vantiro;
using Clock = std::chrono::steady_clock;

constexpr int kEvents = 4000;

core::DomainEvent sample(const std::string& subject) {
    return *core::DomainEvent::create(
        "bench.event", subject, "bench",
        base::json::JsonValue::object({{"n", base::json::JsonValue::number(base::json::Number::from_u64(42))}}));
}

// Runs `body(i)` for i in [0, kEvents) split over `callers` threads; per second.
template <class Body>
double rate(int callers, Body body) {
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c)
        threads.emplace_back([&, c] {
            for (int i = c; i < kEvents; i += callers) body(i);
        });
    for (auto& t : threads) t.join();
    return kEvents / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
    const std::string url = bench::nats_url();
    if (url.empty()) {
        std::puts("bench_event_bus: no NATS server (scripts/services.sh start); skipped");
        return 0;
    }
    auto runtime = *async::Runtime::create();
    auto bus = bench::plain_bus(*runtime, url, "bench_event_bus");
    if (!bus) return 1;
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    natsConnection_ConnectTo(&nc, url.c_str());
    natsConnection_JetStream(&js, nc, nullptr);
    const std::string subject = "vantiro.events.bench";
    const std::string payload = sample(subject).to_json();

    std::printf("%-44s %14s %14s %8s\n", "acknowledged publishes per second", "NatsEventBus", "raw js_Publish", "ratio");
    for (int callers : {1, 8}) {
        const double ours = rate(callers, [&](int) {
            (void)async::block_on(*runtime, bus->publish(sample(subject)));
        });
        const double peer = rate(callers, [&](int) {
            jsPubAck* ack = nullptr;
            js_Publish(&ack, js, subject.c_str(), payload.data(), static_cast<int>(payload.size()), nullptr, nullptr);
            jsPubAck_Destroy(ack);
        });
        std::printf("%-44s %14.0f %14.0f %8.2f\n", (std::to_string(callers) + " caller(s), " + std::to_string(kEvents) +
                                                   " events").c_str(), ours, peer, ours / peer);
    }
    (void)async::block_on(*runtime, bus->shutdown());
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    return 0;
}
