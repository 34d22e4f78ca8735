#pragma once
// The schema health check of an engine: whether a connection can be had, and
// per registered model whether its table exists, how many rows it holds and
// which model fields the table lacks; tables no model names are reported
// too. It never changes the database; every problem becomes an issue text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarnwell/schema/inspector.hpp"

namespace vantiro::tarnwell {

struct TableHealth {
    std::string name;
    bool exists = false;
    std::optional<std::int64_t> row_count;
    std::vector<std::string> issues;
};

struct SchemaHealthReport {
    bool connected = false;
    // One per registered model, in registration order.
    std::vector<TableHealth> tables;
    std::vector<std::string> issues;
};

struct DebugAgent {
    static boost::asio::awaitable<base::Result<SchemaHealthReport, TarnWellError>> health_check(
        std::shared_ptr<TarnWell> engine);
};

}  // namespace vantiro::tarnwell
