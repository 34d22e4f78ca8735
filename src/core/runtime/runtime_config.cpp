/*
 * Picks a fallback node limit from the hardware thread count and maps an idempotency strategy to
 * its fixed text, with no state kept between calls.
 */
#include "core/runtime/runtime_config.hpp"

#include <thread>

namespace vantiro::core {

std::size_t default_max_concurrent_nodes() noexcept {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 4 : n;
}

std::string_view idempotency_strategy_kind(const IdempotencyKeyStrategy& strategy) noexcept {
    switch (strategy.kind) {
        case IdempotencyKeyStrategy::Kind::None: return "none";
        case IdempotencyKeyStrategy::Kind::ExecutionScoped: return "execution_scoped";
        case IdempotencyKeyStrategy::Kind::InputScoped: return "input_scoped";
        case IdempotencyKeyStrategy::Kind::FromInput: return "from_input";
    }
    // Reached only when kind holds a value outside the four enumerators, such as one made by a
    // cast.
    return "none";
}

}  // namespace vantiro::core
