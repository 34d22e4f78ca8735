/*
 * Keeps each collection as a list of documents in a sharded map and answers queries by scanning
 * that list with matches_filter. The awaitable methods forward to the `_now` methods, which reach
 * the list through callbacks given to the map and return copies or counts. Aggregation copies the
 * list out first and passes it to run_pipeline, which works on plain lists and touches no shared
 * state.
 */
#include "nodes/document_store/document_store.hpp"

#include <algorithm>
#include <map>

#include "base/hash/hash.hpp"
#include "nodes/document_store/filter_match.hpp"

namespace vantiro::nodes::document_store {
namespace {

// Scans the whole list and copies each match, so the cost grows with the collection size and
// results keep stored order.
Documents matching(const Documents& documents, const ValueMap& filter) {
    Documents out;
    for (const ValueMap& d : documents) {
        if (matches_filter(d, filter)) out.push_back(d);
    }
    return out;
}

// $group: one document per distinct String value of the group field (any
// other value, or none, is the group "null"), in bytewise key order, with
// `_id` and `count`.
Documents group_stage(const Documents& documents, const ValueMap& spec) {
    // Without a String `_id` in the spec, documents are grouped by their own `_id` field. One
    // leading "$" is dropped, so "$status" and "status" both name the field status.
    std::string field = "_id";
    if (const Value* id = spec.find("_id"); id != nullptr && id->is_string()) {
        field = std::string(id->as_string());
        if (!field.empty() && field.front() == '$') field.erase(0, 1);
    }
    std::map<std::string, std::int64_t, std::less<>> groups;
    for (const ValueMap& d : documents) {
        const Value* v = d.find(field);
        // A document holding the text "null" lands in the same group as those without a String
        // value. Values "b", "a", "b" and 5 give a: 1, b: 2, null: 1.
        ++groups[v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string("null")];
    }
    Documents out;
    out.reserve(groups.size());
    for (const auto& [key, n] : groups) out.push_back(ValueMap{{"_id", Value(key)}, {"count", Value(n)}});
    return out;
}

// Missing values and unlike kinds compare equal; numbers as floats (NaN
// equal to everything), texts bytewise.
int sort_compare(const ValueMap& a, const ValueMap& b, std::string_view field) {
    const Value* x = a.find(field);
    const Value* y = b.find(field);
    if (x == nullptr || y == nullptr) return 0;
    const bool xn = x->is_int() || x->is_float();
    const bool yn = y->is_int() || y->is_float();
    // An Integer and a Float can be compared with each other: 2 against 2.5 becomes 2.0 < 2.5 and
    // gives -1.
    if (xn && yn) {
        const double p = x->is_int() ? static_cast<double>(x->as_int()) : x->as_float();
        const double q = y->is_int() ? static_cast<double>(y->as_int()) : y->as_float();
        return p < q ? -1 : (p > q ? 1 : 0);
    }
    if (x->is_string() && y->is_string()) {
        const int c = x->as_string().compare(y->as_string());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    return 0;
}

// Sorts by the first entry of the spec and ignores further entries. Only a negative Integer sorts
// descending; any other direction, a Float -1.0 included, sorts ascending.
void sort_stage(Documents& documents, const ValueMap& spec) {
    // begin() is dereferenced next, which needs at least one entry.
    if (spec.empty()) return;
    const auto& [key, direction] = *spec.begin();
    const bool descending = direction.is_int() && direction.as_int() < 0;
    const std::string field(key.view());
    std::stable_sort(documents.begin(), documents.end(), [&](const ValueMap& a, const ValueMap& b) {
        const int c = sort_compare(a, b, field);
        // Descending tests c > 0 and does not negate c < 0, because the comparator must return
        // false for equal documents. Together with stable_sort this leaves ties in their earlier
        // order in both directions.
        return descending ? c > 0 : c < 0;
    });
}

}  // namespace

// Each stage applies at most one operation: the first key in the order tested here whose value has
// the expected kind. A stage with no such key leaves the list as it is. Stage order matters: over
// five documents, $limit 2 then $count reports 2, while $count then $limit 2 reports 5.
Documents run_pipeline(Documents documents, const Documents& pipeline) {
    for (const ValueMap& stage : pipeline) {
        if (const Value* m = stage.find("$match"); m != nullptr && m->is_object()) {
            documents = matching(documents, m->as_object());
        } else if (const Value* g = stage.find("$group"); g != nullptr && g->is_object()) {
            documents = group_stage(documents, g->as_object());
        } else if (const Value* s = stage.find("$sort"); s != nullptr && s->is_object()) {
            sort_stage(documents, s->as_object());
        } else if (const Value* l = stage.find("$limit"); l != nullptr && l->is_int()) {
            const std::int64_t n = l->as_int();
            // Zero and negative limits are handled before the cast to unsigned, where -1 would
            // become a huge number. With five documents, a limit of 3 keeps the first three and a
            // limit of 10 keeps all five.
            if (n <= 0) documents.clear();
            else if (static_cast<std::uint64_t>(n) < documents.size()) documents.resize(static_cast<std::size_t>(n));
        } else if (const Value* c = stage.find("$count"); c != nullptr && c->is_string()) {
            // The size is read before assign replaces the list. An empty list still gives one
            // document, with count 0, whereas $group gives none.
            const auto n = static_cast<std::int64_t>(documents.size());
            documents.assign(1, ValueMap{{c->as_string(), Value(n)}});
        }
    }
    return documents;
}

// The id is set before the map is entered, so the document is complete when other callers can see
// it. The callback moves the document into the list, so it must run no more than once.
std::string InMemoryDocumentStore::insert_now(std::string_view collection, ValueMap document) {
    std::string id = base::Uuid::v4().to_string();
    document.insert_or_assign(std::string_view("_id"), Value(id));
    collections_.modify_or_insert(collection, [&](Documents& docs) { docs.push_back(std::move(document)); });
    return id;
}

Documents InMemoryDocumentStore::find_now(std::string_view collection, const ValueMap& filter) const {
    return collections_.read(collection, [&](const Documents* docs) {
        // A null pointer stands for a collection that does not exist and gives an empty result.
        // The matches are copied inside the callback, so they do not refer to the stored list
        // afterwards.
        return docs == nullptr ? Documents{} : matching(*docs, filter);
    });
}

std::optional<ValueMap> InMemoryDocumentStore::find_one_now(std::string_view collection,
                                                            const ValueMap& filter) const {
    return collections_.read(collection, [&](const Documents* docs) -> std::optional<ValueMap> {
        if (docs == nullptr) return std::nullopt;
        for (const ValueMap& d : *docs) {
            // Stops at the first match in stored order and copies only that document.
            if (matches_filter(d, filter)) return d;
        }
        return std::nullopt;
    });
}

std::uint64_t InMemoryDocumentStore::update_now(std::string_view collection, const ValueMap& filter,
                                                const ValueMap& update) {
    return collections_.modify(collection, [&](Documents* docs) -> std::uint64_t {
        if (docs == nullptr) return 0;
        std::uint64_t n = 0;
        for (ValueMap& d : *docs) {
            // Each document is tested once, before its own fields are written, so an update that
            // makes it stop matching still counts. The result is the number of matches, even when
            // `update` is empty or changes nothing.
            if (!matches_filter(d, filter)) continue;
            for (const auto& [key, value] : update) d.insert_or_assign(key, value);
            ++n;
        }
        return n;
    });
}

std::uint64_t InMemoryDocumentStore::remove_now(std::string_view collection, const ValueMap& filter) {
    return collections_.modify(collection, [&](Documents* docs) -> std::uint64_t {
        if (docs == nullptr) return 0;
        // erase_if returns the number of elements it removed, which is the result.
        return static_cast<std::uint64_t>(
            std::erase_if(*docs, [&](const ValueMap& d) { return matches_filter(d, filter); }));
    });
}

std::uint64_t InMemoryDocumentStore::count_now(std::string_view collection, const ValueMap& filter) const {
    return collections_.read(collection, [&](const Documents* docs) -> std::uint64_t {
        if (docs == nullptr) return 0;
        // Counts in place, without copying documents as find_now does.
        return static_cast<std::uint64_t>(
            std::count_if(docs->begin(), docs->end(), [&](const ValueMap& d) { return matches_filter(d, filter); }));
    });
}

Value InMemoryDocumentStore::aggregate_now(std::string_view collection, const Documents& pipeline) const {
    // The stages run on a private copy, after the lock is released.
    Documents working =
        collections_.read(collection, [](const Documents* docs) { return docs == nullptr ? Documents{} : *docs; });
    // The working copy is moved through the stages, so they may sort, shorten or replace it
    // without changing the stored collection.
    Documents result = run_pipeline(std::move(working), pipeline);
    core::ValueArray out;
    out.reserve(result.size());
    for (ValueMap& d : result) out.emplace_back(std::move(d));
    return Value(std::move(out));
}

// In this and the following coroutines the arguments are held by value in the coroutine frame,
// because the body starts only when awaited; the views and references given to the `_now` method
// stay valid for its whole run. There is no co_await inside, so the work is done in one go.
boost::asio::awaitable<NodeOutcome<Value>> InMemoryDocumentStore::insert(std::string collection, ValueMap document) {
    co_return Value(insert_now(collection, std::move(document)));
}
boost::asio::awaitable<NodeOutcome<Documents>> InMemoryDocumentStore::find(std::string collection, ValueMap filter) {
    co_return find_now(collection, filter);
}
boost::asio::awaitable<NodeOutcome<std::optional<ValueMap>>> InMemoryDocumentStore::find_one(std::string collection,
                                                                                              ValueMap filter) {
    // No match is a successful outcome holding an empty optional, not a NodeError.
    co_return find_one_now(collection, filter);
}
boost::asio::awaitable<NodeOutcome<std::uint64_t>> InMemoryDocumentStore::update(std::string collection,
                                                                                 ValueMap filter, ValueMap update) {
    co_return update_now(collection, filter, update);
}
boost::asio::awaitable<NodeOutcome<std::uint64_t>> InMemoryDocumentStore::remove(std::string collection,
                                                                                 ValueMap filter) {
    co_return remove_now(collection, filter);
}
boost::asio::awaitable<NodeOutcome<std::uint64_t>> InMemoryDocumentStore::count(std::string collection,
                                                                                ValueMap filter) {
    co_return count_now(collection, filter);
}
boost::asio::awaitable<NodeOutcome<Value>> InMemoryDocumentStore::aggregate(std::string collection,
                                                                           Documents pipeline) {
    co_return aggregate_now(collection, pipeline);
}

}  // namespace vantiro::nodes::document_store
