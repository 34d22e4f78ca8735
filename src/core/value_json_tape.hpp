#pragma once
// Values read from simdjson's document tape (see base/json/tape.hpp).
//
// Where a tape read succeeds, the Value it builds is the pull reader's to
// the bit: the same integers and floats (a negative zero literal is a float
// here too), the same texts, a repeated key keeping its last value, the same
// nesting budget. Everything else goes back to the pull reader.
//
// Thread safety: reads on different threads are independent.
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/json/tape.hpp"
#include "core/value.hpp"

namespace vantiro::core::detail {

// Texts shorter than this go to the pull reader.
inline constexpr std::size_t kTapeMinBytes = base::json::Tape::kMinBytes;

// The value (or the object) at the tape's cursor into `out`, moving past it;
// false when the pull reader has to read the text.
bool read_value_at(base::json::Tape& t, Value& out);
bool read_value_map_at(base::json::Tape& t, ValueMap& out);

// The value of a whole text (white space around it allowed), or nothing
// when the pull reader has to read it.
std::optional<Value> read_value_tape(std::string_view text);
// The same for a text that must hold one object; nothing for any other.
std::optional<ValueMap> read_value_map_tape(std::string_view text);

}  // namespace vantiro::core::detail
