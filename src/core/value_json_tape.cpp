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
    // The first, middle and last byte are all the bytes of up to three.
    if (n == 0) return true;
    return a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1];
}

// What the reads of one thread keep between them.
struct TapeScratch {
    // The objects of one array (and of one document after another) mostly
    // share their keys, member by member: the key last read at the same
    // depth and member index is tried first, before the key cache. One that
    // keeps recurring there is interned, which spares the atomic counting
    // of its handles.
    static constexpr std::size_t kMemoDepth = 16;
    static constexpr std::size_t kMemoWidth = ValueMap::Builder::kMaxOrdered;
    SharedText key_memo[kMemoDepth][kMemoWidth];
    std::uint8_t memo_hits[kMemoDepth][kMemoWidth] = {};
    // So do many of their text values (kinds, flags, names of a few
    // things): the text cache's last text given for the same member, tried
    // first the same way.
    SharedText text_memo[kMemoDepth][kMemoWidth];
    std::uint8_t text_memo_hits[kMemoDepth][kMemoWidth] = {};
    // Other members hold a text of their own in every object (names, ids,
    // messages), which the text cache would only look up in vain: after
    // kOneOffAfter misses in a row at a member, its texts are made without
    // the cache, which is still asked once in a while, in case they start
    // to recur.
    static constexpr std::uint8_t kOneOffAfter = 4;
    std::uint8_t text_misses[kMemoDepth][kMemoWidth] = {};

    // The key order of the last object read at each depth, for the next one
    // there whose keys are the same (every one found in the memo): valid
    // only while the memo holds, at member indexes 0..size-1, the keys it
    // was taken from. It is unset while an object at its depth is read, so
    // that a read given up half way (an allocation failing) leaves none.
    struct Shape {
        bool valid = false;
        bool ascending = false;
        std::uint8_t size = 0;
        std::uint8_t order[kMemoWidth] = {};
    };
    Shape shapes[kMemoDepth];
};

// Builds Values from the tape in one pass in text order.
class TapeValues {
public:
    TapeValues(Tape& t, ThreadCaches& caches, TapeScratch& scratch)
        : t_(t), scratch_(scratch), key_cache_(caches.keys), text_cache_(caches.texts) {}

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
    // How a key was found in the memo.
    enum class Memo : std::uint8_t {
        Hit,      // the memo held it
        Kept,     // the memo holds it now (from the key cache)
        Missed,   // the memo does not hold it
    };

    // A key of an object at `depth` with few enough members for the memo.
    [[gnu::always_inline]] SharedText memo_key(std::string_view k, std::size_t depth, std::size_t member,
                                               Memo& how) {
        SharedText& last = scratch_.key_memo[depth][member];
        std::uint8_t& hits = scratch_.memo_hits[depth][member];
        if (last.size() == k.size() && same_bytes(last.data(), k.data(), k.size())) {
            how = Memo::Hit;
            if (hits < kInternAfterHits && ++hits == kInternAfterHits) last = SharedText::interned(k);
            return last;
        }
        if (const SharedText* kept = key_cache_.find(k)) {
            how = Memo::Kept;
            last = *kept;
            hits = 0;
            return last;
        }
        how = Memo::Missed;
        return SharedText(k);
    }

    // The value at the tape's index `i` (moved past it). Most scalars are
    // read here, without the call to element(), which only the values that
    // nest, texts, zeros (for their sign) and unsigned integers need.
    [[gnu::always_inline]] Value item(std::size_t& i, std::size_t depth) {
        const std::uint64_t word = t_.word_at(i);
        switch (static_cast<char>(word >> 56)) {
            case 'l': {
                const auto v = static_cast<std::int64_t>(t_.word_at(i + 1));
                if (v == 0) return element(i, depth);
                i += 2;
                return Value(v);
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
            default: return element(i, depth);
        }
    }

    // The value of a member at `depth` of an object with few enough
    // members for the memo, at the tape's index `i` (moved past it).
    [[gnu::always_inline]] Value member_value(std::size_t& i, std::size_t depth, std::size_t member) {
        t_.prefetch_ahead(i);
        if (t_.type_at(i) != '"') return item(i, depth);
        const std::string_view text = t_.string_at(i++);
        SharedText& last = scratch_.text_memo[depth][member];
        std::uint8_t& hits = scratch_.text_memo_hits[depth][member];
        std::uint8_t& misses = scratch_.text_misses[depth][member];
        if (last.size() == text.size() && same_bytes(last.data(), text.data(), text.size())) {
            if (hits < kInternAfterHits && ++hits == kInternAfterHits) last = SharedText::interned(text);
            misses = 0;
            return Value(last);
        }
        // Counting on from kOneOffAfter, the count wraps to 0 after a few
        // hundred texts, and the cache is asked again.
        if (misses >= TapeScratch::kOneOffAfter && ++misses != 0) return Value(SharedText(text));
        if (const SharedText* kept = text_cache_.find(text)) {
            last = *kept;
            hits = 0;
            misses = 0;
            return Value(last);
        }
        if (misses < TapeScratch::kOneOffAfter) ++misses;
        return Value(SharedText(text));
    }

    // A key of any other object.
    SharedText other_key(std::string_view k, std::size_t member) {
        if (member >= TextCache::kSlots) return SharedText(k);
        return key_cache_.get(k);
    }
    // `depth`: the arrays and objects open around the element.
    Value element(std::size_t& i, std::size_t depth) {
        t_.prefetch_ahead(i);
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
            case 'd':
            case 't':
            case 'f':
            case 'n': return item(i, depth);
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
        while (i + 1 < after && ok_) {
            t_.prefetch_ahead(i);
            items.push_back(item(i, depth));
        }
        i = after;
        return Value(std::move(items));
    }

    ValueMap members(std::size_t& i, std::uint64_t word, std::size_t depth) {
        // The count (saturated) sizes the map once.
        const std::size_t count = (word >> 32) & 0xFFFFFF;
        if (depth >= TapeScratch::kMemoDepth || count > TapeScratch::kMemoWidth) {
            return wide_members(i, word, depth, count);
        }
        return record_members(i, word, depth, count);
    }

    // An object too deep for the memo or too wide for an order.
    ValueMap wide_members(std::size_t& i, std::uint64_t word, std::size_t depth, std::size_t count) {
        const auto after = static_cast<std::uint32_t>(word);
        ValueMap::Builder m(count);
        ++i;
        const bool memo = depth < TapeScratch::kMemoDepth;
        // Its first keys still go through the memo, which the depth's order
        // then no longer matches.
        if (memo) scratch_.shapes[depth].valid = false;
        for (std::size_t member = 0; i + 1 < after && ok_; ++member) {
            Memo how;
            SharedText k = memo && member < TapeScratch::kMemoWidth ? memo_key(t_.string_at(i), depth, member, how)
                                                                    : other_key(t_.string_at(i), member);
            ++i;
            m.add(std::move(k), element(i, depth));
        }
        i = after;
        return m.finish();
    }

    // An object with few enough members for the memo and an order.
    ValueMap record_members(std::size_t& i, std::uint64_t word, std::size_t depth, std::size_t count) {
        const auto after = static_cast<std::uint32_t>(word);
        ValueMap::Builder m(count);
        ++i;
        TapeScratch::Shape& shape = scratch_.shapes[depth];
        // With the last object's order at hand, if the keys all are its
        // keys, its order sorts them without a comparison.
        const bool expected = shape.valid && shape.size == count;
        shape.valid = false;
        bool all_hit = true;
        bool all_kept = true;
        for (std::size_t member = 0; i + 1 < after && ok_; ++member) {
            Memo how;
            SharedText k = memo_key(t_.string_at(i), depth, member, how);
            all_hit = all_hit && how == Memo::Hit;
            all_kept = all_kept && how != Memo::Missed;
            ++i;
            // Placed in key order below, after one sort at most.
            m.add_unchecked(std::move(k), member_value(i, depth, member));
        }
        i = after;
        const std::size_t n = m.size();
        if (expected && all_hit && n == shape.size) {
            shape.valid = true;
            return m.finish_in_order(shape.ascending ? nullptr : shape.order);
        }
        std::uint8_t order[TapeScratch::kMemoWidth];
        if (!m.key_order(order)) return m.finish();  // keys repeated: the last one wins
        bool ascending = true;
        for (std::size_t k = 0; k < n; ++k) ascending = ascending && order[k] == k;
        // The memo now holds these keys only if each was found there or in
        // the key cache.
        if (all_kept) {
            shape.size = static_cast<std::uint8_t>(n);
            shape.ascending = ascending;
            std::memcpy(shape.order, order, n);
            shape.valid = true;
        }
        return m.finish_in_order(ascending ? nullptr : order);
    }

    Tape& t_;
    TapeScratch& scratch_;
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
