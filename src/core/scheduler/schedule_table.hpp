#pragma once
// The schedule table of the workflow scheduler: schedule records keyed by
// their id, each kept with its parsed cron expression.
//
// Invariant: every entry's expression is the parse of its record's current
// `cron_expr`; a text that does not parse never enters the table. The table
// itself reads no clock and fires nothing.
//
// Any thread may call any operation. One reader-writer lock guards the map
// and is held only for the map operation itself, never while parsing. A
// failed operation leaves the table exactly as it was.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/cancellation_token.hpp"
#include "base/async/semaphore.hpp"
#include "base/result.hpp"
#include "base/text/text_hash.hpp"
#include "core/scheduler/cron_expression.hpp"
#include "core/scheduler/schedule_store.hpp"
#include "core/scheduler/scheduler_error.hpp"
#include "core/value.hpp"

namespace vantiro::core {

// One scheduled workflow. Copies are independent (inputs are deep-copied).
struct WorkflowSchedule {
    std::string schedule_id;  // the table's key
    std::string cron_expr;    // six-field cron text
    std::string workflow_hash;
    bool enabled = true;
    std::optional<std::chrono::nanoseconds> time_limit;
    std::optional<std::chrono::nanoseconds> soft_time_limit;
    ValueMap inputs;
};

struct ScheduleEntry {
    WorkflowSchedule schedule;
    CronExpression cron;
};

class WorkflowScheduler {
public:
    // An empty table and a stop token that is not cancelled.
    WorkflowScheduler();
    WorkflowScheduler(const WorkflowScheduler&) = delete;
    WorkflowScheduler& operator=(const WorkflowScheduler&) = delete;
    // Cancels the stop token, then lets go of the table.
    ~WorkflowScheduler();

    // Parses the record's cron text, then inserts the record under its id,
    // replacing an entry with the same id. InvalidCron leaves the table
    // (and any entry of that id) untouched.
    base::Result<base::Unit, SchedulerError> add_schedule(WorkflowSchedule schedule);

    // Gives an entry a new cron text with its already parsed expression.
    // ScheduleNotFound with the id when there is no such entry.
    base::Result<base::Unit, SchedulerError> replace_cron(std::string_view schedule_id, std::string cron_expr,
                                                          CronExpression cron);

    // ScheduleNotFound with the id when there is no such entry.
    base::Result<base::Unit, SchedulerError> set_enabled(std::string_view schedule_id, bool enabled);

    // The removed record; none (no error) for an unknown id.
    std::optional<WorkflowSchedule> remove(std::string_view schedule_id);

    // Copies of every record, in an unspecified order.
    std::vector<WorkflowSchedule> list_schedules() const;
    std::size_t schedule_count() const;

    // Administration verbs. Each announces itself with one INFO event
    // ("scheduler admin verb", target "vantiro::scheduler::admin"), runs
    // under the scheduler's admin lock (first come, first served, so verbs
    // never interleave), writes the attached store first and the table
    // second, and reports an unknown id as ScheduleNotFound. update_cron
    // parses first: InvalidCron changes nothing and emits no event. A store
    // failure is Enqueue around "queue backend error: schedule store {op}:
    // {store error}" and leaves the table as it was.
    boost::asio::awaitable<base::Result<base::Unit, SchedulerError>> pause_schedule(std::string schedule_id);
    boost::asio::awaitable<base::Result<base::Unit, SchedulerError>> resume_schedule(std::string schedule_id);
    boost::asio::awaitable<base::Result<base::Unit, SchedulerError>> update_cron(std::string schedule_id,
                                                                                std::string cron_expr);
    // Succeeds when the store or the table knew the id.
    boost::asio::awaitable<base::Result<base::Unit, SchedulerError>> delete_schedule(std::string schedule_id);

    // Attaches the persisted store the admin verbs write (none by default).
    void set_store(std::shared_ptr<ScheduleStore> store) { store_ = std::move(store); }

    // Cancels the stop token; harmless when repeated. The table stays usable.
    void stop() const { stop_token_.cancel(); }
    const async::CancellationToken& stop_token() const noexcept { return stop_token_; }

private:
    struct Table {
        mutable std::shared_mutex mutex;
        std::unordered_map<std::string, ScheduleEntry, base::TextHash, std::equal_to<>> entries;
    };

    boost::asio::awaitable<base::Result<base::Unit, SchedulerError>> admin_set_enabled(std::string schedule_id,
                                                                                      bool enabled);

    std::shared_ptr<Table> schedules_;
    async::CancellationToken stop_token_;
    std::shared_ptr<async::Semaphore> admin_lock_ = std::make_shared<async::Semaphore>(1);
    std::shared_ptr<ScheduleStore> store_;
};

}  // namespace vantiro::core
