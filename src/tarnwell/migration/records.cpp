#include "tarnwell/migration/records.hpp"

#include <fmt/format.h>

#include "tarnwell/migration/text.hpp"

namespace vantiro::tarnwell {

std::string migrations_table_statement(std::string_view table, Dialect dialect) {
    // MySQL keys no TEXT column and caps TEXT at 64 KiB: a bounded binary key
    // and long statement lists there.
    if (dialect == Dialect::MySql)
        return fmt::format(
            "CREATE TABLE IF NOT EXISTS {} (version VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin PRIMARY KEY, "
            "description TEXT NOT NULL, checksum TEXT NOT NULL, up_sql LONGTEXT NOT NULL, down_sql LONGTEXT NOT NULL, "
            "applied_at TEXT NOT NULL)",
            table);
    return fmt::format(
        "CREATE TABLE IF NOT EXISTS {} (version TEXT PRIMARY KEY, description TEXT NOT NULL, checksum TEXT NOT NULL, "
        "up_sql TEXT NOT NULL, down_sql TEXT NOT NULL, applied_at TEXT NOT NULL)",
        table);
}

namespace {

// PostgreSQL's CREATE TABLE IF NOT EXISTS checks the catalogue before it
// inserts: two creators at once both pass the check, and the second fails
// on the table's row type (42710, or 23505 from the type catalogue's unique
// index) or on the relation (42P07).
bool lost_creation_race(const TarnWellError& error) {
    const auto& driver = error.driver_error();
    if (!driver || !driver->is_database() || !driver->code()) return false;
    const std::string& code = *driver->code();
    return code == "23505" || code == "42P07" || code == "42710";
}

}  // namespace

boost::asio::awaitable<base::Result<base::Unit, TarnWellError>> ensure_migrations_table(std::string table,
                                                                                        std::shared_ptr<TarnWell> engine) {
    const std::string create = migrations_table_statement(table, engine->dialect());
    // A lost race means another creator made the table: it is looked up, and
    // only when it is still absent is the creation tried again.
    constexpr int kAttempts = 5;
    for (int attempt = 1;; ++attempt) {
        auto r = co_await engine->execute_statement(create);
        if (r) co_return base::Unit{};
        if (engine->dialect() != Dialect::Postgres || !lost_creation_race(r.error()) || attempt == kAttempts)
            co_return base::unexpected(std::move(r).error());
        auto present = co_await engine->execute_raw(
            "SELECT COUNT(*) AS cnt FROM information_schema.tables WHERE table_schema = current_schema() AND "
            "table_name = ?",
            bind_args(table));
        if (!present) co_return base::unexpected(std::move(present).error());
        const core::Value* cnt = present->empty() ? nullptr : present->front().find("cnt");
        if (cnt && cnt->kind() == core::ValueKind::Integer && cnt->as_int() > 0) co_return base::Unit{};
    }
}

boost::asio::awaitable<base::Result<std::vector<Migration>, TarnWellError>> list_applied(std::string table,
                                                                                         std::shared_ptr<TarnWell> engine) {
    if (auto ok = co_await ensure_migrations_table(table, engine); !ok) co_return base::unexpected(std::move(ok).error());
    auto rows = co_await engine->execute_raw(
        fmt::format("SELECT version, description, checksum, up_sql, down_sql, applied_at FROM {} ORDER BY version ASC",
                    table),
        {});
    if (!rows) co_return base::unexpected(std::move(rows).error());
    std::vector<Migration> out;
    for (const auto& row : *rows) {
        std::string texts[6];
        static constexpr const char* kColumns[] = {"version", "description", "checksum", "up_sql", "down_sql", "applied_at"};
        for (int i = 0; i < 6; ++i) {
            auto text = read_text_column(row, kColumns[i]);
            if (!text) co_return base::unexpected(std::move(text).error());
            texts[i] = std::move(*text);
        }
        Migration m;
        m.version = std::move(texts[0]);
        m.description = std::move(texts[1]);
        m.checksum = std::move(texts[2]);
        m.up_sql = split_statements(texts[3]);
        m.down_sql = split_statements(texts[4]);
        if (auto at = base::DateTime::parse_rfc3339(texts[5])) m.applied_at = *at;
        out.push_back(std::move(m));
    }
    co_return out;
}

}  // namespace vantiro::tarnwell
