#pragma once
// LeakDetector: a table of connection checkouts, each with the moment it
// began and where it happened, and the report of every checkout held at
// least `threshold` (a potential connection leak). Thread-safe; shared by
// its owner and the background check (every 30 s, see start_background).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vantiro::tarnwell {

struct LeakRecord {
    std::chrono::nanoseconds held;
    std::uint64_t checkout_id;
    std::string location;
};

class LeakDetector {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // `now` defaults to the monotonic clock; tests inject their own.
    explicit LeakDetector(std::chrono::nanoseconds threshold, Clock now = {});

    // A new id (1, 2, 3, ... never reused) for a checkout at `location`.
    std::uint64_t checkout(std::string_view location);
    // Forgets the checkout; unknown ids are ignored.
    void checkin(std::uint64_t id);
    // Every checkout held >= threshold (exactly the threshold counts).
    std::vector<LeakRecord> check_leaks() const;
    std::size_t active_count() const;
    std::chrono::nanoseconds threshold() const noexcept { return threshold_; }
    // One check as the background task makes it: a WARN event per record and
    // one with the total when there is any. Returns the records' count.
    std::size_t report_leaks() const;

private:
    struct Entry {
        std::chrono::steady_clock::time_point at;
        std::string location;
    };
    std::chrono::nanoseconds threshold_;
    Clock now_;
    std::atomic<std::uint64_t> next_id_{1};
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Entry> checkouts_;
};

}  // namespace vantiro::tarnwell
