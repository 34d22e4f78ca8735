#pragma once
// Values crossing the SQL boundary: what a statement binds and what a row
// holds. A query's text carries "$1", "$2", ... placeholders for every
// backend; the binds are given in the order of their numbers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vantiro::sql {

struct Null {
    bool operator==(const Null&) const = default;
};
using Blob = std::vector<std::uint8_t>;

// One value: NULL, a 64-bit integer, a double, a boolean, a text or a blob.
using SqlValue = std::variant<Null, std::int64_t, double, bool, std::string, Blob>;

// "NULL", "INTEGER", "REAL", "BOOLEAN", "TEXT", "BLOB".
std::string_view sql_value_type_name(const SqlValue& value) noexcept;

// A statement and its binds. Cheap to build; the pool owns it while it runs.
struct Query {
    std::string sql;
    std::vector<SqlValue> binds;

    Query() = default;
    explicit Query(std::string text) : sql(std::move(text)) {}

    Query& bind(std::string_view text) & { binds.emplace_back(std::string(text)); return *this; }
    Query& bind(std::string text) & { binds.emplace_back(std::move(text)); return *this; }
    Query& bind(const char* text) & { binds.emplace_back(std::string(text)); return *this; }
    Query& bind(Blob blob) & { binds.emplace_back(std::move(blob)); return *this; }
    Query& bind(bool value) & { binds.emplace_back(value); return *this; }
    Query& bind(double value) & { binds.emplace_back(value); return *this; }
    Query& bind(Null) & { binds.emplace_back(Null{}); return *this; }
    template <class I>
        requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
    Query& bind(I value) & {
        binds.emplace_back(static_cast<std::int64_t>(value));
        return *this;
    }
    template <class T>
    Query& bind(const std::optional<T>& value) & {
        if (value) return bind(*value);
        return bind(Null{});
    }
    template <class T>
    Query&& bind(T&& value) && {
        bind(std::forward<T>(value));
        return std::move(*this);
    }
};

}  // namespace vantiro::sql
