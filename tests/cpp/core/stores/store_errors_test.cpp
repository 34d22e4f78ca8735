/*
 * Compares the display texts of the three store error types with fixed strings, so a changed
 * prefix or word fails here. Each error is turned into text while the table is built and one loop
 * then compares the pairs; the last pair goes through fmt to show that formatting gives the same
 * text as to_string.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <system_error>

#include "core/stores/durability_error.hpp"
#include "core/stores/idempotency_error.hpp"
#include "core/stores/saga_store_error.hpp"

namespace vantiro::core {
namespace {

TEST(StoreErrors, DisplayTexts) {
    struct Case {
        std::string got, want;
    };
    const Case cases[] = {
        {DurabilityError::io("disk full").to_string(), "IO error: disk full"},
        {DurabilityError::io(std::make_error_code(std::errc::no_such_file_or_directory)).to_string(),
         "IO error: No such file or directory"},
        {DurabilityError::serialization("bad json").to_string(), "serialization error: bad json"},
        {DurabilityError::storage("locked").to_string(), "storage error: locked"},
        {IdempotencyError::serialization("x").to_string(), "serialization error: x"},
        {IdempotencyError::storage("y").to_string(), "storage error: y"},
        {SagaStoreError::not_found("s1").to_string(), "saga not found: s1"},
        {SagaStoreError::step_out_of_bounds("s1", 5, 3).to_string(), "step index 5 out of bounds for saga s1 (has 3 steps)"},
        {SagaStoreError::store("gone").to_string(), "saga store error: gone"},
        {SagaStoreError::serialization("bad").to_string(), "serialization error: bad"},
        {fmt::format("{}", SagaStoreError::not_found("x")), "saga not found: x"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each text that differs.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace vantiro::core
