#pragma once
// Factories of the text, string, math and array transform node types.
#include <cstddef>
#include <memory>

#include "core/node_api/node.hpp"

namespace vantiro::core {

// The largest text (in bytes) that the text and string nodes build; a larger
// repeat, padding, replacement or join is refused with ResourceLimit instead
// of exhausting memory.
inline constexpr std::size_t kMaxResultTextBytes = std::size_t{1} << 30;

std::unique_ptr<NodeFactory> make_text_transform_factory();
std::unique_ptr<NodeFactory> make_string_operations_factory();
std::unique_ptr<NodeFactory> make_math_operations_factory();
std::unique_ptr<NodeFactory> make_array_operations_factory();

}  // namespace vantiro::core
