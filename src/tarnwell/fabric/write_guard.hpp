#pragma once
// The data fabric's write guard: once the fabric is closed every write is
// refused, and a write that needs a body but arrives without one is refused
// instead of storing an empty row. Each refusal is counted and logged
// (target "vantiro_tarnwell::fabric_middleware"). Lock-free: the counts are
// atomic and the closed flag is read once per check, so a write that passed
// just before the fabric closed is not recalled.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/value.hpp"
#include "tarnwell/error.hpp"

namespace vantiro::tarnwell {

// Shared by every caller of one fabric.
struct FabricIntegrity {
    std::atomic<std::uint64_t> null_body_writes{0};
    std::atomic<std::uint64_t> writes_after_close{0};
    std::atomic<bool> closed{false};
};

struct FabricWrite {
    std::string_view operation;  // "create", "update", "delete", ...
    std::string_view model;
    const core::ValueMap* body = nullptr;  // null: no data supplied
};

// True for the operations that carry no body ("delete", "delete_opt",
// "bulk_delete", "delete_by_filter").
bool fabric_operation_needs_no_body(std::string_view operation) noexcept;

// Config "fabric is closed; cannot perform {op} on {model}" after close;
// Config "fabric integrity: {op} on {model} received empty body; refusing to
// write" for a missing body; success otherwise.
base::Result<base::Unit, TarnWellError> check_fabric_write(FabricIntegrity& integrity, const FabricWrite& write);

}  // namespace vantiro::tarnwell
