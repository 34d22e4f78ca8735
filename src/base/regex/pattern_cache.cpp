/*
 * Looks patterns up in a map over a recency list, compiling and storing on a miss and evicting
 * from the tail.
 */
#include "base/regex/pattern_cache.hpp"

#include <re2/re2.h>

namespace vantiro::base {

PatternCache::Outcome PatternCache::get(std::string_view pattern) {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(pattern); it != index_.end()) {
        // Splicing relinks the node, so the iterator kept in `index_` stays valid.
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
    }
    re2::RE2::Options options;  // UTF-8, Perl-like syntax without back-references
    options.set_log_errors(false);
    auto compiled = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    compiles_.fetch_add(1, std::memory_order_relaxed);
    Outcome outcome;
    if (compiled->ok()) {
        outcome.compiled = std::move(compiled);
    } else {
        outcome.error = compiled->error();
    }
    order_.emplace_front(std::string(pattern), outcome);
    index_.emplace(order_.front().first, order_.begin());
    if (order_.size() > capacity_) {
        // The key views the text of the last entry, so it must leave the index before that entry
        // is destroyed.
        index_.erase(order_.back().first);
        order_.pop_back();
    }
    return outcome;
}

std::size_t PatternCache::size() {
    std::lock_guard lock(mutex_);
    return order_.size();
}

}  // namespace vantiro::base
