#pragma once
// SELECT statements on a model: one row by key, a filtered, ordered and
// paged list, and a filtered count. "?" placeholders throughout (the caller
// numbers them for PostgreSQL); names validated and quoted for the model's
// dialect; rows whose soft-delete column is set are left out unless asked for.
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "tarnwell/statements/filter.hpp"

namespace vantiro::tarnwell {

base::Result<StatementParts, TarnWellError> build_read(const ModelDefinition& model, const core::Value& key,
                                                       bool include_deleted);
base::Result<StatementParts, TarnWellError> build_list(const ModelDefinition& model,
                                                       const std::optional<core::Value>& filter,
                                                       const std::optional<std::string>& order_by,
                                                       const std::optional<std::string>& order_dir, std::int64_t limit,
                                                       std::int64_t offset, bool include_deleted);
// The count comes back in a column named count.
base::Result<StatementParts, TarnWellError> build_count(const ModelDefinition& model,
                                                        const std::optional<core::Value>& filter, bool include_deleted);
// Adds `name`; QueryBuild when it was already there.
base::Result<base::Unit, TarnWellError> check_output_name_unique(std::set<std::string>& seen, const std::string& name);

}  // namespace vantiro::tarnwell
