#pragma once
// Keeps a database's schema in step with model definitions: plans a
// migration from the comparison of the models with the live schema, applies
// it (recording it in the tracking table), rolls a recorded one back by its
// version, lists the records and reports what is pending. No transaction:
// statements that ran before a failing one stay in effect, and the failure
// names the statement. Stateless beyond the tracking-table name.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarnwell/migration/diff.hpp"
#include "tarnwell/migration/records.hpp"

namespace vantiro::tarnwell {

struct MigrationStatus {
    std::uint64_t applied_count = 0;
    std::optional<std::string> last_applied_version;
    bool has_pending = false;
    std::uint64_t pending_count = 0;
};

class MigrationManager {
public:
    template <class T>
    using Async = boost::asio::awaitable<base::Result<T, TarnWellError>>;

    MigrationManager() = default;
    const std::string& table() const noexcept { return table_; }

    // Fails with "no schema differences found — nothing to migrate" when the
    // models match; the tracking table is not touched.
    Async<Migration> generate_migration(ModelList models, std::shared_ptr<TarnWell> engine) const;
    Async<base::Unit> apply(Migration migration, std::shared_ptr<TarnWell> engine) const;
    Async<base::Unit> rollback(std::string version, std::shared_ptr<TarnWell> engine) const;
    Async<std::vector<Migration>> list_applied(std::shared_ptr<TarnWell> engine) const;
    Async<MigrationStatus> status(ModelList models, std::shared_ptr<TarnWell> engine) const;
    // The retrieval-provenance tables, classified by the engine's deployment
    // policy and typed for its dialect and type mode (not registered).
    Async<Migration> plan_provenance_migration(std::shared_ptr<TarnWell> engine) const;

private:
    std::string table_{kMigrationsTable};
};

}  // namespace vantiro::tarnwell
