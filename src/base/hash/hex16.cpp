// Fixed-width hexadecimal text of a 64-bit digest.
#include "base/hash/hash.hpp"

#include <fmt/format.h>

namespace vantiro::base {

std::string hex16(std::uint64_t v) { return fmt::format("{:016x}", v); }

}  // namespace vantiro::base
