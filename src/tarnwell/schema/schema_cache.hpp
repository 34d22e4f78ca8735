#pragma once
// A memory of schema inspection: the table list, and per table its columns,
// its indexes and its whole description (as the column lookup fetched it),
// each store behind its own lock, kept until invalidated or, with a
// time-to-live, until they are older than it. A miss fetches through
// the inspector with the engine the caller passes (never under a lock); a
// failure is returned and never stored. Keys are table names as given,
// compared bytewise. Copies of a cache share its stores; callers get copies
// of the lists.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarnwell/schema/inspector.hpp"

namespace vantiro::tarnwell {

class SchemaCache {
public:
    using Clock = std::chrono::steady_clock;
    // The monotonic reading entries are stamped with (injectable for tests).
    using Now = std::function<Clock::time_point()>;

    // Without a time-to-live entries never expire.
    explicit SchemaCache(std::optional<Clock::duration> ttl = std::nullopt, Now now = {});

    template <class T>
    using Async = boost::asio::awaitable<base::Result<T, TarnWellError>>;
    Async<std::vector<std::string>> get_tables(std::shared_ptr<TarnWell> engine);
    // The columns of the table's inspection; the whole description fetched
    // with them is kept beside, in its own store.
    Async<std::vector<ColumnInfo>> get_columns(std::shared_ptr<TarnWell> engine, std::string table);
    Async<std::vector<IndexInfo>> get_indexes(std::shared_ptr<TarnWell> engine, std::string table);

    // The description the last column lookup of `table` fetched, while it is
    // fresh; never fetches.
    std::optional<TableInfo> cached_table_info(std::string_view table) const;

    // Empties every store.
    void invalidate();
    // One table's columns, indexes and description, and the table list.
    void invalidate_table(std::string_view table);

private:
    template <class T>
    struct Store {
        std::mutex mutex;
        std::map<std::string, std::pair<T, Clock::time_point>, std::less<>> entries;
    };
    struct State {
        Store<std::vector<std::string>> tables;
        Store<std::vector<ColumnInfo>> columns;
        Store<std::vector<IndexInfo>> indexes;
        Store<TableInfo> table_info;
        std::optional<Clock::duration> ttl;
        Now now;
    };
    bool fresh(Clock::time_point stored) const;
    template <class T>
    std::optional<T> lookup(Store<T>& store, std::string_view key) const;
    template <class T>
    void remember(Store<T>& store, const std::string& key, const T& value) const;

    std::shared_ptr<State> state_;
};

}  // namespace vantiro::tarnwell
