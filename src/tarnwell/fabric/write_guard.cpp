/*
 * Decides whether a fabric write may proceed. The closed check comes first, so a closed fabric
 * refuses deletes too; each refusal is counted, logged and returned as a config error.
 */
#include "tarnwell/fabric/write_guard.hpp"

#include <fmt/format.h>

#include "base/diag/event.hpp"

namespace vantiro::tarnwell {

bool fabric_operation_needs_no_body(std::string_view operation) noexcept {
    // Exact, case-sensitive names; anything else must bring a body.
    return operation == "delete" || operation == "delete_opt" || operation == "bulk_delete" ||
           operation == "delete_by_filter";
}

base::Result<base::Unit, TarnWellError> check_fabric_write(FabricIntegrity& integrity, const FabricWrite& write) {
    // Acquire pairs with a release store of the flag; the counters are mere tallies, so relaxed
    // order is enough.
    if (integrity.closed.load(std::memory_order_acquire)) {
        integrity.writes_after_close.fetch_add(1, std::memory_order_relaxed);
        VANTIRO_ERROR("vantiro_tarnwell::fabric_middleware", "fabric_integrity.write_after_close",
                      diag::str("operation", write.operation), diag::str("model", write.model));
        return base::unexpected(
            TarnWellError::config(fmt::format("fabric is closed; cannot perform {} on {}", write.operation, write.model)));
    }
    // Only a null pointer counts as missing; the contents of a body are not examined.
    if (fabric_operation_needs_no_body(write.operation) || write.body != nullptr) return base::Unit{};
    integrity.null_body_writes.fetch_add(1, std::memory_order_relaxed);
    VANTIRO_WARN("vantiro_tarnwell::fabric_middleware", "fabric_integrity.null_body_on_write",
                 diag::str("operation", write.operation), diag::str("model", write.model));
    return base::unexpected(TarnWellError::config(
        fmt::format("fabric integrity: {} on {} received empty body; refusing to write", write.operation, write.model)));
}

}  // namespace vantiro::tarnwell
