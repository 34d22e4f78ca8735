// Gates, interests, consumer selection and concurrency of event emission.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/diag/capture.hpp"
#include "base/diag/consumer.hpp"
#include "base/diag/event.hpp"
#include "base/diag/testing.hpp"
#include "diag_test_support.hpp"

namespace diag = vantiro::diag;
using diag::Level;
using diag::LevelFilter;

namespace {

class Emission : public ::testing::Test {
protected:
    void SetUp() override {
        diag::testing::reset_diagnostics();
        Probe::reset();
    }
    void TearDown() override { diag::testing::reset_diagnostics(); }
};

// One callsite per level, each with a probe in every lazy field kind.
void emit_at(Level level) {
    switch (level) {
        case Level::Error:
            VANTIRO_ERROR("t::levels", "at error", diag::display("p", make_probe()),
                          diag::debug("q", make_probe()));
            break;
        case Level::Warn:
            VANTIRO_WARN("t::levels", "at warn", diag::display("p", make_probe()),
                         diag::debug("q", make_probe()));
            break;
        case Level::Info:
            VANTIRO_INFO("t::levels", "at info", diag::display("p", make_probe()),
                         diag::debug("q", make_probe()));
            break;
        case Level::Debug:
            VANTIRO_DEBUG("t::levels", "at debug", diag::display("p", make_probe()),
                          diag::debug("q", make_probe()));
            break;
        case Level::Trace:
            VANTIRO_TRACE("t::levels", "at trace", diag::display("p", make_probe()),
                          diag::debug("q", make_probe()));
            break;
    }
}

constexpr Level k_all_levels[] = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};

void emit_all_levels() {
    for (Level level : k_all_levels) emit_at(level);
}

std::vector<Level> levels_of(const std::vector<diag::CapturedEvent>& events) {
    std::vector<Level> out;
    for (const auto& e : events) out.push_back(e.level);
    return out;
}

// A consumer whose interest and per-event answer are set by the test, and
// which counts how often it is asked.
class ScriptedConsumer : public diag::Consumer {
public:
    std::atomic<diag::Interest> interest{diag::Interest::Always};
    std::atomic<bool> enabled_answer{true};
    std::atomic<int> registrations{0};
    std::atomic<int> enabled_calls{0};
    std::atomic<int> received{0};

    diag::Interest register_callsite(const diag::Metadata&) override {
        ++registrations;
        return interest.load();
    }
    bool enabled(const diag::Metadata&) override {
        ++enabled_calls;
        return enabled_answer.load();
    }
    void on_event(const diag::Event&) override { ++received; }
};

void emit_scripted() {
    VANTIRO_INFO("t::scripted", "scripted", diag::display("p", make_probe()));
}

}  // namespace

TEST_F(Emission, NothingInstalledDropsEverythingWithoutEvaluatingFields) {
    // Initial state, then a raised cap and a plain-logger level without a
    // logger: still nothing may be evaluated or formatted.
    emit_all_levels();
    EXPECT_EQ(diag::max_level(), LevelFilter::Off);
    EXPECT_EQ(diag::registered_callsite_count(), 0u);  // stopped at the level gate

    diag::set_max_level(LevelFilter::Trace);
    diag::set_plain_logger(nullptr, LevelFilter::Trace);
    emit_all_levels();
    emit_all_levels();

    EXPECT_EQ(Probe::evaluated.load(), 0);
    EXPECT_EQ(Probe::formatted.load(), 0);
    EXPECT_FALSE(diag::consumer_ever_installed());
}

TEST_F(Emission, MaxLevelAdmitsOnlyLevelsAtLeastAsSevere) {
    struct Case {
        LevelFilter cap;
        std::vector<Level> received;
    };
    const Case cases[] = {
        {LevelFilter::Off, {}},
        {LevelFilter::Error, {Level::Error}},
        {LevelFilter::Warn, {Level::Error, Level::Warn}},
        {LevelFilter::Info, {Level::Error, Level::Warn, Level::Info}},
        {LevelFilter::Trace, {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}},
    };
    auto consumer = std::make_shared<diag::CapturingConsumer>();
    diag::set_global_consumer(consumer);
    for (const auto& c : cases) {
        consumer->clear();
        Probe::reset();
        diag::set_max_level(c.cap);
        EXPECT_EQ(diag::max_level(), c.cap);
        emit_all_levels();
        EXPECT_EQ(levels_of(consumer->events()), c.received) << diag::level_filter_text(c.cap);
        // Dropped events evaluate nothing; delivered ones evaluate their two
        // arguments once each.
        EXPECT_EQ(Probe::evaluated.load(), static_cast<int>(2 * c.received.size()));
    }
}

TEST_F(Emission, ConsumerHintLimitsTheMaximumLevel) {
    diag::set_max_level(LevelFilter::Trace);
    diag::ScopedCapture capture(LevelFilter::Warn);
    EXPECT_EQ(diag::max_level(), LevelFilter::Warn);
    emit_all_levels();
    EXPECT_EQ(levels_of(capture.events()), (std::vector<Level>{Level::Error, Level::Warn}));
    EXPECT_EQ(Probe::evaluated.load(), 4);
}

TEST_F(Emission, InterestIsAskedOnceAndCachedPerCallsite) {
    struct Case {
        diag::Interest interest;
        bool enabled_answer;
        int received;       // of three emissions
        int enabled_calls;  // asked per emission only for "sometimes"
    };
    const Case cases[] = {
        {diag::Interest::Never, true, 0, 0},
        {diag::Interest::Always, false, 3, 0},
        {diag::Interest::Sometimes, true, 3, 3},
        {diag::Interest::Sometimes, false, 0, 3},
    };
    for (const auto& c : cases) {
        diag::testing::reset_diagnostics();
        Probe::reset();
        auto consumer = std::make_shared<ScriptedConsumer>();
        consumer->interest = c.interest;
        consumer->enabled_answer = c.enabled_answer;
        diag::set_global_consumer(consumer);
        const int registrations_at_install = consumer->registrations.load();
        for (int i = 0; i < 3; ++i) emit_scripted();
        EXPECT_EQ(consumer->received.load(), c.received);
        EXPECT_EQ(consumer->enabled_calls.load(), c.enabled_calls);
        EXPECT_EQ(consumer->registrations.load() - registrations_at_install, 1);
        EXPECT_EQ(Probe::evaluated.load(), c.received);
    }
}

TEST_F(Emission, InstallationRebuildsCachedInterests) {
    auto refusing = std::make_shared<ScriptedConsumer>();
    refusing->interest = diag::Interest::Never;
    diag::set_global_consumer(refusing);
    emit_scripted();
    EXPECT_EQ(refusing->received.load(), 0);

    // A changed answer is not seen until interests are rebuilt...
    refusing->interest = diag::Interest::Always;
    emit_scripted();
    EXPECT_EQ(refusing->received.load(), 0);
    diag::rebuild_interests();
    emit_scripted();
    EXPECT_EQ(refusing->received.load(), 1);

    // ...and installing another consumer rebuilds them by itself.
    refusing->interest = diag::Interest::Never;
    diag::rebuild_interests();
    auto taking = std::make_shared<ScriptedConsumer>();
    diag::set_global_consumer(taking);
    emit_scripted();
    EXPECT_EQ(taking->received.load(), 1);
    EXPECT_EQ(refusing->received.load(), 1);

    // Removing the last consumer closes the level gate again.
    diag::set_global_consumer(nullptr);
    EXPECT_EQ(diag::max_level(), LevelFilter::Off);
    emit_scripted();
    EXPECT_EQ(taking->received.load(), 1);
}

TEST_F(Emission, PerThreadConsumerTakesPrecedenceOverGlobal) {
    auto global = std::make_shared<diag::CapturingConsumer>();
    diag::set_global_consumer(global);
    {
        diag::ScopedCapture outer;
        emit_at(Level::Info);
        {
            diag::ScopedCapture inner;
            emit_at(Level::Warn);
            EXPECT_EQ(levels_of(inner.events()), std::vector<Level>{Level::Warn});
        }
        emit_at(Level::Error);
        EXPECT_EQ(levels_of(outer.events()), (std::vector<Level>{Level::Info, Level::Error}));

        // A thread without its own consumer uses the global one.
        std::thread([] { emit_at(Level::Debug); }).join();
        EXPECT_EQ(levels_of(global->events()), std::vector<Level>{Level::Debug});

        // A thread with its own consumer keeps its events to itself.
        std::vector<diag::CapturedEvent> seen_on_thread;
        std::thread([&] {
            diag::ScopedCapture mine;
            emit_at(Level::Trace);
            seen_on_thread = mine.events();
        }).join();
        EXPECT_EQ(levels_of(seen_on_thread), std::vector<Level>{Level::Trace});
        EXPECT_EQ(outer.size(), 2u);
        EXPECT_EQ(global->size(), 1u);
    }
    // Scope gone: back to the global consumer.
    emit_at(Level::Error);
    EXPECT_EQ(levels_of(global->events()), (std::vector<Level>{Level::Debug, Level::Error}));

    // A null per-thread consumer hides the global one on its thread.
    {
        diag::ScopedConsumer silence(nullptr);
        emit_at(Level::Error);
    }
    EXPECT_EQ(global->size(), 2u);
}

namespace {

// Emits a nested event from inside its own handler, up to a depth.
class ReentrantConsumer : public diag::Consumer {
public:
    std::atomic<int> received{0};
    void on_event(const diag::Event&) override {
        if (++received < 3) VANTIRO_INFO("t::reentrant", "nested");
    }
};

}  // namespace

TEST_F(Emission, ReentrantEventsAreDroppedOnlyWithPerThreadConsumers) {
    // Global consumer only: no guard, the nested events arrive.
    auto global = std::make_shared<ReentrantConsumer>();
    diag::set_global_consumer(global);
    VANTIRO_INFO("t::reentrant", "outer");
    EXPECT_EQ(global->received.load(), 3);

    // Per-thread consumer: the nested event is dropped.
    auto scoped = std::make_shared<ReentrantConsumer>();
    {
        diag::ScopedConsumer guard(scoped);
        VANTIRO_INFO("t::reentrant", "outer");
        VANTIRO_INFO("t::reentrant", "outer again");
    }
    EXPECT_EQ(scoped->received.load(), 2);
}

namespace {

class ThrowingConsumer : public diag::Consumer {
public:
    void on_event(const diag::Event& event) override {
        for (const auto& f : event) (void)f.text();
        throw std::runtime_error("consumer failed");
    }
};

struct ThrowingDisplay {};

void emit_unformattable();

}  // namespace

template <>
struct fmt::formatter<ThrowingDisplay> : fmt::formatter<std::string_view> {
    auto format(const ThrowingDisplay&, fmt::format_context&) const -> fmt::format_context::iterator {
        throw std::runtime_error("cannot format");
    }
};

namespace {
void emit_unformattable() {
    VANTIRO_WARN("t::throwing", "m", diag::display("v", ThrowingDisplay{}));
}
}  // namespace

TEST_F(Emission, FailuresOfConsumersAndValuesStayWithThem) {
    diag::set_global_consumer(std::make_shared<ThrowingConsumer>());
    EXPECT_NO_THROW(emit_unformattable());
    auto capture = std::make_shared<diag::CapturingConsumer>();
    diag::set_global_consumer(capture);
    EXPECT_NO_THROW(emit_unformattable());
    VANTIRO_WARN("t::throwing", "after");
    ASSERT_EQ(capture->size(), 1u);
    EXPECT_EQ(capture->events()[0].message, "after");
}

namespace {

class CountingConsumer : public diag::Consumer {
public:
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::uint64_t> sum{0};
    void on_event(const diag::Event& event) override {
        ++count;
        sum += event.field(0).as_unsigned();
    }
};

void emit_counted(std::uint64_t i) {
    VANTIRO_INFO("t::concurrent", "tick", diag::uint("i", i));
}

}  // namespace

TEST_F(Emission, ManyThreadsEmitWhileAConsumerCounts) {
    constexpr int k_threads = 8;
    constexpr std::uint64_t k_per_thread = 20000;
    auto counter = std::make_shared<CountingConsumer>();
    diag::set_global_consumer(counter);
    // The callsite is still unregistered when the threads start: they race to
    // register it, and none of their events may be lost on the way.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            for (std::uint64_t i = 1; i <= k_per_thread; ++i) emit_counted(i);
        });
    }
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(counter->count.load(), k_threads * k_per_thread);
    EXPECT_EQ(counter->sum.load(), k_threads * (k_per_thread * (k_per_thread + 1) / 2));
    EXPECT_EQ(diag::registered_callsite_count(), 1u);
}

TEST_F(Emission, InstallationsDuringConcurrentEmissionKeepEventsApart) {
    constexpr int k_threads = 6;
    constexpr int k_rounds = 200;
    auto global = std::make_shared<CountingConsumer>();
    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    // Each thread installs and removes its own capture repeatedly, while the
    // main thread toggles the global consumer: every thread must
    // see exactly its own events in each scope.
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < k_rounds; ++round) {
                diag::ScopedCapture mine;
                for (int i = 0; i < 5; ++i) emit_counted(static_cast<std::uint64_t>(t));
                for (const auto& e : mine.events()) {
                    if (e.value("i") != std::to_string(t)) ++mismatches;
                }
                if (mine.size() != 5) ++mismatches;
            }
        });
    }
    std::thread toggler([&] {
        while (!stop.load()) {
            diag::set_global_consumer(global);
            emit_counted(0);
            diag::set_global_consumer(nullptr);
        }
    });
    for (auto& th : threads) th.join();
    stop = true;
    toggler.join();
    EXPECT_EQ(mismatches.load(), 0);
}
