#pragma once
// The workflow infrastructure a runtime should be given, read from the
// process environment as plain texts and interpreted only when the runtime is
// configured (so an unknown text never fails the reading), and the level the
// configuration selects.
//
//   VANTIRO_DATABASE_URL       database URL (none by default)
//   VANTIRO_CHECKPOINT_POLICY  "never" (default), "per_level", "per_node"; any case
//   VANTIRO_IDEMPOTENCY        "none" (default) or "execution_scoped"; any case
//   VANTIRO_WORKERS            workers sharing the database (default 1)
//   VANTIRO_WORKER_ID          this worker (default "{host}-{pid}")
//
// A variable whose value is not valid UTF-8 counts as unset. Numbers are
// parsed strictly: an optional "+", then ASCII digits only; anything else,
// overflow included, gives the default.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/runtime_config.hpp"

namespace vantiro::core::infra {

struct InfraConfig {
    // Absent: no database. An empty URL is present (and no SQLite URL).
    std::optional<std::string> database_url;
    // Lower-cased text; "never" when unset.
    std::string checkpoint_policy = "never";
    // Lower-cased text; "none" when unset.
    std::string idempotency = "none";
    // Workers sharing the database; 1 when unset or unparsable.
    std::uint64_t workers = 1;
    std::string worker_id;
};

// Reads the variables anew on every call; never fails.
InfraConfig read_env_config();

// "per_node" and "per_level" exactly; every other text Never.
CheckpointPolicy checkpoint_policy_from_text(std::string_view text) noexcept;
// "execution_scoped" exactly; every other text None (the tenant-bound
// strategies cannot be chosen from the environment, which declares no tenant).
IdempotencyKeyStrategy parse_idempotency_strategy(std::string_view text);
std::string_view checkpoint_policy_text(CheckpointPolicy policy) noexcept;
using core::idempotency_strategy_kind;

// The value of an environment variable when set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

enum class InfraLevel : std::uint8_t { InMemory, LocalFile, SharedState, MultiWorker };

// "in_memory", "local_file", "shared_state", "multi_worker".
std::string_view infra_level_kind(InfraLevel level) noexcept;
// "Level 0 (in-memory)", "Level 0.5 (local file)", "Level 1 (shared state)",
// "Level 2 (multi-worker)".
std::string_view infra_level_text(InfraLevel level) noexcept;

// No URL: InMemory. A URL of at least 7 bytes starting with the exact
// "sqlite:": LocalFile, whatever the workers. Any other URL (the empty one
// included): MultiWorker from 2 workers, SharedState below.
InfraLevel detect_infra_level(const InfraConfig& config) noexcept;

}  // namespace vantiro::core::infra
