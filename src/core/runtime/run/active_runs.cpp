/*
 * Keeps the table of runs in flight, keyed by run_id, and an event that is set while their count
 * is zero. An insertion that succeeds raises the count and a removal that finds its entry lowers
 * it. The guard's destructor removes its run by run_id and generation, then reports a run that
 * ended with no terminal record.
 */
#include "base/diag/event.hpp"
#include "core/runtime/run/run_context.hpp"

namespace vantiro::core {

namespace {
std::atomic<std::uint64_t> g_run_generation{0};
}  // namespace

// fetch_add returns the old value, so the first call yields 1. Relaxed order is enough: callers
// need distinct numbers, not ordering of other memory.
std::uint64_t next_run_generation() noexcept { return g_run_generation.fetch_add(1, std::memory_order_relaxed) + 1; }

void ActiveRuns::count(int change) {
    // Counter and event change under one lock; otherwise a 1 to 0 and a 0 to 1 change could leave
    // the event contradicting the count.
    std::lock_guard lock(count_mutex_);
    in_flight_ += change;
    if (in_flight_ == 0) {
        emptied_.set();
    } else {
        emptied_.reset();
    }
}

bool ActiveRuns::insert(const std::string& run_id, ActiveRun entry) {
    if (runs_.insert_if_absent(run_id, std::move(entry))) {
        count(+1);
        return true;
    }
    VANTIRO_WARN(kRuntimeTarget,
                 "REFUSED a run whose run_id is already in flight. A derived run_id addresses exactly one "
                 "execution: two concurrent runs under it cannot both be cancelled, drained, or signalled. "
                 "Usual cause: two concurrent execute_with_idempotency_key calls under one key, or resuming a "
                 "run that is still running",
                 diag::str("run_id", run_id));
    return false;
}

void ActiveRuns::remove(const std::string& run_id, std::uint64_t generation) {
    // The entry's handles are released outside the map's lock.
    std::optional<ActiveRun> removed =
        runs_.take_if(run_id, [generation](const ActiveRun& run) { return run.generation == generation; });
    // A stale generation takes nothing: removing generation 5 while the entry holds 7 leaves both
    // entry and count alone.
    if (removed) count(-1);
}

std::vector<ActiveRun> ActiveRuns::snapshot() const {
    std::vector<ActiveRun> out;
    runs_.for_each([&out](const std::string&, const ActiveRun& run) { out.push_back(run); });
    return out;
}

ActiveRunGuard::~ActiveRunGuard() {
    // Comes before the early return, so recorded and abandoned runs both leave the table.
    runs_->remove(run_id_, generation_);
    if (terminal_recorded_) return;
    metrics_->record_workflow_abandoned();
    VANTIRO_ERROR(kRuntimeTarget,
                  "run ended without a terminal record: its future was dropped or a panic unwound through it "
                  "before the terminal transition. No durable record could be written, so the execution store "
                  "still reports this run as Running. Usual causes: racing the run future in a select! (use "
                  "Runtime::cancel or ExecuteOpts::time_limit instead \u2014 both DO record), or a nested run inside "
                  "a node body whose outer node was cancelled or timed out.",
                  diag::str("run_id", run_id_));
}

}  // namespace vantiro::core
