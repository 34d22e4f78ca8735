/*
 * Drives the retrieval nodes the way a graph would: a registry creates a node from a JSON config,
 * the node runs on JSON inputs, and the JSON outcome or error text is compared whole in nearly
 * every case. Expected strings therefore pin field order, float digits and error wording. The
 * store, search and pipeline nodes meet through one named collection, so the calls on it depend on
 * their order. The last test skips the nodes and checks the limits and ranking of a locally built
 * store.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/node_api/node_registry.hpp"
#include "nodes/retrieval/collection_store.hpp"
#include "nodes/retrieval/retrieval_nodes.hpp"
#include "support/node_runner.hpp"

namespace vantiro::nodes::retrieval {
namespace {

using testing::inputs_of;
using testing::outcome_json;
using testing::run_node;

// Each call builds a fresh registry, but this does not reset stored collections. The braced list
// deduces one function pointer type, so a registration function with another signature would not
// compile here.
core::NodeRegistry rag_registry() {
    core::NodeRegistry r;
    for (auto step : {register_text_splitter, register_embedding_store, register_vector_search,
                      register_document_loader, register_context_assembler, register_rerank, register_rag_pipeline}) {
        step(r);
    }
    return r;
}

// The "create: " prefix separates a config refused at creation from an input that fails during the
// run, which comes back through outcome_json without it. Moving a check from one stage to the
// other changes the expected text.
std::string run(const core::NodeRegistry& r, std::string_view type, std::string_view config, std::string_view inputs) {
    auto node = r.create(type, inputs_of(config));
    if (!node) return "create: " + node.error().to_string();
    return outcome_json(run_node(**node, inputs_of(inputs)));
}

TEST(TextSplitter, StrategiesAndSettings) {
    const auto r = rag_registry();
    std::string thousand(1000, 'x');
    const auto fixed = run(r, "TextSplitterNode", "{}", R"({"text":")" + thousand + R"("})");
    // Shows the default sizes: windows of 500 starting at 0, 450 and 900, so neighbours share 50
    // characters and the last holds the remaining 100.
    EXPECT_EQ(fixed, R"({"chunks":[")" + std::string(500, 'x') + R"(",")" + std::string(500, 'x') + R"(",")" +
                         std::string(100, 'x') + R"("],"count":3})");
    // Fixed size counts characters and stops once a window reaches the end: size 4 with overlap 1
    // starts at 0, 3 and 6, with no extra "j". Windows are trimmed and blank ones dropped.
    // Sentence size counts UTF-8 bytes: "Ça va. Très bien." has 17 characters but 19 bytes, so it
    // splits at 18 and fits at 19. A sentence over the limit, such as the 12-byte "How are you?"
    // at 10, stays whole. Sentences are rejoined with one space, hence "3. 14".
    const struct {
        std::string_view config, text, expected;
    } cases[] = {
        {R"({"chunk_size":4,"overlap":1})", "abcdefghij", R"({"chunks":["abcd","defg","ghij"],"count":3})"},
        {R"({"chunk_size":2,"overlap":0})", "\u00e9\u00e9\u00e9", R"({"chunks":["éé","é"],"count":2})"},
        {R"({"chunk_size":3,"overlap":0})", "ab    cd", R"({"chunks":["ab","cd"],"count":2})"},
        {R"({"strategy":"sentence"})", "Hi. How are you? Fine!", R"({"chunks":["Hi. How are you? Fine!"],"count":1})"},
        {R"({"strategy":"sentence","chunk_size":10,"overlap":0})", "Hi. How are you? Fine!",
         R"({"chunks":["Hi.","How are you?","Fine!"],"count":3})"},
        {R"({"strategy":"sentence"})", "Pi is 3.14 ok.", R"({"chunks":["Pi is 3. 14 ok."],"count":1})"},
        {R"({"strategy":"sentence","chunk_size":18,"overlap":0})", "\u00c7a va. Tr\u00e8s bien.",
         R"({"chunks":["Ça va.","Très bien."],"count":2})"},
        {R"({"strategy":"sentence","chunk_size":19,"overlap":0})", "\u00c7a va. Tr\u00e8s bien.",
         R"({"chunks":["Ça va. Très bien."],"count":1})"},
        {R"({"strategy":"paragraph"})", "A\n\n\n\nB", R"({"chunks":["A B"],"count":1})"},
        {R"({"strategy":"paragraph"})", "", R"({"chunks":[],"count":0})"},
        {R"({"strategy":"Sentence"})", "x",
         "create: node execution failed: unknown strategy 'Sentence': expected 'fixed_size', 'sentence', or "
         "'paragraph'"},
        {R"({"strategy":"paragraph","chunk_size":50,"overlap":50})", "x",
         "create: node execution failed: overlap (50) must be less than chunk_size (50)"},
        {R"({"chunk_size":0})", "x", "create: node execution failed: chunk_size must be greater than 0"},
        {R"({"chunk_size":-5})", "x",
         "create: invalid input 'chunk_size': expected a non-negative integer, got -5"},
        {R"({"overlap":-1})", "x", "create: invalid input 'overlap': expected a non-negative integer, got -1"},
    };
    for (const auto& c : cases) {
        // The text is serialised as JSON because some cases hold raw newlines, which must be
        // escaped inside a JSON string.
        std::string in = R"({"text":)" + base::json::to_json(core::Value(c.text)) + "}";
        EXPECT_EQ(run(r, "TextSplitterNode", c.config, in), c.expected) << c.config << " " << c.text;
    }
}

TEST(ContextAssembler, BudgetsHeadersAndElements) {
    const auto r = rag_registry();
    // The estimates equal the context length divided by 4, rounded down: "abcd", the 7-character
    // separator and "e" make 12, so 3 tokens, which just fits a limit of 3. With a limit of 1,
    // "efgh" ends the loop before the invalid 5 is looked at; with the default limit the same 5 is
    // reached and fails the run. The query header ends in a separator and the first chunk adds
    // another.
    const struct {
        std::string_view config, inputs, expected;
    } cases[] = {
        {"{}", R"({"chunks":["a","b"]})", R"({"chunk_count":2,"context":"a\n\n---\n\nb","estimated_tokens":2})"},
        {"{}", R"({"chunks":["a"],"query":"q"})",
         R"({"chunk_count":1,"context":"Query: q\n\n---\n\n\n\n---\n\na","estimated_tokens":5})"},
        {"{}", R"({"chunks":[],"query":"q"})", R"({"chunk_count":0,"context":"Query: q\n\n---\n\n","estimated_tokens":3})"},
        {R"({"max_tokens":1})", R"({"chunks":["abcd","efgh",5]})",
         R"({"chunk_count":1,"context":"abcd","estimated_tokens":1})"},
        {R"({"max_tokens":3})", R"({"chunks":["abcd","e"]})",
         R"({"chunk_count":2,"context":"abcd\n\n---\n\ne","estimated_tokens":3})"},
        {"{}", R"({"chunks":["abcd",{"content":"x","score":1},5]})",
         "node execution failed: chunk is neither a string nor an object with 'content' field"},
        {"{}", R"({"chunks":"x"})", "missing required input: chunks"},
        {R"({"max_tokens":-1})", "{}", "create: invalid input 'max_tokens': expected a non-negative integer, got -1"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(r, "ContextAssemblerNode", c.config, c.inputs), c.expected) << c.inputs;
}

TEST(RetrievalNodes, LoaderStoreSearchPipelineAndRerank) {
    const auto r = rag_registry();
    // char_count is in bytes: 13 characters, two of them two bytes long, give 15. Metadata that is
    // not an object becomes an empty one, and the content keeps its spacing.
    EXPECT_EQ(run(r, "DocumentLoaderNode", "{}", R"({"content":"h\u00e9llo  w\u00f6rld\t","metadata":[1]})"),
              R"({"document":{"char_count":15,"content":"héllo  wörld\t","metadata":{},"source_type":"string")"
              R"(,"word_count":2}})");
    EXPECT_EQ(run(r, "DocumentLoaderNode", R"({"source_type":""})", "{}"),
              "create: node execution failed: unsupported source_type '': only 'string' is currently supported");

    // Collections are process-wide: a name of this test alone.
    const std::string config = R"({"collection":"h23-kb","top_k":5})";
    EXPECT_EQ(run(r, "EmbeddingStoreNode", config, R"({"chunks":["x","y","w"],"embeddings":[[1.0,0.0],[0.0,1.0],[1.0,1.0]]})"),
              R"({"collection":"h23-kb","stored_count":3})");
    // Rows are written one at a time: "z" has already replaced "x" under h23-kb_0 when the integer
    // in the second row fails the run, so "y" stays at h23-kb_1. The search below relies on this.
    EXPECT_EQ(run(r, "EmbeddingStoreNode", config, R"({"chunks":["z","q"],"embeddings":[[1.0,0.0],[0.0,1]]})"),
              "node execution failed: embedding[1][1] is not a float");
    // The lengths are compared before anything is written, so h23-kb_0 still holds "z" afterwards.
    EXPECT_EQ(run(r, "EmbeddingStoreNode", config, R"({"chunks":["a","b"],"embeddings":[[1.0]]})"),
              "node execution failed: chunks length (2) does not match embeddings length (1)");
    // Scores are cosine similarity: [1,1] against [1,0] gives 1/√2, where a bare dot product would
    // give 1 and tie with "z".
    EXPECT_EQ(run(r, "VectorSearchNode", config, R"({"query_embedding":[1.0,0.0]})"),
              R"({"results":[{"content":"z","id":"h23-kb_0","metadata":{},"score":1.0},)"
              R"({"content":"w","id":"h23-kb_2","metadata":{},"score":0.7071067811865475},)"
              R"({"content":"y","id":"h23-kb_1","metadata":{},"score":0.0}]})");
    EXPECT_EQ(run(r, "VectorSearchNode", config, R"({"query_embedding":[1.0,1]})"),
              "node execution failed: query_embedding[1] is not a float");
    EXPECT_EQ(run(r, "VectorSearchNode", R"({"collection":"h23-none"})", R"({"query_embedding":[1.0]})"),
              R"({"results":[]})");
    EXPECT_EQ(run(r, "VectorSearchNode", R"({"top_k":-1})", "{}"),
              "create: invalid input 'top_k': expected a non-negative integer, got -1");

    // Same hits as the search above, but here a single separator stands between the query header
    // and the first source.
    EXPECT_EQ(run(r, "RAGPipelineNode", config, R"({"query":"q","query_embedding":[1.0,0.0]})"),
              R"({"context":"Query: q\n\n---\n\nz\n\n---\n\nw\n\n---\n\ny","source_count":3,"sources":[)"
              R"({"content":"z","id":"h23-kb_0","metadata":{},"score":1.0},)"
              R"({"content":"w","id":"h23-kb_2","metadata":{},"score":0.7071067811865475},)"
              R"({"content":"y","id":"h23-kb_1","metadata":{},"score":0.0}]})");
    const std::string tight = R"({"collection":"h23-kb","max_context_tokens":1})";
    EXPECT_NE(run(r, "RAGPipelineNode", tight, R"({"query":"q","query_embedding":[1.0,0.0]})")
                  .find(R"("source_count":1)"),
              std::string::npos);

    // Score is 0.7 × original + 0.3 × keyword share. The one-letter "a" does not count, leaving
    // three keywords: "Apple pie recipe" matches two, so 0.35 + 0.2 = 0.55. Matching ignores case
    // and accepts substrings, so "pie" hits "Piece". The integer score 1 is read as 0.0, and the
    // two zero results keep their input order.
    EXPECT_EQ(run(r, "RerankNode", "{}",
                  R"({"query":"Red apple pie a","results":["text",{"content":"Piece of cake","score":0.1},)"
                  R"({"content":"Apple pie recipe","score":0.5},{"content":"none","score":1}]})"),
              R"({"reranked":[{"content":"Apple pie recipe","keyword_score":0.6666666666666666,"original_score":0.5,)"
              R"("score":0.5499999999999999},{"content":"Piece of cake","keyword_score":0.3333333333333333,"original_score":0.1,)"
              R"("score":0.16999999999999998},{"keyword_score":0.0,"original_score":0.0,"score":0.0},)"
              R"({"content":"none","keyword_score":0.0,"original_score":0.0,"score":0.0}]})");
}

TEST(CollectionStore, IsBoundedAndSortsNotANumberLast) {
    CollectionStore store({.max_collections = 2, .max_entries = 3});
    EXPECT_TRUE(store.upsert("a", {"1", {1.0}, "", {}}));
    EXPECT_TRUE(store.upsert("b", {"1", {1.0}, "", {}}));
    EXPECT_EQ(store.upsert("c", {"1", {1.0}, "", {}}).error().to_string(),
              "resource limit exceeded: retrieval collections (limit: 2)");
    EXPECT_TRUE(store.upsert("a", {"2", {std::nan("")}, "nan", {}}));
    // The entry limit spans all collections: "a" holds two and "b" one, which makes three.
    EXPECT_EQ(store.upsert("b", {"2", {1.0}, "", {}}).error().to_string(),
              "resource limit exceeded: retrieval collection entries (limit: 3)");
    EXPECT_TRUE(store.upsert("b", {"1", {2.0}, "replaced", {}}));  // a replacement needs no room
    const double q[] = {1.0};
    const auto hits = store.search("a", q, 10);
    // Must be an ASSERT, since hits[1] is read below.
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].id, "1");
    EXPECT_TRUE(std::isnan(hits[1].score));
    EXPECT_EQ(store.search("b", q, 10)[0].content, "replaced");
    // The refused upsert left no "c" behind, and searching an unknown name gives an empty list.
    EXPECT_TRUE(store.search("c", q, 10).empty());
    // NaN compares false with everything, so ranking needs its own rule for it: 2.0 comes first,
    // then the two 1.0 in index order, then both NaN in index order.
    const double scores[] = {std::nan(""), 1.0, std::nan(""), 1.0, 2.0};
    EXPECT_EQ(best_indices(scores, 5), (std::vector<std::size_t>{4, 1, 3, 0, 2}));
}

}  // namespace
}  // namespace vantiro::nodes::retrieval
