/*
 * Models a store failure as one of three case structs, each carrying its own text, with a matching
 * kind enumerator. Callers build errors through the static functions and read them back by case or
 * through to_string. The structs live in their own namespace and are aliased inside the class, so
 * they can be named as base class arguments before the class exists.
 */
#pragma once
// DurabilityError: the errors of the checkpoint and execution stores.
#include <cstdint>
#include <string>
#include <system_error>

#include "base/case_error.hpp"

namespace vantiro::core {

// Listed in the same order as the case types passed to CaseError below.
enum class DurabilityErrorKind : std::uint8_t { Io, Serialization, Storage };

namespace durability_error {
struct Io {
    std::string message;   // the input/output error's own text
    std::error_code code;  // when the error came from the operating system
    // Compares the code too, so equal texts with different codes are unequal.
    friend bool operator==(const Io&, const Io&) = default;
};
struct Serialization {
    std::string message;
    friend bool operator==(const Serialization&, const Serialization&) = default;
};
struct Storage {
    std::string message;
    friend bool operator==(const Storage&, const Storage&) = default;
};
}  // namespace durability_error

class DurabilityError : public base::CaseError<DurabilityErrorKind, durability_error::Io,
                                               durability_error::Serialization, durability_error::Storage> {
public:
    using CaseError::CaseError;
    using Io = durability_error::Io;
    using Serialization = durability_error::Serialization;
    using Storage = durability_error::Storage;

    static DurabilityError io(std::string message);
    static DurabilityError io(std::error_code code);
    static DurabilityError serialization(std::string message);
    static DurabilityError storage(std::string message);

    std::string to_string() const;
};

}  // namespace vantiro::core
