/*
 * Names a task status by indexing a table kept in the variant's alternative order.
 */
#include "core/stores/task_queue/workflow_task.hpp"

namespace vantiro::core {

std::string_view task_status_kind(const TaskStatus& status) noexcept {
    static constexpr std::string_view kinds[] = {"pending", "running", "completed", "failed"};
    return kinds[status.index()];
}

}  // namespace vantiro::core
