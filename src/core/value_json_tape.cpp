#include "core/value_json_tape.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "base/exit_safe_thread_local.hpp"
#include "core/value_text_cache.hpp"

namespace vantiro::core::detail {

namespace {

using base::json::Tape;

constexpr std::size_t kMaxDepth = Tape::kMaxDepth;

// Byte equality of two texts of `n` bytes; keys are short, so most are
// compared with two loads each, without a call.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
    auto load8 = [](const char* p) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    };
    auto load4 = [](const char* p) {
        std::uint32_t w;
        std::memcpy(&w, p, 4);
        return w;
    };
    if (n > 16) return std::memcmp(a, b, n) == 0;
    if (n >= 8) return load8(a) == load8(b) && load8(a + n - 8) == load8(b + n - 8);
    if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// What the reads of one thread keep between them.
struct TapeScratch {
    // The objects of one array (and of one document after another) mostly
    // share their keys, member by member: the key last read at the same
    // depth and member index is tried first, before the key cache.
    static constexpr std::size_t kMemoDepth = 16;
    static constexpr std::size_t kMemoWidth = 16;
    SharedText key_memo[kMemoDepth][kMemoWidth];
};

// Builds Values from the tape in one pass in text order.
class TapeValues {
public:
    TapeValues(Tape& t, ThreadCaches& caches, TapeScratch& scratch)
        : t_(t), key_memo_(scratch.key_memo),
          key_cache_(caches.keys), text_cache_(caches.texts) {}

    bool value(Value& out) {
        std::size_t i = t_.pos();
        out = element(i, t_.depth());
        t_.set_pos(i);
        return ok_ && t_.in_step();
    }

    bool map(ValueMap& out) {
        std::size_t i = t_.pos();
        const std::uint64_t word = t_.word_at(i);
        if (static_cast<char>(word >> 56) != '{' || t_.depth() == kMaxDepth) return false;
        out = members(i, word, t_.depth() + 1);
        t_.set_pos(i);
        return ok_ && t_.in_step();
    }

private:
    SharedText key(std::string_view k, std::size_t depth, std::size_t member) {
        if (depth < TapeScratch::kMemoDepth && member < TapeScratch::kMemoWidth) {
            SharedText& last = key_memo_[depth][member];
            if (last.size() == k.size() && same_bytes(last.data(), k.data(), k.size())) return last;
            if (const SharedText* kept = key_cache_.find(k)) {
                last = *kept;
                return last;
            }
            return SharedText(k);
        }
        if (member >= TextCache::kSlots) return SharedText(k);
        return key_cache_.get(k);
    }

    // `depth`: the arrays and objects open around the element.
    Value element(std::size_t& i, std::size_t depth) {
        const std::uint64_t word = t_.word_at(i);
        switch (static_cast<char>(word >> 56)) {
            case '"': return Value(text_cache_.get(t_.string_at(i++)));
            case 'l': {
                const auto v = static_cast<std::int64_t>(t_.word_at(i + 1));
                // The tape has no sign for zero; the reader reads "-0" as a
                // float.
                const bool negative_zero = v == 0 && t_.literal_is_negative(i);
                i += 2;
                if (negative_zero) return Value(-0.0);
                return Value(v);
            }
            case 'u': {
                const std::uint64_t u = t_.word_at(i + 1);
                i += 2;
                // Beyond the signed range an integer literal reads as a float.
                if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    return Value(static_cast<std::int64_t>(u));
                }
                return Value(static_cast<double>(u));
            }
            case 'd': {
                double d;
                const std::uint64_t bits = t_.word_at(i + 1);
                std::memcpy(&d, &bits, sizeof d);
                i += 2;
                return Value(d);
            }
            case 't': ++i; return Value(true);
            case 'f': ++i; return Value(false);
            case 'n': ++i; return Value();
            case '[':
            case '{':
                if (depth == kMaxDepth) {
                    ok_ = false;  // past the budget: the pull reader's message
                    i = static_cast<std::uint32_t>(word);
                    return Value();
                }
                if (word >> 56 == '[') return array(i, word, depth + 1);
                return Value(members(i, word, depth + 1));
            default:
                ok_ = false;
                ++i;
                return Value();
        }
    }

    Value array(std::size_t& i, std::uint64_t word, std::size_t depth) {
        // The open word holds the index past the closing one and the count
        // of elements (saturated).
        const auto after = static_cast<std::uint32_t>(word);
        const std::size_t count = (word >> 32) & 0xFFFFFF;
        ++i;
        ValueArray items;
        items.reserve(count);
        while (i + 1 < after && ok_) items.push_back(element(i, depth));
        i = after;
        return Value(std::move(items));
    }

    ValueMap members(std::size_t& i, std::uint64_t word, std::size_t depth) {
        const auto after = static_cast<std::uint32_t>(word);
        // The count (saturated) sizes the map once.
        ValueMap::Builder m((word >> 32) & 0xFFFFFF);
        ++i;
        for (std::size_t member = 0; i + 1 < after && ok_; ++member) {
            SharedText k = key(t_.string_at(i), depth, member);
            ++i;
            m.add(std::move(k), element(i, depth));
        }
        i = after;
        return m.finish();
    }

    Tape& t_;
    SharedText (&key_memo_)[TapeScratch::kMemoDepth][TapeScratch::kMemoWidth];
    TextCache& key_cache_;
    TextCache& text_cache_;
    bool ok_ = true;
};

// Runs `build(TapeValues&)` with the calling thread's caches and scratch
// (or ones of its own after the thread's were destroyed).
template <class Build>
bool with_tape_values(Tape& t, Build build) {
    TapeScratch* kept = base::exit_safe_thread_local<TapeScratch>();
    std::unique_ptr<TapeScratch> own;
    if (kept == nullptr) {
        own = std::make_unique<TapeScratch>();
        kept = own.get();
    }
    TapeScratch& scratch = *kept;
    return with_thread_caches([&](ThreadCaches& caches) {
        TapeValues values(t, caches, scratch);
        return build(values);
    });
}

}  // namespace

bool read_value_at(Tape& t, Value& out) {
    return with_tape_values(t, [&](TapeValues& v) { return v.value(out); });
}

bool read_value_map_at(Tape& t, ValueMap& out) {
    return with_tape_values(t, [&](TapeValues& v) { return v.map(out); });
}

std::optional<Value> read_value_tape(std::string_view text) {
    std::optional<Value> out;
    if (!base::json::read_tape_document(text, [&](Tape& t) { return read_value_at(t, out.emplace()); })) {
        return std::nullopt;
    }
    return out;
}

std::optional<ValueMap> read_value_map_tape(std::string_view text) {
    std::optional<ValueMap> out;
    if (!base::json::read_tape_document(text, [&](Tape& t) { return read_value_map_at(t, out.emplace()); })) {
        return std::nullopt;
    }
    return out;
}

}  // namespace vantiro::core::detail
