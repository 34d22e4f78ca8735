#pragma once
// Whole JSON texts read from simdjson's document tape.
//
// simdjson validates a text (structure, UTF-8, escapes, numbers) far faster
// than the pull reader walks it, and its tape holds the values in text order
// with the extent of every array and object. A codec that can read its type
// from a tape gives `read_tape(Tape&, T&)`: it reads the value at the cursor
// into the given object and moves past it, or gives false.
//
// A tape read never reports an error. Wherever the pull reader would refuse
// the text or read it differently (a wrong type, a member missing or given
// twice, a number outside a field's range, nesting past the reader's
// budget), the tape read gives false and the whole text goes to the pull
// reader, which gives the value or the error with its message and position.
// So does every text simdjson refuses: malformed ones, integers beyond 64
// bits (which the reader reads as floats), nesting far past the budget,
// texts above simdjson's size limit. Where a tape read succeeds, it gives
// exactly what the pull reader gives; the differential tests hold the two
// against each other.
//
// Short texts are read faster by the pull reader than simdjson's setup
// costs, so they go to it too.
//
// Thread safety: each document read uses a parser of its own (lent from a
// small process-wide pool); a Tape belongs to the one read it was made for.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "base/json/reader.hpp"

namespace vantiro::base::json {

class Tape {
public:
    // Texts shorter than this go to the pull reader.
    static constexpr std::size_t kMinBytes = 512;
    // As many arrays and objects as the pull reader allows open at once.
    static constexpr std::size_t kMaxDepth = Reader::kDepthBudget - 1;

    // What a parse leaves: the tape words (the root word first), the string
    // buffer, and the text with its structural indexes, which tell the sign
    // of a zero (the tape keeps none).
    struct Parsed {
        const std::uint64_t* words = nullptr;
        const std::uint8_t* strings = nullptr;
        std::string_view text;
        const std::uint32_t* structurals = nullptr;
        std::uint32_t structural_count = 0;
    };

    // The cursor starts at the root value.
    explicit Tape(const Parsed& parsed) : p_(parsed) {}

    // --- the word at the cursor ----------------------------------------
    std::size_t pos() const { return pos_; }
    void set_pos(std::size_t pos) { pos_ = pos; }
    std::uint64_t word_at(std::size_t i) const { return p_.words[i]; }
    char type_at(std::size_t i) const { return static_cast<char>(p_.words[i] >> 56); }
    char type() const { return type_at(pos_); }
    // Asks for the tape words some way past index `i`: a read walks them in
    // order, and a large text's tape is far out of cache by the time it is
    // read.
    void prefetch_ahead(std::size_t i) const {
        __builtin_prefetch(p_.words + i + kPrefetchWords);
    }

    // --- scalars (each moves past the value) ----------------------------
    // At a string (a value or a key): its text, valid while the tape lives.
    std::string_view string_at(std::size_t i) const {
        const std::uint8_t* s = p_.strings + (p_.words[i] & kPayload);
        std::uint32_t n;
        std::memcpy(&n, s, sizeof n);
        return {reinterpret_cast<const char*>(s + sizeof n), n};
    }
    std::string_view take_string() { return string_at(pos_++); }
    // At a number: the number as the pull reader reads it (a non-negative
    // integer, a negative one, or a float; a minus zero is a float). False
    // with nothing consumed at anything else.
    bool take_number(Number& out) {
        const std::uint64_t next = p_.words[pos_ + 1];
        switch (type()) {
            case 'l': {
                const auto v = static_cast<std::int64_t>(next);
                if (v > 0) {
                    out = Number::from_u64(static_cast<std::uint64_t>(v));
                } else if (v < 0) {
                    out = Number::from_i64(v);
                } else {
                    out = literal_is_negative(pos_) ? Number::from_f64(-0.0) : Number::from_u64(0);
                }
                break;
            }
            case 'u': out = Number::from_u64(next); break;
            case 'd': {
                double d;
                std::memcpy(&d, &next, sizeof d);
                out = Number::from_f64(d);
                break;
            }
            default: return false;
        }
        pos_ += 2;
        return true;
    }
    // Past the value at the cursor, of any depth (as the pull reader skips
    // unknown members, not bound by the budget).
    void skip() {
        switch (type()) {
            case '[':
            case '{': pos_ = static_cast<std::uint32_t>(p_.words[pos_]); return;
            case 'l':
            case 'u':
            case 'd': pos_ += 2; return;
            default: ++pos_; return;
        }
    }

    // --- arrays and objects ----------------------------------------------
    // At an array or object: the index of its closing word, and the count
    // of its elements or members (saturated at 0xFFFFFF).
    std::size_t close_at(std::size_t i) const { return static_cast<std::uint32_t>(p_.words[i]) - 1; }
    std::size_t count_at(std::size_t i) const { return (p_.words[i] >> 32) & 0xFFFFFF; }
    // Into the array or object at the cursor, taking one unit of the
    // nesting budget; false, with nothing moved, when the budget is spent.
    bool enter() {
        if (depth_ == kMaxDepth) return false;
        ++depth_;
        ++pos_;
        return true;
    }
    // Out of the innermost container entered, past its closing word.
    void leave(std::size_t close) {
        --depth_;
        pos_ = close + 1;
    }
    // Arrays and objects open around the cursor.
    std::size_t depth() const { return depth_; }
    void set_depth(std::size_t depth) { depth_ = depth; }

    // Whether the number at index `at` was written with a minus sign. Calls
    // must come in text order (each at or after the last one's index).
    bool literal_is_negative(std::size_t at);
    // False once literal_is_negative lost its way (a read must then give
    // up).
    bool in_step() const { return in_step_; }

private:
    static constexpr std::uint64_t kPayload = (std::uint64_t{1} << 56) - 1;
    static constexpr std::size_t kPrefetchWords = 64;

    Parsed p_;
    std::size_t pos_ = 1;  // after the root word
    std::size_t depth_ = 0;
    // Where literal_is_negative's side-by-side walk of tape words and
    // structural indexes stopped.
    std::size_t tape_at_ = 0;
    std::uint32_t structural_at_ = 0;
    bool in_step_ = true;
};

namespace detail {
bool read_tape_document(std::string_view text, bool (*read)(void*, Tape&), void* state);
}  // namespace detail

// Parses a whole text (white space around the value allowed) with simdjson
// and runs `read(Tape&) -> bool` over its tape from the root value. False
// when the text goes to the pull reader: short, with a leading byte order
// mark, refused by simdjson, or refused by `read`, or when `read` did not
// read the whole root value.
template <class Read>
bool read_tape_document(std::string_view text, Read&& read) {
    using R = std::remove_reference_t<Read>;
    return detail::read_tape_document(
        text, [](void* state, Tape& t) -> bool { return (*static_cast<R*>(state))(t); },
        const_cast<void*>(static_cast<const void*>(&read)));
}

}  // namespace vantiro::base::json
