/*
 * Each factory wraps its arguments in the matching case, which converts to the error type on
 * return, and the text is built only when asked for by visiting the case held.
 */
#include "core/stores/saga_store_error.hpp"

#include <fmt/format.h>

namespace vantiro::core {

SagaStoreError SagaStoreError::not_found(std::string saga_id) { return NotFound{std::move(saga_id)}; }
SagaStoreError SagaStoreError::step_out_of_bounds(std::string saga_id, std::uint64_t index, std::uint64_t steps) {
    // The last value is the number of steps, not the highest index: index 3 of three steps reads
    // "step index 3 out of bounds ... (has 3 steps)".
    return StepOutOfBounds{std::move(saga_id), index, steps};
}
SagaStoreError SagaStoreError::store(std::string message) { return Store{std::move(message)}; }
SagaStoreError SagaStoreError::serialization(std::string message) { return Serialization{std::move(message)}; }

std::string SagaStoreError::to_string() const {
    return visit([](const NotFound& e) { return fmt::format("saga not found: {}", e.saga_id); },
                 [](const StepOutOfBounds& e) {
                     return fmt::format("step index {} out of bounds for saga {} (has {} steps)", e.index, e.saga_id,
                                        e.steps);
                 },
                 [](const Store& e) { return fmt::format("saga store error: {}", e.message); },
                 [](const Serialization& e) { return fmt::format("serialization error: {}", e.message); });
}

}  // namespace vantiro::core
