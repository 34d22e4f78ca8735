/*
 * Maps each execution status to its fixed name.
 */
#include "core/stores/execution_store.hpp"

namespace vantiro::core {

std::string_view execution_status_text(ExecutionStatus status) noexcept {
    switch (status) {
    case ExecutionStatus::Running: return "Running";
    case ExecutionStatus::Completed: return "Completed";
    case ExecutionStatus::Failed: return "Failed";
    case ExecutionStatus::Cancelled: return "Cancelled";
    }
    // Reached only by a value outside the four enumerators, such as one cast from an integer.
    return "Running";
}

}  // namespace vantiro::core
