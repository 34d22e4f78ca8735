/*
 * Each override is a coroutine that ends at once with the same storage error, handed back through
 * the result type and not thrown. A caller therefore meets an unplanned store call as an ordinary
 * failed operation. A test derives its fake from one of the two structs and overrides what it
 * needs; the stubs keep no state and ignore their arguments.
 */
#pragma once
// Store contracts with every operation failing "not used by this test", so a
// test's fake store overrides only the operations the runtime calls.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/stores/checkpoint_store.hpp"
#include "core/stores/execution_store.hpp"

namespace vantiro::testing {

// Inline because several test programs' sources may include this header, and the function is
// defined here. The fixed text lets a failing test be traced to a call that its fake did not
// override.
inline core::DurabilityError unused_store_operation() {
    return core::DurabilityError::storage("not used by this test");
}

struct ExecutionStoreStub : core::ExecutionStore {
    core::StoreOp<base::Unit, core::DurabilityError> record(core::ExecutionRecord) override {
        co_return base::unexpected(unused_store_operation());
    }
    // Fails and does not answer with an empty optional, which a caller could take for a record
    // that does not exist.
    core::StoreOp<std::optional<core::ExecutionRecord>, core::DurabilityError> get(std::string) override {
        co_return base::unexpected(unused_store_operation());
    }
    core::StoreOp<std::vector<core::ExecutionRecord>, core::DurabilityError> search(core::ExecutionQuery) override {
        co_return base::unexpected(unused_store_operation());
    }
    core::StoreOp<std::vector<core::ExecutionRecord>, core::DurabilityError> list_recent(std::uint64_t) override {
        co_return base::unexpected(unused_store_operation());
    }
    core::StoreOp<bool, core::DurabilityError> remove(std::string) override {
        co_return base::unexpected(unused_store_operation());
    }
};

struct CheckpointStoreStub : core::CheckpointStore {
    core::StoreOp<std::string, core::DurabilityError> save(core::WorkflowCheckpoint) override {
        co_return base::unexpected(unused_store_operation());
    }
    core::StoreOp<std::optional<core::WorkflowCheckpoint>, core::DurabilityError> load(std::string) override {
        co_return base::unexpected(unused_store_operation());
    }
    core::StoreOp<std::optional<core::WorkflowCheckpoint>, core::DurabilityError> load_latest(std::string) override {
        co_return base::unexpected(unused_store_operation());
    }
    // An error here differs from an empty list, which would read as having no unfinished work.
    core::StoreOp<std::vector<core::WorkflowCheckpoint>, core::DurabilityError> list_incomplete() override {
        co_return base::unexpected(unused_store_operation());
    }
    core::StoreOp<base::Unit, core::DurabilityError> remove(std::string) override {
        co_return base::unexpected(unused_store_operation());
    }
    core::StoreOp<std::uint64_t, core::DurabilityError> delete_run(std::string) override {
        co_return base::unexpected(unused_store_operation());
    }
    core::StoreOp<std::uint64_t, core::DurabilityError> gc(std::uint64_t) override {
        co_return base::unexpected(unused_store_operation());
    }
};

}  // namespace vantiro::testing
