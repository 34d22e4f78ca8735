/*
 * Builds each error case from its text and turns an error back into one line, with a prefix chosen
 * by the case it holds.
 */
#include "core/stores/durability_error.hpp"

#include <fmt/format.h>

namespace vantiro::core {

DurabilityError DurabilityError::io(std::string message) { return Io{std::move(message), {}}; }
// Keeps the code beside its text, so callers can still test the code; the text overload leaves it
// default-constructed.
DurabilityError DurabilityError::io(std::error_code code) { return Io{code.message(), code}; }
DurabilityError DurabilityError::serialization(std::string message) { return Serialization{std::move(message)}; }
DurabilityError DurabilityError::storage(std::string message) { return Storage{std::move(message)}; }

std::string DurabilityError::to_string() const {
    return visit([](const Io& e) { return fmt::format("IO error: {}", e.message); },
                 [](const Serialization& e) { return fmt::format("serialization error: {}", e.message); },
                 [](const Storage& e) { return fmt::format("storage error: {}", e.message); });
}

}  // namespace vantiro::core
