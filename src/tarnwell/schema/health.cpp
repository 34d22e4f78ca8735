/*
 * Compares the registered models with the live tables and gathers the differences as issue texts.
 * One pass goes from models to tables, a second from tables back to models, both against the same
 * table list. Each exit returns a report, so a caller must read connected and the issues rather
 * than the error side of the result.
 */
#include "tarnwell/schema/health.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vantiro::tarnwell {

boost::asio::awaitable<base::Result<SchemaHealthReport, TarnWellError>> DebugAgent::health_check(
    std::shared_ptr<TarnWell> engine) {
    SchemaHealthReport report;
    {
        // The inner block ends the connection's scope before the inspector runs its own queries
        // through the engine.
        auto conn = co_await engine->acquire();
        if (!conn) {
            report.issues.push_back("Cannot acquire database connection from pool.");
            co_return report;
        }
    }
    report.connected = true;
    auto listed = co_await TarnWellInspector::tables(engine);
    if (!listed) {
        report.issues.push_back(fmt::format("Failed to list tables: {}", listed.error().to_string()));
        co_return report;
    }
    const auto models = engine->model_registry().models();
    for (const auto& model : models) {
        TableHealth t;
        t.name = model->table_name;
        // The match is exact, so a name differing only in case counts as missing.
        t.exists = std::find(listed->begin(), listed->end(), t.name) != listed->end();
        if (!t.exists) {
            t.issues.push_back(
                fmt::format("table '{}' for model '{}' does not exist in the database", t.name, model->name));
            report.tables.push_back(std::move(t));
            continue;
        }
        // A failed count leaves row_count empty, which differs from a counted 0, and the column
        // check still runs.
        auto count = co_await TarnWellInspector::row_count(engine, t.name);
        if (count) t.row_count = *count;
        else t.issues.push_back(fmt::format("failed to count rows: {}", count.error().to_string()));
        auto info = co_await TarnWellInspector::table_info(engine, t.name);
        if (!info) {
            t.issues.push_back(fmt::format("failed to inspect table: {}", info.error().to_string()));
        } else {
            // Only model fields are looked up; extra database columns raise no issue.
            for (const auto& field : model->fields) {
                const bool present = std::any_of(info->columns.begin(), info->columns.end(),
                                                 [&](const ColumnInfo& c) { return c.name == field.name; });
                if (!present) t.issues.push_back(fmt::format("model field '{}' not found in database table", field.name));
            }
        }
        report.tables.push_back(std::move(t));
    }
    for (const auto& name : *listed) {
        const bool modelled = std::any_of(models.begin(), models.end(),
                                          [&](const auto& m) { return m->table_name == name; });
        if (!modelled) report.issues.push_back(fmt::format("database table '{}' exists but has no registered model", name));
    }
    co_return report;
}

}  // namespace vantiro::tarnwell
