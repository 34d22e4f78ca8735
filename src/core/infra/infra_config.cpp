/*
 * Turns environment variables into an InfraConfig, and its texts into the enums the runtime
 * settings need. read_env_config gets every variable through env_text; detect_infra_level then
 * derives the level from the URL and the worker count alone. Unrecognized text is not an error
 * here: each parser falls back to a fixed value.
 */
#include "core/infra/infra_config.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <unistd.h>

#include "base/text/number_text.hpp"
#include "base/text/utf8.hpp"

namespace vantiro::core::infra {

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    // Text that is not UTF-8 counts as unset. A variable that is set but empty comes back as an
    // empty string, not as nullopt.
    if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

InfraConfig read_env_config() {
    InfraConfig config;
    config.database_url = env_text("VANTIRO_DATABASE_URL");
    if (auto v = env_text("VANTIRO_CHECKPOINT_POLICY")) config.checkpoint_policy = base::to_lower_full(*v);
    if (auto v = env_text("VANTIRO_IDEMPOTENCY")) config.idempotency = base::to_lower_full(*v);
    // A value that does not parse, such as "four", gives 1 and so never selects the multi-worker
    // level.
    if (auto v = env_text("VANTIRO_WORKERS")) config.workers = base::parse_strict_u64(*v).value_or(1);
    if (auto v = env_text("VANTIRO_WORKER_ID")) {
        config.worker_id = std::move(*v);
    } else {
        auto host = env_text("HOSTNAME");
        if (!host) host = env_text("COMPUTERNAME");
        // The process id keeps workers on one host apart, for example "web1-4242".
        config.worker_id = fmt::format("{}-{}", host.value_or("unknown"), static_cast<long>(::getpid()));
    }
    return config;
}

// Compares exactly, so callers must pass lower case, as read_env_config does. Anything else,
// "per-node" included, means Never.
CheckpointPolicy checkpoint_policy_from_text(std::string_view text) noexcept {
    if (text == "per_node") return CheckpointPolicy::PerNode;
    if (text == "per_level") return CheckpointPolicy::PerLevel;
    return CheckpointPolicy::Never;
}

IdempotencyKeyStrategy parse_idempotency_strategy(std::string_view text) {
    if (text == "execution_scoped") return {IdempotencyKeyStrategy::Kind::ExecutionScoped, {}};
    return {};
}

std::string_view checkpoint_policy_text(CheckpointPolicy policy) noexcept {
    switch (policy) {
        case CheckpointPolicy::Never: return "never";
        case CheckpointPolicy::PerLevel: return "per_level";
        case CheckpointPolicy::PerNode: return "per_node";
    }
    return "never";
}

std::string_view infra_level_kind(InfraLevel level) noexcept {
    switch (level) {
        case InfraLevel::InMemory: return "in_memory";
        case InfraLevel::LocalFile: return "local_file";
        case InfraLevel::SharedState: return "shared_state";
        case InfraLevel::MultiWorker: return "multi_worker";
    }
    return "in_memory";
}

std::string_view infra_level_text(InfraLevel level) noexcept {
    switch (level) {
        case InfraLevel::InMemory: return "Level 0 (in-memory)";
        case InfraLevel::LocalFile: return "Level 0.5 (local file)";
        case InfraLevel::SharedState: return "Level 1 (shared state)";
        case InfraLevel::MultiWorker: return "Level 2 (multi-worker)";
    }
    return "Level 0 (in-memory)";
}

// The URL is decided first: 8 workers without one still give InMemory, and with a "sqlite:" URL
// LocalFile. Only for other URLs does the count matter, with 0 and 1 both giving SharedState.
InfraLevel detect_infra_level(const InfraConfig& config) noexcept {
    if (!config.database_url) return InfraLevel::InMemory;
    if (config.database_url->starts_with("sqlite:")) return InfraLevel::LocalFile;
    return config.workers >= 2 ? InfraLevel::MultiWorker : InfraLevel::SharedState;
}

}  // namespace vantiro::core::infra
