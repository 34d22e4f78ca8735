/*
 * Builds the two error cases, moving the caller's text in, and formats an error as one line whose
 * prefix tells which case it holds.
 */
#include "core/stores/idempotency_error.hpp"

#include <fmt/format.h>

namespace vantiro::core {

IdempotencyError IdempotencyError::serialization(std::string message) { return Serialization{std::move(message)}; }
IdempotencyError IdempotencyError::storage(std::string message) { return Storage{std::move(message)}; }

std::string IdempotencyError::to_string() const {
    return visit([](const Serialization& e) { return fmt::format("serialization error: {}", e.message); },
                 [](const Storage& e) { return fmt::format("storage error: {}", e.message); });
}

}  // namespace vantiro::core
