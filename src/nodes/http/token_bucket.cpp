/*
 * Turns a rate and a burst into a capacity and a period, and credits tokens from elapsed time
 * whenever one is asked for, so no background timer is needed.
 */
#include "nodes/http/token_bucket.hpp"

#include <algorithm>

namespace vantiro::nodes::http {

BucketSettings bucket_settings(double rate, std::uint32_t burst) {
    double r = std::isnan(rate) ? 0.0 : std::ceil(rate);
    // The clamp brings infinity and huge rates into range before the integer cast. A rate of 2.5
    // has become 3 here, which gives a period of 333,333,333 ns.
    r = std::clamp(r, 0.0, 4294967295.0);
    const auto whole = static_cast<std::uint64_t>(r);
    BucketSettings s;
    s.capacity = burst == 0 ? 1 : burst;
    s.period = whole <= 1 ? std::chrono::nanoseconds(1'000'000'000)
                          : std::chrono::nanoseconds(std::max<std::uint64_t>(1, 1'000'000'000ULL / whole));
    return s;
}

// The caller must hold the mutex.
void TokenBucket::refill(Clock::time_point now) {
    // `now` is read before the lock is taken, so another taker may already have moved `last_` past
    // it.
    if (now <= last_) return;
    const auto gained = static_cast<std::uint64_t>((now - last_) / settings_.period);
    if (gained == 0) return;
    if (tokens_ + gained >= settings_.capacity) {
        tokens_ = settings_.capacity;
        last_ = now;
    } else {
        tokens_ += gained;
        // Advances by whole periods only, so the remainder counts towards the next token: with a
        // period of 100 ms, 250 ms add 2 tokens and 50 ms stay in hand. A bucket that fills up
        // drops the remainder instead.
        last_ += settings_.period * gained;
    }
}

bool TokenBucket::try_take(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    refill(now);
    if (tokens_ == 0) return false;
    --tokens_;
    return true;
}

void TokenBucket::reset_if_changed(const BucketSettings& settings, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (settings == settings_) return;
    settings_ = settings;
    tokens_ = settings.capacity;
    last_ = now;
}

}  // namespace vantiro::nodes::http
