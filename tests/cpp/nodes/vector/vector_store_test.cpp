/*
 * Tests the in-memory vector store from the inside out: first the store itself, then the parsing
 * of records and query vectors, then the three node types on top of it. The store tests mostly
 * compare the order of returned ids, so embeddings are chosen to make a wrong score or a lost tie
 * visible as a different order. The node test runs upsert, query and delete in sequence on shared
 * data, so each of its expectations depends on the steps before it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/node_api/node_registry.hpp"
#include "nodes/vector/vector_nodes.hpp"
#include "support/node_runner.hpp"

namespace vantiro::nodes::vector {
namespace {

using testing::inputs_of;

// Builds a record from short literals. The metadata is JSON text for an object, and the default
// gives an empty map.
VectorRecord rec(std::string id, std::vector<float> e, std::string_view metadata = "{}") {
    return {std::move(id), std::move(e), inputs_of(metadata)};
}

// Turns hits into one string, with a comma after each id, so no hits give an empty string. A score
// equal to the lowest float is marked, which separates a fallback score from one that is merely
// small.
std::string ids_of(const std::vector<VectorHit>& hits) {
    std::string out;
    for (const auto& h : hits) out += h.id + (h.score == std::numeric_limits<float>::lowest() ? "(min)" : "") + ",";
    return out;
}

TEST(VectorStore, UpsertReplacesInPlaceAndSearchKeepsStoredOrderForTies) {
    VectorStore store;
    // One id comes back per input record, duplicates included. The third record overwrites the
    // first, so the collection holds two records, not three.
    EXPECT_EQ(store.upsert("c", {rec("a", {1, 0}), rec("b", {1, 0}, R"({"kind":"doc"})"), rec("a", {0, 1})}),
              (std::vector<std::string>{"a", "b", "a"}));
    const float q[] = {0, 1};
    auto hits = store.search("c", q, 10, SimilarityMetric::Cosine, nullptr);
    EXPECT_EQ(ids_of(hits), "a,b,");
    // The query is {0,1}. The new embedding of a scores 1, while the old {1,0} would have scored
    // 0, so this shows the replacement took effect.
    EXPECT_FLOAT_EQ(hits[0].score, 1.0f);
    // Equal scores come back in stored order; top_k cuts.
    store.upsert("t", {rec("x", {1, 1}), rec("y", {1, 1}), rec("z", {1, 1})});
    // All three cosines are equal, about 0.707, so only the stored order decides, and the cut at 2
    // drops z.
    EXPECT_EQ(ids_of(store.search("t", q, 2, SimilarityMetric::Cosine, nullptr)), "x,y,");
    EXPECT_TRUE(store.search("t", q, 0, SimilarityMetric::Cosine, nullptr).empty());
    EXPECT_TRUE(store.search("never", q, 5, SimilarityMetric::Cosine, nullptr).empty());
    // The filter here is empty metadata, which matches every record of an existing collection. For
    // an unknown collection the count is still 0, without an error.
    EXPECT_EQ(store.remove("never", nullptr, &hits[0].metadata), 0u);
}

TEST(VectorStore, LengthMismatchesAndZeroVectorsTakeTheFallBackScores) {
    VectorStore store;
    // The query has three components, so the record two has the wrong length. It is stored first,
    // so it would lead any tie it takes part in.
    store.upsert("c", {rec("two", {1, 2}), rec("zero", {0, 0, 0}), rec("three", {1, 0, 0})});
    const float q[] = {1, 0, 0};
    EXPECT_EQ(ids_of(store.search("c", q, 10, SimilarityMetric::Cosine, nullptr)), "three,two,zero,");
    // Euclidean scores are negated distances: three gets 0 and zero gets -1. The mismatch takes
    // the lowest float, so it ranks below any real distance.
    EXPECT_EQ(ids_of(store.search("c", q, 10, SimilarityMetric::Euclidean, nullptr)), "three,zero,two(min),");
    // Multiplying just the shared components would give two a score of 1*1 + 2*0 = 1. That ties
    // with three, and two would come first by stored order, so this order shows that it does not
    // happen.
    EXPECT_EQ(ids_of(store.search("c", q, 10, SimilarityMetric::DotProduct, nullptr)), "three,two,zero,");
}

TEST(VectorStore, NotANumberScoresSortLastAndNothingIsLost) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> scores = {nan, 0.5f, nan, 2.0f, 0.5f, -1.0f, nan};
    // A limit above the seven scores returns all of them. The equal 0.5 values keep the order 1,
    // 4, and the NaN entries follow -1 in index order 0, 2, 6. A plain greater-than comparison is
    // not a valid sort order when NaN is present, so NaN needs its own rule.
    EXPECT_EQ(top_indices(scores, 100), (std::vector<std::size_t>{3, 1, 4, 5, 0, 2, 6}));
    EXPECT_EQ(top_indices(scores, 2), (std::vector<std::size_t>{3, 1}));
    VectorStore store;
    // The record n is stored first, but its NaN component makes the dot product NaN, so it must
    // come last.
    store.upsert("c", {rec("n", {nan, 1}), rec("ok", {1, 1})});
    const float q[] = {1, 1};
    EXPECT_EQ(ids_of(store.search("c", q, 10, SimilarityMetric::DotProduct, nullptr)), "ok,n,");
}

TEST(VectorStore, FiltersMatchEqualValuesAndDeleteTakesTheUnion) {
    VectorStore store;
    store.upsert("c", {rec("x", {1}), rec("d1", {1}, R"({"kind":"doc","n":1})"), rec("note", {1}, R"({"kind":"note"})"),
                       rec("d2", {1}, R"({"kind":"doc"})"), rec("f", {1}, R"({"n":1.0})")});
    const float q[] = {1};
    const core::ValueMap doc = inputs_of(R"({"kind":"doc"})");
    EXPECT_EQ(ids_of(store.search("c", q, 10, SimilarityMetric::Cosine, &doc)), "d1,d2,");
    const core::ValueMap one = inputs_of(R"({"n":1})");  // an Integer does not equal the Float 1.0
    EXPECT_EQ(ids_of(store.search("c", q, 10, SimilarityMetric::Cosine, &one)), "d1,");
    const std::vector<std::string> none;
    // An empty id list selects nothing. This differs from an empty filter, which selects
    // everything, as the end of this test shows.
    EXPECT_EQ(store.remove("c", &none, nullptr), 0u);
    const std::vector<std::string> x = {"x"};
    // x goes by its id, and d1 and d2 by the filter. Meeting both conditions is not required,
    // which would have removed nothing here.
    EXPECT_EQ(store.remove("c", &x, &doc), 3u);
    EXPECT_EQ(ids_of(store.search("c", q, 10, SimilarityMetric::Cosine, nullptr)), "note,f,");
    // The index follows the removal: an upsert of a surviving id replaces it.
    store.upsert("c", {rec("f", {2})});
    // f was fifth and is now second, so a position remembered from before the removal would be
    // wrong. The new embedding scores 2 against 1 for note, which puts f first.
    EXPECT_EQ(store.search("c", q, 10, SimilarityMetric::DotProduct, nullptr)[0].id, "f");
    const core::ValueMap all;
    // The empty filter clears the collection. The count of 2 also shows that the upsert did not
    // add a second f.
    EXPECT_EQ(store.remove("c", nullptr, &all), 2u);
}

TEST(VectorInput, RecordsAndQueryVectorsAreCheckedInOrder) {
    // The second case also has an embedding of length 0 instead of 3, yet the id is reported. The
    // fourth has length 2, yet the null element is reported, so elements are checked before the
    // dimension.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"("s")", R"(invalid input 'vectors[]': expected object, got String("s"))"},
        {R"({"id":5,"embedding":[]})", "invalid input 'vectors[].id': expected string, got missing or non-string"},
        {R"({"id":"a"})", "invalid input 'vectors[].embedding': expected array of floats, got missing or non-array"},
        {R"({"id":"a","embedding":[1,null]})", "invalid input 'vectors[].embedding[1]': expected float, got Null"},
        {R"({"id":"a","embedding":[1,2]})", "invalid input 'vectors[].embedding': expected dimension 3, got dimension 2"},
    };
    for (const auto& [item, expected] : cases) {
        // The items are wrapped under a key because the helper returns a map, while some items are
        // not objects.
        const core::ValueMap wrapped = inputs_of(fmt::format(R"({{"v":{}}})", item));
        auto r = parse_vector_record(*wrapped.find("v"), 3);
        ASSERT_FALSE(r) << item;
        EXPECT_EQ(r.error().to_string(), expected);
    }
    // Without an expected dimension an empty embedding passes, as does an empty id. Metadata that
    // is not an object becomes an empty map instead of an error.
    const core::ValueMap ok = inputs_of(R"({"v":{"id":"","embedding":[],"metadata":"x"}})");
    auto r = parse_vector_record(*ok.find("v"), std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->embedding.empty() && r->metadata.empty());
    const core::ValueMap q = inputs_of(R"({"q":[1,0.5,"x"]})");
    // The braces in the path are filled with the index of the failing element. The integer 1
    // before it is accepted as a float.
    EXPECT_EQ(parse_float_array(q.find("q")->as_array(), "query_vector[{}]").error().to_string(),
              R"(invalid input 'query_vector[2]': expected float, got String("x"))");
}

TEST(VectorNodes, OneStorePerRegistrySharedByTheThreeTypes) {
    core::NodeRegistry first;
    core::NodeRegistry second;
    register_vector_family(first);
    register_vector_family(second);
    auto upsert = *first.create("VectorUpsertNode", inputs_of(R"({"collection":"c"})"));
    // The metric name is matched without regard to letter case.
    auto query = *first.create("VectorQueryNode", inputs_of(R"({"collection":"c","metric":"Euclidean"})"));
    auto remove = *first.create("VectorDeleteNode", inputs_of(R"({"collection":"c"})"));
    auto other_query = *second.create("VectorQueryNode", inputs_of(R"({"collection":"c"})"));
    EXPECT_EQ(testing::outcome_json(testing::run_node(
                  *upsert, inputs_of(R"({"vectors":[{"id":"a","embedding":[1,0]},{"id":"b","embedding":[0,1]}]})"))),
              R"({"ids":["a","b"],"upserted_count":2})");
    // The distance is 0, and its negation prints as -0.0.
    EXPECT_EQ(testing::outcome_json(testing::run_node(*query, inputs_of(R"({"query_vector":[1,0],"top_k":1})"))),
              R"({"results":[{"id":"a","metadata":{},"score":-0.0}]})");
    // The second registry has a store of its own, so the same collection name finds nothing.
    EXPECT_EQ(testing::outcome_json(testing::run_node(*other_query, inputs_of(R"({"query_vector":[1,0]})"))),
              R"({"results":[]})");
    // The number 3 is not a string id. It is skipped, and b is still deleted.
    EXPECT_EQ(testing::outcome_json(testing::run_node(*remove, inputs_of(R"({"ids":["b",3]})"))),
              R"({"deleted_count":1})");
    // A negative top_k does not act as a limit of 0: the remaining record still comes back.
    EXPECT_EQ(testing::outcome_json(testing::run_node(*query, inputs_of(R"({"query_vector":[1,0],"top_k":-1})"))),
              R"({"results":[{"id":"a","metadata":{},"score":-0.0}]})");
    EXPECT_EQ(testing::outcome_json(testing::run_node(*remove, {})), "missing required input: ids or filter");
    // A failed upsert writes nothing.
    EXPECT_FALSE(testing::run_node(*upsert, inputs_of(R"({"vectors":[{"id":"c","embedding":[1]},{"embedding":[1]}]})")));
    // Only a is left to delete. A count of 2 would mean the valid record c was stored before the
    // second record failed for its missing id.
    EXPECT_EQ(testing::outcome_json(testing::run_node(*remove, inputs_of(R"({"filter":{}})"))), R"({"deleted_count":1})");
    auto bad = first.create("VectorQueryNode", inputs_of(R"({"metric":"Manhattan"})"));
    ASSERT_FALSE(bad);
    // The message shows the metric in lower case, although it was given with a capital.
    EXPECT_EQ(bad.error().to_string(),
              "invalid input 'metric': expected cosine, euclidean, or dot_product, got manhattan");
}

}  // namespace
}  // namespace vantiro::nodes::vector
