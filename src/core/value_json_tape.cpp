#include "core/value_json_tape.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <simdjson.h>

#include "base/json/reader.hpp"
#include "core/value_text_cache.hpp"

namespace vantiro::core::detail {

namespace {

// The pull reader allows this many arrays and objects open at once. The
// walk holds texts to it; simdjson, which counts some shapes one deeper, is
// given a little more, so that it refuses only what is far too deep.
constexpr std::size_t kMaxDepth = base::json::Reader::kDepthBudget - 1;
constexpr std::size_t kParserDepth = kMaxDepth + 2;
// A parser's buffers grow to the largest text it read (several times its
// size) and making them anew costs a fault per page, more than the parse.
// Parsers are lent from a small process-wide pool instead of one per thread,
// which bounds what stays pinned: at most this many, each for texts up to
// this size (a parser that read a larger one is freed after it).
constexpr std::size_t kKeptParsers = 4;
constexpr std::size_t kKeptTextBytes = std::size_t{16} << 20;

// The text with the zeroed bytes simdjson may read past its end.
class PaddedText {
public:
    std::string_view copy(std::string_view text) {
        const std::size_t need = text.size() + simdjson::SIMDJSON_PADDING;
        if (need > capacity_) {
            bytes_ = std::make_unique_for_overwrite<char[]>(need);
            capacity_ = need;
        }
        std::memcpy(bytes_.get(), text.data(), text.size());
        std::memset(bytes_.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
        return {bytes_.get(), text.size()};
    }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t capacity_ = 0;
};

// A parser with the buffers of one read.
struct TapeParser {
    TapeParser() {}  // not an aggregate: the parser's constructor is explicit

    simdjson::dom::parser parser;
    PaddedText padded;
    // Keys and values of the open objects, innermost last.
    std::vector<SharedText> keys;
    std::vector<Value> values;
    bool ready = false;

    bool prepare() {
        if (!ready) ready = parser.allocate(4096, kParserDepth) == simdjson::SUCCESS;
        return ready;
    }
    bool worth_keeping() const { return ready && parser.capacity() <= kKeptTextBytes; }
    // The stacks are kept as wide as an object of a few hundred thousand
    // members needs; wider ones are freed after the read.
    void trim() {
        constexpr std::size_t kKeepBytes = std::size_t{8} << 20;
        if (values.capacity() * sizeof(Value) > kKeepBytes) std::vector<Value>().swap(values);
        if (keys.capacity() * sizeof(SharedText) > kKeepBytes) std::vector<SharedText>().swap(keys);
    }
};

class ParserPool {
public:
    // Giving a parser back never allocates (it runs in a destructor).
    ParserPool() { idle_.reserve(kKeptParsers); }

    std::unique_ptr<TapeParser> take() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                std::unique_ptr<TapeParser> p = std::move(idle_.back());
                idle_.pop_back();
                return p;
            }
        }
        return std::make_unique<TapeParser>();
    }
    void give_back(std::unique_ptr<TapeParser> p) {
        p->keys.clear();
        p->values.clear();
        p->trim();
        if (!p->worth_keeping()) return;
        std::lock_guard lock(mutex_);
        if (idle_.size() < kKeptParsers) idle_.push_back(std::move(p));
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<TapeParser>> idle_;
};

// Never destroyed: reads may run from destructors at the process's exit.
ParserPool& parser_pool() {
    static ParserPool* pool = new ParserPool;
    return *pool;
}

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

// Builds Values from a parsed tape, in one pass in text order.
class TapeWalk {
public:
    TapeWalk(const simdjson::dom::parser& parser, std::string_view text, TapeParser& stacks, ThreadCaches& caches)
        : tape_(parser.doc.tape.get()),
          strings_(parser.doc.string_buf.get()),
          text_(text),
          structurals_(parser.implementation->structural_indexes.get()),
          structural_count_(parser.implementation->n_structural_indexes),
          keys_(stacks.keys),
          values_(stacks.values),
          key_cache_(caches.keys),
          text_cache_(caches.texts) {}

    // The root value; false in `ok` when the text must go to the pull reader.
    Value root(bool& ok) {
        std::size_t i = 1;  // after the root word
        Value v = element(i, 0);
        ok = ok_;
        return v;
    }
    bool root_is_object() const { return type_at(1) == '{'; }

private:
    static constexpr std::uint64_t kPayload = simdjson::internal::JSON_VALUE_MASK;

    char type_at(std::size_t i) const { return static_cast<char>(tape_[i] >> 56); }
    std::string_view string_at(std::uint64_t offset) const {
        std::uint32_t n;
        std::memcpy(&n, strings_ + offset, sizeof n);
        return {reinterpret_cast<const char*>(strings_ + offset + sizeof n), n};
    }

    // The objects of one array mostly share their keys, member by member:
    // the key last read at the same depth and member index is tried first,
    // before the key cache.
    static constexpr std::size_t kMemoDepth = 16;
    static constexpr std::size_t kMemoWidth = 16;

    SharedText key(std::string_view k, std::size_t depth, std::size_t member) {
        if (depth < kMemoDepth && member < kMemoWidth) {
            SharedText& last = key_memo_[depth][member];
            if (last.size() == k.size() && same_bytes(last.data(), k.data(), k.size())) return last;
            if (const SharedText* kept = key_cache_.find(k)) {
                last = *kept;
                return last;
            }
            return SharedText(k);
        }
        return key_cache_.get(k);
    }

    Value element(std::size_t& i, std::size_t depth) {
        const std::uint64_t word = tape_[i];
        switch (static_cast<char>(word >> 56)) {
            case '"': ++i; return Value(text_cache_.get(string_at(word & kPayload)));
            case 'l': {
                const auto v = static_cast<std::int64_t>(tape_[i + 1]);
                // The tape has no sign for zero; the reader reads "-0" as a
                // float.
                const bool negative_zero = v == 0 && literal_is_negative(i);
                i += 2;
                if (negative_zero) return Value(-0.0);
                return Value(v);
            }
            case 'u': {
                const std::uint64_t u = tape_[i + 1];
                i += 2;
                // Beyond the signed range an integer literal reads as a float.
                if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    return Value(static_cast<std::int64_t>(u));
                }
                return Value(static_cast<double>(u));
            }
            case 'd': {
                double d;
                std::memcpy(&d, &tape_[i + 1], sizeof d);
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
                return object(i, word, depth + 1);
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
        const std::size_t count = (word >> 32) & simdjson::internal::JSON_COUNT_MASK;
        ++i;
        ValueArray items;
        items.reserve(count);
        while (i + 1 < after && ok_) items.push_back(element(i, depth));
        i = after;
        return Value(std::move(items));
    }

    Value object(std::size_t& i, std::uint64_t word, std::size_t depth) {
        const auto after = static_cast<std::uint32_t>(word);
        const std::size_t keys_base = keys_.size();
        const std::size_t values_base = values_.size();
        // The count (saturated) sizes the stacks once for a wide object.
        const std::size_t count = (word >> 32) & simdjson::internal::JSON_COUNT_MASK;
        if (keys_.capacity() - keys_base < count) keys_.reserve(keys_base + count);
        if (values_.capacity() - values_base < count) values_.reserve(values_base + count);
        ++i;
        while (i + 1 < after && ok_) {
            keys_.push_back(key(string_at(tape_[i] & kPayload), depth, keys_.size() - keys_base));
            ++i;
            values_.push_back(element(i, depth));
        }
        i = after;
        const std::size_t n = keys_.size() - keys_base;
        ValueMap m = ValueMap::from_columns(std::span<SharedText>(keys_.data() + keys_base, n),
                                            std::span<Value>(values_.data() + values_base, n));
        keys_.resize(keys_base);
        values_.resize(values_base);
        return Value(std::move(m));
    }

    // Whether the number at tape index `at` was written with a minus sign,
    // from the text at its structural index. Tape words and structural
    // indexes are walked side by side from where the last call stopped:
    // every tape word but the root's has one structural index, and the
    // commas and colons between are the only others. Calls come in text
    // order.
    bool literal_is_negative(std::size_t at) {
        while (tape_at_ <= at) {
            const char type = type_at(tape_at_);
            if (type == 'r') {
                ++tape_at_;
                continue;
            }
            while (structural_at_ < structural_count_ &&
                   (text_[structurals_[structural_at_]] == ',' || text_[structurals_[structural_at_]] == ':')) {
                ++structural_at_;
            }
            if (structural_at_ >= structural_count_) {
                ok_ = false;  // out of step: leave it to the pull reader
                return false;
            }
            const bool negative = text_[structurals_[structural_at_]] == '-';
            ++structural_at_;
            const std::size_t at_word = tape_at_;
            tape_at_ += (type == 'l' || type == 'u' || type == 'd') ? 2 : 1;
            if (at_word == at) return negative;
        }
        ok_ = false;
        return false;
    }

    const std::uint64_t* tape_;
    const std::uint8_t* strings_;
    std::string_view text_;
    const std::uint32_t* structurals_;
    std::uint32_t structural_count_;
    std::vector<SharedText>& keys_;
    std::vector<Value>& values_;
    TextCache& key_cache_;
    TextCache& text_cache_;
    std::size_t tape_at_ = 0;
    std::uint32_t structural_at_ = 0;
    bool ok_ = true;
    SharedText key_memo_[kMemoDepth][kMemoWidth];
};

// Parses `text` and hands the walk over its tape to `build`; nothing when
// simdjson refuses the text.
template <class Build>
auto with_tape(std::string_view text, Build build) -> decltype(build(std::declval<TapeWalk&>())) {
    // Short texts, texts beyond simdjson's size limit and texts with a
    // leading byte order mark (the pull reader's to refuse, whatever
    // simdjson would make of it) go to the pull reader.
    if (text.size() < kTapeMinBytes || text.size() > simdjson::SIMDJSON_MAXSIZE_BYTES - simdjson::SIMDJSON_PADDING ||
        text.starts_with("\xEF\xBB\xBF")) {
        return {};
    }
    // Whatever way the read ends (allocation may throw), the parser goes
    // back to the pool.
    struct Lent {
        std::unique_ptr<TapeParser> p = parser_pool().take();
        ~Lent() { parser_pool().give_back(std::move(p)); }
    } lent;
    TapeParser& p = *lent.p;
    if (!p.prepare()) return {};
    const std::string_view padded = p.padded.copy(text);
    auto doc = p.parser.parse(padded.data(), padded.size(), false);
    if (doc.error() != simdjson::SUCCESS) return {};
    return with_thread_caches([&](ThreadCaches& caches) {
        TapeWalk walk(p.parser, padded, p, caches);
        return build(walk);
    });
}

}  // namespace

std::optional<Value> read_value_tape(std::string_view text) {
    return with_tape(text, [](TapeWalk& walk) -> std::optional<Value> {
        bool ok = false;
        Value v = walk.root(ok);
        if (!ok) return std::nullopt;
        return v;
    });
}

std::optional<ValueMap> read_value_map_tape(std::string_view text) {
    return with_tape(text, [](TapeWalk& walk) -> std::optional<ValueMap> {
        if (!walk.root_is_object()) return std::nullopt;
        bool ok = false;
        Value v = walk.root(ok);
        if (!ok) return std::nullopt;
        return std::move(v.as_object());
    });
}

}  // namespace vantiro::core::detail
