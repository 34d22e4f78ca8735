/*
 * Checks a document store at three levels: the filter matcher alone, the in-memory store called
 * directly through its *_now methods, and the store behind a node that takes an operation name and
 * its inputs. JSON text becomes maps through inputs_of, and results are mostly turned back into
 * JSON text for comparison. Each store test makes its own InMemoryDocumentStore, so no documents
 * pass from one test to another. Within a test the steps build on each other: later counts depend
 * on the inserts, updates and removals before them, so the order of statements and table rows
 * matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "core/value_json.hpp"
#include "nodes/common/value_conversions.hpp"
#include "nodes/document_store/document_store_nodes.hpp"
#include "nodes/document_store/filter_match.hpp"
#include "support/node_runner.hpp"

namespace vantiro::nodes {
namespace {

using core::Value;
using core::ValueArray;
using core::ValueMap;
using document_store::Documents;
using document_store::InMemoryDocumentStore;
using document_store::matches_filter;
using testing::inputs_of;
using testing::outcome_json;

// Object keys come out in sorted order, whatever order they were written in: a document given as
// city, n, k prints as city, k, n. Expected texts must be written that way.
std::string json(const Value& v) { return base::json::to_json(v); }

// Range operators compare a number with a number or a text with a text; a mixed pair or a missing
// field does not match. Thus 31 passes {"$gt": 30}, while "40" does not. Texts compare by
// character code, so "ba" is above "b" and "B" is below it. A bare value is an equality test that
// also looks at the type: 18.0 is not equal to 18, yet it lies within $gte 18 and $lte 18.
TEST(DocumentFilter, Conditions) {
    struct Case {
        const char* document;
        const char* filter;
        bool matches;
    };
    // A missing field satisfies $ne but is not equal to null. $in needs an array operand and looks
    // for the whole field value, so ["a"] is not found in ["a", "b"]. $regex searches anywhere in
    // a text unless anchored, and a pattern that does not compile, such as "(x", gives no match.
    // An unknown operator, or an operator mixed with a plain key, also gives no match. Nested
    // objects must be equal in full, and a dot in a key is part of the name, not a path.
    const std::vector<Case> cases = {
        {R"({})", R"({})", true},
        {R"({"a": 1})", R"({})", true},
        {R"({"age": 31})", R"({"age": {"$gt": 30}})", true},
        {R"({"age": 30.5})", R"({"age": {"$gt": 30}})", true},
        {R"({"age": 30})", R"({"age": {"$gt": 30}})", false},
        {R"({"age": "40"})", R"({"age": {"$gt": 30}})", false},
        {R"({})", R"({"age": {"$gt": 30}})", false},
        {R"({"age": "31"})", R"({"age": {"$gt": "30"}})", true},
        {R"({"age": 31})", R"({"age": {"$gt": "30"}})", false},
        {R"({"age": 18})", R"({"age": {"$gte": 18}})", true},
        {R"({"age": 18.0})", R"({"age": 18})", false},
        {R"({"age": 18.0})", R"({"age": {"$gte": 18, "$lte": 18}})", true},
        {R"({"s": "c"})", R"({"s": {"$gt": "b"}})", true},
        {R"({"s": "ba"})", R"({"s": {"$gt": "b"}})", true},
        {R"({"s": "B"})", R"({"s": {"$gt": "b"}})", false},
        {R"({"s": "b"})", R"({"s": {"$gt": "b"}})", false},
        {R"({"s": "a"})", R"({"s": {"$lt": "b"}})", true},
        {R"({"s": "b"})", R"({"s": {"$lte": "b"}})", true},
        {R"({})", R"({"x": {"$ne": 5}})", true},
        {R"({"x": 5})", R"({"x": {"$ne": 5}})", false},
        {R"({})", R"({"x": {"$eq": null}})", false},
        {R"({})", R"({"x": null})", false},
        {R"({"x": null})", R"({"x": null})", true},
        {R"({"c": "a"})", R"({"c": {"$in": ["a", "b"]}})", true},
        {R"({"c": ["a"]})", R"({"c": {"$in": ["a", "b"]}})", false},
        {R"({"c": "a"})", R"({"c": {"$in": "a"}})", false},
        {R"({"t": "hello world"})", R"({"t": {"$regex": "lo w"}})", true},
        {R"({"t": "hello world"})", R"({"t": {"$regex": "^world"}})", false},
        {R"({"t": "hello world"})", R"({"t": {"$regex": "^hello"}})", true},
        {R"({"t": "(x"})", R"({"t": {"$regex": "(x"}})", false},
        {R"({"t": 5})", R"({"t": {"$regex": "5"}})", false},
        {R"({"a": 40})", R"({"a": {"$gt": 30, "b": 1}})", false},
        {R"({"a": 1})", R"({"a": {"$exists": true}})", false},
        {R"({"a": 1})", R"({"a": {"$nin": [2]}})", false},
        {R"({"a": {"b": 1}})", R"({"a": {"b": 1}})", true},
        {R"({"a": {"b": 1, "c": 2}})", R"({"a": {"b": 1}})", false},
        {R"({"a.b": 1})", R"({"a.b": 1})", true},
        {R"({"a": {"b": 1}})", R"({"a.b": 1})", false},
        {R"({"a": 1, "b": 2})", R"({"a": 1, "b": 3})", false},
        // Integers above 2^53 differ by one: ranges compare as floats, $eq exactly.
        {R"({"n": 9007199254740993})", R"({"n": {"$gte": 9007199254740992, "$lte": 9007199254740992}})", true},
        {R"({"n": 9007199254740993})", R"({"n": {"$eq": 9007199254740992}})", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(matches_filter(inputs_of(c.document), inputs_of(c.filter)), c.matches)
            << c.document << " against " << c.filter;
    }
    // JSON has no way to write NaN, so this document is built by hand. NaN is neither below, above
    // nor equal to 1, so a matcher that computed $lte as "not greater" would wrongly accept it.
    ValueMap nan_doc;
    nan_doc.insert_or_assign(std::string_view("x"), Value(std::nan("")));
    EXPECT_FALSE(matches_filter(nan_doc, inputs_of(R"({"x": {"$lte": 1}})")));
    EXPECT_FALSE(matches_filter(nan_doc, inputs_of(R"({"x": {"$gte": 1}})")));
}

TEST(DocumentStore, OperationsKeepOrderAndIds) {
    InMemoryDocumentStore store;
    // The caller's "_id" does not survive: the store makes an id of its own, returns it, and
    // stores it in the document, as the lookup on all[0] confirms.
    const std::string id = store.insert_now("people", inputs_of(R"({"_id": "mine", "name": "ann", "age": 31})"));
    ASSERT_EQ(id.size(), 36u);
    EXPECT_NE(id, "mine");
    // In the 8-4-4-4-12 layout of a UUID, index 14 is the first digit of the third group, which
    // holds the version; 4 means a random one.
    EXPECT_EQ(id[14], '4');
    for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    store.insert_now("people", inputs_of(R"({"name": "bob", "age": 25})"));
    store.insert_now("people", inputs_of(R"({"name": "cid", "age": 40})"));

    // An empty filter matches every document, and results come back in the order of insertion.
    Documents all = store.find_now("people", {});
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].find("_id")->as_string(), id);
    EXPECT_EQ(all[2].find("name")->as_string(), "cid");
    // The result is empty when nothing matches, so it may be dereferenced here only because bob,
    // aged 25, is below 30.
    EXPECT_EQ(store.find_one_now("people", inputs_of(R"({"age": {"$lt": 30}})"))->find("name")->as_string(), "bob");
    EXPECT_FALSE(store.find_one_now("people", inputs_of(R"({"age": 99})")));

    // Update writes fields as they stand ("$set" is a field name here) and counts matches.
    EXPECT_EQ(store.update_now("people", inputs_of(R"({"age": {"$gt": 30}})"), inputs_of(R"({"$set": 1})")), 2u);
    // An update with no fields still reports the one document its filter matched: the number
    // counts matches, not changes.
    EXPECT_EQ(store.update_now("people", inputs_of(R"({"name": "bob"})"), {}), 1u);
    // Ann (31) and cid (40) were above 30 and got the field; bob (25) did not.
    EXPECT_EQ(store.count_now("people", inputs_of(R"({"$set": 1})")), 2u);

    // Removing the middle document must leave the other two in their old order.
    EXPECT_EQ(store.remove_now("people", inputs_of(R"({"name": "bob"})")), 1u);
    all = store.find_now("people", {});
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].find("name")->as_string(), "ann");
    EXPECT_EQ(all[1].find("name")->as_string(), "cid");

    // A collection never written to is empty everywhere.
    EXPECT_TRUE(store.find_now("nobody", {}).empty());
    EXPECT_EQ(store.count_now("nobody", {}), 0u);
    EXPECT_EQ(store.update_now("nobody", {}, inputs_of(R"({"a": 1})")), 0u);
    EXPECT_EQ(store.remove_now("nobody", {}), 0u);
    // $count yields one row even when there is nothing to count, rather than an empty array.
    EXPECT_EQ(json(store.aggregate_now("nobody", {inputs_of(R"({"$count": "n"})")})), R"([{"n":0}])");
}

TEST(DocumentStore, AggregationStages) {
    InMemoryDocumentStore store;
    // The fields differ in type on purpose: city is a text, a number or missing, and n is an
    // integer, a float or a text. The field k numbers the documents in insertion order.
    for (const char* doc : {R"({"city": "Oslo", "n": 3, "k": 1})", R"({"city": 7, "n": 1.5, "k": 2})",
                            R"({"city": "Oslo", "n": 2, "k": 3})", R"({"n": "x", "k": 4})"}) {
        store.insert_now("c", inputs_of(doc));
    }
    // inputs_of takes an object, so the pipeline array is wrapped under "p" and taken out again.
    // The pointer from find refers into that temporary map, which lives until the end of the full
    // expression; splitting the expression would leave the pointer dangling.
    auto run = [&](const char* pipeline_json) {
        Documents pipeline = collect_object_maps(inputs_of(std::string(R"({"p": )") + pipeline_json + "}")
                                                     .find("p")
                                                     ->as_array());
        Value out = store.aggregate_now("c", pipeline);
        // Ids are random: show only the other fields of stored documents.
        for (Value& d : out.as_array()) {
            // The k field marks a stored document. Rows made by $group have no k and keep their
            // "_id", which is the group key under test.
            if (d.as_object().contains("k")) d.as_object().erase("_id");
        }
        return json(out);
    };
    // Only text keys form groups of their own: the city 7 and the missing city both fall under the
    // text "null", giving 2 and 2.
    EXPECT_EQ(run(R"([{"$group": {"_id": "$city"}}])"), R"([{"_id":"Oslo","count":2},{"_id":"null","count":2}])");
    // A null group key leaves four rows for $count here, not a single group of everything.
    EXPECT_EQ(run(R"([{"$group": {"_id": null}}, {"$count": "groups"}])"), R"([{"groups":4}])");
    EXPECT_EQ(run(R"([{"$sort": {"n": -1}}, {"$limit": 2}])"), R"([{"city":"Oslo","k":1,"n":3},{"city":"Oslo","k":3,"n":2}])");
    // Only the smallest key counts: no document has "b", so the order stays.
    EXPECT_EQ(run(R"([{"$sort": {"b": 1, "n": -1}}, {"$limit": 1}])"), R"([{"city":"Oslo","k":1,"n":3}])");
    // Only the integer -1 sorts downwards. The float -1.0 sorts upwards, so 1.5 comes first.
    EXPECT_EQ(run(R"([{"$sort": {"n": -1.0}}, {"$limit": 1}])"), R"([{"city":7,"k":2,"n":1.5}])");
    EXPECT_EQ(run(R"([{"$sort": {"missing": -1}}, {"$limit": 1}])"), R"([{"city":"Oslo","k":1,"n":3}])");
    EXPECT_EQ(run(R"([{"$limit": 0}])"), "[]");
    EXPECT_EQ(run(R"([{"$limit": -3}])"), "[]");
    // A float limit has no effect, so all four documents reach $count, whereas the integer limits
    // 0 and -3 above leave none.
    EXPECT_EQ(run(R"([{"$limit": 1.0}, {"$count": "n"}])"), R"([{"n":4}])");
    // In a stage with two keys the $limit is not applied: the empty $match passes all four.
    EXPECT_EQ(run(R"([{"$match": {}, "$limit": 1}, {"$count": "n"}])"), R"([{"n":4}])");
    // The documents with n of 3 and 2 pass, 1.5 is too small and "x" is not a number. The name
    // given to $count is used as it stands, dollar sign included.
    EXPECT_EQ(run(R"([{"$match": {"n": {"$gte": 2}}}, {"$count": "$n"}])"), R"([{"$n":2}])");
    EXPECT_EQ(run(R"([{"$unknown": 1}, 5, {"$count": "n"}])"), R"([{"n":4}])");
}

TEST(DocumentStore, ConcurrentWritersLoseNothing) {
    InMemoryDocumentStore store;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The store is shared by reference and must outlive the threads, while t is copied because
        // the loop goes on changing it. Even t gives four threads of 200 inserts, so 800 for each
        // collection.
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 200; ++i) {
                store.insert_now(t % 2 == 0 ? "even" : "odd", ValueMap{{"i", Value(i)}});
                (void)store.count_now("even", {});
            }
        });
    }
    // Joining comes first, so the counts see every insert and no thread still uses the store when
    // it is destroyed.
    for (auto& th : threads) th.join();
    EXPECT_EQ(store.count_now("even", {}), 800u);
    EXPECT_EQ(store.count_now("odd", {}), 800u);
}

// Both nodes come from one factory and so share the store handed to it: what one inserts, the
// other finds.
TEST(DocumentStoreNode, OperationsThroughTheNode) {
    auto factory = make_document_store_factory(std::make_shared<InMemoryDocumentStore>());
    auto node = testing::make_node(*factory);
    auto other = testing::make_node(*factory);  // the same store
    auto run = [&](const core::NodePtr& n, const char* in) { return outcome_json(testing::run_node(*n, inputs_of(in))); };

    core::NodeResult inserted = testing::run_node(*node, inputs_of(R"({"operation": "insert", "collection": "c", "document": {"a": 1}})"));
    ASSERT_TRUE(inserted);
    EXPECT_TRUE(inserted->find("result")->is_null());
    EXPECT_EQ(inserted->find("count")->as_int(), 1);
    EXPECT_TRUE(inserted->find("success")->as_bool());
    const std::string id(inserted->find("document_id")->as_string());
    // A filter that is not an object, here the text "all", acts as no filter, so the inserted
    // document is found.
    core::NodeResult found = testing::run_node(*other, inputs_of(R"({"operation": "find", "collection": "c", "filter": "all"})"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->find("result")->as_array()[0].as_object().find("_id")->as_string(), id);
    (void)run(node, R"({"operation": "insert", "collection": "c", "document": {"a": 2}})");

    // The rows run in order on one store that holds a = 1 and a = 2. The update gives b to the
    // second document, which the aggregate then counts, skipping the 7 in its pipeline. The
    // refused rows change nothing: a delete without a filter is an error, so the later delete with
    // an explicit empty filter still removes both, and the last count is 0.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {R"({"operation": "count", "collection": "c", "filter": {"a": {"$gt": 1}}})", R"({"count":1,"result":1,"success":true})"},
        {R"({"operation": "count", "collection": "none"})", R"({"count":0,"result":0,"success":true})"},
        {R"({"operation": "update", "collection": "c", "filter": {"a": 2}, "update": {"b": true}})", R"({"count":1,"result":null,"success":true})"},
        {R"({"operation": "aggregate", "collection": "c", "pipeline": [{"$match": {"b": true}}, 7, {"$count": "n"}]})", R"({"count":1,"result":[{"n":1}],"success":true})"},
        {R"({"collection": "c"})", "missing required input: operation"},
        {R"({"operation": "find"})", "missing required input: collection"},
        {R"({"operation": "Find", "collection": "c"})", "invalid input 'operation': expected insert, find, update, delete, count, or aggregate, got Find"},
        {R"({"operation": "insert", "collection": "c", "document": [1]})", "missing required input: document"},
        {R"({"operation": "update", "collection": "c", "filter": {}})", "missing required input: update"},
        {R"({"operation": "delete", "collection": "c"})", "missing required input: filter"},
        {R"({"operation": "aggregate", "collection": "c", "pipeline": {"$count": "n"}})", "missing required input: pipeline"},
        {R"({"operation": "delete", "collection": "c", "filter": {}})", R"({"count":2,"result":null,"success":true})"},
        {R"({"operation": "count", "collection": "c"})", R"({"count":0,"result":0,"success":true})"},
    };
    for (const auto& [in, expected] : cases) EXPECT_EQ(run(node, in), expected) << in;

    // A second factory (another registry) has a store of its own.
    auto separate = testing::make_node(*make_document_store_factory(std::make_shared<InMemoryDocumentStore>()));
    (void)run(node, R"({"operation": "insert", "collection": "c", "document": {"a": 1}})");
    // The shared store has just received a document in "c", so a count of 0 shows that the two
    // stores are apart.
    EXPECT_EQ(run(separate, R"({"operation": "count", "collection": "c"})"), R"({"count":0,"result":0,"success":true})");
}

}  // namespace
}  // namespace vantiro::nodes
