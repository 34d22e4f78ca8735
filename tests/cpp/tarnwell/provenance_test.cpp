// The retrieval-provenance store: the anchor grammar, the row readers, the
// artifact-activation drain over real .jsonl sink files, derives-from edges
// and the activation overlap, on a SQLite file and the TLS PostgreSQL and
// MariaDB servers. Each backend test registers the seven provenance models
// under tables of its own, so tests running side by side never share rows.
#include <gtest/gtest.h>

#include <fstream>

#include "base/hash/hash.hpp"
#include "engine_support.hpp"
#include "tarnwell/express/express.hpp"
#include "tarnwell/provenance/activation_report.hpp"
#include "tarnwell/provenance/anchors.hpp"
#include "tarnwell/provenance/drain.hpp"
#include "tarnwell/provenance/edges.hpp"
#include "tarnwell/provenance/overlap.hpp"
#include "tarnwell/provenance/rows.hpp"
#include "tarnwell/provenance/store.hpp"
#include "tarnwell/schema/provenance_tables.hpp"

using namespace vantiro;
using namespace vantiro::tarnwell;
using namespace vantiro::tarnwell::provenance;
using namespace vantiro::tarnwell::testing;
namespace fs = std::filesystem;

namespace {

using AK = AnchorError::Kind;

// Builds the expected refusal text for a bare line number. The argument has to be the already
// trimmed anchor, because the refusal quotes it that way. The edge test reuses this text behind a
// "derives_from `artifact`: " prefix, so a change of wording touches both tests.
std::string bare(std::string_view a) {
    return fmt::format("derives_from anchor `{}` is a bare line number — endpoints MUST be a grep-stable §section OR <path> + "
                       "named-symbol anchor",
                       a);
}
// Counterpart of bare() for anchors that carry neither a section nor a named symbol. It also takes
// the trimmed anchor.
std::string unstable(std::string_view a) {
    return fmt::format("derives_from anchor `{}` is not grep-stable — it is neither a §section heading nor a <path> + "
                       "named-symbol anchor",
                       a);
}

// Each row pairs an anchor with the refusal kind it must produce, and an empty optional means the
// anchor is accepted. The loop checks only the kind; the full texts are compared after it for a
// few anchors.
TEST(ProvenanceAnchor, GrammarTable) {
    struct Case {
        const char* anchor;
        std::optional<AK> refused;
    };
    // The table fixes precedence as well as form. A `#L12` fragment is refused even behind a named
    // symbol (`src/a::run#L12`), while a `:120` suffix is tolerated once a symbol is there
    // (`src/store::open:120`). A fragment counts as a line reference only when it is complete:
    // `#L7-L9` is refused, but `#L12-L`, `#L3-` and `#L-L9` pass as ordinary fragment names. The
    // scheme match ignores case and needs both slashes, so `vq:/x` falls through to NotGrepStable.
    const Case cases[] = {
        {"§ Data retention", {}},
        {"docs/spec.md §5.7 Fences", {}},
        {"lib/parser.rs::parse", {}},
        {"", AK::Empty},
        {"   ", AK::Empty},
        {"vq://team/index/42", AK::MeshTuple},
        {"VQ://x", AK::MeshTuple},
        {" zq://a/b ", AK::MeshTuple},
        {"vq:/x", AK::NotGrepStable},
        {"src/store:120", AK::BareLineNumber},
        {"src/store:120-140", AK::BareLineNumber},
        {"docs/guide.md#L7-L9", AK::BareLineNumber},
        {"#L12", AK::BareLineNumber},
        {"src/a::run#L12", AK::BareLineNumber},
        {"src/store::open:120", {}},
        {"src/a::run:12", {}},
        {"mod::item:42", {}},
        {"docs/guide.md#installation", {}},
        {"docs/guide.md#Lexer", {}},
        {"docs/guide.md#L12", AK::BareLineNumber},
        {"docs/guide.md#L12-L", {}},
        {"x#L3-", {}},
        {"x#L-L9", {}},
        {"src/store", AK::NotGrepStable},
        {"README", AK::NotGrepStable},
        {"README.md", AK::NotGrepStable},
        {"src/store open()", {}},
        {"f (x)", AK::NotGrepStable},
        {"see line 12", AK::NotGrepStable},
        {"a.rs:12 fn x", AK::NotGrepStable},
        {":12", AK::NotGrepStable},
    };
    for (const auto& c : cases) {
        auto r = parse_provenance_anchor(c.anchor);
        if (!c.refused) {
            EXPECT_TRUE(r) << c.anchor << ": " << r.error().to_string();
        } else {
            // This must be a fatal check, because the next line reads r.error(), which exists only
            // on a refusal.
            ASSERT_FALSE(r) << c.anchor;
            EXPECT_EQ(r.error().kind, *c.refused) << c.anchor;
        }
    }
    // Exact texts; the refusal quotes the trimmed anchor.
    EXPECT_EQ(parse_provenance_anchor("  ").error().to_string(), "derives_from anchor is empty");
    // Surrounding blanks are dropped before the anchor is quoted, so ` src/lib:42 ` is reported as
    // `src/lib:42`. The next case does the same with a leading tab.
    EXPECT_EQ(parse_provenance_anchor(" src/lib:42 ").error().to_string(), bare("src/lib:42"));
    EXPECT_EQ(parse_provenance_anchor("\tREADME ").error().to_string(), unstable("README"));
    // The mesh refusal names the scheme it found, so vq and zq need separate expected texts.
    EXPECT_EQ(parse_provenance_anchor("vq://team/index/42").error().to_string(),
              "derives_from anchor `vq://team/index/42` is a vq:// mesh tuple — the readable plane MUST NOT store a mesh "
              "name-blind handle");
    EXPECT_EQ(parse_provenance_anchor(" zq://a/b ").error().to_string(),
              "derives_from anchor `zq://a/b` is a zq:// mesh tuple — the readable plane MUST NOT store a mesh name-blind "
              "handle");
}

core::ValueMap row(std::initializer_list<std::pair<std::string_view, core::Value>> items) { return core::ValueMap(items); }

// Gives an unexpected success the text "<ok>", so the comparison fails with a readable mismatch
// instead of asking a successful result for its error.
std::string error_of(const auto& r) { return r ? std::string("<ok>") : r.error().to_string(); }

TEST(ProvenanceRows, ReadersRefuseWhatTheyCannotReadExactly) {
    // One row covers the three stored cases: a string, a null and a value of the wrong type. The
    // fourth case, a column that is absent, is tested by asking for `gone`.
    const auto r = row({{"s", core::Value("x")}, {"n", core::Value()}, {"i", core::Value(5)}});
    EXPECT_EQ(*read_required_text(r, "s", "M"), "x");
    // The messages keep an absent column (None) apart from a stored null (Some(Null)). Whoever
    // reads the error can tell a column left out of the row from an empty one.
    EXPECT_EQ(error_of(read_required_text(r, "gone", "M")), "query build error: M: column `gone` expected a string, got None");
    EXPECT_EQ(error_of(read_non_null_text(r, "n", "M")),
              "query build error: M: column `n` expected a non-null string, got Some(Null)");
    // The optional reader treats null and absent alike and yields no value for either. A value of
    // the wrong type is still an error, as the integer case after it shows.
    EXPECT_FALSE(*read_optional_text(r, "n", "M"));
    EXPECT_FALSE(*read_optional_text(r, "gone", "M"));
    EXPECT_EQ(error_of(read_optional_text(r, "i", "M")),
              "query build error: M: column `i` expected a string or null, got Integer(5)");
    EXPECT_EQ(error_of(read_overlap_key(r, "i", "M")),
              "query build error: M: activation-overlap key column `i` expected a non-null string, got Some(Integer(5))");

    // An agent identity never reaches a message: only its kind token.
    EXPECT_EQ(**read_agent_id(row({{"agent_id", core::Value("")}}), "M"), "");
    EXPECT_FALSE(*read_agent_id(row({{"agent_id", core::Value()}}), "M"));
    // The other readers print the offending value, such as Integer(5). Here 1234567 must not
    // appear in the text, so the whole message is compared rather than a part of it.
    EXPECT_EQ(error_of(read_agent_id(row({{"agent_id", core::Value(1234567)}}), "M")),
              "query build error: M: agent_id expected a string or null (null = main agent / session-grain, not a distinct "
              "agent), got <integer> (value elided — agent identity)");

    // The judgement has three states. The integers 1 and 0 are accepted next to real booleans
    // because SQLite has no boolean storage type and returns integers. A null or absent column
    // means not yet judged.
    EXPECT_EQ(*read_incorporated(row({{"incorporated", core::Value(1)}}), "e"), std::optional<bool>(true));
    EXPECT_EQ(*read_incorporated(row({{"incorporated", core::Value(0)}}), "e"), std::optional<bool>(false));
    EXPECT_EQ(*read_incorporated(row({{"incorporated", core::Value(true)}}), "e"), std::optional<bool>(true));
    EXPECT_EQ(*read_incorporated(row({}), "e"), std::nullopt);
    // Only 0 and 1 count as boolean integers. Reading 2 as true would invent a judgement, so it is
    // refused, and so is the text "true" below.
    EXPECT_EQ(error_of(read_incorporated(row({{"incorporated", core::Value(2)}}), "e1")),
              "query build error: RagIndexActivationEvent `e1`: incorporated expected a boolean or null (null = "
              "not-yet-judged), got Integer(2) (fail-closed: never coerced to a judgement)");
    EXPECT_FALSE(read_incorporated(row({{"incorporated", core::Value("true")}}), "e"));
}

TEST(ProvenanceRows, AnchorsEdgesAndIndexEntries) {
    // Builds an otherwise valid anchor row, so each case varies only the chunk references or the
    // origin and a failure points at that column.
    auto anchor = [](core::Value refs, const char* origin) {
        return accountability_anchor_from_row(row({{"id", core::Value("a1")}, {"anchor", core::Value("§ A")},
                                                   {"chunk_refs", std::move(refs)}, {"origin", core::Value(origin)}}));
    };
    // chunk_refs is accepted in two shapes, JSON text and an already decoded array. Both are
    // tested because the two paths report bad elements with different messages.
    EXPECT_TRUE(anchor(core::Value("[]"), "distilled")->chunk_refs.empty());
    EXPECT_EQ(anchor(core::Value(core::ValueArray{core::Value("c1")}), "hand-authored")->chunk_refs,
              std::vector<std::string>{"c1"});
    // rfind with position 0 is a prefix test: it returns 0 only if the text starts with the
    // pattern. The parser's own detail after the colon is left unchecked.
    EXPECT_EQ(error_of(anchor(core::Value("[1]"), "distilled")).rfind(
                  "query build error: AccountabilityAnchor `a1`: chunk_refs is not a JSON string array: ", 0),
              0u);
    EXPECT_EQ(error_of(anchor(core::Value(core::ValueArray{core::Value(7)}), "distilled")),
              "query build error: AccountabilityAnchor `a1`: chunk_refs element expected a string, got Integer(7)");
    EXPECT_EQ(error_of(anchor(core::Value(3), "distilled")),
              "query build error: AccountabilityAnchor `a1`: chunk_refs expected a JSON array, got Some(Integer(3))");
    // Origins match by exact case. Since the origin decides whether an anchor is exempt from the
    // unbacked selection, an unknown spelling is an error and not a default.
    EXPECT_EQ(error_of(anchor(core::Value("[]"), "Distilled")),
              "query build error: AccountabilityAnchor `a1`: unrecognized origin `Distilled` (fail-closed: unknown origin "
              "is NOT unbacked-sweep-exempt)");
    // The row lacks several columns, and the error names `id`. Without an id the message cannot
    // identify the anchor, so it says "AccountabilityAnchor row" instead.
    EXPECT_EQ(error_of(accountability_anchor_from_row(row({{"anchor", core::Value("x")}}))),
              "query build error: AccountabilityAnchor row: column `id` expected a string, got None");

    // Hand-authored anchors are exempt from the unbacked selection even without chunks.
    std::vector<AccountabilityAnchor> anchors = {{"a", "§ A", {}, AnchorOrigin::Distilled},
                                                 {"b", "§ B", {"c"}, AnchorOrigin::Distilled},
                                                 {"c", "§ C", {}, AnchorOrigin::HandAuthored}};
    // Only `a` qualifies: it is distilled and has no chunks. `b` is distilled but backed by chunk
    // `c`, and `c` has no chunks but is hand-authored.
    auto unbacked = select_unbacked_anchors(anchors);
    ASSERT_EQ(unbacked.size(), 1u);
    EXPECT_EQ(unbacked[0].id, "a");

    // Unlike the anchor reader, the edge reader is lenient. The integer id and the absent endpoint
    // both become empty strings, and the call does not fail, so callers cannot count on an error
    // for a damaged edge row.
    EXPECT_EQ(derives_from_edge_from_row(row({{"id", core::Value(1)}, {"artifact", core::Value("§ A")},
                                              {"emitted_by", core::Value()}})),
              (DerivesFromEdge{"", "§ A", "", std::nullopt}));
    // The order of the list is part of the check. It includes tenant_id, which none of the edges
    // built in these tests set themselves.
    EXPECT_EQ(derives_from_edge_fields(), (std::vector<std::string>{"id", "artifact", "endpoint", "emitted_by", "tenant_id"}));

    // Builds an index entry row with a fixed id. The description is a parameter with a default, so
    // one case can pass null for it.
    auto entry = [](const char* status, core::Value refs, core::Value description = core::Value("d")) {
        return coverage_index_entry_from_row(row({{"id", core::Value("k1")}, {"description", std::move(description)},
                                                  {"coverage_status", core::Value(status)},
                                                  {"framework_tag", core::Value()}, {"chunk_refs", std::move(refs)}}));
    };
    // Whitespace before the JSON array is accepted, and elements of mixed type are kept as values.
    // This differs from the accountability anchors above, where an element that is not a string is
    // refused.
    auto ok = entry("fallback-chunked", core::Value(" \n[\"c1\", 2]"));
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(ok->coverage_status, CoverageStatus::FallbackChunked);
    EXPECT_FALSE(ok->framework_tag);
    EXPECT_EQ(ok->chunk_refs, (std::vector<core::Value>{core::Value("c1"), core::Value(2)}));
    EXPECT_TRUE(entry("distilled", core::Value("[]"))->chunk_refs.empty());
    EXPECT_EQ(error_of(entry("Distilled", core::Value("[]"))),
              "query build error: IndexEntry `k1`: unrecognized coverage_status `Distilled` (fail-closed: unknown status is "
              "NOT silently coerced)");
    // The description is mandatory and a stored null does not count as one. The message lacks the
    // entry id here, while the status and chunk_refs errors carry it.
    EXPECT_EQ(error_of(entry("distilled", core::Value("[]"), core::Value())),
              "query build error: IndexEntry: column `description` expected a string, got Some(Null)");
    EXPECT_EQ(error_of(entry("distilled", core::Value(true))),
              "query build error: IndexEntry `k1`: chunk_refs expected a JSON array, got Some(Bool(true))");
    // `{}` is valid JSON but not an array, so it is refused like malformed text. Only the prefix
    // is compared, because the rest is parser detail.
    EXPECT_EQ(error_of(entry("distilled", core::Value("{}"))).rfind(
                  "query build error: IndexEntry `k1`: chunk_refs is not a JSON array: ", 0),
              0u);
    EXPECT_EQ(*count_index_entry_chunk_refs(row({{"chunk_refs", core::Value("[1,2,3]")}}), "k"), 3u);

    // The declared form of an entry is read from three columns alone. No coverage_status or
    // chunk_refs is supplied, so a query for declared entries need not select them.
    auto declared = declared_index_entry_from_row(
        row({{"id", core::Value("k")}, {"description", core::Value("d")}, {"framework_tag", core::Value("t")}}));
    EXPECT_EQ(declared->framework_tag, std::optional<std::string>("t"));
    EXPECT_EQ(error_of(declared_index_entry_from_row(row({{"id", core::Value("k")}}))),
              "query build error: IndexEntry: column `description` expected a non-null string, got None");

    // The second number is 2^64-1, which does not fit a signed 64-bit integer. It must turn into a
    // float and not wrap round to -1. Small numbers, including negative ones, stay integers.
    base::json::Reader reader(R"({"a":[1,18446744073709551615,-2,1.5,null,true,"s"]})");
    auto doc = base::json::read_json_value(reader);
    const auto v = json_to_value(*doc);
    const auto& arr = v.as_object().find("a")->as_array();
    EXPECT_EQ(arr[0], core::Value(1));
    EXPECT_TRUE(arr[1].is_float());
    EXPECT_EQ(arr[2], core::Value(-2));
    EXPECT_TRUE(arr[4].is_null());
}

TEST(ProvenanceActivationRows, ClassificationAndAnnotations) {
    // The two maps overlap on purpose. `k-many` is in both, `k-unjudged` has a retrieval state but
    // no agent count, `k-undeclared` has both but no declared entry, and `k-cold` is declared
    // only. Together they reach the not-activated, unattributed, many and undeclared outcomes.
    IndexAggregates aggregates;
    aggregates.emplace("k-many", ActivationOverlapRow{"k-many", 4, OverlapBucket::Many});
    aggregates.emplace("k-undeclared", ActivationOverlapRow{"k-undeclared", 1, OverlapBucket::OneAgent});
    IncorporationStates states{{"k-unjudged", IncorporationState::RetrievedUnjudged},
                               {"k-undeclared", IncorporationState::Incorporated},
                               {"k-many", IncorporationState::RetrievedNotIncorporated}};
    const std::vector<DeclaredIndexEntry> declared = {
        {"k-unjudged", "u", std::nullopt}, {"k-many", "m", "fw"}, {"k-cold", "c", std::nullopt}};
    // The input order is k-unjudged, k-many, k-cold, and the rows come back sorted by key. The
    // fixed indexes below depend on that sort.
    auto [rows, undeclared] = render_index_rows(declared, aggregates, states);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].index_key, "k-cold");
    EXPECT_EQ(rows[0].bucket, ActivationBucket::NotActivated);
    EXPECT_EQ(rows[0].annotation, "This cluster is in the index but no agent has ever retrieved it. There was nothing to judge.");
    EXPECT_EQ(rows[1].index_key, "k-many");
    EXPECT_EQ(rows[1].annotation, "4 agents have retrieved this cluster — dense attention. Every retrieval was judged, and "
                                  "none was actually used.");
    // A retrieval state without an agent count means the cluster was retrieved but nobody could be
    // named. It must not be reported as not activated, although its agent count is 0 just like
    // that of `k-cold`.
    EXPECT_EQ(rows[2].bucket, ActivationBucket::ActivatedUnattributed);
    EXPECT_EQ(rows[2].distinct_agent_count, 0u);
    EXPECT_EQ(rows[2].annotation, "This cluster was retrieved, but no individual agent could be attributed (session-level "
                                  "activity only). Whether it was actually used has not been judged yet — this is 'not yet "
                                  "known', not 'not used'.");
    // Activity on a key that has no declared entry goes to a separate list, so it is neither lost
    // nor mixed in with the declared rows.
    ASSERT_EQ(undeclared.size(), 1u);
    EXPECT_EQ(undeclared[0].annotation, "This cluster is not declared in the index, but one agent has retrieved it. At least "
                                        "one retrieval was judged to have actually been used.");

    struct Case {
        ObservationTier tier;
        ArtifactType type;
        std::uint64_t count, threshold;
        ActivationBucket bucket;
        const char* annotation;
    };
    using T = ObservationTier;
    using A = ArtifactType;
    using B = ActivationBucket;
    // The threshold is inclusive for the middle bucket: 3 agents at threshold 3 give SomeAgents
    // and 4 give ManyAgents. Counts 0 and 1 have buckets of their own. With threshold 1 the middle
    // bucket is empty, so 2 agents are already ManyAgents. In the availability tier the bucket
    // changes between some and many but the sentence does not, since being available says nothing
    // about attention.
    const Case cases[] = {
        {T::Observed, A::Skill, 0, 3, B::ActivatedUnattributed,
         "This skill was observed in use, but no individual agent could be attributed (session-level activity only)."},
        {T::Observed, A::Agent, 1, 3, B::OneAgent, "One agent was observed using this agent."},
        {T::Observed, A::Hook, 3, 3, B::SomeAgents, "3 agents were observed using this hook — shared attention."},
        {T::Observed, A::Hook, 4, 3, B::ManyAgents, "4 agents were observed using this hook — dense attention."},
        {T::Observed, A::Hook, 2, 1, B::ManyAgents, "2 agents were observed using this hook — dense attention."},
        {T::Availability, A::Rule, 0, 3, B::ActivatedUnattributed,
         "This rule was available, but was not observed in use and no individual agent could be attributed (session-level "
         "activity only)."},
        {T::Availability, A::Rule, 1, 3, B::OneAgent, "This rule was available to one agent, but was not observed in use."},
        {T::Availability, A::Rule, 5, 9, B::SomeAgents, "This rule was available to 5 agents, but was not observed in use."},
        {T::Availability, A::Rule, 5, 2, B::ManyAgents, "This rule was available to 5 agents, but was not observed in use."},
        {T::SelfReported, A::Skill, 0, 3, B::ActivatedUnattributed,
         "Use of this skill was self-reported, but no individual agent could be attributed (session-level activity only)."},
        {T::SelfReported, A::Skill, 1, 3, B::OneAgent,
         "One agent self-reported using this skill — self-reported, not directly observed."},
        {T::SelfReported, A::Skill, 2, 3, B::SomeAgents,
         "2 agents self-reported using this skill — shared attention (self-reported, not directly observed)."},
        {T::SelfReported, A::Skill, 9, 3, B::ManyAgents,
         "9 agents self-reported using this skill — dense attention (self-reported, not directly observed)."},
    };
    for (const auto& c : cases) {
        // One aggregate at a time keeps sorting out of these cases; the order is tested separately
        // below.
        auto out = render_artifact_rows({ArtifactAggregate{"x", c.type, c.tier, c.count}}, c.threshold);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].bucket, c.bucket) << c.annotation;
        EXPECT_EQ(out[0].annotation, c.annotation);
    }
    // Rows sort by artifact id first and tier second. The input starts with `b` and has the
    // self-reported `a` before the observed one, so both keys have to do work for the expected
    // order to come out.
    auto sorted = render_artifact_rows({{"b", A::Skill, T::Observed, 1}, {"a", A::Skill, T::SelfReported, 1},
                                        {"a", A::Skill, T::Observed, 1}},
                                       3);
    EXPECT_EQ(fmt::format("{}/{} {}/{} {}/{}", sorted[0].artifact_id, observation_tier_text(sorted[0].observation_tier),
                          sorted[1].artifact_id, observation_tier_text(sorted[1].observation_tier), sorted[2].artifact_id,
                          observation_tier_text(sorted[2].observation_tier)),
              "a/observed a/self-reported b/observed");
}

TEST(ProvenanceWire, FieldWriters) {
    std::string out;
    // The writers append to the string and add neither braces nor commas, so the caller supplies
    // the separators. The coverage band writer emits a bare value, while the other two emit a key
    // with its value.
    serialize_bucket_field(out, ActivationBucket::OneAgent);
    out += ',';
    serialize_incorporation_field(out, IncorporationState::RetrievedUnjudged);
    out += ',';
    serialize_coverage_band(out, CoverageBand::NoData);
    EXPECT_EQ(out, R"("bucket":"1-agent","incorporation":"retrieved-unjudged","no-data")");
    out.clear();
    // The annotation contains quotes to check the escaping. An empty orphan list is still written
    // as `[]`, so readers of the JSON find the key either way.
    serialize_completeness_field(out, CoverageCompleteness{1, 0, {{"a1", "§ A", "no chunk \"backs\" it"}}, {}, false});
    EXPECT_EQ(out, R"("completeness":{"sources_represented":1,"sources_with_gaps":0,"unbacked_anchors":[{"anchor_id":"a1","anchor":"§ A","annotation":"no chunk \"backs\" it"}],"orphaned_anchors":[],"is_complete":false})");
}

// Binary mode keeps the bytes as given, which the drain test needs for its `\r\n` line endings. An
// existing file is replaced, and the stream closes on return, so the content is flushed before a
// drain opens the file.
void write_file(const std::string& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Makes one event in object form, without a line end, so callers control line endings and the
// final newline. The doubled braces are fmt escapes for single ones. Arguments go in without JSON
// escaping and must not contain quotes or backslashes. The schema version, event type and producer
// are left out and take their defaults.
std::string event_line(std::string_view artifact_id, std::string_view agent = "ag1", std::string_view tier = "observed",
                       std::string_view type = "skill") {
    return fmt::format(R"({{"artifact_type":"{}","artifact_id":"{}","agent_id":"{}","session_id":"s1",)"
                       R"("timestamp":"2025-01-01 00:00:00","lifecycle_moment":"pre-tool-use","observation_tier":"{}"}})",
                       type, artifact_id, agent, tier);
}

TEST(ProvenanceDrain, SourceEventsListingAndVocabulary) {
    struct Case {
        std::string line;
        std::optional<std::string> error_part;  // part of the reader's error, or accepted
    };
    // A complete object with a null agent, a negative schema version and an unknown key `x`. It
    // has to parse, so unknown keys are ignored. The vocabulary checks below start from it as a
    // valid event.
    const std::string full =
        R"({"artifact_type":"rule","artifact_id":"r1","agent_id":null,"session_id":"s","timestamp":"t",)"
        R"("activation_schema_version":-1,"lifecycle_moment":"session-end","observation_tier":"self-reported","x":[1,{}]})";
    // An event may also be a positional array of nine or ten elements; eight and eleven are
    // refused for their length. A repeated key is reported ahead of absent ones: the object with
    // artifact_type twice lacks most other fields, yet the error says duplicate. A byte order mark
    // before the object is refused too.
    const Case cases[] = {
        {full, {}},
        {R"(["skill","k",null,"s","t",null,null,"session-start","observed"])", {}},
        {R"(["skill","k","a","s","t",3,"E","session-start","observed","p"])", {}},
        {R"(["skill","k","a","s","t",3,"E","session-start"])", "invalid length"},
        {R"(["skill","k","a","s","t",3,"E","session-start","observed","p",1])", "invalid length"},
        {R"({"artifact_id":"k"})", "missing field `artifact_type`"},
        {R"({"artifact_type":"skill","artifact_type":"skill"})", "duplicate field `artifact_type`"},
        {full.substr(0, full.size() - 1) + R"(,"activation_schema_version":1})", "duplicate field"},
        {R"({"artifact_type":"skill"} {})", ""},
        {R"("just text")", ""},
        {"\xEF\xBB\xBF" + full, ""},
    };
    for (const auto& c : cases) {
        auto e = parse_source_event(c.line);
        if (!c.error_part) {
            EXPECT_TRUE(e) << c.line << ": " << e.error();
        } else {
            ASSERT_FALSE(e) << c.line;
            // An empty error_part is found in any text, so those rows check only that the line is
            // refused and leave the wording open.
            EXPECT_NE(e.error().find(*c.error_part), std::string::npos) << e.error();
        }
    }
    // Null in the version and event type positions, and a left-out last element, give the default
    // values. A null agent id remains empty, since it has a meaning of its own.
    auto defaults = parse_source_event(R"(["skill","k",null,"s","t",null,null,"session-start","observed"])");
    EXPECT_EQ(defaults->producer, "ostrel");
    EXPECT_EQ(defaults->event_type, "ArtifactActivationEvent");
    EXPECT_EQ(defaults->activation_schema_version, 0);
    EXPECT_FALSE(defaults->agent_id);
    // The version must be a JSON integer that fits a signed 64-bit number. 1.0 is a float,
    // 9223372036854775808 is one above the maximum, and the quoted 1 is a string.
    for (const char* version : {"1.0", "9223372036854775808", "\"1\""}) {
        auto line = fmt::format(R"(["skill","k",null,"s","t",{},null,"session-start","observed"])", version);
        EXPECT_FALSE(parse_source_event(line)) << version;
    }
    EXPECT_EQ(parse_source_event(full)->activation_schema_version, -1);

    // Only *.jsonl names (a directory too), in name order.
    TempDir dir;
    // The near misses each fail the name rule differently: wrong case, another extension, a
    // further suffix, and `.jsonl` with nothing before the dot. The files are created out of order
    // so that the sort is tested as well.
    for (const char* name : {"b.jsonl", "a.jsonl", "a.JSONL", "c.json", "a.jsonl.bak", ".jsonl", "a.b.jsonl"})
        write_file(dir.file(name), "");
    // A directory with a matching name is listed too. The drain then meets it as a file it cannot
    // read, which the drain test relies on.
    fs::create_directory(dir.file("d.jsonl"));
    auto files = list_activation_files(dir.file(""));
    ASSERT_TRUE(files);
    std::vector<std::string> names;
    for (const auto& p : *files) names.push_back(p.filename().string());
    // The order is by character, so `a.b.jsonl` precedes `a.jsonl` because `b` sorts before `j`.
    EXPECT_EQ(names, (std::vector<std::string>{"a.b.jsonl", "a.jsonl", "b.jsonl", "d.jsonl"}));
    auto missing = list_activation_files(dir.file("nope"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string().rfind("cannot read activation directory: ", 0), 0u);

    // Two fields are wrong at once here, which shows the tier is checked before the artifact type.
    // The following steps repair one field at a time to reach the later checks.
    SourceEvent e = *parse_source_event(full);
    e.observation_tier = "Observed";
    e.artifact_type = "widget";
    EXPECT_EQ(check_activation_vocabulary(e, "s.jsonl", 4).error().to_string(),
              "unrecognized observation_tier `Observed` in `s.jsonl` line 4: a tier is persisted VERBATIM and MUST be one of "
              "observed / availability / self-reported — never coerced to a default");
    e.observation_tier = "observed";
    EXPECT_EQ(check_activation_vocabulary(e, "s.jsonl", 4).error().to_string(),
              "unrecognized artifact_type `widget` in `s.jsonl` line 4: must be one of agent / skill / rule / hook");
    e.artifact_type = "hook";
    // The leading blank makes the lifecycle moment invalid: stored vocabulary is matched exactly
    // and not trimmed first.
    e.lifecycle_moment = " session-end";
    EXPECT_EQ(check_activation_vocabulary(e, "s.jsonl", 4).error().to_string(),
              "unrecognized lifecycle_moment ` session-end` in `s.jsonl` line 4: must be one of session-start / pre-tool-use "
              "/ post-tool-use / session-end");
}

// One backend with the seven provenance models registered under tables of
// this test's own (same model names, so every operation finds them).
class ProvenanceStoreTest : public ::testing::TestWithParam<const char*> {
protected:
    // On a skipped backend express_ stays null, and TearDown tests for that before it touches the
    // database.
    void SetUp() override {
        VANTIRO_BACKEND_URL_OR_SKIP(url, GetParam(), dir_);
        express_ = TarnWellExpress::over(open_or_fail(test_config(url)));
        ASSERT_TRUE(express_->engine());
        // Registration refuses an engine that someone else holds, as the last store test shows.
        // The pointer returned by engine() in the check above is a temporary and is gone by now;
        // keeping it in a local variable would make this call fail.
        ASSERT_TRUE(run(register_provenance_model_set(express_, models())));
    }
    // Returns the model set under this test's table names. The prefix is chosen once, so a second
    // call in the same test gives the same tables, which the registration test needs. tables_ is
    // rebuilt on each call so that it holds no duplicates.
    std::vector<ModelDefinition> models() {
        if (prefix_.empty()) prefix_ = unique_name("pv");
        std::vector<ModelDefinition> out = rag_provenance_models();
        tables_.clear();
        for (auto& m : out) {
            // Swaps the first four characters of the original table name for the test's prefix. A
            // name shorter than four characters would make substr throw.
            m.table_name = prefix_ + "_" + m.table_name.substr(4);
            tables_.push_back(m.table_name);
            // The drain helper passes its model explicitly, so it needs the copy that carries the
            // renamed table. The copy is taken after the rename for that reason.
            if (m.name == "ArtifactActivationEvent") activation_model_ = m;
        }
        return out;
    }
    // The tables are dropped before closing because the statements need the open engine. Their
    // results are ignored, so a failed drop does not fail the test and the remaining tables are
    // still tried.
    void TearDown() override {
        if (!express_) return;
        for (const auto& t : tables_) (void)run(express_->engine()->execute_statement("DROP TABLE IF EXISTS " + t));
        run(express_->close());
    }

    // A failed drain is recorded with ADD_FAILURE because the fatal gtest macros cannot be used in
    // a function that returns a value. The empty summary lets the caller carry on to its own
    // comparison.
    DrainSummary drain(const std::string& tenant, const std::string& directory) {
        auto r = run(drain_activation_sink_into(express_->engine(), activation_model_, tenant, directory));
        if (!r) {
            ADD_FAILURE() << r.error().to_string();
            return {};
        }
        return *r;
    }
    // Stores one retrieval event. Each gets a fresh id, so the same agent and key can be stored
    // repeatedly as separate rows. No agent becomes a null column, and the default judgement is
    // null, meaning not judged yet.
    void index_event(const std::string& tenant, const std::string& key, std::optional<std::string> agent,
                     core::Value incorporated = core::Value()) {
        core::ValueMap record{{"id", core::Value(base::Uuid::v4().to_string())},
                              {"index_key", core::Value(key)},
                              {"agent_id", agent ? core::Value(*agent) : core::Value()},
                              {"session_id", core::Value("s1")},
                              {"timestamp", core::Value("2025-01-01 00:00:00")},
                              {"incorporated", std::move(incorporated)}};
        auto r = run(express_->create_with_tenant("RagIndexActivationEvent", std::move(record), tenant));
        // A fatal check in a helper ends the helper and not the calling test, so the test goes on
        // with one event fewer.
        ASSERT_TRUE(r) << r.error().to_string();
    }

    // Declared before express_, so it is destroyed after it and the directory outlives the
    // connection object.
    TempDir dir_;
    std::string prefix_;
    std::shared_ptr<TarnWellExpress> express_;
    std::vector<std::string> tables_;
    // Holds empty names until models() fills it in, which SetUp triggers before any test body can
    // drain.
    ModelDefinition activation_model_{"", ""};
};

TEST_P(ProvenanceStoreTest, EdgesPersistQueryAndStayInTheirTenant) {
    // The capture starts before the first store call, because the span count below is compared
    // exactly.
    GlobalCapture capture;
    const DerivesFromEdge e1{"e1", "§ Retention", "src/store.rs::open", "session-7"};
    const DerivesFromEdge e2{"e2", "§ Retention", "docs/guide.md#installation", std::nullopt};
    ASSERT_TRUE(run(persist_edge(express_, e1, "t-a")));
    ASSERT_TRUE(run(persist_edge(express_, e2, "t-a")));

    auto forward = run(provenance_of(express_, "§ Retention", "t-a"));
    ASSERT_TRUE(forward) << forward.error().to_string();
    // The query order is not part of the contract checked here, so the edges are sorted by id
    // before comparing.
    std::sort(forward->begin(), forward->end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    EXPECT_EQ(*forward, (std::vector<DerivesFromEdge>{e1, e2}));
    auto reverse = run(derived_from_endpoint(express_, "src/store.rs::open", "t-a"));
    EXPECT_EQ(*reverse, std::vector<DerivesFromEdge>{e1});
    EXPECT_TRUE(run(provenance_of(express_, "§ Retention", "t-b"))->empty());
    EXPECT_TRUE(run(provenance_of(express_, " § Retention", "t-a"))->empty());  // equality, untrimmed

    // Each successful query marks one zero-length "retrieve" span, also for no edges.
    auto spans = capture.events_with_message("retrieve");
    // The four spans are the three forward queries and the one reverse query, in call order. The
    // two persist_edge calls add none. Index 2 is the query for tenant t-b, hence its result count
    // of 0.
    ASSERT_EQ(spans.size(), 4u);
    EXPECT_EQ(spans[0].target, "vantiro_rag_provenance");
    EXPECT_EQ(spans[0].field_names(), (std::vector<std::string>{"span", "gen_ai.operation.name", "gen_ai.system",
                                                                "rag.retrieval.direction", "rag.index_key",
                                                                "rag.result_count"}));
    EXPECT_EQ(spans[0].value("rag.retrieval.direction"), "forward");
    EXPECT_EQ(spans[0].value("rag.result_count"), "2");
    EXPECT_EQ(spans[1].value("rag.retrieval.direction"), "reverse");
    EXPECT_EQ(spans[2].value("rag.result_count"), "0");

    // Refusals: the artifact is checked before the endpoint, anchors before the tenant.
    struct Refusal {
        DerivesFromEdge edge;
        std::string tenant;
        std::string text;
    };
    // Two rows hold two faults each to show the order of the checks. The first has a bad artifact
    // and a bad endpoint and reports the artifact. The second has a bad endpoint and an empty
    // tenant and reports the endpoint. Only the third, with valid anchors, gets as far as the
    // tenant.
    const Refusal refusals[] = {
        {{"x", "src/lib:42", "vq://a", {}}, "t-a", "derives_from `artifact`: " + bare("src/lib:42")},
        {{"x", "§ A", "README", {}}, "", "derives_from `endpoint`: " + unstable("README")},
        {{"x", "§ A", "§ B", {}}, "  ",
         "derives_from store error: tenant required: model DerivesFromEdge is multi-tenant but no tenant_id was provided"},
    };
    for (const auto& r : refusals) {
        auto result = run(persist_edge(express_, r.edge, r.tenant));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), r.text);
    }
    // Queries refuse a blank tenant as well. Returning no edges instead would look like an
    // artifact without provenance.
    EXPECT_EQ(run(provenance_of(express_, "§ A", " ")).error().to_string(),
              "derives_from store error: tenant required: model DerivesFromEdge is multi-tenant but no tenant_id was provided");
    // An id that exists, in any tenant, fails at the insert and keeps the stored edge.
    auto duplicate = run(persist_edge(express_, DerivesFromEdge{"e1", "§ Other", "§ Else", {}}, "t-b"));
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().kind, DerivesFromError::Kind::Store);
    EXPECT_TRUE(run(provenance_of(express_, "§ Other", "t-b"))->empty());
    EXPECT_EQ(run(provenance_of(express_, "§ Retention", "t-a"))->size(), 2u);
}

TEST_P(ProvenanceStoreTest, DrainIsIdempotentOverAppendedLines) {
    GlobalCapture capture;
    const std::string sink = dir_.file("sink");
    fs::create_directory(sink);
    // The members are inserted rows, skipped duplicates, files processed and errors, in that
    // order. The summary event checked further down lists errored before files_processed, so the
    // two orders must not be confused. An empty directory is a success with four zeros.
    EXPECT_EQ(drain("t1", sink), (DrainSummary{0, 0, 0, 0}));

    // Windows line endings, a blank line, a bad tier, a malformed line, no final newline.
    write_file(sink + "/b.jsonl", event_line("k1") + "\r\n\r\n" + event_line("k2", "ag2", "Observed") + "\r\nnot json\r\n" +
                                      R"(["hook","h1",null,"s2","2025-01-01 00:00:00",null,null,"session-start","availability"])");
    write_file(sink + "/a.jsonl", event_line("k1", "ag2") + "\n");
    write_file(sink + "/a.json", event_line("ignored") + "\n");
    fs::create_directory(sink + "/sub.jsonl");

    EXPECT_EQ(drain("t1", sink), (DrainSummary{3, 0, 2, 3}));
    // The three stored rows are recognised and skipped. The bad lines were not stored, so a second
    // pass meets them again and counts the same three errors.
    EXPECT_EQ(drain("t1", sink), (DrainSummary{0, 3, 2, 3}));

    // Lines appended since are the only new rows.
    {
        // The inner block closes the stream, which flushes the appended line before the next drain
        // reads the file.
        std::ofstream out(sink + "/a.jsonl", std::ios::app);
        out << event_line("k3", "ag3", "self-reported", "agent") << "\n";
    }
    EXPECT_EQ(drain("t1", sink), (DrainSummary{1, 3, 2, 3}));
    // Another tenant (with spaces, kept as given) has its own key space.
    EXPECT_EQ(drain(" t2 ", sink), (DrainSummary{4, 0, 2, 3}));

    auto rows = run(express_->list("ArtifactActivationEvent", ListOptions{}, std::string("t1")));
    ASSERT_TRUE(rows) << rows.error().to_string();
    ASSERT_EQ(rows->size(), 4u);
    // Rows are keyed by file name and line number, the place an event came from. The map also
    // sorts them, so the comparison does not depend on the order of the listing.
    std::map<std::string, core::ValueMap> by_place;
    for (const auto& r : *rows)
        by_place[fmt::format("{}:{}", r.find("source_file")->as_string(), r.find("source_line")->as_int())] = r;
    // Line numbers count physical lines, including the blank one and the two refused ones, which
    // is why the last event of b.jsonl is at 5 and not at 2. source_file is the bare file name
    // without the directory.
    EXPECT_EQ((std::vector<std::string>{"a.jsonl:1", "a.jsonl:2", "b.jsonl:1", "b.jsonl:5"}),
              [&] {
                  std::vector<std::string> keys;
                  for (const auto& [k, _] : by_place) keys.push_back(k);
                  return keys;
              }());
    // This line was written as an array with nulls for version and event type, so the stored row
    // must show the defaults and not nulls. Its null agent is stored as null.
    const auto& hook = by_place["b.jsonl:5"];
    EXPECT_TRUE(hook.find("agent_id")->is_null());
    EXPECT_EQ(hook.find("producer")->as_string(), "ostrel");
    EXPECT_EQ(hook.find("event_type")->as_string(), "ArtifactActivationEvent");
    EXPECT_EQ(hook.find("activation_schema_version")->as_int(), 0);
    EXPECT_EQ(hook.find("observation_tier")->as_string(), "availability");
    EXPECT_EQ(by_place["a.jsonl:2"].find("artifact_type")->as_string(), "agent");

    // The structured events of the drain, under its span.
    const char* target = "vantiro_tarnwell::rag_provenance::drain";
    auto opened = capture.events_with_message("rag_provenance.artifact_activation_drain");
    ASSERT_GE(opened.size(), 2u);
    EXPECT_EQ(opened[0].field_names(), (std::vector<std::string>{"span", "correlation_id", "dir"}));
    EXPECT_EQ(opened[0].value("dir"), sink);
    // 36 characters is the length of a UUID in its usual text form. The value changes from run to
    // run, so only the length is checked.
    EXPECT_EQ(opened[0].value("correlation_id")->size(), 36u);
    auto vocab = capture.events_with_message("artifact_activation_drain.closed_vocab_violation");
    ASSERT_FALSE(vocab.empty());
    EXPECT_EQ(vocab[0].target, target);
    EXPECT_EQ(vocab[0].level, diag::Level::Warn);
    EXPECT_EQ(vocab[0].field_names(), (std::vector<std::string>{"correlation_id", "file", "line", "error"}));
    // The refused tier stands on the third physical line; the blank second line is counted.
    EXPECT_EQ(vocab[0].value("line"), "3");
    auto unreadable = capture.events_with_message("artifact_activation_drain.file_read_error");
    ASSERT_FALSE(unreadable.empty());
    // The event names the entry by its bare name. The system's own reason after the colon varies,
    // so only the beginning is compared.
    EXPECT_EQ(unreadable[0].value("error")->rfind("cannot read activation file `sub.jsonl`: ", 0), 0u);
    auto summaries = capture.events_with_message("artifact_activation_drain.summary");
    // There is one summary for each of the five drains so far, including the one over the empty
    // directory. Index 1 is therefore the first drain that found files, with 3 inserted.
    ASSERT_EQ(summaries.size(), 5u);
    EXPECT_EQ(summaries[1].field_names(), (std::vector<std::string>{"correlation_id", "inserted", "skipped_duplicates",
                                                                    "errored", "files_processed"}));
    EXPECT_EQ(summaries[1].value("inserted"), "3");

    // Whole-call failures: a blank tenant before the directory is read, an unreadable directory.
    auto blank = run(drain_activation_sink_into(express_->engine(), activation_model_, " \t", dir_.file("nope")));
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().to_string(),
              "tenant required: model ArtifactActivationEvent is multi-tenant but no tenant_id was provided");
    auto gone = run(drain_activation_sink_into(express_->engine(), activation_model_, "t1", dir_.file("nope")));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, ActivationDrainError::Kind::DirectoryUnreadable);
}

TEST_P(ProvenanceStoreTest, ActivationOverlapCountsDistinctAgentsPerKey) {
    // The events aim at the ways distinct counting can go wrong. Agent `a` retrieves `k` twice but
    // counts once. An empty agent id is an agent, unlike null. `A` and `a` are two agents, and `B`
    // and `b` are two keys, which a case-insensitive database collation would merge. The event of
    // t2 must not show up for t1.
    index_event("t1", "k", "a");
    index_event("t1", "k", "a");
    index_event("t1", "k", "b");
    index_event("t1", "b", "");
    index_event("t1", "a", "A");
    index_event("t1", "a", "a");
    index_event("t1", "B", "b");
    index_event("t2", "k", "z");

    struct Case {
        std::uint64_t threshold;
        const char* k_bucket;
        const char* a_bucket;
    };
    // Two agents are many above thresholds 0 and 1, and some at 2 or more. The largest 64-bit
    // value checks that the comparison survives the top of the range. The keys with one agent
    // remain 1-agent even at threshold 0.
    for (const Case c : {Case{0, "many", "many"}, Case{1, "many", "many"}, Case{2, "some", "some"},
                         Case{~0ull, "some", "some"}}) {
        auto rows = run(aggregate_index_activation_overlap(express_, "t1", c.threshold));
        ASSERT_TRUE(rows) << rows.error().to_string();
        ASSERT_EQ(rows->size(), 4u);
        std::vector<std::string> got;
        for (const auto& r : *rows)
            got.push_back(fmt::format("{} {} {}", r.key, r.distinct_agent_count, overlap_bucket_text(r.bucket)));
        // Keys come back in byte order, with upper case before lower case, on each backend. A sort
        // left to the database's collation could place `B` and `b` elsewhere.
        EXPECT_EQ(got, (std::vector<std::string>{"B 1 1-agent", fmt::format("a 2 {}", c.a_bucket),
                                                 "b 1 1-agent", fmt::format("k 2 {}", c.k_bucket)}))
            << c.threshold;
    }
    EXPECT_TRUE(run(aggregate_index_activation_overlap(express_, "t3", 2))->empty());
    EXPECT_EQ(run(aggregate_artifact_activation_overlap(express_, "  ", 2)).error().to_string(),
              "tenant required: model ArtifactActivationEvent is multi-tenant but no tenant_id was provided");

    // Artifact events as drained.
    const std::string sink = dir_.file("sink");
    fs::create_directory(sink);
    // `skill-x` has one observed and one availability event from different agents. The overlap
    // counts them together as 2, whereas the activation report splits the same artifact by tier.
    write_file(sink + "/s.jsonl", event_line("skill-x", "a") + "\n" + event_line("skill-x", "b", "availability") + "\n" +
                                      event_line("rule-y", "a", "observed", "rule") + "\n" +
                                      R"(["hook","h1",null,"s2","2025-01-01 00:00:00",null,null,"session-start","observed"])");
    EXPECT_EQ(drain("t1", sink).inserted, 4u);
    auto artifacts = run(aggregate_artifact_activation_overlap(express_, "t1", 5));
    ASSERT_TRUE(artifacts) << artifacts.error().to_string();
    // A key whose events carry no agent is listed, unattributed, not dropped.
    EXPECT_EQ(*artifacts, (std::vector<ActivationOverlapRow>{{"h1", 0, OverlapBucket::ActivatedUnattributed},
                                                              {"rule-y", 1, OverlapBucket::OneAgent},
                                                              {"skill-x", 2, OverlapBucket::Some}}));
}

TEST_P(ProvenanceStoreTest, ActivationReportJoinsDeclaredEntriesWithEvents) {
    // Nothing stored: empty lists, zero counts, the caller's label and threshold echoed.
    auto empty = run(build_activation_report(express_, "t1", "", 7));
    ASSERT_TRUE(empty) << empty.error().to_string();
    EXPECT_EQ(activation_report_json(*empty),
              R"({"scope_label":"","threshold":7,"indexes":[],"artifacts":[],"indexes_not_activated":0,)"
              R"("indexes_activated_unattributed":0,"undeclared_index_activations":[]})");

    // Stores a declared entry for tenant t1, with the id as its key. The two JSON columns are
    // given as text, and only the framework tag differs between entries.
    auto entry = [&](const char* id, std::optional<std::string> tag) {
        core::ValueMap record{{"id", core::Value(id)},
                              {"description", core::Value(fmt::format("about {}", id))},
                              {"chunk_refs", core::Value("[]")},
                              {"accountability_anchors", core::Value("[]")},
                              {"coverage_status", core::Value("distilled")},
                              {"classification", core::Value("public")},
                              {"owning_level", core::Value("team")},
                              {"cascade_scope", core::Value("team")},
                              {"distill_session", core::Value("d1")},
                              {"framework_tag", tag ? core::Value(*tag) : core::Value()}};
        auto r = run(express_->create_with_tenant("IndexEntry", std::move(record), "t1"));
        ASSERT_TRUE(r) << r.error().to_string();
    };
    entry("k-cold", std::nullopt);
    entry("k-used", std::string("fw"));
    entry("k-anon", std::nullopt);
    // `k-used` gets the judgements true, false and null, and one true is enough for incorporated.
    // `k-anon` has a single judged event that was not used. `k-stray` was never declared. The t2
    // event on `k-cold` must leave that entry not activated for t1.
    index_event("t1", "k-used", "a", core::Value(true));
    index_event("t1", "k-used", "a", core::Value(false));
    index_event("t1", "k-used", "b", core::Value());
    index_event("t1", "k-anon", "c", core::Value(false));
    index_event("t1", "k-stray", "a");
    index_event("t2", "k-cold", "z", core::Value(true));

    const std::string sink = dir_.file("sink");
    fs::create_directory(sink);
    // The same skill is observed once and available twice, so the report shows two rows for it. At
    // threshold 1 they land in different buckets: 1 agent and many.
    write_file(sink + "/s.jsonl", event_line("sk", "a") + "\n" + event_line("sk", "b", "availability") + "\n" +
                                      event_line("sk", "c", "availability") + "\n");
    ASSERT_EQ(drain("t1", sink).inserted, 3u);

    // The capture starts after the empty report was built, so exactly one rendered event is
    // expected below.
    GlobalCapture capture;
    auto report = run(build_activation_report(express_, "t1", "nightly", 1));
    ASSERT_TRUE(report) << report.error().to_string();
    // The whole text is compared, so key order, row order and wording are fixed together. Entries
    // are sorted by key and not by the order they were stored in, and the observed row precedes
    // the availability row.
    EXPECT_EQ(activation_report_json(*report),
              R"({"scope_label":"nightly","threshold":1,"indexes":[)"
              R"({"index_key":"k-anon","description":"about k-anon","framework_tag":null,"distinct_agent_count":1,"bucket":"1-agent","incorporation":"retrieved-not-incorporated","annotation":"One agent has retrieved this cluster. Every retrieval was judged, and none was actually used."},)"
              R"({"index_key":"k-cold","description":"about k-cold","framework_tag":null,"distinct_agent_count":0,"bucket":"not-activated","incorporation":"not-retrieved","annotation":"This cluster is in the index but no agent has ever retrieved it. There was nothing to judge."},)"
              R"({"index_key":"k-used","description":"about k-used","framework_tag":"fw","distinct_agent_count":2,"bucket":"many","incorporation":"incorporated","annotation":"2 agents have retrieved this cluster — dense attention. At least one retrieval was judged to have actually been used."}],)"
              R"("artifacts":[)"
              R"({"artifact_id":"sk","artifact_type":"skill","observation_tier":"observed","distinct_agent_count":1,"bucket":"1-agent","annotation":"One agent was observed using this skill."},)"
              R"({"artifact_id":"sk","artifact_type":"skill","observation_tier":"availability","distinct_agent_count":2,"bucket":"many","annotation":"This skill was available to 2 agents, but was not observed in use."}],)"
              R"("indexes_not_activated":1,"indexes_activated_unattributed":0,"undeclared_index_activations":[)"
              R"({"index_key":"k-stray","distinct_agent_count":1,"bucket":"1-agent","incorporation":"retrieved-unjudged","annotation":"This cluster is not declared in the index, but one agent has retrieved it. Whether it was actually used has not been judged yet — this is 'not yet known', not 'not used'."}]})");
    auto rendered = capture.events_with_message("rendered activation report");
    ASSERT_EQ(rendered.size(), 1u);
    EXPECT_EQ(rendered[0].value("undeclared"), "1");

    // Stored vocabulary is read fail closed: the whole report fails.
    write_file(sink + "/t.jsonl", event_line("sk", "d", "observed", "rule") + "\n");
    ASSERT_EQ(drain("t1", sink).inserted, 1u);
    auto conflict = run(build_activation_report(express_, "t1", "nightly", 1));
    ASSERT_FALSE(conflict);
    // The expected text stops at the opening quote, so the test does not depend on which of the
    // two types is met last.
    EXPECT_NE(conflict.error().to_string().find("ArtifactActivationEvent `sk`: conflicting artifact_type `"), std::string::npos)
        << conflict.error().to_string();
    // The error names IndexEntry although the report also reads events, so the declared entries
    // are the first thing to fail on a blank tenant.
    EXPECT_EQ(run(build_activation_report(express_, " ", "x", 1)).error().to_string(),
              "tenant required: model IndexEntry is multi-tenant but no tenant_id was provided");
}

TEST_P(ProvenanceStoreTest, RegistrationRefusesASharedConnectionAndToleratesExistingTables) {
    // The list does not contain DerivesFromEdge, although the edge tests store edges under that
    // model name. The names and their order are both fixed here.
    EXPECT_EQ(rag_provenance_model_names(), (std::vector<std::string>{"IndexEntry", "Chunk", "Embedding", "AccountabilityAnchor",
                                                                      "RagIndexActivationEvent", "ArtifactActivationEvent"}));
    // A second connection to the same database registers over the existing tables.
    auto again = TarnWellExpress::over(open_or_fail(test_config(*backend_url(GetParam(), dir_))));
    auto r = run(register_provenance_model_set(again, models()));
    EXPECT_TRUE(r) << r.error();
    // The extra pointer is what makes the next registration fail; the call just before it, with
    // the same arguments, succeeded.
    auto held = again->engine();  // another holder of the engine
    auto shared = run(register_provenance_model_set(again, models()));
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error(), "cannot register rag_provenance models: TarnWellExpress is already shared");
    // Lets go of the second reference before the connection is closed, so that nothing still holds
    // the engine.
    held.reset();
    run(again->close());
}

// Runs each store test once per backend. The lambda uses the backend name as the test's suffix,
// which keeps the output readable and lets a filter pick one backend.
INSTANTIATE_TEST_SUITE_P(Backends, ProvenanceStoreTest, ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return std::string(info.param); });

// Without the table every accepted event is an insert error; the call still
// returns its counts.
TEST(ProvenanceDrainSqlite, MissingTableCountsEveryEventAsErrored) {
    TempDir dir;
    // mode=rwc lets SQLite create the file. No models are registered on this engine, so the
    // database has no tables.
    auto engine = open_or_fail(test_config("sqlite:" + dir.file("plain.db") + "?mode=rwc"));
    ASSERT_TRUE(engine);
    fs::create_directory(dir.file("sink"));
    write_file(dir.file("sink") + "/s.jsonl", event_line("k1") + "\n" + event_line("k2") + "\n");
    // This variant takes no model, unlike the call in the fixture's drain helper, which has to
    // pass one because of its renamed table.
    auto r = run(drain_activation_sink(engine, "t", dir.file("sink")));
    ASSERT_TRUE(r) << r.error().to_string();
    // The file was read, so it counts as processed (1), and its two valid events each fail at the
    // insert (2). The first failure does not stop the second event from being tried.
    EXPECT_EQ(*r, (DrainSummary{0, 0, 1, 2}));
    run(engine->close());
}

}  // namespace
