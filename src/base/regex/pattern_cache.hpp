#pragma once
// A bounded cache of compiled RE2 patterns, shared by the threads of a
// component. A pattern is compiled once while it stays cached; one that does
// not compile is remembered with the engine's error text, so it is not
// compiled again either. When full, the least recently used pattern makes
// room, so patterns taken from workflow data cannot grow it without end.
// RE2 matches in linear time: no pattern can hang a caller.
#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace re2 {
class RE2;
}

namespace vantiro::base {

class PatternCache {
public:
    // The outcome of compiling one pattern: `compiled` when it compiled,
    // else null and `error` holds the engine's message.
    struct Outcome {
        std::shared_ptr<const re2::RE2> compiled;
        std::string error;
    };

    explicit PatternCache(std::size_t capacity) : capacity_(capacity) {}

    // Lookup, a compile on a miss and the insert happen under one lock; the
    // caller matches on its own copy, outside the lock. Thread-safe.
    Outcome get(std::string_view pattern);

    std::size_t compiles() const noexcept { return compiles_.load(std::memory_order_relaxed); }
    std::size_t size();

private:
    using Entry = std::pair<std::string, Outcome>;
    const std::size_t capacity_;
    std::mutex mutex_;
    std::list<Entry> order_;  // most recently used first; guarded by mutex_
    // Keys view the texts held by order_'s entries, which never move.
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // guarded by mutex_
    std::atomic<std::size_t> compiles_{0};
};

}  // namespace vantiro::base
