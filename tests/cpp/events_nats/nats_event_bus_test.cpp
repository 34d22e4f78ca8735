// The NATS event bus against the servers of scripts/services.sh, and against
// a broker of the test's own that it freezes with SIGSTOP.
#include <gtest/gtest.h>

#include <nats/nats.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <cstring>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "base/diag/capture.hpp"
#include "base/diag/consumer.hpp"
#include "base/redact/log_safety.hpp"
#include "core/events/event_bridge.hpp"
#include "core/nodes/builtin_registry.hpp"
#include "core/runtime/runtime.hpp"
#include "core/workflow/builder.hpp"
#include "events_nats/nats_event_bus.hpp"
#include "support/services.hpp"

namespace {

using namespace vantiro;
using namespace std::chrono_literals;
using core::DomainEvent;
using core::EventBusError;
using events_nats::DomainHandlerError;
using events_nats::NatsEventBus;
using events_nats::NatsEventBusConfig;
namespace asio = boost::asio;

diag::CapturingConsumer& capture() {
    static std::shared_ptr<diag::CapturingConsumer> consumer = [] {
        auto c = std::make_shared<diag::CapturingConsumer>();
        diag::set_global_consumer(c);
        return c;
    }();
    return *consumer;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A JetStream connection of the test's own, beside the bus under test, to
// look at the server's side. `ok` says whether it connected.
struct RawJetStream {
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    bool ok = false;
    explicit RawJetStream(const std::string& url) {
        ok = natsConnection_ConnectTo(&nc, url.c_str()) == NATS_OK &&
             natsConnection_JetStream(&js, nc, nullptr) == NATS_OK;
    }
    RawJetStream(const RawJetStream&) = delete;
    RawJetStream& operator=(const RawJetStream&) = delete;
    ~RawJetStream() {
        if (js != nullptr) jsCtx_Destroy(js);
        if (nc != nullptr) natsConnection_Destroy(nc);
    }
    bool consumer_exists(const std::string& stream, const std::string& durable) const {
        jsConsumerInfo* info = nullptr;
        const natsStatus s = js_GetConsumerInfo(&info, js, stream.c_str(), durable.c_str(), nullptr, nullptr);
        if (info != nullptr) jsConsumerInfo_Destroy(info);
        return s == NATS_OK;
    }
};

struct NatsFixture : ::testing::Test {
    std::shared_ptr<async::Runtime> runtime = *async::Runtime::create({async::RuntimeFlavor::MultiThread, 4});
    NatsFixture() {
        capture().clear();
        setenv("SSL_CERT_FILE", vantiro::testing::nats_test_ca().c_str(), 1);
    }
    ~NatsFixture() override { runtime->shutdown(); }

    base::Result<std::shared_ptr<NatsEventBus>, EventBusError> connect(NatsEventBusConfig config) {
        return async::block_on(*runtime, NatsEventBus::connect(std::move(config)));
    }
    std::shared_ptr<NatsEventBus> plain_bus(const std::string& url, NatsEventBusConfig config = {}) {
        config.url = url;
        config.require_tls = false;
        auto bus = connect(std::move(config));
        EXPECT_TRUE(bus) << bus.error().to_string();
        return bus ? *bus : nullptr;
    }
    static std::string hex_digits(const base::Uuid& id) {
        std::string s = id.to_string();
        s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
        return s;
    }
    // A handler that records the id of each event it is given.
    static std::shared_ptr<const events_nats::DomainEventHandler> id_recorder(std::mutex& mutex,
                                                                              std::vector<base::Uuid>& seen) {
        return std::make_shared<const events_nats::DomainEventHandler>(
            [&mutex, &seen](DomainEvent e) -> asio::awaitable<base::Result<base::Unit, DomainHandlerError>> {
                std::lock_guard lock(mutex);
                seen.push_back(e.id);
                co_return base::Unit{};
            });
    }
    static std::string topic() { return "vantiro.events.test." + base::Uuid::v4().to_string(); }
    static DomainEvent event(std::string topic) {
        return *DomainEvent::create("test.happened", std::move(topic), "tester",
                                    base::json::JsonValue::object({{"n", base::json::JsonValue::number(
                                                                              base::json::Number::from_u64(7))}}));
    }
};

TEST_F(NatsFixture, TlsWithAPasswordThatOnlyItsFingerprintReachesTheLogs) {
    VANTIRO_SERVICE_URL_OR_SKIP(url, "VANTIRO_TEST_NATS_TLS_URL", "nats-tls.url");
    auto bus = connect({.url = url});
    ASSERT_TRUE(bus) << bus.error().to_string();
    EXPECT_GT((*bus)->max_payload_bytes(), 0u);
    const std::string password = url.substr(url.find(':', 6) + 1, url.find('@') - url.find(':', 6) - 1);
    auto started = capture().events_with_message("nats_event_bus.connect.start");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].value("credential_fp"), redact::log_safe_fingerprint(password));
    EXPECT_EQ(started[0].value("require_tls"), "true");
    for (const auto& e : capture().events()) EXPECT_EQ(e.plain_text.find(password), std::string::npos) << e.plain_text;
    // The same server refuses a wrong password, and plaintext where TLS is required.
    std::string wrong = url;
    wrong.replace(wrong.find(password), password.size(), "not-the-password");
    EXPECT_FALSE(connect({.url = wrong}));
    EXPECT_FALSE(connect({.url = "nats://127.0.0.1:" + url.substr(url.rfind(':') + 1), .require_tls = false}));
}

TEST_F(NatsFixture, TlsIsRequiredUnlessPlaintextIsAllowed) {
    VANTIRO_SERVICE_URL_OR_SKIP(url, "VANTIRO_TEST_NATS_URL", "nats.url");
    auto refused = connect({.url = url});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), EventBusError::Kind::TlsRequired) << refused.error().to_string();
    EXPECT_TRUE(refused.error().to_string().starts_with("TLS required: TLS handshake to NATS failed: "));
    EXPECT_EQ(capture().events_with_message("nats_event_bus.connect.start")[0].value("credential_fp"), "00000000");
    EXPECT_TRUE(connect({.url = url, .require_tls = false}));
}

TEST_F(NatsFixture, PublishAndDurableSubscriptionExchangeTheJsonForm) {
    VANTIRO_SERVICE_URL_OR_SKIP(url, "VANTIRO_TEST_NATS_URL", "nats.url");
    auto bus = plain_bus(url);
    ASSERT_TRUE(bus);
    const std::string t = topic();
    std::mutex mutex;
    std::vector<DomainEvent> seen;
    auto handler = std::make_shared<const events_nats::DomainEventHandler>(
        [&](DomainEvent e) -> asio::awaitable<base::Result<base::Unit, DomainHandlerError>> {
            std::lock_guard lock(mutex);
            seen.push_back(std::move(e));
            co_return base::Unit{};
        });
    const DomainEvent first = event(t);
    ASSERT_TRUE(async::block_on(*runtime, bus->publish(first)));  // stored before anyone subscribed
    auto id = async::block_on(*runtime, bus->subscribe_domain(t, handler));
    ASSERT_TRUE(id) << id.error().to_string();
    const DomainEvent second = event(t).with_metadata("k", "v");
    ASSERT_TRUE(async::block_on(*runtime, bus->publish(second)));
    ASSERT_TRUE(eventually([&] { std::lock_guard lock(mutex); return seen.size() == 2; }));
    EXPECT_EQ(seen[0], first);
    EXPECT_EQ(seen[1], second);
    EXPECT_EQ(bus->subscription_count(), 1u);
    EXPECT_EQ(capture().events_with_message("nats_event_bus.publish.ack").size(), 2u);
}

// Publishes from many callers at once: each is acknowledged, the stream holds
// every one, each caller's in its order; a subject that no stream takes is
// refused with the client's reason, and the permit is returned.
TEST_F(NatsFixture, ConcurrentPublishesAreStoredInEachCallersOrder) {
    VANTIRO_SERVICE_URL_OR_SKIP(url, "VANTIRO_TEST_NATS_URL", "nats.url");
    auto bus = plain_bus(url, {.url = {}, .publish_buffer = 4});
    ASSERT_TRUE(bus);
    const std::string t = topic();
    constexpr std::size_t kCallers = 8;
    constexpr std::size_t kEach = 40;
    std::vector<std::vector<base::Uuid>> sent(kCallers);
    std::vector<std::thread> callers;
    for (std::size_t c = 0; c < kCallers; ++c)
        callers.emplace_back([&, c] {
            for (std::size_t i = 0; i < kEach; ++i) {
                const DomainEvent e = event(t);
                auto published = async::block_on(*runtime, bus->publish(e));
                EXPECT_TRUE(published) << published.error().to_string();
                sent[c].push_back(e.id);
            }
        });
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(bus->publishes_in_flight(), 0u);
    std::mutex mutex;
    std::vector<base::Uuid> seen;
    ASSERT_TRUE(async::block_on(*runtime, bus->subscribe_domain(t, id_recorder(mutex, seen))));
    ASSERT_TRUE(eventually([&] { std::lock_guard lock(mutex); return seen.size() >= kCallers * kEach; }));
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(seen.size(), kCallers * kEach);
        for (const auto& mine : sent) {
            std::vector<base::Uuid> stored;
            std::copy_if(seen.begin(), seen.end(), std::back_inserter(stored),
                         [&](const base::Uuid& id) { return std::find(mine.begin(), mine.end(), id) != mine.end(); });
            EXPECT_EQ(stored, mine);
        }
    }
    auto refused = async::block_on(*runtime, bus->publish(event("nowhere.held." + hex_digits(base::Uuid::v4()))));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "publish failed: JetStream ack: No responders available for request");
    EXPECT_EQ(bus->publishes_in_flight(), 0u);
}

// Pulls are continuous: events beyond one pull's batch keep flowing, in
// order, and an idle subscription keeps a pull request waiting on the
// server (with the idle heartbeat that tells a dead connection).
TEST_F(NatsFixture, PullsContinueAcrossBatchesAndAPullWaitsWhenIdle) {
    VANTIRO_SERVICE_URL_OR_SKIP(url, "VANTIRO_TEST_NATS_URL", "nats.url");
    auto bus = plain_bus(url);
    ASSERT_TRUE(bus);
    const std::string t = topic();
    constexpr std::size_t kEvents = 450;  // more than two pulls' worth
    std::vector<DomainEvent> sent;
    for (std::size_t i = 0; i < kEvents; ++i) {
        sent.push_back(event(t));
        ASSERT_TRUE(async::block_on(*runtime, bus->publish(sent.back())));
    }
    std::mutex mutex;
    std::vector<base::Uuid> seen;
    ASSERT_TRUE(async::block_on(*runtime, bus->subscribe_domain(t, id_recorder(mutex, seen))));
    ASSERT_TRUE(eventually([&] { std::lock_guard lock(mutex); return seen.size() >= kEvents; }));
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(seen.size(), kEvents);
        for (std::size_t i = 0; i < kEvents; ++i) EXPECT_EQ(seen[i], sent[i].id) << i;
    }
    const std::string durable = *capture().events_with_message("nats_event_bus.subscribe.ok")[0].value("durable");
    RawJetStream raw(url);
    ASSERT_TRUE(raw.ok);
    EXPECT_TRUE(eventually([&] {
        jsConsumerInfo* info = nullptr;
        if (js_GetConsumerInfo(&info, raw.js, "VANTIRO_EVENTS", durable.c_str(), nullptr, nullptr) != NATS_OK) {
            return false;
        }
        const bool ok = info->NumAckPending == 0 && info->NumPending == 0 && info->NumWaiting >= 1;
        jsConsumerInfo_Destroy(info);
        return ok;
    }));
    (void)async::block_on(*runtime, bus->shutdown());
}

TEST_F(NatsFixture, ARetryingHandlerSeesTheEventBudgetPlusOneTimesThenTheDeadLetterIsStored) {
    VANTIRO_SERVICE_URL_OR_SKIP(url, "VANTIRO_TEST_NATS_URL", "nats.url");
    auto bus = plain_bus(url, {.url = {}, .max_redeliveries = 2});
    ASSERT_TRUE(bus);
    const std::string t = topic();
    std::atomic<int> attempts{0};
    std::atomic<int> dead{0};
    DomainEvent dead_event;
    auto retrying = std::make_shared<const events_nats::DomainEventHandler>(
        [&](DomainEvent) -> asio::awaitable<base::Result<base::Unit, DomainHandlerError>> {
            ++attempts;
            co_return base::unexpected(DomainHandlerError{DomainHandlerError::Kind::Retry, "not yet"});
        });
    auto dlq = std::make_shared<const events_nats::DomainEventHandler>(
        [&](DomainEvent e) -> asio::awaitable<base::Result<base::Unit, DomainHandlerError>> {
            dead_event = std::move(e);
            ++dead;
            co_return base::Unit{};
        });
    ASSERT_TRUE(async::block_on(*runtime, bus->subscribe_domain(t, retrying)));
    ASSERT_TRUE(async::block_on(*runtime, bus->subscribe_domain(t + ".DLQ", dlq)));
    const DomainEvent e = event(t);
    ASSERT_TRUE(async::block_on(*runtime, bus->publish(e)));
    ASSERT_TRUE(eventually([&] { return dead.load() == 1; }));
    EXPECT_EQ(attempts.load(), 3);
    EXPECT_EQ(dead_event, e);
    auto lettered = capture().events_with_message("nats_event_bus.subscribe.dead_lettered");
    ASSERT_EQ(lettered.size(), 1u);
    EXPECT_EQ(lettered[0].value("retries"), "3");
    EXPECT_EQ(capture().events_with_message("nats_event_bus.subscribe.retry").size(), 2u);
}

TEST_F(NatsFixture, UnsubscribeDeletesTheDurableConsumerAndShutdownDrains) {
    VANTIRO_SERVICE_URL_OR_SKIP(url, "VANTIRO_TEST_NATS_URL", "nats.url");
    auto bus = plain_bus(url);
    ASSERT_TRUE(bus);
    auto handler = std::make_shared<const core::EventHandler>([](DomainEvent) -> asio::awaitable<void> { co_return; });
    auto id = async::block_on(*runtime, bus->subscribe(topic(), handler));
    ASSERT_TRUE(id);
    const std::string durable = *capture().events_with_message("nats_event_bus.subscribe.ok")[0].value("durable");
    EXPECT_EQ(durable.size(), 44u);

    // The consumer exists on the server, then is gone after unsubscribe.
    RawJetStream raw(url);
    ASSERT_TRUE(raw.ok);
    auto consumer_exists = [&] { return raw.consumer_exists("VANTIRO_EVENTS", durable); };
    EXPECT_TRUE(consumer_exists());
    ASSERT_TRUE(async::block_on(*runtime, bus->unsubscribe(*id)));
    EXPECT_FALSE(consumer_exists());
    auto again = async::block_on(*runtime, bus->unsubscribe(*id));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "subscription not found: " + id->to_string());

    ASSERT_TRUE(async::block_on(*runtime, bus->shutdown()));
    EXPECT_EQ(capture().events_with_message("nats_event_bus.shutdown.drained").size(), 1u);
    EXPECT_EQ(async::block_on(*runtime, bus->publish(event(topic()))).error().to_string(), "bus shutdown");
    EXPECT_EQ(async::block_on(*runtime, bus->subscribe(topic(), handler)).error().to_string(), "bus shutdown");
    EXPECT_TRUE(async::block_on(*runtime, bus->shutdown()));
}

// Unsubscribing while the server still pours a consumer's messages into its
// inbox: the inbox is freed only once no message can still be on its way to
// it inside the client library, which would otherwise crash the connection's
// reader thread now and then (most often under the sanitizers, which slow
// the freeing down). Many rounds, so that the window is hit if it is open.
TEST_F(NatsFixture, UnsubscribingWhileMessagesPourInLeavesTheConnectionWorking) {
    VANTIRO_SERVICE_URL_OR_SKIP(url, "VANTIRO_TEST_NATS_URL", "nats.url");
    auto bus = plain_bus(url);
    ASSERT_TRUE(bus);
    const std::string t = topic();
    constexpr std::size_t kEvents = 1500;
    for (std::size_t i = 0; i < kEvents; ++i) ASSERT_TRUE(async::block_on(*runtime, bus->publish(event(t))));
    for (std::size_t round = 0; round < 40; ++round) {
        auto seen = std::make_shared<std::atomic<std::size_t>>(0);
        auto counting = std::make_shared<const events_nats::DomainEventHandler>(
            [seen](DomainEvent) -> asio::awaitable<base::Result<base::Unit, DomainHandlerError>> {
                seen->fetch_add(1);
                co_return base::Unit{};
            });
        auto id = async::block_on(*runtime, bus->subscribe_domain(t, counting));
        ASSERT_TRUE(id) << id.error().to_string();
        // Somewhere mid-stream, a different place each round.
        const std::size_t at = 1 + round * 37 % 1200;
        const auto until = std::chrono::steady_clock::now() + 15s;
        while (seen->load() < at && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        ASSERT_GE(seen->load(), at) << round;
        ASSERT_TRUE(async::block_on(*runtime, bus->unsubscribe(*id))) << round;
    }
    // The connection still serves a subscription to the end of the stream.
    std::mutex mutex;
    std::vector<base::Uuid> seen;
    ASSERT_TRUE(async::block_on(*runtime, bus->subscribe_domain(t, id_recorder(mutex, seen))));
    EXPECT_TRUE(eventually([&] { std::lock_guard lock(mutex); return seen.size() == kEvents; }));
    EXPECT_TRUE(async::block_on(*runtime, bus->shutdown()));
    // The shared stream is read whole by other tests: the topic's events go.
    RawJetStream raw(url);
    ASSERT_TRUE(raw.ok);
    jsOptions purge;
    jsOptions_Init(&purge);
    purge.Stream.Purge.Subject = t.c_str();
    EXPECT_EQ(js_PurgeStream(raw.js, "VANTIRO_EVENTS", &purge, nullptr), NATS_OK);
}

// A broker of the test's own, so that it can be frozen. It takes a port the
// system hands out and names it in its ports file: a port chosen here could
// belong to another server already, which the connection check would then
// reach while the frozen process is not the one serving.
struct OwnBroker {
    pid_t pid = -1;
    std::string url;
    std::filesystem::path dir;
    OwnBroker() {
        dir = std::filesystem::temp_directory_path() / ("vantiro-nats-" + base::Uuid::v4().to_string());
        std::filesystem::create_directories(dir / "store");
        pid = fork();
        if (pid == 0) {
            const std::string store = (dir / "store").string();
            const std::string ports = dir.string();
            if (FILE* quiet = std::freopen("/dev/null", "w", stderr)) (void)quiet;
            execlp("nats-server", "nats-server", "-a", "127.0.0.1", "-p", "-1", "-js", "-sd", store.c_str(),
                   "--ports_file_dir", ports.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid < 0) return;
        const auto ports_file = dir / ("nats-server_" + std::to_string(pid) + ".ports");
        for (int i = 0; i < 200 && url.empty(); ++i) {
            std::ifstream in(ports_file);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // {"nats":["nats://127.0.0.1:PORT"],...}: the first client URL.
            const auto at = text.find("nats://");
            const auto stop = at == std::string::npos ? at : text.find('"', at);
            if (stop != std::string::npos) url = text.substr(at, stop - at);
            else std::this_thread::sleep_for(25ms);
        }
        natsConnection* nc = nullptr;
        bool up = false;
        for (int i = 0; i < 100 && !up && !url.empty(); ++i) {
            up = natsConnection_ConnectTo(&nc, url.c_str()) == NATS_OK;
            if (!up) std::this_thread::sleep_for(50ms);
        }
        if (up) {
            natsConnection_Destroy(nc);
        } else {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    // Stops the broker and waits until every one of its threads has stopped:
    // kill returns before a busy thread has taken the signal, and a thread
    // still running could answer the next publish.
    bool freeze() const {
        if (kill(pid, SIGSTOP) != 0) return false;
        const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
        for (int i = 0; i < 1000; ++i) {
            bool all_stopped = true;
            std::error_code ec;
            for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
                std::ifstream in(task.path() / "stat");
                const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                // "pid (comm) S ...": the state follows the last ')'.
                const auto close = stat.rfind(')');
                if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') {
                    all_stopped = false;
                    break;
                }
            }
            if (!ec && all_stopped) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    ~OwnBroker() {
        if (pid > 0) {
            kill(pid, SIGCONT);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

TEST_F(NatsFixture, BackPressureAtAFullBufferOfAFrozenBroker) {
    if (system("command -v nats-server >/dev/null") != 0) GTEST_SKIP() << "nats-server is not installed";
    OwnBroker broker;
    ASSERT_GT(broker.pid, 0);
    // The acknowledgement wait is the window in which the test must see the
    // first publish in flight: wide enough for a heavily loaded machine, where
    // the polling thread can go unscheduled for seconds.
    auto bus = plain_bus(broker.url, {.url = {}, .publish_buffer = 1, .backpressure_timeout = 6s});
    ASSERT_TRUE(bus);
    ASSERT_TRUE(async::block_on(*runtime, bus->publish(event("vantiro.events.a"))));
    ASSERT_TRUE(broker.freeze());
    // The first publish holds the one permit until its acknowledgement times out.
    auto first = std::async(std::launch::async,
                            [&] { return async::block_on(*runtime, bus->publish(event("vantiro.events.a"))); });
    ASSERT_TRUE(eventually([&] { return bus->publishes_in_flight() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    auto second = async::block_on(*runtime, bus->publish(event("vantiro.events.a")));
    ASSERT_FALSE(second);
    // The count is read when the wait gives up; on a loaded machine the
    // first publish can return its permit at that very moment.
    const std::string text = second.error().to_string();
    EXPECT_TRUE(text == "backpressure: bounded buffer full (1/1)" || text == "backpressure: bounded buffer full (0/1)")
        << text;
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    auto first_result = first.get();
    ASSERT_FALSE(first_result);
    EXPECT_EQ(first_result.error().to_string(), "backpressure: bounded buffer full (1/1)");
    EXPECT_EQ(bus->publishes_in_flight(), 0u);
    // A drain bounded by its time-out while a publish hangs.
    auto hanging = std::async(std::launch::async,
                              [&] { return async::block_on(*runtime, bus->publish(event("vantiro.events.a"))); });
    ASSERT_TRUE(eventually([&] { return bus->publishes_in_flight() == 1; }));
    auto drained = async::block_on(*runtime, bus->shutdown(100ms));
    ASSERT_FALSE(drained);
    EXPECT_EQ(drained.error().to_string(), "shutdown timeout after 100ms with 1 events pending");
    (void)hanging.get();
    kill(broker.pid, SIGCONT);
}

// A runtime with the NATS bus attached publishes the lifecycle events of a run
// in order under the run's id; a stream of the test's own captures their
// subjects, which lie outside the bus's default stream.
TEST_F(NatsFixture, TheRelayPublishesARunsLifecycleEventsInOrder) {
    VANTIRO_SERVICE_URL_OR_SKIP(url, "VANTIRO_TEST_NATS_URL", "nats.url");
    const std::string stream = "VANTIRO_LIFECYCLE_" + hex_digits(base::Uuid::v4());
    RawJetStream raw(url);
    ASSERT_TRUE(raw.ok);
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = stream.c_str();
    const char* subjects[] = {"workflow.*", "node.*"};
    config.Subjects = subjects;
    config.SubjectsLen = 2;
    jsStreamInfo* info = nullptr;
    ASSERT_EQ(js_AddStream(&info, raw.js, &config, nullptr, nullptr), NATS_OK);
    jsStreamInfo_Destroy(info);
    struct Cleanup {
        const RawJetStream& raw;
        std::string stream;
        ~Cleanup() { js_DeleteStream(raw.js, stream.c_str(), nullptr, nullptr); }
    } cleanup{raw, stream};

    auto bus = plain_bus(url, {.url = {}, .stream = stream});
    ASSERT_TRUE(bus);
    // One subscription per subject family; each sees its events in stream order.
    std::mutex mutex;
    std::map<std::string, std::vector<DomainEvent>> seen;
    auto handler = std::make_shared<const events_nats::DomainEventHandler>(
        [&](DomainEvent e) -> asio::awaitable<base::Result<base::Unit, DomainHandlerError>> {
            std::lock_guard lock(mutex);
            seen[e.topic.substr(0, e.topic.find('.'))].push_back(std::move(e));
            co_return base::Unit{};
        });
    for (const char* family : {"workflow.*", "node.*"}) {
        auto subscribed = async::block_on(*runtime, bus->subscribe_domain(family, handler));
        ASSERT_TRUE(subscribed) << subscribed.error().to_string();
    }

    auto registry = std::make_shared<core::NodeRegistry>(core::make_builtin_registry());
    auto engine = core::Runtime::create({}, registry);
    engine->set_event_router(std::make_shared<core::EventBridge>(bus));
    core::WorkflowBuilder b;
    b.add_node("NoOpNode", "a", {});
    b.add_node("NoOpNode", "b", {});
    b.connect("a", "data", "b", "data");
    auto wf = std::move(b).build(*registry);
    ASSERT_TRUE(wf);
    auto result = async::block_on(*runtime, engine->execute(*wf, {}));
    ASSERT_TRUE(result);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return seen["workflow"].size() == 2 && seen["node"].size() == 4;
    }));
    std::vector<std::string> topics;
    for (const char* family : {"workflow", "node"}) {
        for (const DomainEvent& e : seen[family]) {
            topics.push_back(e.topic + (e.topic.starts_with("node") ? ":" + e.payload.find("node_id")->as_string() : ""));
            EXPECT_EQ(e.correlation_id.to_string(), result->run_id);
        }
    }
    EXPECT_EQ(topics, (std::vector<std::string>{"workflow.started", "workflow.completed", "node.started:a",
                                                 "node.completed:a", "node.started:b", "node.completed:b"}));

    // The official client reads the same run from the stream, in order.
    const std::string peer = std::string(VANTIRO_NATS_PEERS) + "/nats_peer.mjs";
    if (!std::filesystem::exists(std::string(VANTIRO_NATS_PEERS) + "/node_modules/@nats-io/jetstream")) {
        GTEST_SKIP() << "NATS npm peer not installed (scripts/deps.sh runs npm ci in tests/peers/nats)";
    }
    const std::string command = "node " + peer + " read " + url + " " + stream + " '*.*' 6";
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::vector<std::string> read_back;
    char line[8192];
    while (fgets(line, sizeof line, out) != nullptr) {
        auto e = DomainEvent::from_json(std::string_view(line).substr(0, std::strlen(line) - 1));
        ASSERT_TRUE(e) << line;
        EXPECT_EQ(e->correlation_id.to_string(), result->run_id);
        read_back.push_back(e->topic + (e->topic.starts_with("node") ? ":" + e->payload.find("node_id")->as_string() : ""));
    }
    EXPECT_EQ(pclose(out), 0);
    EXPECT_EQ(read_back, (std::vector<std::string>{"workflow.started", "node.started:a", "node.completed:a",
                                                    "node.started:b", "node.completed:b", "workflow.completed"}));
    (void)async::block_on(*runtime, bus->shutdown());
}

}  // namespace
