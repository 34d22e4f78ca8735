// The administration verbs of the workflow scheduler.
#include <fmt/format.h>

#include "base/diag/event.hpp"
#include "core/scheduler/schedule_table.hpp"
#include "core/stores/task_queue/workflow_task.hpp"

namespace vantiro::core {
namespace {

namespace asio = boost::asio;
using AdminResult = base::Result<base::Unit, SchedulerError>;
constexpr std::string_view kAdminTarget = "vantiro::scheduler::admin";

void announce(std::string_view schedule_id, std::string_view verb) {
    VANTIRO_EVENT(diag::Level::Info, kAdminTarget, "scheduler admin verb", diag::str("schedule_id", schedule_id),
                  diag::str("verb", verb));
}

// A store failure other than not-found, as the scheduler reports it.
SchedulerError store_failure(std::string_view operation, const ScheduleStoreError& error) {
    // The texts nest: for operation "delete" and a store error that prints as E, the message is
    // "queue backend error: schedule store delete: E", and SchedulerError::to_string puts "enqueue
    // against task queue failed: " in front.
    return SchedulerError::enqueue(
        TaskQueueError::backend(fmt::format("schedule store {}: {}", operation, error.to_string())).to_string());
}

// Call it only for an error whose kind is NotFound, since the result of get_if is dereferenced
// directly. The id reported is the one carried by the store's error.
SchedulerError store_not_found(const ScheduleStoreError& error) {
    return SchedulerError::schedule_not_found(error.get_if<ScheduleStoreError::NotFound>()->schedule_id);
}

}  // namespace

asio::awaitable<AdminResult> WorkflowScheduler::admin_set_enabled(std::string schedule_id, bool enabled) {
    // This local handle is declared before the permit and so destroyed after it, which keeps the
    // semaphore alive until the permit is gone. The permit lasts to the end of the coroutine and
    // spans both the store write and the table write.
    auto lock = admin_lock_;
    async::Semaphore::Permit permit = co_await lock->acquire();
    if (store_) {
        auto stored = co_await store_->set_enabled(schedule_id, enabled);
        if (!stored) {
            // A store that lacks the id ends the verb here, even if the table has an entry for it.
            if (stored.error().kind() == ScheduleStoreErrorKind::NotFound) co_return base::unexpected(store_not_found(stored.error()));
            co_return base::unexpected(store_failure("set_enabled", stored.error()));
        }
    }
    co_return set_enabled(schedule_id, enabled);
}

asio::awaitable<AdminResult> WorkflowScheduler::pause_schedule(std::string schedule_id) {
    // Announced before waiting for the permit, so the event appears even when the id turns out to
    // be unknown.
    announce(schedule_id, "pause_schedule");
    co_return co_await admin_set_enabled(std::move(schedule_id), false);
}

asio::awaitable<AdminResult> WorkflowScheduler::resume_schedule(std::string schedule_id) {
    announce(schedule_id, "resume_schedule");
    co_return co_await admin_set_enabled(std::move(schedule_id), true);
}

asio::awaitable<AdminResult> WorkflowScheduler::update_cron(std::string schedule_id, std::string cron_expr) {
    auto cron = CronExpression::parse(cron_expr);
    if (!cron) co_return base::unexpected(std::move(cron.error()));
    VANTIRO_EVENT(diag::Level::Info, kAdminTarget, "scheduler admin verb", diag::str("schedule_id", schedule_id),
                  diag::str("cron_expr", cron_expr), diag::str("verb", "update_cron"));
    auto lock = admin_lock_;
    async::Semaphore::Permit permit = co_await lock->acquire();
    if (store_) {
        // The store is given the text while cron_expr is still intact; only the final table write
        // moves it, together with the expression parsed from it above.
        auto stored = co_await store_->update_cron(schedule_id, cron_expr);
        if (!stored) {
            if (stored.error().kind() == ScheduleStoreErrorKind::NotFound) co_return base::unexpected(store_not_found(stored.error()));
            co_return base::unexpected(store_failure("update_cron", stored.error()));
        }
    }
    co_return replace_cron(schedule_id, std::move(cron_expr), std::move(*cron));
}

asio::awaitable<AdminResult> WorkflowScheduler::delete_schedule(std::string schedule_id) {
    announce(schedule_id, "delete_schedule");
    auto lock = admin_lock_;
    async::Semaphore::Permit permit = co_await lock->acquire();
    bool store_deleted = false;
    if (store_) {
        auto stored = co_await store_->remove(schedule_id);
        if (stored) {
            store_deleted = true;
        } else if (stored.error().kind() != ScheduleStoreErrorKind::NotFound) {
            co_return base::unexpected(store_failure("delete", stored.error()));
        }
    }
    // The table removal stands first because || stops at a true operand: with store_deleted in
    // front, a store hit would leave the table entry in place. Without a store, the table alone
    // decides.
    if (remove(schedule_id) || store_deleted) co_return base::Unit{};
    co_return base::unexpected(SchedulerError::schedule_not_found(std::move(schedule_id)));
}

}  // namespace vantiro::core
