/*
 * Holds plain data for the queues: a task is wrapped with its status and times, and the status is
 * a variant in which each state carries only its own details. Nothing here checks a change of
 * state, so one status can be assigned over another freely. The error class pairs a kind with one
 * payload struct per kind; its static makers build the payload, and to_string turns it back into a
 * message.
 */
#pragma once
// The records of the task queues: the task a producer submits and a worker
// claims, its status, the snapshot a status read gives, and the queues'
// error.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "base/case_error.hpp"
#include "core/stores/task_queue/retry_policy.hpp"
#include "core/value.hpp"

namespace vantiro::core {

using TaskMetadata = std::map<std::string, std::string, std::less<>>;

struct WorkflowTask {
    std::string task_id;
    std::string workflow_hash;
    ValueMap inputs;
    // Signed, so a task with -1 goes ahead of one with the default 0.
    std::int32_t priority = 0;  // lower is claimed first
    TaskMetadata metadata;
    std::string queue = "default";
    // RetryPolicy::allows_retry tests attempt <= max_retries. Counted from 1, max_retries 3 lets
    // attempts 1 to 3 be followed by another and stops after attempt 4.
    std::uint32_t attempt = 1;  // 1 for the first run
    std::optional<RetryPolicy> retry_policy;
    std::optional<std::uint32_t> time_limit_secs;
    std::optional<std::uint32_t> soft_time_limit_secs;
};

namespace task_status {
// First alternative of TaskStatus, so a default-built status is pending. task_status_kind goes by
// the variant's index, so reordering the alternatives needs the same change in its table of names.
struct Pending {
    friend bool operator==(const Pending&, const Pending&) = default;
};
struct Running {
    std::string worker_id;
    friend bool operator==(const Running&, const Running&) = default;
};
struct Completed {
    std::string run_id;
    friend bool operator==(const Completed&, const Completed&) = default;
};
struct Failed {
    std::string error;
    friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace task_status

using TaskStatus = std::variant<task_status::Pending, task_status::Running, task_status::Completed, task_status::Failed>;

// "pending", "running", "completed", "failed".
std::string_view task_status_kind(const TaskStatus& status) noexcept;

struct TaskInfo {
    WorkflowTask task;
    TaskStatus status;
    std::string submitted_at;
    std::optional<std::string> claimed_at;
    std::optional<std::string> finished_at;
};

// One enumerator per payload struct, in the same order as the payload types passed to CaseError
// below.
enum class TaskQueueErrorKind : std::uint8_t { QueueFull, TaskNotFound, InvalidTransition, Backend };

namespace task_queue_error {
struct QueueFull {
    std::uint64_t capacity = 0;
    friend bool operator==(const QueueFull&, const QueueFull&) = default;
};
struct TaskNotFound {
    std::string task_id;
    friend bool operator==(const TaskNotFound&, const TaskNotFound&) = default;
};
struct InvalidTransition {
    std::string task_id;
    std::string detail;
    friend bool operator==(const InvalidTransition&, const InvalidTransition&) = default;
};
struct Backend {
    std::string message;
    friend bool operator==(const Backend&, const Backend&) = default;
};
}  // namespace task_queue_error

// The inherited constructors let a payload struct convert to the error implicitly, which the
// return statements of the static makers rely on.
class TaskQueueError
    : public base::CaseError<TaskQueueErrorKind, task_queue_error::QueueFull, task_queue_error::TaskNotFound,
                             task_queue_error::InvalidTransition, task_queue_error::Backend> {
public:
    using CaseError::CaseError;
    using QueueFull = task_queue_error::QueueFull;
    using TaskNotFound = task_queue_error::TaskNotFound;
    using InvalidTransition = task_queue_error::InvalidTransition;
    using Backend = task_queue_error::Backend;

    static TaskQueueError queue_full(std::uint64_t capacity) { return QueueFull{capacity}; }
    // Strings are taken by value and moved into the payload, so a caller that passes a temporary
    // pays for no copy.
    static TaskQueueError not_found(std::string id) { return TaskNotFound{std::move(id)}; }
    static TaskQueueError invalid_transition(std::string id, std::string detail) {
        return InvalidTransition{std::move(id), std::move(detail)};
    }
    static TaskQueueError backend(std::string message) { return Backend{std::move(message)}; }

    // "queue is full (capacity: {})", "task not found: {}",
    // "invalid state transition for task {}: {}", "queue backend error: {}".
    std::string to_string() const {
        // The payload's type picks the handler, so a new payload type needs one here too.
        // QueueFull{8} gives "queue is full (capacity: 8)".
        return visit([](const QueueFull& e) { return fmt::format("queue is full (capacity: {})", e.capacity); },
                     [](const TaskNotFound& e) { return fmt::format("task not found: {}", e.task_id); },
                     [](const InvalidTransition& e) {
                         return fmt::format("invalid state transition for task {}: {}", e.task_id, e.detail);
                     },
                     [](const Backend& e) { return fmt::format("queue backend error: {}", e.message); });
    }
};

}  // namespace vantiro::core
