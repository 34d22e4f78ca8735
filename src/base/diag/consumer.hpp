#pragma once
// Receiving diagnostic events: the consumer and plain-logger interfaces and
// their installation. The engine installs nothing; the embedding application
// (or a test) decides whether events are collected and where they go.
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/diag/event.hpp"

namespace vantiro::diag {

enum class Interest : std::uint8_t { Never, Sometimes, Always };

// An event consumer. Called from any thread, concurrently: implementations
// must be thread-safe. register_callsite may be called several times for a
// callsite (again whenever interests are rebuilt); it and max_level_hint run
// under the facility's installation lock and must neither emit events nor
// install or remove consumers.
class Consumer {
public:
    virtual ~Consumer() = default;

    // Cached per callsite: Never drops the callsite's events after the level
    // gate, Always admits them, Sometimes asks enabled() on every emission.
    virtual Interest register_callsite(const Metadata& metadata) {
        return enabled(metadata) ? Interest::Always : Interest::Never;
    }
    virtual bool enabled(const Metadata& metadata) {
        (void)metadata;
        return true;
    }
    // Last look at a concrete event before it is received.
    virtual bool event_enabled(const Event& event) {
        (void)event;
        return true;
    }
    virtual void on_event(const Event& event) = 0;
    // The most verbose level this consumer wants; the process-wide maximum
    // level never exceeds the largest hint of the installed consumers.
    virtual LevelFilter max_level_hint() const { return LevelFilter::Trace; }
};

// One text record for the plain logger.
struct PlainRecord {
    Level level;
    std::string_view target;
    std::string_view module_path;
    std::string_view file;
    std::uint32_t line;
    std::string_view text;  // message, then " name=value" per field
};

// A line-oriented logger that receives events only while no consumer has ever
// been installed in the process. Called concurrently; must be thread-safe.
class PlainLogger {
public:
    virtual ~PlainLogger() = default;
    virtual bool enabled(Level level, std::string_view target) = 0;
    virtual void log(const PlainRecord& record) = 0;
};

// Installs (or, with nullptr, removes) the process-wide consumer. Installing
// a consumer turns the plain logger off for the rest of the process.
void set_global_consumer(std::shared_ptr<Consumer> consumer);
std::shared_ptr<Consumer> global_consumer();

// Installs a consumer for the current thread for the guard's lifetime; while
// it lives, events emitted on this thread go to it instead of the global one.
// Guards nest and must be destroyed on their own thread in reverse order. A
// null consumer hides the global one on this thread. While per-thread
// consumers are in use, an event emitted on a thread that is already inside
// its consumer is dropped.
class ScopedConsumer {
public:
    explicit ScopedConsumer(std::shared_ptr<Consumer> consumer);
    ~ScopedConsumer();
    ScopedConsumer(const ScopedConsumer&) = delete;
    ScopedConsumer& operator=(const ScopedConsumer&) = delete;

private:
    std::shared_ptr<Consumer> consumer_;
    std::shared_ptr<Consumer> previous_;
    bool previous_set_;
};

// The process-wide maximum level is the smaller of this cap (initially Trace)
// and the largest max_level_hint of the installed consumers; with no consumer
// installed it is Off, so every event stops at the first compare.
void set_max_level(LevelFilter cap);
LevelFilter max_level();

// The plain logger and its own maximum level (initially none and Off).
void set_plain_logger(std::shared_ptr<PlainLogger> logger, LevelFilter max_level);

// Whether any consumer (global or per-thread) has ever been installed.
bool consumer_ever_installed();

// Asks the installed consumers again for their interest in every registered
// callsite, and recomputes the maximum level. Installation does this itself;
// a consumer whose filtering changes calls it.
void rebuild_interests();

// Callsites registered so far (those that passed the level gate at least once).
std::size_t registered_callsite_count();

}  // namespace vantiro::diag
