// Accountability sweeps, source and corpus coverage and the annotated
// coverage report of the retrieval-provenance store, pure and on a SQLite
// file and the TLS PostgreSQL and MariaDB servers; and the registration of
// the provenance models on an engine with its migration, on a database of
// each test's own (the tables have their fixed names there).
#include <gtest/gtest.h>

#include <fstream>

#include "base/hash/hash.hpp"
#include "engine_support.hpp"
#include "tarnwell/express/express.hpp"
#include "tarnwell/provenance/coverage.hpp"
#include "tarnwell/provenance/coverage_report.hpp"
#include "tarnwell/provenance/drain.hpp"
#include "tarnwell/provenance/store.hpp"
#include "tarnwell/provenance/sweeps.hpp"
#include "tarnwell/schema/provenance_tables.hpp"

using namespace vantiro;
using namespace vantiro::tarnwell;
using namespace vantiro::tarnwell::provenance;
using namespace vantiro::tarnwell::testing;
namespace fs = std::filesystem;

namespace {

// The tests follow retrieval coverage from stored rows to the final report: rows are decoded to
// chunks and index entries, their spans are tallied per source, the sources are joined into a
// corpus, and the corpus is annotated and written as JSON. The first tests do this on values in
// memory. The fixtures then repeat it through an engine on each backend, where models must be
// registered before rows are written and tables or databases are dropped before the connection
// closes. Rows belong to a tenant, and the results must not mix tenants.
std::string error_of(const auto& r) { return r ? std::string("<ok>") : r.error().to_string(); }

core::ValueMap row(std::initializer_list<std::pair<std::string_view, core::Value>> items) { return core::ValueMap(items); }

// Covered and boilerplate spans are plain counts, but uncovered ones are counted by the length of
// their list, so the helper fills that list with the requested number of entries. The loop index
// serves as the span value, which keeps the entries distinct.
SourceCoverage counted(std::uint64_t covered, std::uint64_t uncovered, std::uint64_t boilerplate = 0,
                       const char* id = "s") {
    SourceCoverage s{id, "scope", {}, covered, boilerplate};
    for (std::uint64_t i = 0; i < uncovered; ++i) s.uncovered.push_back({id, "loc", core::Value(static_cast<std::int64_t>(i))});
    return s;
}

TEST(ProvenanceCoverageReport, BandsAndSentencesOfSourcesAndCorpus) {
    struct Case {
        std::uint64_t c, u;
        const char* band;
        const char* source_sentence;
    };
    // The percentage is covered / (covered + uncovered), while the band follows the counts and not
    // the rounded figure. 399 of 400 is 99.75%, printed as 100%, and 1 of 202 is about 0.495%,
    // printed as 0%; both stay partially covered because something was missed and something got
    // in.
    const Case cases[] = {
        {0, 0, "no-data",
         "No approved-knowledge span was measured for this source (it ingested nothing, or only boilerplate) — shown as "
         "'no data', not a green 1.0."},
        {3, 0, "fully-covered",
         "All approved knowledge from this source reached the index (an honest 1.0; boilerplate is excluded, not counted "
         "against it)."},
        {0, 2, "not-covered", "None of this source's approved knowledge reached the index; 2 area(s) were genuinely missed."},
        {2, 1, "partially-covered", "67% of this source's approved knowledge reached the index; 1 area(s) were genuinely missed."},
        {3, 1, "partially-covered", "75% of this source's approved knowledge reached the index; 1 area(s) were genuinely missed."},
        {399, 1, "partially-covered",
         "100% of this source's approved knowledge reached the index; 1 area(s) were genuinely missed."},
        {1, 201, "partially-covered", "0% of this source's approved knowledge reached the index; 201 area(s) were genuinely missed."},
        // Exactly 0.5%: halves round away from zero.
        {1, 199, "partially-covered", "1% of this source's approved knowledge reached the index; 199 area(s) were genuinely missed."},
    };
    for (const auto& c : cases) {
        auto [band, sentence] = source_band_annotation(c.c, c.u);
        EXPECT_EQ(coverage_band_text(band), c.band) << c.c << "/" << c.u;
        EXPECT_EQ(sentence, c.source_sentence);
    }
    // The corpus has sentences of its own for the same four bands, so they are checked apart from
    // the source sentences. Only the partial one adds "across all sources".
    EXPECT_EQ(corpus_band_annotation(0, 0).second,
              "The corpus has no measurable approved-knowledge span (nothing ingested, or only boilerplate) — 'no data', not a "
              "green 1.0.");
    EXPECT_EQ(corpus_band_annotation(4, 0).second,
              "Every approved source got all of its knowledge into the index (an honest 1.0 across the corpus; boilerplate "
              "excluded).");
    EXPECT_EQ(corpus_band_annotation(0, 3).second,
              "None of the corpus's approved knowledge reached the index; 3 area(s) were genuinely missed.");
    EXPECT_EQ(corpus_band_annotation(3, 1).second,
              "75% of the corpus's approved knowledge reached the index; 1 area(s) across all sources were genuinely missed.");
}

TEST(ProvenanceCoverageReport, AnnotateKeepsNumbersAndBuildsCompleteness) {
    // Nothing measured: no data, complete.
    auto empty = annotate_coverage(CorpusCoverage{"all", {}, {}, {}}, {});
    // Compares the whole document, which fixes the order of the members as well as their values. A
    // ratio that cannot be computed is written as null and not as 0 or 1, and the report is still
    // complete because there is neither a gap nor an anchor problem.
    EXPECT_EQ(coverage_report_json(empty),
              R"({"scope_label":"all","corpus_coverage":null,"corpus_band":"no-data","corpus_annotation":"The corpus has no )"
              R"(measurable approved-knowledge span (nothing ingested, or only boilerplate) — 'no data', not a green 1.0.",)"
              R"("total_covered_spans":0,"total_boilerplate_spans":0,"total_uncovered_spans":0,"sources":[],)"
              R"("index_descriptions":[],"completeness":{"sources_represented":0,"sources_with_gaps":0,)"
              R"("unbacked_anchors":[],"orphaned_anchors":[],"is_complete":true}})");

    // A boilerplate-only source counts as represented but not as a gap; the
    // corpus ratio comes from the totals, not an average of the sources.
    CorpusCoverage corpus{"all", {counted(3, 0, 0, "full"), counted(0, 0, 4, "bp"), counted(1, 0, 0, "gap")}, {}, {}};
    // Replaces the empty list of the third source, giving it one covered and three missed spans.
    // The three values are a text, a number and an object, to show how each kind is displayed.
    corpus.sources[2].uncovered = {{"gap", "p1", core::Value("abc")},
                                   {"gap", "p2", core::Value(std::int64_t{12})},
                                   {"gap", "p3", core::Value(core::ValueMap{{"a", core::Value(1)}})}};
    const std::vector<IndexDescription> descriptions = {
        {"k1", "one", CoverageStatus::Distilled, std::nullopt, 3},
        {"k2", "two", CoverageStatus::BoilerplateDropped, std::string("fw"), 0},
    };
    auto report = annotate_coverage(corpus, descriptions);
    EXPECT_EQ(report.total_covered_spans, 4u);
    EXPECT_EQ(report.total_boilerplate_spans, 4u);
    EXPECT_EQ(report.total_uncovered_spans, 3u);
    ASSERT_TRUE(report.corpus_coverage);
    // Covered is 3 + 0 + 1 = 4 and uncovered is 3, so the ratio is 4 / 7; the four boilerplate
    // spans are in neither part. Averaging the two measurable sources, 1 and 1/4, would give 0.625
    // and fail here.
    EXPECT_DOUBLE_EQ(*report.corpus_coverage, 4.0 / 7.0);
    EXPECT_EQ(report.corpus_band, CoverageBand::PartiallyCovered);
    EXPECT_EQ(report.sources[1].band, CoverageBand::NoData);
    EXPECT_FALSE(report.sources[1].coverage);
    // A text span is shown without JSON quotes, a number by its digits, and an object by its text
    // form.
    EXPECT_EQ(report.sources[2].uncovered[0].span_display, "abc");
    EXPECT_EQ(report.sources[2].uncovered[1].span_display, "12");
    EXPECT_EQ(report.sources[2].uncovered[2].span_display, core::Value(core::ValueMap{{"a", core::Value(1)}}).to_text());
    EXPECT_EQ(report.completeness.sources_represented, 3u);
    EXPECT_EQ(report.completeness.sources_with_gaps, 1u);
    EXPECT_FALSE(report.completeness.is_complete);
    EXPECT_EQ(report.index_descriptions[1].status_annotation,
              "Dropped as boilerplate — legitimately excluded from the coverage denominator, not a gap.");
    const std::string json = coverage_report_json(report);
    EXPECT_NE(json.find(R"("corpus_coverage":0.5714285714285714,"corpus_band":"partially-covered")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"({"index_key":"k1","description":"one","coverage_status":"distilled","status_annotation":)"
                        R"("Semantically distilled into a retrievable cluster (approved knowledge got in).",)"
                        R"("framework_tag":null,"backing_chunk_count":3})"),
              std::string::npos)
        << json;

    // One orphaned anchor makes the report incomplete even when everything is covered.
    CorpusCoverage covered{"all", {counted(2, 0)}, {AccountabilityAnchor{"a1", "§ Gone", {"c1"}, AnchorOrigin::Distilled}}, {}};
    // Both spans are covered, so the anchor is the only possible cause of an incomplete report. It
    // has a backing chunk and sits in the orphaned list, which comes before the unbacked list in
    // the aggregate; swapping the two would change the finding.
    auto orphan = annotate_coverage(covered, {});
    EXPECT_FALSE(orphan.completeness.is_complete);
    EXPECT_NE(coverage_report_json(orphan).find(
                  R"("orphaned_anchors":[{"anchor_id":"a1","anchor":"§ Gone","annotation":"This anchor's spec/artifact )"
                  R"(reference no longer resolves against the tree — its backing chunks are now orphaned."}])"),
              std::string::npos);
}

TEST(ProvenanceCoverageRows, ChunksAndIndexDescriptionsDecodeFailClosed) {
    const auto chunk = [](core::Value ref) {
        return coverage_chunk_from_row(row({{"index_key", core::Value("k")}, {"source_ref", std::move(ref)}}));
    };
    // The reference may arrive as JSON text or as an object value, and both must decode alike. The
    // unknown member "extra" is ignored, and the span keeps whatever structure it had.
    auto text = chunk(core::Value(R"({"source_id":"s","locator":"l","span":{"from":1},"extra":true})"));
    ASSERT_TRUE(text) << error_of(text);
    EXPECT_EQ(text->span, core::Value(core::ValueMap{{"from", core::Value(1)}}));
    auto object = chunk(core::Value(core::ValueMap{{"source_id", core::Value("s")}, {"locator", core::Value("l")},
                                                   {"span", core::Value(2)}}));
    ASSERT_TRUE(object) << error_of(object);
    EXPECT_EQ(object->source_id, "s");

    struct Case {
        core::ValueMap row;
        const char* error;
    };
    // Each row fails at the first rule it breaks. The first one also has an empty source_ref, but
    // the missing index_key is reported. A number is refused for its column type, whereas the text
    // "[1]" parses and is then refused for not being an object, so the two messages differ.
    const Case cases[] = {
        {row({{"source_ref", core::Value("{}")}}), "Chunk: column `index_key` expected a string, got None"},
        {row({{"index_key", core::Value("k")}}), "Chunk: column `source_ref` expected a JSON object, got None"},
        {row({{"index_key", core::Value("k")}, {"source_ref", core::Value(5)}}),
         "Chunk: column `source_ref` expected a JSON object, got Some(Integer(5))"},
        {row({{"index_key", core::Value("k")}, {"source_ref", core::Value("[1]")}}),
         "Chunk `source_ref`: expected a JSON object, got [1]"},
        {row({{"index_key", core::Value("k")}, {"source_ref", core::Value(R"({"locator":"l","span":1})")}}),
         "Chunk `source_ref`: field `source_id` expected a string, got None"},
        {row({{"index_key", core::Value("k")}, {"source_ref", core::Value(R"({"source_id":"s","locator":3,"span":1})")}}),
         "Chunk `source_ref`: field `locator` expected a string, got Some(Integer(3))"},
        {row({{"index_key", core::Value("k")}, {"source_ref", core::Value(R"({"source_id":"s","locator":"l","span":null})")}}),
         "Chunk `source_ref`: field `span` is required and non-null"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(coverage_chunk_from_row(c.row)), std::string("query build error: ") + c.error);
    // Only the start of the message is compared, since the rest is the JSON parser's own wording.
    EXPECT_EQ(error_of(chunk(core::Value("{nope"))).rfind("query build error: Chunk: `source_ref` is not a JSON object literal: ", 0),
              0u);

    // Builds a complete entry row in which status, references and tag can vary. The tag defaults
    // to null, which is a valid value.
    const auto entry = [](core::Value status, core::Value refs, core::Value tag = core::Value()) {
        return index_description_from_row(row({{"id", core::Value("e1")}, {"description", core::Value("d")},
                                               {"coverage_status", std::move(status)}, {"framework_tag", std::move(tag)},
                                               {"chunk_refs", std::move(refs)}}));
    };
    auto good = entry(core::Value("fallback-chunked"), core::Value(R"(["a",2,{}])"));
    ASSERT_TRUE(good) << error_of(good);
    // The elements are counted without looking at their types: a text, a number and an object make
    // 3.
    EXPECT_EQ(good->backing_chunk_count, 3u);
    EXPECT_FALSE(good->framework_tag);
    // Matching is case-sensitive, so "Distilled" is refused where "distilled" is accepted. The
    // error names the entry, which helps to find the row.
    EXPECT_EQ(error_of(entry(core::Value("Distilled"), core::Value("[]"))),
              "query build error: IndexEntry `e1`: unrecognized coverage_status `Distilled` (fail-closed: unknown status is "
              "NOT silently coerced)");
    EXPECT_EQ(error_of(entry(core::Value("distilled"), core::Value("[]"), core::Value(1))),
              "query build error: IndexEntry: column `framework_tag` expected a string or null, got Integer(1)");
    EXPECT_EQ(error_of(entry(core::Value("distilled"), core::Value(R"({"a":1})"))).rfind(
                  "query build error: IndexEntry `e1`: chunk_refs is not a JSON array: ", 0),
              0u);
}

TEST(ProvenanceCoverageTally, SpansCountOnceWithTheBestStatus) {
    const auto c = [](const char* key, const char* source, const char* locator, core::Value span) {
        return CoverageChunk{key, source, locator, std::move(span)};
    };
    // Within a source, a span is identified by its locator together with its value. The first two
    // chunks share both and count once, while the value 2 under "p" and under "q" is two spans.
    // The key "nowhere" has no status in the table below.
    const std::vector<CoverageChunk> chunks = {
        c("k-dist", "s1", "p", core::Value(1)),   c("nowhere", "s1", "p", core::Value(1)),  // one span, covered
        c("nowhere", "s1", "p", core::Value(2)),                                             // another span, uncovered
        c("k-bp", "s1", "q", core::Value("x")),   c("k-fb", "s2", "p", core::Value(1)),
        c("nowhere", "s1", "q", core::Value(2)),
    };
    const IndexStatuses statuses = {{"k-dist", CoverageStatus::Distilled},
                                    {"k-bp", CoverageStatus::BoilerplateDropped},
                                    {"k-fb", CoverageStatus::FallbackChunked}};
    auto s1 = tally_source_spans("s1", "scope", chunks, statuses);
    // For s1 the pair p/1 is covered through one of its two chunks, q/"x" is boilerplate, and p/2
    // and q/2 are missed. Boilerplate is left out of the ratio, which gives 1 / (1 + 2). The
    // missed spans keep the order in which the chunks listed them.
    EXPECT_EQ(s1.covered_span_count, 1u);
    EXPECT_EQ(s1.boilerplate_span_count, 1u);
    ASSERT_EQ(s1.uncovered.size(), 2u);
    EXPECT_EQ(s1.uncovered[0].span, core::Value(2));
    EXPECT_EQ(s1.uncovered[1].locator, "q");
    EXPECT_DOUBLE_EQ(*s1.coverage(), 1.0 / 3.0);
    // Without index entries every span is uncovered.
    auto bare = tally_source_spans("s2", "scope", chunks, {});
    // A source with chunks but no index entries measures 0.0, a real result. The unknown source
    // below has no spans at all and yields no ratio, so callers must not treat the two alike.
    EXPECT_EQ(*bare.coverage(), 0.0);
    EXPECT_TRUE(bare.has_gaps());
    auto none = tally_source_spans("unknown", "scope", chunks, statuses);
    EXPECT_FALSE(none.coverage());
    EXPECT_FALSE(none.has_data());

    // The orphaned selection never asks about an anchor without chunks.
    std::vector<std::string> asked;
    const std::vector<AccountabilityAnchor> anchors = {
        {"a1", "§ A", {}, AnchorOrigin::Distilled},
        {"a2", "§ B", {"c"}, AnchorOrigin::HandAuthored},
        {"a3", "§ B", {"c"}, AnchorOrigin::Distilled},
        {"a4", "§ C", {"c"}, AnchorOrigin::Distilled},
    };
    // The callback answers whether an anchor still resolves, and those answered with false are
    // returned. A hand-authored origin gives no exemption in this sweep. The text "§ B" is asked
    // about twice, so answers are not remembered between anchors.
    auto orphaned = select_orphaned_anchors(anchors, [&](const std::string& a) {
        asked.push_back(a);
        return a == "§ C";
    });
    EXPECT_EQ(asked, (std::vector<std::string>{"§ B", "§ B", "§ C"}));
    ASSERT_EQ(orphaned.size(), 2u);
    EXPECT_EQ(orphaned[0].id, "a2");
    EXPECT_EQ(orphaned[1].id, "a3");
}

// One backend with the seven provenance models registered under tables of
// this test's own.
class ProvenanceCoverageStoreTest : public ::testing::TestWithParam<const char*> {
protected:
    // Table names get a unique prefix in place of their first four characters, so "rag_chunks"
    // becomes the prefix followed by "_chunks", and runs on a shared server do not collide. The
    // names and the activation model are copied inside the loop because the model list is moved
    // into the registration afterwards.
    void SetUp() override {
        VANTIRO_BACKEND_URL_OR_SKIP(url, GetParam(), dir_);
        express_ = TarnWellExpress::over(open_or_fail(test_config(url)));
        ASSERT_TRUE(express_->engine());
        const std::string prefix = unique_name("pc");
        std::vector<ModelDefinition> models = rag_provenance_models();
        for (auto& m : models) {
            m.table_name = prefix + "_" + m.table_name.substr(4);
            tables_.push_back(m.table_name);
            if (m.name == "ArtifactActivationEvent") activation_model_ = m;
        }
        auto r = run(register_provenance_model_set(express_, std::move(models)));
        ASSERT_TRUE(r) << r.error();
    }
    // Also runs when setup ended early, in which case there is no engine and nothing to drop.
    // Errors from the drops are discarded so that one failing table does not keep the others or
    // the connection from being cleaned up.
    void TearDown() override {
        if (!express_) return;
        for (const auto& t : tables_) (void)run(express_->engine()->execute_statement("DROP TABLE IF EXISTS " + t));
        run(express_->close());
    }
    // The assertion is fatal only to this helper: it records the failure and returns here, and the
    // calling test goes on with its next line.
    void create(const char* model, core::ValueMap record, const std::string& tenant) {
        auto r = run(express_->create_with_tenant(model, std::move(record), tenant));
        ASSERT_TRUE(r) << model << ": " << r.error().to_string();
    }
    void chunk(const std::string& tenant, const char* id, const char* index_key, std::string source_ref) {
        create("Chunk",
               {{"id", core::Value(id)},
                {"content", core::Value("text")},
                {"source_ref", core::Value(std::move(source_ref))},
                {"index_key", core::Value(index_key)},
                {"accountability_anchors", core::Value("[]")},
                {"sensitivity", core::Value("public")}},
               tenant);
    }
    // The references are given as JSON text, and the report uses only their number. Without a tag
    // a null is stored, so the column is present in either case.
    void entry(const std::string& tenant, const char* id, const char* status, const char* chunk_refs = "[]",
               std::optional<std::string> tag = {}) {
        create("IndexEntry",
               {{"id", core::Value(id)},
                {"description", core::Value(fmt::format("about {}", id))},
                {"chunk_refs", core::Value(chunk_refs)},
                {"accountability_anchors", core::Value("[]")},
                {"coverage_status", core::Value(status)},
                {"classification", core::Value("public")},
                {"owning_level", core::Value("team")},
                {"cascade_scope", core::Value("scoped")},
                {"distill_session", core::Value("d1")},
                {"framework_tag", tag ? core::Value(*tag) : core::Value()}},
               tenant);
    }
    void anchor(const std::string& tenant, const char* id, const char* text, const char* chunk_refs, const char* origin) {
        create("AccountabilityAnchor",
               {{"id", core::Value(id)},
                {"anchor", core::Value(text)},
                {"chunk_refs", core::Value(chunk_refs)},
                {"origin", core::Value(origin)}},
               tenant);
    }
    // Doubled braces are literal braces in the format string. The span is pasted in unquoted, so
    // the caller passes finished JSON: 1 for a number, but "intro" with its quotes for a text.
    // Source and locator are not escaped.
    static std::string ref(const char* source, const char* locator, const char* span_json) {
        return fmt::format(R"({{"source_id":"{}","locator":"{}","span":{}}})", source, locator, span_json);
    }
    // Sorted so that the comparisons do not depend on the order in which a backend returns its
    // rows.
    static std::vector<std::string> ids(const std::vector<AccountabilityAnchor>& anchors) {
        std::vector<std::string> out;
        for (const auto& a : anchors) out.push_back(a.id);
        std::sort(out.begin(), out.end());
        return out;
    }

    TempDir dir_;
    std::shared_ptr<TarnWellExpress> express_;
    std::vector<std::string> tables_;
    // Holds the activation model with its renamed table once setup has run; the empty names are
    // only there because the type is constructed from two.
    ModelDefinition activation_model_{"", ""};
};

TEST_P(ProvenanceCoverageStoreTest, SweepsCoverageAndReportStayInTheirTenant) {
    // Tenant t1: source s1 with a covered, a boilerplate and an uncovered span; s2 fully covered.
    entry("t1", "k-dist", "distilled", R"(["c1","c2","c3"])", std::string("fw"));
    entry("t1", "k-bp", "boilerplate-dropped");
    // c1 and c2 point at the same span under different index keys, one of them unknown; the span
    // must count once and as covered. c4 is the only real gap, and c5 shows that an array can
    // serve as a span.
    chunk("t1", "c1", "k-dist", ref("s1", "p1", "1"));
    chunk("t1", "c2", "nowhere", ref("s1", "p1", "1"));
    chunk("t1", "c3", "k-bp", ref("s1", "p2", R"("intro")"));
    chunk("t1", "c4", "nowhere", ref("s1", "p3", R"("body")"));
    chunk("t1", "c5", "k-dist", ref("s2", "p1", "[1,2]"));
    // Each anchor differs in one respect. The first has no chunks and is unbacked; the second has
    // none either but is exempt as hand-authored. The third has a chunk but no longer resolves, so
    // it is orphaned, and the fourth has a chunk and resolves.
    anchor("t1", "a-unbacked", "§ Retention", "[]", "distilled");
    anchor("t1", "a-hand", "§ Manual", "[]", "hand-authored");
    anchor("t1", "a-gone", "src/gone.rs::f", R"(["c1"])", "distilled");
    anchor("t1", "a-here", "src/here.rs::g", R"(["c5"])", "hand-authored");
    // Tenant t2's rows with the same ids would collide on the key, so other ids:
    // every one of them would change t1's answers if it leaked.
    entry("t2", "k2", "distilled");
    // Same source and span as c4, but under a key that is distilled in t2. If tenants mixed, the
    // gap in s1 would turn into a covered span.
    chunk("t2", "c20", "k2", ref("s1", "p3", R"("body")"));
    chunk("t2", "c21", "k2", ref("s9", "p", "1"));
    anchor("t2", "a20", "src/gone.rs::f", "[]", "distilled");
    anchor("t2", "a21", "§ Other", R"(["c20"])", "distilled");

    const auto resolves = [](const std::string& a) { return a != "src/gone.rs::f" && a != "§ Other"; };

    EXPECT_EQ(ids(*run(sweep_unbacked(express_, "t1"))), std::vector<std::string>{"a-unbacked"});
    EXPECT_EQ(ids(*run(sweep_orphaned(express_, "t1", resolves))), std::vector<std::string>{"a-gone"});
    // A tenant without rows gets an empty list, not an error. A blank one, as in the next check,
    // is treated like a missing tenant even if it consists of spaces.
    EXPECT_TRUE(run(sweep_unbacked(express_, "t3"))->empty());
    EXPECT_EQ(error_of(run(sweep_unbacked(express_, "  "))),
              "tenant required: model AccountabilityAnchor is multi-tenant but no tenant_id was provided");

    auto s1 = run(measure_source_coverage(express_, "t1", "s1", "approved"));
    ASSERT_TRUE(s1) << error_of(s1);
    EXPECT_EQ(s1->covered_span_count, 1u);
    EXPECT_EQ(s1->boilerplate_span_count, 1u);
    ASSERT_EQ(s1->uncovered.size(), 1u);
    EXPECT_EQ(s1->uncovered[0].span, core::Value("body"));
    EXPECT_EQ(s1->scope_label, "approved");
    // An unknown source is not an error either: the call succeeds and the result simply has no
    // ratio.
    auto s9 = run(measure_source_coverage(express_, "t1", "s9", "approved"));
    EXPECT_FALSE(s9->coverage());  // t2's source is unknown to t1
    EXPECT_EQ(error_of(run(measure_source_coverage(express_, "", "s1", "x"))),
              "tenant required: model Chunk is multi-tenant but no tenant_id was provided");

    auto corpus = run(measure_corpus_coverage(express_, "t1", "approved", resolves));
    ASSERT_TRUE(corpus) << error_of(corpus);
    std::vector<std::string> sources;
    for (const auto& s : corpus->sources) sources.push_back(s.source_id);
    std::sort(sources.begin(), sources.end());
    EXPECT_EQ(sources, (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(ids(corpus->orphaned), std::vector<std::string>{"a-gone"});
    EXPECT_EQ(ids(corpus->unbacked), std::vector<std::string>{"a-unbacked"});

    // Created just before the render, so the event looked up below comes from this call and not
    // from the measurements above.
    GlobalCapture capture;
    auto report = run(render_coverage_report(express_, "t1", "approved", resolves));
    ASSERT_TRUE(report) << error_of(report);
    // The two covered spans are p1 of s1 and p1 of s2. With one missed span that makes 2 of 3, or
    // 67%; the boilerplate span is counted separately.
    EXPECT_EQ(report->total_covered_spans, 2u);
    EXPECT_EQ(report->total_boilerplate_spans, 1u);
    EXPECT_EQ(report->total_uncovered_spans, 1u);
    EXPECT_EQ(report->corpus_annotation,
              "67% of the corpus's approved knowledge reached the index; 1 area(s) across all sources were genuinely missed.");
    ASSERT_EQ(report->index_descriptions.size(), 2u);
    for (const auto& d : report->index_descriptions)
        if (d.index_key == "k-dist") {
            EXPECT_EQ(d.backing_chunk_count, 3u);
            EXPECT_EQ(d.framework_tag, std::optional<std::string>("fw"));
        }
    EXPECT_EQ(report->completeness.sources_with_gaps, 1u);
    EXPECT_FALSE(report->completeness.is_complete);
    auto rendered = capture.events_with_message("rendered annotated coverage report");
    ASSERT_EQ(rendered.size(), 1u);
    EXPECT_EQ(rendered[0].target, "vantiro_tarnwell::rag_provenance::coverage_render");
    // The names are compared as an ordered list, so adding, removing or moving a field of the
    // event fails here, even if its values are right.
    EXPECT_EQ(rendered[0].field_names(), (std::vector<std::string>{"scope_label", "sources", "index_descriptions",
                                                                   "sources_with_gaps", "unbacked", "orphaned",
                                                                   "is_complete"}));
    EXPECT_EQ(rendered[0].value("orphaned"), "1");

    // t2 sees only its own rows.
    auto other = run(render_coverage_report(express_, "t2", "approved", resolves));
    ASSERT_TRUE(other) << error_of(other);
    EXPECT_EQ(other->total_covered_spans, 2u);
    EXPECT_EQ(other->total_uncovered_spans, 0u);
    EXPECT_EQ(other->index_descriptions.size(), 1u);
    // In t2, a20 has no chunks and does not resolve, yet it is listed as unbacked only. a21 has a
    // chunk and does not resolve, so it is the orphaned one. The two lists do not overlap here.
    EXPECT_EQ(other->completeness.unbacked_anchors.size(), 1u);
    EXPECT_EQ(other->completeness.unbacked_anchors[0].anchor_id, "a20");
    EXPECT_EQ(other->completeness.orphaned_anchors[0].anchor_id, "a21");

    // Stored vocabulary is read fail closed: one bad row fails the whole call.
    anchor("t1", "a-bad", "§ X", "[]", "Hand-authored");
    // The write succeeded, so the vocabulary is enforced on reading and not on creation. These
    // rows come last because they make later reads for the same tenant fail. The wrong capital is
    // enough to lose the hand-authored exemption.
    EXPECT_EQ(error_of(run(sweep_unbacked(express_, "t1"))),
              "query build error: AccountabilityAnchor `a-bad`: unrecognized origin `Hand-authored` (fail-closed: unknown "
              "origin is NOT unbacked-sweep-exempt)");
    entry("t2", "k-odd", "");
    EXPECT_EQ(error_of(run(measure_corpus_coverage(express_, "t2", "x", resolves))),
              "query build error: IndexEntry `k-odd`: unrecognized coverage_status `` (fail-closed: unknown status is NOT "
              "silently coerced)");
}

// MySQL's DATETIME takes an offset timestamp as the same UTC instant; the
// other backends keep the text as they read it.
TEST_P(ProvenanceCoverageStoreTest, DrainedOffsetTimestampsLandOnEveryBackend) {
    const std::string sink = dir_.file("sink");
    fs::create_directory(sink);
    // The stream is a temporary, closed at the end of the statement, so the line is on disk before
    // the drain opens the directory.
    std::ofstream(sink + "/s.jsonl")
        << R"({"artifact_type":"skill","artifact_id":"x","session_id":"s1","timestamp":"2025-01-01T10:00:00.25+02:00",)"
        << R"("lifecycle_moment":"pre-tool-use","observation_tier":"observed"})" << "\n";
    // This form of the drain takes the model as an argument, which is needed here because the
    // table was renamed during setup.
    auto drained = run(drain_activation_sink_into(express_->engine(), activation_model_, "t1", sink));
    ASSERT_TRUE(drained) << error_of(drained);
    EXPECT_EQ(*drained, (DrainSummary{1, 0, 1, 0}));
    auto rows = run(express_->list("ArtifactActivationEvent", ListOptions{}, std::string("t1")));
    ASSERT_TRUE(rows) << error_of(rows);
    ASSERT_EQ(rows->size(), 1u);
    const std::string stored = rows->front().find("timestamp")->to_text();
    // 10:00:00.25 at +02:00 is 08:00:00.25 UTC. Only the part up to whole seconds is compared on
    // MySQL, and only the date on the other backends, so the test does not depend on how the
    // fraction or the offset is printed.
    if (std::string_view(GetParam()) == "mysql") EXPECT_NE(stored.find("2025-01-01 08:00:00"), std::string::npos) << stored;
    else EXPECT_NE(stored.find("2025-01-01"), std::string::npos) << stored;
}

// Without the provenance models the listing reports the missing model, even
// before a blank tenant.
TEST(ProvenanceCoverageSqlite, UnregisteredModelsAreReportedFirst) {
    // The database is created empty and no model is registered. Both calls below also pass a blank
    // tenant, so the message shows which of the two problems is looked at first.
    TempDir dir;
    auto express = TarnWellExpress::over(open_or_fail(test_config("sqlite:" + dir.file("bare.db") + "?mode=rwc")));
    ASSERT_TRUE(express->engine());
    const auto resolves = [](const std::string&) { return true; };
    EXPECT_EQ(error_of(run(measure_corpus_coverage(express, " ", "x", resolves))), "not found: model not registered: Chunk");
    EXPECT_EQ(error_of(run(sweep_orphaned(express, "", resolves))),
              "not found: model not registered: AccountabilityAnchor");
    run(express->close());
}

// The last argument names each instance after its backend instead of by number, so one backend can
// be chosen with a test filter.
INSTANTIATE_TEST_SUITE_P(Backends, ProvenanceCoverageStoreTest, ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return std::string(info.param); });

// A database of the test's own on each backend, since the engine path
// creates the tables under their fixed names.
class ProvenanceEngineRegistrationTest : public ::testing::TestWithParam<const char*> {
protected:
    // A SQLite file in the temporary directory already belongs to this test alone, so setup ends
    // there and leaves the admin connection null. The servers need a new database, which is
    // created through a separate connection that stays open until teardown.
    void SetUp() override {
        VANTIRO_BACKEND_URL_OR_SKIP(url, GetParam(), dir_);
        if (std::string_view(GetParam()) == "sqlite") {
            url_ = url;
            return;
        }
        admin_ = open_or_fail(test_config(url));
        ASSERT_TRUE(admin_);
        database_ = unique_name("vt_pv");
        ASSERT_TRUE(run(admin_->execute_statement("CREATE DATABASE " + database_)));
        const auto query = url.find('?');
        // The search for the last slash starts at the question mark, so a slash inside the options
        // is not taken for the path. An ending such as "/main?a=b/c" thus becomes the new database
        // name followed by "?a=b/c". Without options the search starts from the end.
        const auto slash = url.rfind('/', query);
        url_ = url.substr(0, slash + 1) + database_ + (query == std::string::npos ? "" : url.substr(query));
    }
    // Returns at once for SQLite, which has no admin connection. PostgreSQL refuses to drop a
    // database that still has sessions, and FORCE ends them, which matters when a failed test left
    // its engine open. MySQL has no such clause.
    void TearDown() override {
        if (!admin_) return;
        const bool postgres = std::string_view(GetParam()) == "postgres";
        (void)run(admin_->execute_statement("DROP DATABASE IF EXISTS " + database_ + (postgres ? " WITH (FORCE)" : "")));
        run(admin_->close());
    }
    std::vector<std::string> provenance_tables(TarnWell& engine) {
        std::string sql;
        switch (engine.dialect()) {
        case Dialect::Sqlite: sql = "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'rag_%'"; break;
        case Dialect::Postgres:
            sql = "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' AND table_name LIKE 'rag_%'";
            break;
        case Dialect::MySql:
            sql = "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name LIKE 'rag_%'";
            break;
        }
        auto rows = run(engine.execute_raw(sql, {}));
        std::vector<std::string> out;
        // Reports the failure explicitly, because an empty list is also a valid answer: the check
        // that nothing was created would otherwise pass on a broken query.
        if (!rows) {
            ADD_FAILURE() << rows.error().to_string();
            return out;
        }
        for (const auto& r : *rows)
            for (const auto& [k, v] : r) out.push_back(std::string(v.as_string()));
        std::sort(out.begin(), out.end());
        return out;
    }

    TempDir dir_;
    std::string url_;
    std::string database_;
    std::shared_ptr<TarnWell> admin_;
};

TEST_P(ProvenanceEngineRegistrationTest, CreatesTheSevenTablesOnceAndRegistersEveryModel) {
    {
        // Without auto-migrate: registered, nothing created.
        auto engine = open_or_fail(test_config(url_));
        ASSERT_TRUE(engine);
        // With false the models reach the engine's registry but the schema is untouched, as the
        // two checks that follow show separately. The engine is closed before the next one opens
        // the same database.
        auto r = run(register_rag_provenance_models(engine, false));
        ASSERT_TRUE(r) << r.error();
        for (const char* name : {"IndexEntry", "Chunk", "Embedding", "AccountabilityAnchor", "RagIndexActivationEvent",
                                 "ArtifactActivationEvent", "DerivesFromEdge"})
            EXPECT_TRUE(engine->model_registry().find(name)) << name;
        EXPECT_TRUE(provenance_tables(*engine).empty());
        run(engine->close());
    }
    auto engine = open_or_fail(test_config(url_));
    ASSERT_TRUE(engine);
    // A new engine starts with an empty registry, so the models are registered again, this time
    // with the migration that creates the tables.
    auto created = run(register_rag_provenance_models(engine, true));
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(provenance_tables(*engine),
              (std::vector<std::string>{"rag_accountability_anchors", "rag_artifact_activation_events", "rag_chunks",
                                        "rag_derives_from_edges", "rag_embeddings", "rag_index_activation_events",
                                        "rag_index_entries"}));
    // The tables serve the express operations, the drain's duplicate key included.
    auto express = TarnWellExpress::over(engine, false);
    const std::string sink = dir_.file("sink");
    fs::create_directory(sink);
    std::ofstream(sink + "/s.jsonl")
        << R"({"artifact_type":"skill","artifact_id":"x","session_id":"s1","timestamp":"2025-01-01T00:00:00Z",)"
        << R"("lifecycle_moment":"pre-tool-use","observation_tier":"observed"})" << "\n";
    // The same file is drained twice. The first pass inserts its single event; the second finds
    // the event already stored and counts it as a duplicate instead of failing, which relies on
    // the key of the migrated table.
    EXPECT_EQ(run(drain_activation_sink(engine, "t1", sink))->inserted, 1u);
    EXPECT_EQ(run(drain_activation_sink(engine, "t1", sink))->skipped_duplicates, 1u);
    EXPECT_TRUE(run(sweep_unbacked(express, "t1"))->empty());
    run(engine->close());

    // A second connection finds nothing to migrate, and says so.
    auto again = open_or_fail(test_config(url_));
    auto twice = run(register_rag_provenance_models(again, true));
    // Having nothing to migrate is returned as an error, not as success. A caller that asks for
    // the migration on each start has to expect this message once the tables exist.
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(),
              "rag_provenance migration generation failed: migration failed: no schema differences found — nothing to "
              "migrate");
    run(again->close());
}

// Runs the registration test once per backend; the fixture gives each run a separate database, so
// the fixed table names do not clash.
INSTANTIATE_TEST_SUITE_P(Backends, ProvenanceEngineRegistrationTest, ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
