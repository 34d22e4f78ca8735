/*
 * Represents a failure as one of two case structs, each holding only a message. The two have the
 * same shape, so the type alone tells a conversion failure from a storage failure; the static
 * functions pick the case and to_string reports it.
 */
#pragma once
// IdempotencyError: the errors of the idempotency store.
#include <cstdint>
#include <string>

#include "base/case_error.hpp"

namespace vantiro::core {

// Listed in the same order as the case types passed to CaseError below.
enum class IdempotencyErrorKind : std::uint8_t { Serialization, Storage };

namespace idempotency_error {
struct Serialization {
    std::string message;
    friend bool operator==(const Serialization&, const Serialization&) = default;
};
struct Storage {
    std::string message;
    friend bool operator==(const Storage&, const Storage&) = default;
};
}  // namespace idempotency_error

class IdempotencyError
    : public base::CaseError<IdempotencyErrorKind, idempotency_error::Serialization, idempotency_error::Storage> {
public:
    using CaseError::CaseError;
    using Serialization = idempotency_error::Serialization;
    using Storage = idempotency_error::Storage;

    static IdempotencyError serialization(std::string message);
    static IdempotencyError storage(std::string message);

    std::string to_string() const;
};

}  // namespace vantiro::core
