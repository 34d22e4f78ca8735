#pragma once
// InProcessTaskQueue: the task queue of one process. Tasks live in memory
// only: a table of task records by id, a pending list in submission order
// and the retry instants of tasks put back after a failure. A claim takes,
// among the pending ids whose retry instant has come, the lowest priority,
// the earliest listed on a tie.
//
// One mutex guards the three structures, so every operation (a claim's scan
// included) is atomic with respect to the others; no operation suspends
// while holding it.
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "base/text/text_hash.hpp"
#include "core/stores/task_queue/workflow_task.hpp"

namespace vantiro::core {

template <class T>
using InProcessQueueOp = boost::asio::awaitable<base::Result<T, TaskQueueError>>;

class InProcessTaskQueue {
public:
    static constexpr std::uint64_t kDefaultCapacity = 100;

    explicit InProcessTaskQueue(std::uint64_t capacity) : capacity_(capacity) {}

    // QueueFull when the pending list holds `capacity` ids or more. A task
    // with an id already stored replaces its record and is listed again.
    InProcessQueueOp<base::Unit> submit(WorkflowTask task);
    InProcessQueueOp<std::optional<WorkflowTask>> claim(std::string worker_id);
    // An empty list of queue names accepts every queue.
    InProcessQueueOp<std::optional<WorkflowTask>> claim_from_queues(std::string worker_id,
                                                                    std::vector<std::string> queues);
    InProcessQueueOp<base::Unit> complete(std::string task_id, std::string run_id);
    // The new attempt number when the task's policy puts it back (claimable
    // after the back-off), none when it failed for good.
    InProcessQueueOp<std::optional<std::uint32_t>> fail(std::string task_id, std::string error);
    InProcessQueueOp<std::optional<TaskInfo>> status(std::string task_id);
    InProcessQueueOp<std::uint64_t> pending_count();

    std::uint64_t capacity() const noexcept { return capacity_; }

private:
    using Clock = std::chrono::steady_clock;
    std::optional<WorkflowTask> claim_now(const std::string& worker_id, const std::vector<std::string>& queues);
    // A record that is not running, as the error names it.
    static std::string status_display(const TaskStatus& status);
    base::Result<TaskInfo*, TaskQueueError> running_record(const std::string& task_id);

    std::mutex mutex_;
    std::unordered_map<std::string, TaskInfo, base::TextHash, std::equal_to<>> tasks_;
    std::deque<std::string> pending_;
    std::unordered_map<std::string, Clock::time_point, base::TextHash, std::equal_to<>> retry_at_;
    std::uint64_t capacity_;
};

}  // namespace vantiro::core
