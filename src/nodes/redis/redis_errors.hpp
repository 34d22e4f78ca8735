#pragma once
// The store's own failures, shared by its command files.
#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/node_api/node_error.hpp"

namespace vantiro::nodes::redis {

// A refused command: ExecutionFailed with the store's short message.
inline core::NodeError failed(std::string message) { return core::NodeError::execution_failed(std::move(message)); }

// A part of the store at its limit: ResourceLimit {"Redis {part}", "{limit} {unit}"}.
inline core::NodeError store_full(std::string_view part, std::size_t limit, std::string_view unit) {
    return core::NodeError::resource_limit(fmt::format("Redis {}", part), fmt::format("{} {}", limit, unit));
}

}  // namespace vantiro::nodes::redis
