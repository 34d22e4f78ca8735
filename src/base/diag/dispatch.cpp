// Callsite registration, cached interests, consumer selection and the plain
// logger fallback.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/diag/consumer.hpp"
#include "base/diag/testing.hpp"

namespace vantiro::diag {

namespace detail {

// Registration state of a callsite. The step from unregistered to registering is a
// compare-exchange, so of several threads meeting a new site one links it into the list and the
// others carry on without waiting.
enum : std::uint8_t { kUnregistered = 0, kRegistering = 1, kRegistered = 2 };

// Hands out references so that callers pick the memory order of each load and store. The next link
// is a plain pointer, which is why it is touched only with the registry mutex held.
struct CallsiteAccess {
    static std::atomic<std::uint8_t>& interest(Callsite& site) { return site.interest_; }
    static std::atomic<std::uint8_t>& registration(Callsite& site) { return site.registration_; }
    static Callsite*& next(Callsite& site) { return site.next_; }
};

}  // namespace detail

namespace {

using detail::CallsiteAccess;

// Stands in for a null consumer passed to ScopedConsumer, so a scoped pointer can be dereferenced
// without a check. Its Off hint never raises the maximum level.
class NoopConsumer final : public Consumer {
public:
    Interest register_callsite(const Metadata&) override { return Interest::Never; }
    bool enabled(const Metadata&) override { return false; }
    bool event_enabled(const Event&) override { return false; }
    void on_event(const Event&) override {}
    LevelFilter max_level_hint() const override { return LevelFilter::Off; }
};

// Process-wide state. Never destroyed, so that events emitted while static
// objects are torn down at exit still find it.
struct Registry {
    std::mutex mutex;             // installation, registration, rebuilds
    Callsite* head = nullptr;     // registered callsites
    // Raw pointers: `global` or a ScopedConsumer holds the ownership, so an entry must be erased
    // before its owner lets go. A consumer installed twice has two entries; ending one
    // installation erases one and the other still counts.
    std::vector<Consumer*> live;  // installed consumers, with multiplicity
    LevelFilter cap = LevelFilter::Trace;
    LevelFilter plain_max = LevelFilter::Off;

    std::atomic<std::shared_ptr<Consumer>> global;
    std::atomic<std::shared_ptr<PlainLogger>> plain;
    std::atomic<bool> ever_installed{false};
    // Until the first ScopedConsumer sets this, emission skips the thread state and with it the
    // re-entry check.
    std::atomic<bool> ever_per_thread{false};
    std::shared_ptr<Consumer> noop = std::make_shared<NoopConsumer>();
};

Registry& registry() {
    static Registry* const r = new Registry();
    return *r;
}

struct ThreadState {
    std::shared_ptr<Consumer> scoped;
    bool has_scoped = false;
    bool inside_consumer = false;
};
thread_local ThreadState t_state;

std::uint8_t to_cached(Interest interest) {
    switch (interest) {
        case Interest::Never: return detail::kInterestNever;
        case Interest::Always: return detail::kInterestAlways;
        case Interest::Sometimes: break;
    }
    return detail::kInterestSometimes;
}

// The interest of all installed consumers together: never if none wants the
// callsite, always if every one always does, sometimes otherwise. Lock held.
std::uint8_t combined_interest(Registry& r, const Metadata& metadata) {
    if (r.live.empty()) return detail::kInterestNever;
    std::uint8_t combined = detail::kInterestEmpty;
    for (Consumer* consumer : r.live) {
        std::uint8_t one = detail::kInterestSometimes;
        try {
            one = to_cached(consumer->register_callsite(metadata));
        } catch (...) {
            // A consumer that cannot answer is asked again at each event.
        }
        if (combined == detail::kInterestEmpty) {
            combined = one;
        } else if (combined != one) {
            // Sometimes is final once reached: Always followed by Never gives Sometimes, and a
            // further Always differs from that and leaves it unchanged.
            combined = detail::kInterestSometimes;
        }
    }
    return combined;
}

// Lock held.
void rebuild_locked(Registry& r) {
    for (Callsite* site = r.head; site != nullptr; site = CallsiteAccess::next(*site)) {
        CallsiteAccess::interest(*site).store(combined_interest(r, site->metadata()),
                                              std::memory_order_release);
    }
    // The largest hint wins and the cap then limits it: hints Off and Trace give Trace under a cap
    // of Trace, but Off under a cap of Off. With no consumers the hint stays Off. A consumer whose
    // hint throws counts as Trace, so the failure does not filter out its events.
    LevelFilter hint = LevelFilter::Off;
    for (Consumer* consumer : r.live) {
        LevelFilter one = LevelFilter::Trace;
        try {
            one = consumer->max_level_hint();
        } catch (...) {
        }
        hint = std::max(hint, one);
    }
    detail::g_max_level.store(static_cast<std::uint8_t>(std::min(hint, r.cap)), std::memory_order_relaxed);
}

// Lock held: from now on no event reaches the plain logger.
void mark_installed_locked(Registry& r) {
    r.ever_installed.store(true, std::memory_order_release);
    detail::g_plain_level.store(static_cast<std::uint8_t>(LevelFilter::Off), std::memory_order_relaxed);
}

// Runs `use` with the emitting thread's current consumer. While per-thread
// consumers are in use, a thread already inside its consumer is refused.
template <class Use>
void with_current_consumer(Use&& use) {
    Registry& r = registry();
    if (!r.ever_per_thread.load(std::memory_order_acquire)) {
        // The local shared_ptr keeps the consumer alive through the call even if another thread
        // replaces the global one meanwhile.
        if (const std::shared_ptr<Consumer> global = r.global.load()) use(*global);
        return;
    }
    ThreadState& t = t_state;
    if (t.inside_consumer) return;
    // The flag is cleared by a destructor because `use` may throw and the callers swallow the
    // exception; a flag left set would make this thread drop its later events.
    struct Entered {
        ThreadState& t;
        explicit Entered(ThreadState& s) : t(s) { t.inside_consumer = true; }
        ~Entered() { t.inside_consumer = false; }
    } entered(t);
    if (t.has_scoped) {
        const std::shared_ptr<Consumer> scoped = t.scoped;  // the guard may be replaced by a nested one
        use(*scoped);
    } else if (const std::shared_ptr<Consumer> global = r.global.load()) {
        use(*global);
    }
}

}  // namespace

namespace detail {

// Decides whether an event of this site goes to the consumer, registering the site on first use. A
// cached Never or Always answers at once, while Sometimes asks the emitting thread's current
// consumer. An exception on the way counts as a refusal.
bool interest_slow(Callsite& site) noexcept {
    try {
        auto& interest = CallsiteAccess::interest(site);
        auto& registration = CallsiteAccess::registration(site);
        std::uint8_t cached = interest.load(std::memory_order_acquire);
        if (cached == kInterestEmpty) {
            std::uint8_t expected = kUnregistered;
            if (registration.compare_exchange_strong(expected, kRegistering, std::memory_order_acq_rel)) {
                Registry& r = registry();
                // Linking the site and computing its first interest share one lock, so an
                // installation cannot fall between them. Its rebuild either came earlier, and the
                // new consumer is already in `live`, or comes later and finds the site in the
                // list.
                std::lock_guard lock(r.mutex);
                CallsiteAccess::next(site) = r.head;
                r.head = &site;
                cached = combined_interest(r, site.metadata());
                interest.store(cached, std::memory_order_release);
                registration.store(kRegistered, std::memory_order_release);
            } else {
                // The registering thread may have stored its answer since the first load, so look
                // once more before falling back.
                cached = interest.load(std::memory_order_acquire);
                // Another thread is registering it right now: decide this one event
                // by asking the consumer.
                if (cached == kInterestEmpty) cached = kInterestSometimes;
            }
        }
        if (cached == kInterestNever) return false;
        if (cached == kInterestAlways) return true;
        // Stays false when no consumer gets called: none is installed, or this thread is already
        // inside its own.
        bool enabled = false;
        with_current_consumer([&](Consumer& consumer) { enabled = consumer.enabled(site.metadata()); });
        return enabled;
    } catch (...) {
        return false;
    }
}

// Stays false after the first consumer installation even if that consumer is removed again; only
// reset_diagnostics clears the flag.
bool plain_logger_enabled(const Metadata& metadata) noexcept {
    Registry& r = registry();
    if (r.ever_installed.load(std::memory_order_acquire)) return false;
    try {
        const std::shared_ptr<PlainLogger> logger = r.plain.load();
        return logger != nullptr && logger->enabled(metadata.level, metadata.target);
    } catch (...) {
        return false;
    }
}

// `route` is a set of bits, so one event can take both ways. Each way has its own try block: a
// consumer that throws does not keep the event from the plain logger, and neither failure reaches
// the emitting code.
void deliver(Callsite& site, unsigned route, std::string_view message, const Field* fields,
             std::size_t count) noexcept {
    const Event event(site.metadata(), message, fields, count);
    if ((route & kToConsumer) != 0) {
        try {
            with_current_consumer([&](Consumer& consumer) {
                if (consumer.event_enabled(event)) consumer.on_event(event);
            });
        } catch (...) {
            // A consumer's failure stays with it.
        }
    }
    if ((route & kToPlainLogger) != 0) {
        try {
            if (const std::shared_ptr<PlainLogger> logger = registry().plain.load()) {
                // The record only views this text, so the string has to live until log() returns.
                const std::string text = plain_text(event);
                const Metadata& m = site.metadata();
                logger->log(PlainRecord{m.level, m.target, m.module_path, m.file, m.line, text});
            }
        } catch (...) {
        }
    }
}

}  // namespace detail

void set_global_consumer(std::shared_ptr<Consumer> consumer) {
    Registry& r = registry();
    // Declared before the lock so that it is destroyed after the unlock. If this was the last
    // reference, the old consumer's destructor then runs without the registry mutex and may itself
    // call functions that take it.
    std::shared_ptr<Consumer> previous;
    std::lock_guard lock(r.mutex);
    previous = r.global.exchange(consumer);
    if (previous) {
        const auto it = std::find(r.live.begin(), r.live.end(), previous.get());
        if (it != r.live.end()) r.live.erase(it);
    }
    // Passing null only removes: ever_installed keeps its value, so the plain logger does not come
    // back.
    if (consumer) {
        r.live.push_back(consumer.get());
        mark_installed_locked(r);
    }
    rebuild_locked(r);
}

std::shared_ptr<Consumer> global_consumer() {
    return registry().global.load();
}

ScopedConsumer::ScopedConsumer(std::shared_ptr<Consumer> consumer)
    : consumer_(consumer ? std::move(consumer) : registry().noop),
      previous_(t_state.scoped),
      previous_set_(t_state.has_scoped) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.ever_per_thread.store(true, std::memory_order_release);
    t_state.scoped = consumer_;
    t_state.has_scoped = true;
    r.live.push_back(consumer_.get());
    mark_installed_locked(r);
    rebuild_locked(r);
}

// Puts back what the constructor saved, which is why reverse order matters: if guard B was created
// inside guard A, destroying B first brings A's consumer back. consumer_ is a member, so its
// reference is released after the body, once the lock is gone.
ScopedConsumer::~ScopedConsumer() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    t_state.scoped = previous_;
    t_state.has_scoped = previous_set_;
    const auto it = std::find(r.live.begin(), r.live.end(), consumer_.get());
    // The entry can be missing if reset_diagnostics emptied the list while this guard lived.
    if (it != r.live.end()) r.live.erase(it);
    rebuild_locked(r);
}

// The cap is stored apart from the hints, so lowering it loses nothing: with a hint of Trace, a
// cap of Off gives Off and a later cap of Trace gives Trace again.
void set_max_level(LevelFilter cap) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.cap = cap;
    rebuild_locked(r);
}

LevelFilter max_level() {
    return static_cast<LevelFilter>(detail::g_max_level.load(std::memory_order_relaxed));
}

// Takes the same lock as consumer installation, so ever_installed cannot change between the load
// and the store of the level. Otherwise a logger set at that moment could reopen a level that the
// installation had just turned off.
void set_plain_logger(std::shared_ptr<PlainLogger> logger, LevelFilter max) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.plain.store(std::move(logger));
    r.plain_max = max;
    const bool ever = r.ever_installed.load(std::memory_order_acquire);
    detail::g_plain_level.store(static_cast<std::uint8_t>(ever ? LevelFilter::Off : max),
                                std::memory_order_relaxed);
}

bool consumer_ever_installed() {
    return registry().ever_installed.load(std::memory_order_acquire);
}

void rebuild_interests() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    rebuild_locked(r);
}

std::size_t registered_callsite_count() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::size_t count = 0;
    for (Callsite* site = r.head; site != nullptr; site = CallsiteAccess::next(*site)) ++count;
    return count;
}

namespace testing {

// Returns the facility to its initial state. Each site is unlinked and marked unregistered, so its
// next pass through interest_slow registers it anew; with the old registered mark it would stay
// outside the list and be missed by rebuilds.
void reset_diagnostics() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (Callsite* site = r.head; site != nullptr;) {
        // Saved first, because the link is cleared on the next line.
        Callsite* next = CallsiteAccess::next(*site);
        CallsiteAccess::next(*site) = nullptr;
        CallsiteAccess::interest(*site).store(detail::kInterestEmpty, std::memory_order_release);
        CallsiteAccess::registration(*site).store(detail::kUnregistered, std::memory_order_release);
        site = next;
    }
    r.head = nullptr;
    r.global.store(nullptr);
    r.plain.store(nullptr);
    r.live.clear();
    r.cap = LevelFilter::Trace;
    r.plain_max = LevelFilter::Off;
    r.ever_installed.store(false, std::memory_order_release);
    r.ever_per_thread.store(false, std::memory_order_release);
    // Resets the calling thread only; thread_local state of other threads keeps its scoped
    // consumer.
    t_state = ThreadState{};
    detail::g_max_level.store(static_cast<std::uint8_t>(LevelFilter::Off), std::memory_order_relaxed);
    detail::g_plain_level.store(static_cast<std::uint8_t>(LevelFilter::Off), std::memory_order_relaxed);
}

}  // namespace testing
}  // namespace vantiro::diag
