/*
 * Changes and reads the table's entries under its mutex: writers hold it exclusively, while
 * listing and counting hold it shared and can overlap one another. Parsing in add_schedule and
 * building the not-found errors happen with the mutex free. Results leave as values, so no
 * iterator or reference into the map outlives the lock that guards it.
 */
#include "core/scheduler/schedule_table.hpp"

#include <mutex>
#include <utility>

namespace vantiro::core {

WorkflowScheduler::WorkflowScheduler() : schedules_(std::make_shared<Table>()) {}

WorkflowScheduler::~WorkflowScheduler() {
    stop_token_.cancel();
    schedules_.reset();
}

base::Result<base::Unit, SchedulerError> WorkflowScheduler::add_schedule(WorkflowSchedule schedule) {
    auto cron = CronExpression::parse(schedule.cron_expr);
    if (!cron) return base::unexpected(std::move(cron.error()));
    // The key is copied first because the next line moves the whole record, id included, into the
    // entry.
    std::string key = schedule.schedule_id;
    ScheduleEntry entry{std::move(schedule), std::move(*cron)};
    std::unique_lock lock(schedules_->mutex);
    // An existing entry is replaced whole: adding a paused id again with a record whose enabled is
    // true leaves it enabled.
    schedules_->entries.insert_or_assign(std::move(key), std::move(entry));
    return base::Unit{};
}

base::Result<base::Unit, SchedulerError> WorkflowScheduler::replace_cron(std::string_view schedule_id,
                                                                         std::string cron_expr,
                                                                         CronExpression cron) {
    std::unique_lock lock(schedules_->mutex);
    const auto it = schedules_->entries.find(schedule_id);
    if (it == schedules_->entries.end()) {
        lock.unlock();
        return base::unexpected(SchedulerError::schedule_not_found(std::string(schedule_id)));
    }
    // Text and expression change under one exclusive lock, so no reader sees a new text beside an
    // old expression. Nothing here compares the two; the caller must pass the parse of this same
    // text.
    it->second.schedule.cron_expr = std::move(cron_expr);
    it->second.cron = std::move(cron);
    return base::Unit{};
}

base::Result<base::Unit, SchedulerError> WorkflowScheduler::set_enabled(std::string_view schedule_id,
                                                                        bool enabled) {
    std::unique_lock lock(schedules_->mutex);
    const auto it = schedules_->entries.find(schedule_id);
    if (it == schedules_->entries.end()) {
        lock.unlock();
        return base::unexpected(SchedulerError::schedule_not_found(std::string(schedule_id)));
    }
    it->second.schedule.enabled = enabled;
    return base::Unit{};
}

std::optional<WorkflowSchedule> WorkflowScheduler::remove(std::string_view schedule_id) {
    std::unique_lock lock(schedules_->mutex);
    const auto it = schedules_->entries.find(schedule_id);
    if (it == schedules_->entries.end()) return std::nullopt;
    // The record is moved out before erase, which destroys the entry holding it.
    WorkflowSchedule removed = std::move(it->second.schedule);
    schedules_->entries.erase(it);
    return removed;
}

std::vector<WorkflowSchedule> WorkflowScheduler::list_schedules() const {
    std::shared_lock lock(schedules_->mutex);
    std::vector<WorkflowSchedule> out;
    out.reserve(schedules_->entries.size());
    for (const auto& [id, entry] : schedules_->entries) out.push_back(entry.schedule);
    return out;
}

std::size_t WorkflowScheduler::schedule_count() const {
    std::shared_lock lock(schedules_->mutex);
    return schedules_->entries.size();
}

}  // namespace vantiro::core
