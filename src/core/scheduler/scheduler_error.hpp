#pragma once
// SchedulerError: the error of the workflow scheduler and of cron parsing.
//
// The schedule table and the cron parser produce only InvalidCron and
// ScheduleNotFound; the other two belong to the code that fires schedules
// against a task queue.
#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/case_error.hpp"

namespace vantiro::core {

enum class SchedulerErrorKind : std::uint8_t { InvalidCron, ScheduleNotFound, WorkflowNotFound, Enqueue };

namespace scheduler_error {
struct InvalidCron {
    std::string message;  // the parser's message
    friend bool operator==(const InvalidCron&, const InvalidCron&) = default;
};
struct ScheduleNotFound {
    std::string schedule_id;
    friend bool operator==(const ScheduleNotFound&, const ScheduleNotFound&) = default;
};
struct WorkflowNotFound {
    std::string workflow_hash;
    friend bool operator==(const WorkflowNotFound&, const WorkflowNotFound&) = default;
};
struct Enqueue {
    std::string message;  // the task queue error's text
    friend bool operator==(const Enqueue&, const Enqueue&) = default;
};
}  // namespace scheduler_error

class SchedulerError
    : public base::CaseError<SchedulerErrorKind, scheduler_error::InvalidCron, scheduler_error::ScheduleNotFound,
                             scheduler_error::WorkflowNotFound, scheduler_error::Enqueue> {
public:
    using CaseError::CaseError;
    using InvalidCron = scheduler_error::InvalidCron;
    using ScheduleNotFound = scheduler_error::ScheduleNotFound;
    using WorkflowNotFound = scheduler_error::WorkflowNotFound;
    using Enqueue = scheduler_error::Enqueue;

    static SchedulerError invalid_cron(std::string message) { return InvalidCron{std::move(message)}; }
    static SchedulerError schedule_not_found(std::string id) { return ScheduleNotFound{std::move(id)}; }
    static SchedulerError workflow_not_found(std::string hash) { return WorkflowNotFound{std::move(hash)}; }
    static SchedulerError enqueue(std::string message) { return Enqueue{std::move(message)}; }

    // "invalid cron expression: {}", "schedule not found: {}",
    // "workflow not found for hash: {}",
    // "enqueue against task queue failed: {}".
    std::string to_string() const {
        return visit(
            [](const InvalidCron& e) { return fmt::format("invalid cron expression: {}", e.message); },
            [](const ScheduleNotFound& e) { return fmt::format("schedule not found: {}", e.schedule_id); },
            [](const WorkflowNotFound& e) { return fmt::format("workflow not found for hash: {}", e.workflow_hash); },
            [](const Enqueue& e) { return fmt::format("enqueue against task queue failed: {}", e.message); });
    }
};

}  // namespace vantiro::core
