/*
 * Turns two status enums into fixed lower-case texts and makes them printable through fmt. The
 * status_text overloads hold the texts and the formatter specialisations call them, so a formatted
 * status and a direct call give the same spelling.
 */
#pragma once
// Statuses that node families keep per record and show as text: the
// transaction status of the distributed transaction manager and the state of
// an edge migration. The text forms are fixed; outputs and messages use them.
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace vantiro::nodes {

enum class TransactionStatus : std::uint8_t { Active, Committed, RolledBack, TimedOut };

enum class MigrationState : std::uint8_t {
    Planned,
    InProgress,
    SourceStopped,
    Transferring,
    Validating,
    Switching,
    Completed,
    Failed,
    RolledBack,
};

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// one is added.
constexpr std::string_view status_text(TransactionStatus status) noexcept {
    switch (status) {
    case TransactionStatus::Active: return "active";
    case TransactionStatus::Committed: return "committed";
    case TransactionStatus::RolledBack: return "rolled_back";
    case TransactionStatus::TimedOut: return "timed_out";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "active";
}

constexpr std::string_view status_text(MigrationState state) noexcept {
    switch (state) {
    case MigrationState::Planned: return "planned";
    case MigrationState::InProgress: return "in_progress";
    case MigrationState::SourceStopped: return "source_stopped";
    case MigrationState::Transferring: return "transferring";
    case MigrationState::Validating: return "validating";
    case MigrationState::Switching: return "switching";
    case MigrationState::Completed: return "completed";
    case MigrationState::Failed: return "failed";
    case MigrationState::RolledBack: return "rolled_back";
    }
    return "planned";
}

}  // namespace vantiro::nodes

// Inheriting the string_view formatter brings its parsing of format specs, so width and alignment
// work: "{:>12}" prints Committed as three spaces followed by "committed".
template <>
struct fmt::formatter<vantiro::nodes::TransactionStatus> : fmt::formatter<std::string_view> {
    auto format(vantiro::nodes::TransactionStatus s, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(vantiro::nodes::status_text(s), ctx);
    }
};

template <>
struct fmt::formatter<vantiro::nodes::MigrationState> : fmt::formatter<std::string_view> {
    auto format(vantiro::nodes::MigrationState s, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(vantiro::nodes::status_text(s), ctx);
    }
};
