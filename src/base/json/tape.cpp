#include "base/json/tape.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <simdjson.h>

namespace vantiro::base::json {

namespace {

static_assert(Tape::kMaxDepth + 1 == Reader::kDepthBudget);
static_assert(simdjson::internal::JSON_VALUE_MASK == (std::uint64_t{1} << 56) - 1);
static_assert(simdjson::internal::JSON_COUNT_MASK == 0xFFFFFF);

// simdjson counts some shapes one deeper than the reader does; it is given a
// little more than the budget, so that it refuses only what is far too deep.
constexpr std::size_t kParserDepth = Tape::kMaxDepth + 2;
// A parser's buffers grow to the largest text it read (several times its
// size) and making them anew costs a fault per page, more than the parse.
// Parsers are lent from a small process-wide pool instead of one per thread,
// which bounds what stays pinned: at most this many, each for texts up to
// this size (a parser that read a larger one is freed after it).
constexpr std::size_t kKeptParsers = 4;
constexpr std::size_t kKeptTextBytes = std::size_t{16} << 20;

// simdjson may read up to SIMDJSON_PADDING bytes past the text's end; what
// they hold never changes its result, but they must be readable. Memory is
// mapped and protected in whole pages (at least 4 KiB on x86-64, and no
// finer-grained tagging there), so when those bytes lie in the page of the
// text's last byte they are readable where they are, and the text is parsed
// in place. Sanitizer builds always copy: the read past the end is outside
// the text's object, which they rightly report.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VANTIRO_TAPE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VANTIRO_TAPE_SANITIZED 1
#endif
#endif
#if defined(__x86_64__) && !defined(VANTIRO_TAPE_SANITIZED)
constexpr bool kReadInPlace = true;
#else
constexpr bool kReadInPlace = false;
#endif
constexpr std::uintptr_t kSmallestPage = 4096;

bool padding_readable_in_place(std::string_view text) {
    if (!kReadInPlace || text.empty()) return false;
    const auto last = reinterpret_cast<std::uintptr_t>(text.data()) + (text.size() - 1);
    return last / kSmallestPage == (last + simdjson::SIMDJSON_PADDING) / kSmallestPage;
}

// The text, parsed in place where its padding is readable (see above), or
// else copied with the zeroed bytes simdjson may read past its end.
class PaddedText {
public:
    std::string_view prepare(std::string_view text) {
        if (padding_readable_in_place(text)) return text;
        return copy(text);
    }

private:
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

    std::unique_ptr<char[]> bytes_;
    std::size_t capacity_ = 0;
};

struct TapeParser {
    TapeParser() {}  // not an aggregate: the parser's constructor is explicit

    simdjson::dom::parser parser;
    PaddedText padded;
    bool ready = false;

    bool prepare() {
        if (!ready) ready = parser.allocate(4096, kParserDepth) == simdjson::SUCCESS;
        return ready;
    }
    bool worth_keeping() const { return ready && parser.capacity() <= kKeptTextBytes; }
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

}  // namespace

// Tape words and structural indexes are walked side by side from where the
// last call stopped: every tape word but the root's has one structural
// index, and the commas and colons between are the only others.
bool Tape::literal_is_negative(std::size_t at) {
    auto structural = [&] { return p_.text[p_.structurals[structural_at_]]; };
    while (tape_at_ <= at) {
        const char type = type_at(tape_at_);
        if (type == 'r') {
            ++tape_at_;
            continue;
        }
        while (structural_at_ < p_.structural_count && (structural() == ',' || structural() == ':')) {
            ++structural_at_;
        }
        if (structural_at_ >= p_.structural_count) break;
        const bool negative = structural() == '-';
        ++structural_at_;
        const std::size_t at_word = tape_at_;
        tape_at_ += (type == 'l' || type == 'u' || type == 'd') ? 2 : 1;
        if (at_word == at) return negative;
    }
    in_step_ = false;  // out of step: leave the text to the pull reader
    return false;
}

namespace detail {

bool read_tape_document(std::string_view text, bool (*read)(void*, Tape&), void* state) {
    // A leading byte order mark is the pull reader's to refuse, whatever
    // simdjson would make of it.
    if (text.size() < Tape::kMinBytes ||
        text.size() > simdjson::SIMDJSON_MAXSIZE_BYTES - simdjson::SIMDJSON_PADDING ||
        text.starts_with("\xEF\xBB\xBF")) {
        return false;
    }
    // Whatever way the read ends (allocation may throw), the parser goes
    // back to the pool.
    struct Lent {
        std::unique_ptr<TapeParser> p = parser_pool().take();
        ~Lent() { parser_pool().give_back(std::move(p)); }
    } lent;
    TapeParser& p = *lent.p;
    if (!p.prepare()) return false;
    const std::string_view padded = p.padded.prepare(text);
    auto doc = p.parser.parse(padded.data(), padded.size(), false);
    if (doc.error() != simdjson::SUCCESS) return false;
    const simdjson::dom::parser& parser = p.parser;
    Tape tape(Tape::Parsed{parser.doc.tape.get(), parser.doc.string_buf.get(), padded,
                           parser.implementation->structural_indexes.get(),
                           parser.implementation->n_structural_indexes});
    if (!read(state, tape)) return false;
    // The whole root value read: the cursor is at the closing root word.
    return tape.in_step() && tape.depth() == 0 && tape.type() == 'r';
}

}  // namespace detail

}  // namespace vantiro::base::json
