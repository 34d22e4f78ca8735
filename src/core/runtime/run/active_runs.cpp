#include <functional>

#include "base/diag/event.hpp"
#include "core/runtime/run/run_context.hpp"

namespace vantiro::core {

namespace {
std::atomic<std::uint64_t> g_run_generation{0};
}  // namespace

std::uint64_t next_run_generation() noexcept { return g_run_generation.fetch_add(1, std::memory_order_relaxed) + 1; }

ActiveRuns::Shard& ActiveRuns::shard(std::string_view run_id) const {
    return shards_[std::hash<std::string_view>{}(run_id) % kShards];
}

void ActiveRuns::count(int change) {
    std::lock_guard lock(count_mutex_);
    in_flight_ += change;
    if (in_flight_ == 0) {
        emptied_.set();
    } else {
        emptied_.reset();
    }
}

bool ActiveRuns::insert(const std::string& run_id, ActiveRun entry) {
    bool inserted = false;
    auto& s = shard(run_id);
    {
        std::lock_guard lock(s.mutex);
        if (!s.map.contains(run_id)) {
            s.map.emplace(run_id, std::move(entry));
            inserted = true;
        }
    }
    if (inserted) {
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
    std::optional<ActiveRun> removed;
    auto& s = shard(run_id);
    {
        std::lock_guard lock(s.mutex);
        auto it = s.map.find(run_id);
        if (it != s.map.end() && it->second.generation == generation) {
            removed.emplace(std::move(it->second));
            s.map.erase(it);
        }
    }
    if (removed) count(-1);
    // The entry's handles are released outside the lock.
}

std::optional<ActiveRun> ActiveRuns::find(std::string_view run_id) const {
    auto& s = shard(run_id);
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(std::string(run_id));
    if (it == s.map.end()) return std::nullopt;
    return it->second;
}

std::vector<ActiveRun> ActiveRuns::snapshot() const {
    std::vector<ActiveRun> out;
    for (auto& s : shards_) {
        std::lock_guard lock(s.mutex);
        for (const auto& [id, run] : s.map) out.push_back(run);
    }
    return out;
}

std::size_t ActiveRuns::size() const {
    std::size_t n = 0;
    for (auto& s : shards_) {
        std::lock_guard lock(s.mutex);
        n += s.map.size();
    }
    return n;
}

ActiveRunGuard::~ActiveRunGuard() {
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
