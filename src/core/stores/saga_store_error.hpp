/*
 * Describes how a saga store call can fail: four plain case structs, joined into one error class
 * by the shared CaseError base, with a named factory per case and a single text rendering. The
 * structs carry the data of the failure and compare member by member.
 */
#pragma once
// SagaStoreError: the errors of the saga store.
#include <cstdint>
#include <string>

#include "base/case_error.hpp"

namespace vantiro::core {

// The enumerators stand in the same order as the case structs passed to CaseError below; a new
// case has to be added to both lists.
enum class SagaStoreErrorKind : std::uint8_t { NotFound, StepOutOfBounds, Store, Serialization };

namespace saga_store_error {
struct NotFound {
    std::string saga_id;
    friend bool operator==(const NotFound&, const NotFound&) = default;
};
struct StepOutOfBounds {
    std::string saga_id;
    std::uint64_t index;
    std::uint64_t steps;
    friend bool operator==(const StepOutOfBounds&, const StepOutOfBounds&) = default;
};
struct Store {
    std::string message;
    friend bool operator==(const Store&, const Store&) = default;
};
struct Serialization {
    std::string message;
    friend bool operator==(const Serialization&, const Serialization&) = default;
};
}  // namespace saga_store_error

// The case structs live in a namespace because a base class list cannot name types nested in the
// class being defined. The aliases bring them back under the class name.
class SagaStoreError
    : public base::CaseError<SagaStoreErrorKind, saga_store_error::NotFound, saga_store_error::StepOutOfBounds,
                             saga_store_error::Store, saga_store_error::Serialization> {
public:
    using CaseError::CaseError;
    using NotFound = saga_store_error::NotFound;
    using StepOutOfBounds = saga_store_error::StepOutOfBounds;
    using Store = saga_store_error::Store;
    using Serialization = saga_store_error::Serialization;

    static SagaStoreError not_found(std::string saga_id);
    static SagaStoreError step_out_of_bounds(std::string saga_id, std::uint64_t index, std::uint64_t steps);
    static SagaStoreError store(std::string message);
    static SagaStoreError serialization(std::string message);

    std::string to_string() const;
};

}  // namespace vantiro::core
