// The retrieval family: text splitting and context assembly, document
// records, the collection store's writer and searchers, and keyword rerank.
#include "nodes/retrieval/retrieval_nodes.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "core/node_api/execution_context.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/retrieval/collection_store.hpp"

namespace vantiro::nodes {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;
using retrieval::CollectionStore;

// The assembler's default, which its settings can replace, and the pipeline's fixed separator. It
// is 7 bytes long and counts towards both budgets.
constexpr std::string_view kSeparator = "\n\n---\n\n";

// Four bytes count as one token, rounded down, so 4003 bytes are still 1000 tokens. The size is in
// bytes, so text outside ASCII weighs more per character.
std::size_t token_estimate(std::string_view text) { return text.size() / 4; }

// Puts the types of this family under the one category "rag". The port lists go through
// without_descriptions for the metadata, while the nodes themselves get the lists as written.
core::NodeMetadata rag_metadata(std::string_view name, std::string_view description,
                                std::vector<core::ParamDef> inputs, std::vector<core::ParamDef> outputs,
                                std::vector<std::string> tags) {
    return core::nodes::make_metadata(name, description, "rag", core::nodes::without_descriptions(std::move(inputs)),
                                      core::nodes::without_descriptions(std::move(outputs)), std::move(tags));
}

// A node type of this family: its ports, metadata and a create function.
template <class Create>
class RagFactory final : public core::nodes::MetadataFactory {
public:
    // `Create` is the type of the lambda given at registration, so each lambda has its own factory
    // class.
    RagFactory(core::NodeMetadata metadata, Create create)
        : MetadataFactory(std::move(metadata)), create_(std::move(create)) {}
    // Runs the stored function anew for each node. The method is const, so the function must be
    // callable through a const object, which rules out a mutable lambda.
    core::CreateResult create(ValueMap config) const override { return create_(config); }

private:
    Create create_;
};

// The outcome of the registration is dropped on purpose: a name already in the registry keeps its
// first factory, and the caller goes on.
template <class Create>
void add(core::NodeRegistry& registry, core::NodeMetadata metadata, Create create) {
    (void)registry.register_factory(std::make_unique<RagFactory<Create>>(std::move(metadata), std::move(create)));
}

// A node whose execution is a plain function of its settings and inputs.
template <class Settings>
class RagNode final : public core::nodes::PortedNode {
public:
    using Run = NodeOutcome<ValueMap> (*)(const Settings&, const ValueMap&);
    // `type` is kept as a view and not copied, so it must outlive the node; the callers below pass
    // string literals.
    RagNode(std::string_view type, std::vector<core::ParamDef> in, std::vector<core::ParamDef> out,
            std::span<const std::string_view> configuration_keys, Settings s, Run run)
        : PortedNode(std::move(in), std::move(out), configuration_keys), type_(type), s_(std::move(s)), run_(run) {}
    std::string_view type_name() const override { return type_; }
    // A coroutine that does not suspend on other work itself: it runs the function and returns its
    // outcome, error or value. `in` is taken by value and so lives in the coroutine's own frame,
    // but the settings are read through the node, which must outlive the task.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        co_return run_(s_, in);
    }

private:
    std::string_view type_;
    // Fixed when the node is made and passed on as const, so a run cannot change what the next run
    // sees.
    Settings s_;
    Run run_;
};

// `Settings` is deduced from the settings argument alone, because a nested type such as `Run`
// takes no part in deduction. A run function written for other settings therefore fails to
// compile.
template <class Settings>
core::CreateResult make_rag_node(std::string_view type, std::vector<core::ParamDef> in, std::vector<core::ParamDef> out,
                                 std::span<const std::string_view> configuration_keys, Settings s,
                                 typename RagNode<Settings>::Run run) {
    return core::NodePtr(std::make_unique<RagNode<Settings>>(type, std::move(in), std::move(out), configuration_keys,
                                                             std::move(s), run));
}

// The settings each factory reads.
constexpr std::string_view kSplitterKeys[] = {"strategy", "chunk_size", "overlap"};
// These names must match the ones the create functions look up; a setting added there has to be
// added here too.
constexpr std::string_view kAssemblerKeys[] = {"max_tokens", "separator"};
// This setting is checked when the node is made and then dropped, as there is one accepted value.
constexpr std::string_view kLoaderKeys[] = {"source_type"};
// Shared by the store, search and pipeline nodes, although the store node uses just `collection`
// and the search node does not use `max_context_tokens`.
constexpr std::string_view kCollectionKeys[] = {"collection", "top_k", "max_context_tokens"};

ValueMap one(std::string_view key, Value value) {
    ValueMap out;
    out.insert_or_assign(key, std::move(value));
    return out;
}

// ---------------------------------------------------------------- splitter

struct SplitterSettings {
    std::string strategy = "fixed_size";
    // Counted in characters by "fixed_size" but in bytes by the two strategies that go through
    // pack_units.
    std::uint64_t chunk_size = 500;
    // Used by "fixed_size" alone, in characters, but checked against `chunk_size` for all
    // strategies.
    std::uint64_t overlap = 50;
};

// Called once for the factory's metadata and again for each node, so the two descriptions of the
// ports cannot drift apart. The other port functions below are used the same way.
std::vector<core::ParamDef> splitter_inputs() {
    return {port("text", ParamType::of(ParamKind::String), true, {}, "Text to split into chunks")};
}
std::vector<core::ParamDef> splitter_outputs() {
    return {port("chunks", ParamType::array_of(ParamKind::String), false, {}, "The resulting text chunks"),
            port("count", ParamType::of(ParamKind::Integer), false, {}, "Number of chunks produced")};
}

// Fills chunks greedily, joining units with one space as long as the result fits in `chunk_size`
// bytes. With a size of 10 and units of 4, 5 and 3 bytes, 4 + 1 + 5 = 10 fits, 10 + 1 + 3 = 14
// does not, and the chunks are 10 and 3 bytes long. A unit longer than the size becomes a chunk of
// its own, uncut.
void pack_units(const std::vector<std::string_view>& units, std::uint64_t chunk_size, std::vector<std::string>& out) {
    std::string current;
    for (std::string_view unit : units) {
        // An empty `current` means that no chunk has been started, which works because the callers
        // drop empty units.
        if (current.empty()) {
            current = unit;
        } else if (current.size() + 1 + unit.size() <= chunk_size) {
            current += ' ';
            current += unit;
        } else {
            // The moved-from string is given a new value on the next line before it is read again.
            out.push_back(std::move(current));
            current = unit;
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
}

// Cuts the text by the strategy checked in create_splitter. Empty text is valid and gives no
// chunks and a count of 0, while a missing or non-string input is an error.
NodeOutcome<ValueMap> run_splitter(const SplitterSettings& s, const ValueMap& in) {
    const Value* text_value = in.find("text");
    if (!text_value || !text_value->is_string()) return base::unexpected(NodeError::missing_input("text"));
    const std::string_view text = text_value->as_string();
    std::vector<std::string> chunks;
    if (!text.empty() && s.strategy == "fixed_size") {
        // Character starts, so windows count characters, not bytes.
        std::vector<std::size_t> starts;
        for (std::size_t at = 0; at < text.size(); at = base::utf8_next(text, at).end) starts.push_back(at);
        const std::size_t n = starts.size();
        // Turns a character index into a byte offset. The index one past the last character maps
        // to the end of the text, so the final window needs no special case.
        const auto byte_at = [&](std::size_t i) { return i < n ? starts[i] : text.size(); };
        for (std::size_t start = 0; start < n;) {
            // Written as a comparison with what is left, because `start + s.chunk_size` could
            // overflow for a very large setting.
            const std::size_t end = s.chunk_size >= n - start ? n : start + s.chunk_size;
            std::string_view window = base::trim_white_space(text.substr(byte_at(start), byte_at(end) - byte_at(start)));
            // A window of nothing but white space gives no chunk, so the count can be lower than
            // the number of windows.
            if (!window.empty()) chunks.emplace_back(window);
            // Stops as soon as a window reaches the end. With 10 characters, size 4 and overlap 1
            // the windows are 0-4, 3-7 and 6-10; going on from 9 would add a chunk that repeats
            // the last character.
            if (end == n) break;
            // At least 1, because create_splitter refuses an overlap that is not below the size.
            // Without that rule the loop might not advance.
            start += s.chunk_size - s.overlap;
        }
    } else if (!text.empty() && s.strategy == "sentence") {
        std::vector<std::string_view> sentences;
        std::size_t begin = 0;
        for (std::size_t at = 0; at < text.size();) {
            const char c = text[at];
            at = base::utf8_next(text, at).end;
            // Each of these marks ends a piece, whether or not a space follows: "v1.2" gives "v1."
            // and "2". The mark stays with the text before it.
            if (c == '.' || c == '!' || c == '?') {
                std::string_view sentence = base::trim_white_space(text.substr(begin, at - begin));
                if (!sentence.empty()) sentences.push_back(sentence);
                begin = at;
            }
        }
        // Text after the last mark still counts as a sentence, so an ending without punctuation is
        // not lost.
        std::string_view rest = base::trim_white_space(text.substr(begin));
        if (!rest.empty()) sentences.push_back(rest);
        pack_units(sentences, s.chunk_size, chunks);
    } else if (!text.empty()) {
        // Reached for "paragraph", the one strategy left once create_splitter has refused unknown
        // names.
        std::vector<std::string_view> paragraphs;
        std::size_t begin = 0;
        while (true) {
            const std::size_t at = text.find("\n\n", begin);
            std::string_view piece = base::trim_white_space(text.substr(begin, at == std::string_view::npos
                                                                                    ? std::string_view::npos
                                                                                    : at - begin));
            // Extra blank lines vanish here: in "a\n\n\nb" the second piece is "\nb", which trims
            // to "b". Paragraphs that share a chunk are joined by a space and not by the blank
            // line they had.
            if (!piece.empty()) paragraphs.push_back(piece);
            if (at == std::string_view::npos) break;
            begin = at + 2;
        }
        pack_units(paragraphs, s.chunk_size, chunks);
    }
    core::ValueArray values;
    values.reserve(chunks.size());
    for (auto& c : chunks) values.emplace_back(c);
    ValueMap out;
    // The count is read before the next line moves the array away.
    out.insert_or_assign(std::string_view("count"), Value(static_cast<std::int64_t>(values.size())));
    out.insert_or_assign(std::string_view("chunks"), Value(std::move(values)));
    return out;
}

// Checks the settings while the node is being made, so run_splitter can rely on a known strategy,
// a size of at least 1 and an overlap below the size.
core::CreateResult create_splitter(const ValueMap& config) {
    SplitterSettings s;
    if (auto v = get_optional_string(config, "strategy")) s.strategy = *v;
    auto size = config_count(config, "chunk_size", 500);
    if (!size) return base::unexpected(std::move(size.error()));
    auto overlap = config_count(config, "overlap", 50);
    if (!overlap) return base::unexpected(std::move(overlap.error()));
    s.chunk_size = *size;
    s.overlap = *overlap;
    if (s.strategy != "fixed_size" && s.strategy != "sentence" && s.strategy != "paragraph") {
        return base::unexpected(NodeError::execution_failed(
            fmt::format("unknown strategy '{}': expected 'fixed_size', 'sentence', or 'paragraph'", s.strategy)));
    }
    // Tested before the overlap, because with a size of 0 the overlap test would fail for any
    // value and report the wrong cause.
    if (s.chunk_size == 0) return base::unexpected(NodeError::execution_failed("chunk_size must be greater than 0"));
    // Setting `chunk_size` to 40 and nothing else is refused, because the overlap is then still
    // 50.
    if (s.overlap >= s.chunk_size) {
        return base::unexpected(NodeError::execution_failed(
            fmt::format("overlap ({}) must be less than chunk_size ({})", s.overlap, s.chunk_size)));
    }
    return make_rag_node("TextSplitterNode", splitter_inputs(), splitter_outputs(), kSplitterKeys, std::move(s), &run_splitter);
}

// --------------------------------------------------------------- assembler

struct AssemblerSettings {
    // Compared with the estimate of one token per four bytes, not with the count of a real
    // tokenizer.
    std::uint64_t max_tokens = 4000;
    std::string separator{kSeparator};
};

std::vector<core::ParamDef> assembler_inputs() {
    return {port("chunks", ParamType::array_of(ParamKind::Any), true, {},
                 "Chunks to assemble (strings or objects with 'content' field)"),
            port("query", ParamType::of(ParamKind::String), false, {}, "Original query to prepend as context header")};
}
std::vector<core::ParamDef> assembler_outputs() {
    return {port("context", ParamType::of(ParamKind::String), false, {}, "Assembled context string"),
            port("chunk_count", ParamType::of(ParamKind::Integer), false, {}, "Number of chunks included"),
            port("estimated_tokens", ParamType::of(ParamKind::Integer), false, {}, "Estimated token count (chars / 4)")};
}

// Joins chunks in the order given until the next one would pass the budget. A chunk of an unusable
// kind fails the whole run, but only if the loop reaches it before the budget stops it.
NodeOutcome<ValueMap> run_assembler(const AssemblerSettings& s, const ValueMap& in) {
    const Value* chunks = in.find("chunks");
    if (!chunks || !chunks->is_array()) return base::unexpected(NodeError::missing_input("chunks"));
    std::string context;
    // The header is part of the context from the start, so it uses up budget too. A query that is
    // missing or not a string is left out without an error.
    if (const Value* q = in.find("query"); q && q->is_string()) {
        context = fmt::format("Query: {}{}", q->as_string(), s.separator);
    }
    std::int64_t included = 0;
    for (const Value& element : chunks->as_array()) {
        std::string_view text;
        if (element.is_string()) {
            // A view into the input, which outlives the loop, so the text is copied once, into the
            // candidate.
            text = element.as_string();
        } else if (const Value* content = element.is_object() ? element.as_object().find("content") : nullptr;
                   content && content->is_string()) {
            text = content->as_string();
        } else {
            return base::unexpected(
                NodeError::execution_failed("chunk is neither a string nor an object with 'content' field"));
        }
        std::string candidate = context.empty() ? std::string(text) : fmt::format("{}{}{}", context, s.separator, text);
        // The first chunk is taken whatever its size, so one large chunk still gives a context.
        // With a budget of 10, the default separator and no query, chunks of 20 and 16 bytes make
        // 43 bytes, or 10 tokens, and fit; 20 and 20 make 47, or 11, and the second is left out.
        // Smaller chunks further on are not tried.
        if (included > 0 && token_estimate(candidate) > s.max_tokens) break;
        context = std::move(candidate);
        ++included;
    }
    ValueMap out;
    // Estimated from the finished context, so the header and the separators are included.
    out.insert_or_assign(std::string_view("estimated_tokens"), Value(static_cast<std::int64_t>(token_estimate(context))));
    out.insert_or_assign(std::string_view("chunk_count"), Value(included));
    out.insert_or_assign(std::string_view("context"), Value(context));
    return out;
}

core::CreateResult create_assembler(const ValueMap& config) {
    AssemblerSettings s;
    auto max_tokens = config_count(config, "max_tokens", 4000);
    if (!max_tokens) return base::unexpected(std::move(max_tokens.error()));
    s.max_tokens = *max_tokens;
    if (auto v = get_optional_string(config, "separator")) s.separator = *v;
    return make_rag_node("ContextAssemblerNode", assembler_inputs(), assembler_outputs(), kAssemblerKeys, std::move(s), &run_assembler);
}

// ------------------------------------------------------------ doc loader

struct LoaderSettings {};

std::vector<core::ParamDef> loader_inputs() {
    return {port("content", ParamType::of(ParamKind::String), true, {}, "Raw text content to load"),
            port("metadata", ParamType::of(ParamKind::Object), false, {}, "Additional metadata to attach")};
}
std::vector<core::ParamDef> loader_outputs() {
    return {port("document", ParamType::of(ParamKind::Object), false, {},
                 "Structured document with content, metadata, char_count, word_count")};
}

// Metadata that is missing or not an object becomes an empty map, so the loader and the store node
// do not fail on it.
ValueMap metadata_input(const ValueMap& in) {
    const Value* v = in.find("metadata");
    return v && v->is_object() ? v->as_object() : ValueMap{};
}

// Wraps the text and its counts in one object. Empty text is accepted; a missing or non-string
// input is not.
NodeOutcome<ValueMap> run_loader(const LoaderSettings& /*s*/, const ValueMap& in) {
    const Value* content = in.find("content");
    if (!content || !content->is_string()) return base::unexpected(NodeError::missing_input("content"));
    const std::string_view text = content->as_string();
    const std::int64_t words = count_words(text);
    ValueMap document;
    document.insert_or_assign(std::string_view("content"), Value(text));
    document.insert_or_assign(std::string_view("metadata"), Value(metadata_input(in)));
    // This is the length in bytes: a letter that UTF-8 writes with two bytes counts as 2.
    document.insert_or_assign(std::string_view("char_count"), Value(static_cast<std::int64_t>(text.size())));
    document.insert_or_assign(std::string_view("word_count"), Value(words));
    // Can be a constant, because create_loader refuses any other source type.
    document.insert_or_assign(std::string_view("source_type"), Value("string"));
    return one("document", Value(std::move(document)));
}

core::CreateResult create_loader(const ValueMap& config) {
    if (auto v = get_optional_string(config, "source_type"); v && *v != "string") {
        return base::unexpected(NodeError::execution_failed(
            fmt::format("unsupported source_type '{}': only 'string' is currently supported", *v)));
    }
    return make_rag_node("DocumentLoaderNode", loader_inputs(), loader_outputs(), kLoaderKeys, LoaderSettings{}, &run_loader);
}

// --------------------------------------------------------- embedding store

struct CollectionSettings {
    // One collection name for writing and reading: a search finds what a store node wrote when
    // both carry the same name.
    std::string collection = "default";
    // 0 is a valid value here and makes a search return nothing.
    std::uint64_t top_k = 5;
    std::uint64_t max_context_tokens = 4000;
};

std::vector<core::ParamDef> store_inputs() {
    return {port("chunks", ParamType::array_of(ParamKind::String), true, {}, "Text chunks to store"),
            port("embeddings", ParamType{ParamKind::Array, std::make_shared<const ParamType>(
                                                                ParamType::array_of(ParamKind::Float))},
                 true, {}, "Embedding vectors per chunk"),
            port("metadata", ParamType::of(ParamKind::Object), false, {}, "Metadata to attach to entries")};
}
std::vector<core::ParamDef> store_outputs() {
    return {port("stored_count", ParamType::of(ParamKind::Integer), false, {}, "Number of entries stored"),
            port("collection", ParamType::of(ParamKind::String), false, {}, "Name of the collection stored into")};
}

// Writes entries one by one into the store of the whole process, so what is stored here can be
// found by nodes of any registry. Entries written before an error stay in the store: a bad chunk
// at index 2 leaves 0 and 1 behind.
NodeOutcome<ValueMap> run_embedding_store(const CollectionSettings& s, const ValueMap& in) {
    const Value* chunks = in.find("chunks");
    if (!chunks || !chunks->is_array()) return base::unexpected(NodeError::missing_input("chunks"));
    const Value* embeddings = in.find("embeddings");
    if (!embeddings || !embeddings->is_array()) return base::unexpected(NodeError::missing_input("embeddings"));
    const auto& texts = chunks->as_array();
    const auto& vectors = embeddings->as_array();
    // Chunk i belongs to vector i, so lists of different length are refused before anything is
    // written.
    if (texts.size() != vectors.size()) {
        return base::unexpected(NodeError::execution_failed(fmt::format(
            "chunks length ({}) does not match embeddings length ({})", texts.size(), vectors.size())));
    }
    const ValueMap metadata = metadata_input(in);
    CollectionStore& store = CollectionStore::process_store();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (!texts[i].is_string()) {
            return base::unexpected(NodeError::execution_failed(fmt::format("chunk at index {} is not a string", i)));
        }
        if (!vectors[i].is_array()) {
            return base::unexpected(
                NodeError::execution_failed(fmt::format("embedding at index {} is not an array", i)));
        }
        // The id is the collection name and the position in this batch. Storing three chunks in
        // "default" gives default_0 to default_2; a later batch of two replaces the first two and
        // leaves default_2 as it was.
        retrieval::StoredEntry entry{fmt::format("{}_{}", s.collection, i), {}, std::string(texts[i].as_string()),
                                     metadata};
        const auto& elements = vectors[i].as_array();
        entry.embedding.reserve(elements.size());
        for (std::size_t j = 0; j < elements.size(); ++j) {
            // Integers are not converted: a vector holding the Integer 1 in place of the Float 1.0
            // is refused, and the message gives both positions.
            if (!elements[j].is_float()) {
                return base::unexpected(
                    NodeError::execution_failed(fmt::format("embedding[{}][{}] is not a float", i, j)));
            }
            entry.embedding.push_back(elements[j].as_float());
        }
        if (auto stored = store.upsert(s.collection, std::move(entry)); !stored) {
            return base::unexpected(std::move(stored.error()));
        }
    }
    ValueMap out;
    // Counts the chunks written, including those that replaced an older entry.
    out.insert_or_assign(std::string_view("stored_count"), Value(static_cast<std::int64_t>(texts.size())));
    out.insert_or_assign(std::string_view("collection"), Value(s.collection));
    return out;
}

// ---------------------------------------------------- search and pipeline

NodeOutcome<std::vector<double>> query_embedding(const ValueMap& in) {
    // Used by the search and the pipeline, so both refuse the same inputs. An empty array passes;
    // each entry then scores 0, and the hits come in the order in which they were stored.
    const Value* q = in.find("query_embedding");
    if (!q || !q->is_array()) return base::unexpected(NodeError::missing_input("query_embedding"));
    std::vector<double> out;
    out.reserve(q->as_array().size());
    for (std::size_t i = 0; i < q->as_array().size(); ++i) {
        const Value& v = q->as_array()[i];
        if (!v.is_float()) {
            return base::unexpected(NodeError::execution_failed(fmt::format("query_embedding[{}] is not a float", i)));
        }
        out.push_back(v.as_float());
    }
    return out;
}

// The shape that the search and pipeline nodes hand out. Its "content" and "score" keys are the
// ones run_rerank reads, so results can go straight into that node.
Value hit_value(const retrieval::ScoredEntry& e) {
    ValueMap hit;
    hit.insert_or_assign(std::string_view("id"), Value(e.id));
    hit.insert_or_assign(std::string_view("content"), Value(e.content));
    hit.insert_or_assign(std::string_view("score"), Value(e.score));
    hit.insert_or_assign(std::string_view("metadata"), Value(e.metadata));
    return Value(std::move(hit));
}

std::vector<core::ParamDef> search_inputs() {
    return {port("query_embedding", ParamType::array_of(ParamKind::Float), true, {}, "Query embedding vector")};
}
std::vector<core::ParamDef> search_outputs() {
    return {port("results", ParamType::array_of(ParamKind::Object), false, {},
                 "Matching entries with id, content, score, metadata")};
}

// An unknown collection gives an empty array, not an error. Entries whose vector length differs
// from the query's score 0 and can still be returned when there are fewer than `top_k` better
// ones.
NodeOutcome<ValueMap> run_search(const CollectionSettings& s, const ValueMap& in) {
    auto query = query_embedding(in);
    if (!query) return base::unexpected(std::move(query.error()));
    core::ValueArray results;
    for (const auto& e : CollectionStore::process_store().search(s.collection, *query, s.top_k)) {
        results.push_back(hit_value(e));
    }
    return one("results", Value(std::move(results)));
}

std::vector<core::ParamDef> pipeline_inputs() {
    return {port("query", ParamType::of(ParamKind::String), true, {}, "User query"),
            port("query_embedding", ParamType::array_of(ParamKind::Float), true, {}, "Query embedding vector")};
}
std::vector<core::ParamDef> pipeline_outputs() {
    return {port("context", ParamType::of(ParamKind::String), false, {}, "Assembled context for LLM prompt"),
            port("sources", ParamType::array_of(ParamKind::Object), false, {}, "Source entries with content and score"),
            port("source_count", ParamType::of(ParamKind::Integer), false, {}, "Number of sources used")};
}

// Searches and assembles in one step. Hits come best first, so when the budget runs out it is the
// weakest ones that are dropped.
NodeOutcome<ValueMap> run_pipeline(const CollectionSettings& s, const ValueMap& in) {
    const Value* query = in.find("query");
    if (!query || !query->is_string()) return base::unexpected(NodeError::missing_input("query"));
    auto vector = query_embedding(in);
    if (!vector) return base::unexpected(std::move(vector.error()));
    // Ends with the separator, which is why the loop adds none before the first hit.
    std::string context = fmt::format("Query: {}{}", query->as_string(), kSeparator);
    core::ValueArray sources;
    for (const auto& hit : CollectionStore::process_store().search(s.collection, *vector, s.top_k)) {
        // The first hit skips the budget test, so a match of any size is still used.
        if (!sources.empty()) {
            // The same estimate as token_estimate, worked out from the sizes before any text is
            // copied. With a budget of 100 and 300 bytes so far, a hit of 96 bytes makes 403, or
            // 100 tokens, and fits; one of 98 makes 405, or 101, and ends the loop.
            const std::size_t grown = context.size() + kSeparator.size() + hit.content.size();
            if (grown / 4 > s.max_context_tokens) break;
            context += kSeparator;
        }
        context += hit.content;
        // Added together with its text, so "sources" lists exactly the hits that are in the
        // context, in the same order.
        sources.push_back(hit_value(hit));
    }
    ValueMap out;
    out.insert_or_assign(std::string_view("source_count"), Value(static_cast<std::int64_t>(sources.size())));
    out.insert_or_assign(std::string_view("sources"), Value(std::move(sources)));
    out.insert_or_assign(std::string_view("context"), Value(context));
    return out;
}

// Reads the settings for three node types and checks them all: a `top_k` that config_count refuses
// also stops a store node from being made, although that node does not use it.
NodeOutcome<CollectionSettings> collection_settings(const ValueMap& config) {
    CollectionSettings s;
    if (auto v = get_optional_string(config, "collection")) s.collection = *v;
    auto top_k = config_count(config, "top_k", 5);
    if (!top_k) return base::unexpected(std::move(top_k.error()));
    s.top_k = *top_k;
    auto budget = config_count(config, "max_context_tokens", 4000);
    if (!budget) return base::unexpected(std::move(budget.error()));
    s.max_context_tokens = *budget;
    return s;
}

// ------------------------------------------------------------------ rerank

struct RerankSettings {};

std::vector<core::ParamDef> rerank_inputs() {
    return {port("results", ParamType::array_of(ParamKind::Object), true, {},
                 "Search results with content and score fields"),
            port("query", ParamType::of(ParamKind::String), true, {}, "Query string for keyword matching")};
}
std::vector<core::ParamDef> rerank_outputs() {
    return {port("reranked", ParamType::array_of(ParamKind::Object), false, {},
                 "Results with updated scores, sorted by relevance")};
}

// Blends the score of each result with the share of query words found in its content, then sorts
// by the blend. The result has as many items as the input, since none is dropped.
NodeOutcome<ValueMap> run_rerank(const RerankSettings& /*s*/, const ValueMap& in) {
    const Value* results = in.find("results");
    if (!results || !results->is_array()) return base::unexpected(NodeError::missing_input("results"));
    const Value* query = in.find("query");
    if (!query || !query->is_string()) return base::unexpected(NodeError::missing_input("query"));
    std::vector<std::string> terms;
    const std::string_view q = query->as_string();
    // Splits at white space. The skip at the end of each round lands on the next word or on the
    // end of the text, so `end` moves past at least one character and the loop finishes.
    for (std::size_t at = base::skip_white_space(q, 0); at < q.size(); at = base::skip_white_space(q, at)) {
        std::size_t end = at;
        while (end < q.size()) {
            const auto ch = base::utf8_next(q, end);
            if (base::is_white_space(ch.code)) break;
            end = ch.end;
        }
        std::string term = unicode_lower(q.substr(at, end - at));
        // The limit is in bytes: a single ASCII letter is dropped, while a single letter that
        // takes two bytes is kept. A repeated word is kept each time and so weighs more.
        if (term.size() >= 2) terms.push_back(std::move(term));
        at = end;
    }
    std::vector<ValueMap> items;
    std::vector<double> scores;
    for (const Value& element : results->as_array()) {
        ValueMap item;
        double prior = 0.0;
        std::string text;
        // An element that is not an object, or is an empty one, keeps its place: it goes on with
        // no text and a score of 0, and leaves as an object with the three score keys.
        if (element.is_object() && !element.as_object().empty()) {
            item = element.as_object();
            // A score that is missing or not a Float counts as 0, an Integer score included.
            if (const Value* s = item.find("score"); s && s->is_float()) prior = s->as_float();
            if (const Value* c = item.find("content"); c && c->is_string()) text = unicode_lower(c->as_string());
        }
        double keyword = 0.0;
        // Without usable words the keyword part is 0 for all items. Scores then shrink to 0.7 of
        // what they were, and the earlier ranking holds.
        if (!terms.empty()) {
            std::size_t found = 0;
            // Looks for the word anywhere in the text, so "cat" is also found in "concatenate".
            // Both sides are in lower case, so capitals do not matter.
            for (const auto& t : terms) found += text.find(t) != std::string::npos ? 1 : 0;
            keyword = static_cast<double>(found) / static_cast<double>(terms.size());
        }
        // A prior score of 0.8 with one of two words found gives 0.56 + 0.15 = 0.71.
        const double score = prior * 0.7 + keyword * 0.3;
        // Replaces the score that came in, which the next line keeps as "original_score". Running
        // the node on its own output therefore blends the blended score again.
        item.insert_or_assign(std::string_view("score"), Value(score));
        item.insert_or_assign(std::string_view("original_score"), Value(prior));
        item.insert_or_assign(std::string_view("keyword_score"), Value(keyword));
        items.push_back(std::move(item));
        scores.push_back(score);
    }
    core::ValueArray reranked;
    reranked.reserve(items.size());
    // Asking for as many as there are sorts them all. Each index comes back once, so moving the
    // items out is allowed.
    for (std::size_t i : retrieval::best_indices(scores, scores.size())) reranked.emplace_back(std::move(items[i]));
    return one("reranked", Value(std::move(reranked)));
}

}  // namespace

// The metadata is built now, at registration, while the lambda runs later, for each node created.
// The other registrations below follow the same pattern.
void register_text_splitter(core::NodeRegistry& registry) {
    add(registry,
        rag_metadata("TextSplitterNode", "Split text into chunks for RAG pipelines", splitter_inputs(),
                     splitter_outputs(), {"rag", "text", "chunking", "splitter"}),
        [](const ValueMap& config) { return create_splitter(config); });
}

void register_embedding_store(core::NodeRegistry& registry) {
    add(registry,
        rag_metadata("EmbeddingStoreNode", "Store text chunks with embeddings in the vector store", store_inputs(),
                     store_outputs(), {"rag", "embedding", "vector", "store"}),
        [](const ValueMap& config) -> core::CreateResult {
            // The settings are read when the node is created, so a bad value is reported then and
            // not during a run.
            auto s = collection_settings(config);
            if (!s) return base::unexpected(std::move(s.error()));
            return make_rag_node("EmbeddingStoreNode", store_inputs(), store_outputs(), kCollectionKeys, std::move(*s),
                                 &run_embedding_store);
        });
}

void register_vector_search(core::NodeRegistry& registry) {
    add(registry,
        rag_metadata("VectorSearchNode", "Search the vector store by embedding similarity", search_inputs(),
                     search_outputs(), {"rag", "vector", "search", "similarity"}),
        [](const ValueMap& config) -> core::CreateResult {
            // Reads the same settings in the same way as the store node, so both fall back to the
            // collection "default" when none is named.
            auto s = collection_settings(config);
            if (!s) return base::unexpected(std::move(s.error()));
            return make_rag_node("VectorSearchNode", search_inputs(), search_outputs(), kCollectionKeys, std::move(*s), &run_search);
        });
}

void register_document_loader(core::NodeRegistry& registry) {
    add(registry,
        rag_metadata("DocumentLoaderNode", "Load text content into a structured document", loader_inputs(),
                     loader_outputs(), {"rag", "document", "loader"}),
        [](const ValueMap& config) { return create_loader(config); });
}

void register_context_assembler(core::NodeRegistry& registry) {
    add(registry,
        rag_metadata("ContextAssemblerNode", "Assemble retrieved chunks into LLM context", assembler_inputs(),
                     assembler_outputs(), {"rag", "context", "assembler", "prompt"}),
        [](const ValueMap& config) { return create_assembler(config); });
}

void register_rerank(core::NodeRegistry& registry) {
    add(registry,
        rag_metadata("RerankNode", "Rerank search results using keyword relevance", rerank_inputs(), rerank_outputs(),
                     {"rag", "rerank", "relevance"}),
        [](const ValueMap& /*config*/) -> core::CreateResult {
            // The node has no settings: the configuration is ignored, and the list of keys is
            // empty.
            return make_rag_node("RerankNode", rerank_inputs(), rerank_outputs(), {}, RerankSettings{}, &run_rerank);
        });
}

void register_rag_pipeline(core::NodeRegistry& registry) {
    add(registry,
        rag_metadata("RAGPipelineNode", "Complete RAG pipeline: search + assemble context", pipeline_inputs(),
                     pipeline_outputs(), {"rag", "pipeline", "retrieval", "context"}),
        [](const ValueMap& config) -> core::CreateResult {
            // The pipeline searches the same process-wide store as the search node, so the two
            // find the same entries for the same collection, vector and `top_k`.
            auto s = collection_settings(config);
            if (!s) return base::unexpected(std::move(s.error()));
            return make_rag_node("RAGPipelineNode", pipeline_inputs(), pipeline_outputs(), kCollectionKeys, std::move(*s),
                                 &run_pipeline);
        });
}

}  // namespace vantiro::nodes
