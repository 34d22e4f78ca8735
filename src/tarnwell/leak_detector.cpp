/*
 * Keeps the open checkouts in a map under one mutex, adding an entry on checkout and erasing it on
 * checkin. Entries that have reached the threshold are copied out by check_leaks, and report_leaks
 * turns those copies into log events. Logging starts after the mutex is released, so slow log
 * output does not hold up checkouts.
 */
#include "tarnwell/leak_detector.hpp"

#include "base/diag/event.hpp"

namespace vantiro::tarnwell {

LeakDetector::LeakDetector(std::chrono::nanoseconds threshold, Clock now)
    : threshold_(threshold), now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::uint64_t LeakDetector::checkout(std::string_view location) {
    // Relaxed order is enough because the counter only has to give distinct ids; mutex_ orders
    // access to the map itself.
    const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
    Entry entry{now_(), std::string(location)};
    std::lock_guard lock(mutex_);
    checkouts_.emplace(id, std::move(entry));
    return id;
}

void LeakDetector::checkin(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    checkouts_.erase(id);
}

std::vector<LeakRecord> LeakDetector::check_leaks() const {
    const auto now = now_();
    std::vector<LeakRecord> out;
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : checkouts_) {
        // The clock is read before the lock is taken, so an entry stamped after `now` may already
        // be in the map. It counts as held for zero time instead of a negative one.
        const auto held = entry.at > now ? std::chrono::nanoseconds(0)
                                         : std::chrono::duration_cast<std::chrono::nanoseconds>(now - entry.at);
        if (held >= threshold_) out.push_back(LeakRecord{held, id, entry.location});
    }
    return out;
}

std::size_t LeakDetector::active_count() const {
    std::lock_guard lock(mutex_);
    return checkouts_.size();
}

std::size_t LeakDetector::report_leaks() const {
    const auto leaks = check_leaks();
    // Whole seconds, rounded down for the log text: a threshold of 1500 ms shows as 1s, while
    // check_leaks compares the exact nanoseconds.
    const auto threshold_secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(threshold_).count());
    for (const auto& leak : leaks) {
        const auto held = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(leak.held).count());
        VANTIRO_EVENT_FMT(diag::Level::Warn, "vantiro_tarnwell::leak_detector",
                          "Potential connection leak detected: connection held for {}s (threshold: {}s) at '{}'",
                          (held, threshold_secs, leak.location), diag::uint("checkout_id", leak.checkout_id),
                          diag::uint("held_secs", held), diag::str("location", leak.location),
                          diag::uint("threshold_secs", threshold_secs));
    }
    if (!leaks.empty()) {
        VANTIRO_WARN("vantiro_tarnwell::leak_detector", "Total potential connection leaks detected",
                     diag::uint("leak_count", leaks.size()));
    }
    return leaks.size();
}

}  // namespace vantiro::tarnwell
