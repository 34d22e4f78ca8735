/*
 * Runs the in-memory task queue: submit stores a record and lists its id, claim_now picks an id
 * and marks the record running, and complete or fail ends the run. A failure that the retry policy
 * accepts lists the id again behind a retry instant, which later claims compare with the steady
 * clock. Records stay in the table after they finish, so status can still report them. Each public
 * operation takes the mutex itself or through claim_now, while running_record relies on its caller
 * holding it.
 */
#include "core/stores/task_queue/in_process_task_queue.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/time/time_text.hpp"

namespace vantiro::core {

std::string InProcessTaskQueue::status_display(const TaskStatus& status) {
    return std::visit(base::Overloaded{
                          [](const task_status::Pending&) { return std::string("Pending"); },
                          [](const task_status::Running& r) { return fmt::format("Running(worker={})", r.worker_id); },
                          [](const task_status::Completed& c) { return fmt::format("Completed(run_id={})", c.run_id); },
                          [](const task_status::Failed& f) { return fmt::format("Failed(error={})", f.error); }},
                      status);
}

InProcessQueueOp<base::Unit> InProcessTaskQueue::submit(WorkflowTask task) {
    std::lock_guard lock(mutex_);
    // Only submit checks the capacity. Retries are listed without it, so the list can grow past
    // the limit, which is why the test is >= and not ==.
    if (pending_.size() >= capacity_) co_return base::unexpected(TaskQueueError::queue_full(capacity_));
    // The id is copied out first because the task is moved into its record on the next line.
    std::string id = task.task_id;
    TaskInfo info{std::move(task), task_status::Pending{}, base::utc_now_iso8601(), std::nullopt, std::nullopt};
    tasks_.insert_or_assign(id, std::move(info));
    pending_.push_back(std::move(id));
    co_return base::Unit{};
}

// Scans the whole pending list under the lock and returns a copy of the chosen task; the record
// itself stays in the table as running.
std::optional<WorkflowTask> InProcessTaskQueue::claim_now(const std::string& worker_id,
                                                          const std::vector<std::string>& queues) {
    std::lock_guard lock(mutex_);
    if (pending_.empty() || tasks_.empty()) return std::nullopt;
    const Clock::time_point now = Clock::now();
    std::optional<std::size_t> chosen;
    std::int32_t best = 0;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        auto it = tasks_.find(pending_[i]);
        if (it == tasks_.end()) continue;
        const WorkflowTask& task = it->second.task;
        if (!queues.empty() && std::find(queues.begin(), queues.end(), task.queue) == queues.end()) continue;
        // A task still in its back-off is passed over, not waited for, so a less urgent task
        // behind it can be claimed now.
        if (auto gate = retry_at_.find(pending_[i]); gate != retry_at_.end() && gate->second > now) continue;
        // The strict comparison keeps the earlier entry on a tie. With priorities 5, 3, 3 the scan
        // takes index 0, then index 1 as 3 < 5, and stays there as 3 < 3 is false.
        if (!chosen || task.priority < best) {
            chosen = i;
            best = task.priority;
        }
    }
    if (!chosen) return std::nullopt;
    // The id is moved out before its slot is erased, since the lookups below still need it.
    std::string id = std::move(pending_[*chosen]);
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(*chosen));
    retry_at_.erase(id);
    // The lookup cannot miss: the scan skipped ids without a record, and the lock has been held
    // since.
    TaskInfo& info = tasks_.find(id)->second;
    info.status = task_status::Running{worker_id};
    info.claimed_at = base::utc_now_iso8601();
    return info.task;
}

InProcessQueueOp<std::optional<WorkflowTask>> InProcessTaskQueue::claim(std::string worker_id) {
    co_return claim_now(worker_id, {});
}

InProcessQueueOp<std::optional<WorkflowTask>> InProcessTaskQueue::claim_from_queues(std::string worker_id,
                                                                                   std::vector<std::string> queues) {
    co_return claim_now(worker_id, queues);
}

// Call with mutex_ held; locking here again would deadlock on the non-recursive mutex. The pointer
// leads into tasks_ and must not be used after the lock is released.
base::Result<TaskInfo*, TaskQueueError> InProcessTaskQueue::running_record(const std::string& task_id) {
    auto it = tasks_.find(task_id);
    if (it == tasks_.end()) return base::unexpected(TaskQueueError::not_found(task_id));
    if (!std::holds_alternative<task_status::Running>(it->second.status)) {
        return base::unexpected(TaskQueueError::invalid_transition(
            task_id, fmt::format("expected Running, got {}", status_display(it->second.status))));
    }
    return &it->second;
}

InProcessQueueOp<base::Unit> InProcessTaskQueue::complete(std::string task_id, std::string run_id) {
    std::lock_guard lock(mutex_);
    // A second completion of the same task ends here with "expected Running, got
    // Completed(run_id=...)", leaving the first result untouched.
    auto record = running_record(task_id);
    if (!record) co_return base::unexpected(std::move(record).error());
    (*record)->status = task_status::Completed{std::move(run_id)};
    (*record)->finished_at = base::utc_now_iso8601();
    co_return base::Unit{};
}

InProcessQueueOp<std::optional<std::uint32_t>> InProcessTaskQueue::fail(std::string task_id, std::string error) {
    std::lock_guard lock(mutex_);
    auto record = running_record(task_id);
    if (!record) co_return base::unexpected(std::move(record).error());
    TaskInfo& info = **record;
    WorkflowTask& task = info.task;
    // The policy sees the attempt that just failed and the error text, which is moved away only
    // once the failure is final.
    if (!task.retry_policy || !task.retry_policy->allows_retry(task.attempt, error)) {
        info.status = task_status::Failed{std::move(error)};
        info.finished_at = base::utc_now_iso8601();
        co_return std::nullopt;
    }
    // Computed before the attempt number rises, so the delay belongs to the failed attempt: with a
    // linear increment of 10 s and a high enough cap, failing attempt 2 waits 20 s and returns 3.
    const auto delay = task.retry_policy->backoff.delay_for_attempt(task.attempt).to_chrono();
    // Stops at the largest value instead of wrapping round to 0, which would give a zero delay and
    // pass the retry limit again.
    if (task.attempt < std::numeric_limits<std::uint32_t>::max()) ++task.attempt;
    info.status = task_status::Pending{};
    info.claimed_at.reset();
    info.finished_at.reset();
    const Clock::time_point now = Clock::now();
    // A delay beyond the clock's range holds the task back as long as the
    // clock can express.
    retry_at_.insert_or_assign(task_id, delay >= Clock::time_point::max() - now ? Clock::time_point::max() : now + delay);
    // Goes to the end of the list, behind waiting tasks of equal priority.
    pending_.push_back(task_id);
    co_return task.attempt;
}

InProcessQueueOp<std::optional<TaskInfo>> InProcessTaskQueue::status(std::string task_id) {
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(task_id);
    if (it == tasks_.end()) co_return std::nullopt;
    // Returns a copy, so later transitions do not show in it.
    co_return it->second;
}

InProcessQueueOp<std::uint64_t> InProcessTaskQueue::pending_count() {
    std::lock_guard lock(mutex_);
    // Includes tasks still waiting out their back-off, so a positive count does not mean a claim
    // will find one.
    co_return static_cast<std::uint64_t>(pending_.size());
}

}  // namespace vantiro::core
