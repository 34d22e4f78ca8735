// Millisecond delays of the waiting nodes, kept inside what the runtime's
// timer can represent.
#include <cmath>

#include "core/nodes/control_flow/control_flow_nodes.hpp"

namespace vantiro::core::nodes {

// Integer settings and inputs are signed. Read as unsigned, a negative count
// would be a wait of practically unbounded length (and would overflow the
// timer's clock arithmetic), so it waits nothing instead, as a negative
// attempt number counts as attempt 0.
std::uint64_t clamp_delay_ms(std::int64_t ms) {
    if (ms <= 0) return 0;
    const auto wanted = static_cast<std::uint64_t>(ms);
    return wanted > kMaxDelayMs ? kMaxDelayMs : wanted;
}

std::uint64_t saturate_delay_ms(double ms) {
    // Written so that NaN fails the first test: it waits nothing.
    if (!(ms >= 1.0)) return 0;
    if (ms >= static_cast<double>(kMaxDelayMs)) return kMaxDelayMs;
    return static_cast<std::uint64_t>(ms);  // truncates toward zero; in range here
}

}  // namespace vantiro::core::nodes
