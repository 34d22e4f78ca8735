#pragma once
// The saga coordinator's snapshot of one saga, the store a run attaches to
// receive snapshots, and one such store over the SQL saga store.
//
// A run attaches a store by installing a SagaSnapshotStoreHandle among its
// runtime's extensions; without one the coordinator saves nothing.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "core/stores/saga_store.hpp"
#include "core/value.hpp"

namespace vantiro::nodes::transaction {

struct SagaSnapshotStep {
    std::string step_id;
    std::string status;  // "completed", "failed" or "pending"
    core::Value compensate_action;
};

struct SagaSnapshot {
    std::string saga_id;
    std::string status;
    std::vector<SagaSnapshotStep> steps;
    std::vector<std::string> completed_steps;
    core::ValueArray compensation_results;
    std::string created_at;  // UTC "YYYY-MM-DDTHH:MM:SSZ"; both the same
    std::string updated_at;
    std::optional<std::string> failed_step;
};

// Why a snapshot could not be saved.
class SagaPersistError {
public:
    enum class Kind { Io, Serialization, Storage };
    SagaPersistError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    static SagaPersistError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static SagaPersistError serialization(std::string text) { return {Kind::Serialization, std::move(text)}; }
    static SagaPersistError storage(std::string text) { return {Kind::Storage, std::move(text)}; }
    Kind kind() const noexcept { return kind_; }
    // "IO error: {text}", "serialization error: {text}", "storage error: {text}".
    std::string to_string() const;

private:
    Kind kind_;
    std::string text_;
};

class SagaSnapshotStore {
public:
    virtual ~SagaSnapshotStore() = default;
    virtual boost::asio::awaitable<base::Result<base::Unit, SagaPersistError>> save(SagaSnapshot snapshot) = 0;
};

// The runtime extension through which a run attaches its store.
struct SagaSnapshotStoreHandle {
    std::shared_ptr<SagaSnapshotStore> store;
};

// Keeps snapshots in a saga store (the SQL one on SQLite or PostgreSQL, or
// any other): the first snapshot of a saga creates it with one step per
// configured step (compensation action: the descriptor's JSON text); later
// snapshots move each stored step forward to what the snapshot shows
// (completed, failed, compensated as the compensation results say), and a
// saga whose compensation has ended is marked compensated. A stored step is
// never moved back. Statuses the saga store has no word for (aborted) leave
// the stored saga running; the stored record is no full copy of the saga.
class StoreBackedSagaSnapshotStore final : public SagaSnapshotStore {
public:
    // `workflow_run_id` is written with each saga this store creates.
    StoreBackedSagaSnapshotStore(std::shared_ptr<core::SagaStore> store, std::string workflow_run_id = {})
        : store_(std::move(store)), run_id_(std::move(workflow_run_id)) {}
    boost::asio::awaitable<base::Result<base::Unit, SagaPersistError>> save(SagaSnapshot snapshot) override;

private:
    std::shared_ptr<core::SagaStore> store_;
    std::string run_id_;
};

}  // namespace vantiro::nodes::transaction
