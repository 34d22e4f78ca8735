/*
 * Carries a saga snapshot into a core::SagaStore as a series of single changes. save() reads the
 * stored saga, creates it if it is absent or has other steps, and then moves steps forward until
 * they match the snapshot. It decides from the state read at the start and does not read again
 * between calls. The first store error ends the save and is translated by persist_error; calls
 * made before it are not undone here, and a later save starts from whatever the store then holds.
 */
#include "nodes/transaction/saga_snapshot.hpp"

#include "core/value_json.hpp"

namespace vantiro::nodes::transaction {
namespace {

using core::SagaStepStatus;
using Kind = SagaStepStatus::Kind;

// Only the serialization kind is kept apart; every other store error becomes a storage error.
// Kind::Io is not produced here.
SagaPersistError persist_error(const core::SagaStoreError& e) {
    if (e.kind() == core::SagaStoreErrorKind::Serialization) return SagaPersistError::serialization(e.to_string());
    return SagaPersistError::storage(e.to_string());
}

// Keeps the steps in snapshot order, because save() uses one index for both the snapshot and the
// stored steps.
core::SagaDefinition definition_of(const SagaSnapshot& snapshot, const std::string& run_id) {
    core::SagaDefinition def{snapshot.saga_id, run_id, {}};
    for (const SagaSnapshotStep& step : snapshot.steps) {
        std::string action;
        core::write_value_json(action, step.compensate_action);
        def.steps.push_back({step.step_id, std::move(action)});
    }
    return def;
}

// Compares step ids position by position, so the same ids in another order count as different. A
// changed compensate action is not noticed. A true result is what lets save() index both lists
// together.
bool same_steps(const core::SagaState& stored, const SagaSnapshot& snapshot) {
    if (stored.steps.size() != snapshot.steps.size()) return false;
    for (std::size_t i = 0; i < stored.steps.size(); ++i) {
        if (stored.steps[i].step_name != snapshot.steps[i].step_id) return false;
    }
    return true;
}

// The step ids whose compensation succeeded, as the results list them.
bool compensated(const SagaSnapshot& snapshot, const std::string& step_id) {
    for (const core::Value& r : snapshot.compensation_results) {
        if (!r.is_object()) continue;
        const core::Value* id = r.as_object().find("step_id");
        const core::Value* status = r.as_object().find("status");
        // Only the exact word "compensated" counts; an entry with "compensation_failed" leaves its
        // step as it is stored.
        if (id && id->is_string() && id->as_string() == step_id && status && status->is_string() &&
            status->as_string() == "compensated") {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string SagaPersistError::to_string() const {
    switch (kind_) {
        case Kind::Io: return "IO error: " + text_;
        case Kind::Serialization: return "serialization error: " + text_;
        // Leaves the switch for the final return, which also gives the function a value on every
        // path.
        case Kind::Storage: break;
    }
    return "storage error: " + text_;
}

boost::asio::awaitable<base::Result<base::Unit, SagaPersistError>> StoreBackedSagaSnapshotStore::save(
    SagaSnapshot snapshot) {
    auto got = co_await store_->get(snapshot.saga_id);
    if (!got) co_return base::unexpected(persist_error(got.error()));
    std::optional<core::SagaState> stored = std::move(*got);
    if (!stored || !same_steps(*stored, snapshot)) {
        auto created = co_await store_->create(definition_of(snapshot, run_id_));
        if (!created) co_return base::unexpected(persist_error(created.error()));
        // Builds the matching state locally from the same definition instead of reading the new
        // saga back, so the loops below have a stored step for each index.
        stored = core::SagaState::from_definition(definition_of(snapshot, run_id_), {});
    }
    // Forward moves only: pending -> completed or failed; completed or
    // failed -> compensated.
    for (std::size_t i = 0; i < snapshot.steps.size(); ++i) {
        const SagaSnapshotStep& step = snapshot.steps[i];
        const Kind now = stored->steps[i].status.kind;
        // Starts as success, so a step that needs no move passes the check below. Since only
        // Pending steps move, saving the same snapshot again repeats none of these calls.
        base::Result<base::Unit, core::SagaStoreError> moved = base::Unit{};
        if (now == Kind::Pending && step.status == "completed") {
            moved = co_await store_->step_completed(snapshot.saga_id, i);
        } else if (now == Kind::Pending && step.status == "failed") {
            // The snapshot has no error text for the failed step, so a fixed one is stored.
            moved = co_await store_->step_failed(snapshot.saga_id, i, "step failed");
        }
        if (!moved) co_return base::unexpected(persist_error(moved.error()));
    }
    // A separate pass after the first, so that a step newly completed in this save is recorded as
    // completed before it is recorded as compensated.
    for (std::size_t i = 0; i < snapshot.steps.size(); ++i) {
        if (stored->steps[i].status.kind == Kind::Compensated) continue;
        // A step id listed twice is compensated once, at its first position.
        bool first = true;
        // For ids a, b, a the last position finds an equal id at index 0 and is skipped.
        for (std::size_t j = 0; j < i; ++j) first = first && snapshot.steps[j].step_id != snapshot.steps[i].step_id;
        if (!first || !compensated(snapshot, snapshot.steps[i].step_id)) continue;
        auto moved = co_await store_->step_compensated(snapshot.saga_id, i);
        if (!moved) co_return base::unexpected(persist_error(moved.error()));
    }
    // The coordinator sets its failed status only after all compensations were tried, so this
    // comes last. The check on the stored status avoids marking the saga a second time.
    if (snapshot.status == "failed" && stored->status != core::SagaStatus::Compensated) {
        auto marked = co_await store_->mark_compensated(snapshot.saga_id);
        if (!marked) co_return base::unexpected(persist_error(marked.error()));
    }
    co_return base::Unit{};
}

}  // namespace vantiro::nodes::transaction
