#pragma once
// SchedulerError: the error of the workflow scheduler and of cron parsing.
//
// The schedule table and the cron parser produce only InvalidCron and
// ScheduleNotFound; the other two belong to the code that fires schedules
// against a task queue.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace vantiro::core {

class SchedulerError {
public:
    enum class Kind : std::uint8_t { InvalidCron, ScheduleNotFound, WorkflowNotFound, Enqueue };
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
    using Detail = std::variant<InvalidCron, ScheduleNotFound, WorkflowNotFound, Enqueue>;

    static SchedulerError invalid_cron(std::string message) { return SchedulerError(InvalidCron{std::move(message)}); }
    static SchedulerError schedule_not_found(std::string id) { return SchedulerError(ScheduleNotFound{std::move(id)}); }
    static SchedulerError workflow_not_found(std::string hash) {
        return SchedulerError(WorkflowNotFound{std::move(hash)});
    }
    static SchedulerError enqueue(std::string message) { return SchedulerError(Enqueue{std::move(message)}); }

    Kind kind() const noexcept { return static_cast<Kind>(detail_.index()); }
    const Detail& detail() const noexcept { return detail_; }

    // "invalid cron expression: {}", "schedule not found: {}",
    // "workflow not found for hash: {}",
    // "enqueue against task queue failed: {}".
    std::string to_string() const {
        struct Text {
            std::string operator()(const InvalidCron& e) const {
                return fmt::format("invalid cron expression: {}", e.message);
            }
            std::string operator()(const ScheduleNotFound& e) const {
                return fmt::format("schedule not found: {}", e.schedule_id);
            }
            std::string operator()(const WorkflowNotFound& e) const {
                return fmt::format("workflow not found for hash: {}", e.workflow_hash);
            }
            std::string operator()(const Enqueue& e) const {
                return fmt::format("enqueue against task queue failed: {}", e.message);
            }
        };
        return std::visit(Text{}, detail_);
    }

    friend bool operator==(const SchedulerError&, const SchedulerError&) = default;

private:
    explicit SchedulerError(Detail d) : detail_(std::move(d)) {}
    Detail detail_;
};

}  // namespace vantiro::core
