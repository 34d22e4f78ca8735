#pragma once
// Whole JSON texts read into Values from simdjson's document tape.
//
// simdjson validates a text (structure, UTF-8, escapes, numbers) far faster
// than the pull reader walks it, and its tape holds the values in text order
// with the counts of every array and object. Where it accepts a text, the
// Value built from its tape is the pull reader's to the bit: the same
// integers and floats (a negative zero literal is a float here too), the
// same texts, a repeated key keeping its last value. Everything else, every
// malformed text among it, goes back to the pull reader, which then gives
// the value or the error with its message and position: texts simdjson
// refuses but the reader reads (integers beyond 64 bits), nesting beyond the
// reader's budget, and texts above simdjson's size limit.
//
// Short texts are read faster by the pull reader than simdjson's setup
// costs, so they go to it too.
//
// Thread safety: each read uses a parser of its own (lent from a pool).
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/value.hpp"

namespace vantiro::core::detail {

// Texts shorter than this go to the pull reader.
inline constexpr std::size_t kTapeMinBytes = 512;

// The value of a whole text (white space around it allowed), or nothing
// when the pull reader has to read it.
std::optional<Value> read_value_tape(std::string_view text);
// The same for a text that must hold one object; nothing for any other.
std::optional<ValueMap> read_value_map_tape(std::string_view text);

}  // namespace vantiro::core::detail
