/*
 * Answers schema questions from memory and asks the inspector only on a miss. Each getter looks up
 * its store, awaits the inspector with no lock held, then stores a successful answer. Since the
 * lock is free during the await, two callers that miss together both fetch, and the later answer
 * replaces the earlier one.
 */
#include "tarnwell/schema/schema_cache.hpp"

namespace vantiro::tarnwell {

SchemaCache::SchemaCache(std::optional<Clock::duration> ttl, Now now) : state_(std::make_shared<State>()) {
    state_->ttl = ttl;
    // An empty function would throw when called, so it is replaced by the steady clock here.
    state_->now = now ? std::move(now) : Now([] { return Clock::now(); });
}

// The limit is exclusive: with a time-to-live of 10 s an entry aged 9 s is served and one aged
// exactly 10 s is not.
bool SchemaCache::fresh(Clock::time_point stored) const {
    if (!state_->ttl) return true;
    const auto now = state_->now();
    // A reading before the stamp counts as age zero. With a time-to-live of zero a negative age
    // would pass as fresh, while 0 < 0 does not.
    const auto elapsed = now < stored ? Clock::duration::zero() : now - stored;
    return elapsed < *state_->ttl;
}

template <class T>
std::optional<T> SchemaCache::lookup(Store<T>& store, std::string_view key) const {
    std::lock_guard lock(store.mutex);
    const auto it = store.entries.find(key);
    // A stale entry is reported as a miss but stays in the map until a refetch overwrites it or an
    // invalidation removes it.
    if (it == store.entries.end() || !fresh(it->second.second)) return std::nullopt;
    return it->second.first;
}

template <class T>
void SchemaCache::remember(Store<T>& store, const std::string& key, const T& value) const {
    std::lock_guard lock(store.mutex);
    // The stamp is taken when the answer is stored, so the time the fetch took does not count
    // towards its age.
    store.entries.insert_or_assign(key, std::pair<T, Clock::time_point>(value, state_->now()));
}

SchemaCache::Async<std::vector<std::string>> SchemaCache::get_tables(std::shared_ptr<TarnWell> engine) {
    // The table list is a store with one key.
    static const std::string kSlot;
    if (auto hit = lookup(state_->tables, kSlot)) co_return std::move(*hit);
    auto fetched = co_await TarnWellInspector::tables(std::move(engine));
    if (!fetched) co_return base::unexpected(std::move(fetched).error());
    remember(state_->tables, kSlot, *fetched);
    co_return std::move(*fetched);
}

SchemaCache::Async<std::vector<ColumnInfo>> SchemaCache::get_columns(std::shared_ptr<TarnWell> engine, std::string table) {
    if (auto hit = lookup(state_->columns, table)) co_return std::move(*hit);
    auto fetched = co_await TarnWellInspector::table_info(std::move(engine), table);
    if (!fetched) co_return base::unexpected(std::move(fetched).error());
    // Both stores copy from the result before the return below moves the columns out of it.
    remember(state_->columns, table, fetched->columns);
    remember(state_->table_info, table, *fetched);
    co_return std::move(fetched->columns);
}

SchemaCache::Async<std::vector<IndexInfo>> SchemaCache::get_indexes(std::shared_ptr<TarnWell> engine, std::string table) {
    if (auto hit = lookup(state_->indexes, table)) co_return std::move(*hit);
    auto fetched = co_await TarnWellInspector::indexes(std::move(engine), table);
    if (!fetched) co_return base::unexpected(std::move(fetched).error());
    remember(state_->indexes, table, *fetched);
    co_return std::move(*fetched);
}

std::optional<TableInfo> SchemaCache::cached_table_info(std::string_view table) const {
    return lookup(state_->table_info, table);
}

namespace {

// One store at a time: a lookup that refills a store already passed keeps
// its new entry.
template <class Store>
void clear_store(Store& store) {
    std::lock_guard lock(store.mutex);
    store.entries.clear();
}

template <class Store>
void forget_key(Store& store, std::string_view key) {
    std::lock_guard lock(store.mutex);
    if (auto it = store.entries.find(key); it != store.entries.end()) store.entries.erase(it);
}

}  // namespace

void SchemaCache::invalidate() {
    clear_store(state_->tables);
    clear_store(state_->columns);
    clear_store(state_->indexes);
    clear_store(state_->table_info);
}

void SchemaCache::invalidate_table(std::string_view table) {
    forget_key(state_->columns, table);
    forget_key(state_->indexes, table);
    forget_key(state_->table_info, table);
    // A table that changed may equally have come or gone: the list is asked
    // again, whether or not the table was known.
    clear_store(state_->tables);
}

}  // namespace vantiro::tarnwell
