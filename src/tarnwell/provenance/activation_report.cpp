/*
 * Builds a tenant's activation report and writes it as JSON. The builder awaits its reads one
 * after another, folds the rows into ordered maps and hands those to the render functions, which
 * work only on their arguments. Bucket and incorporation are settled first and the annotation is
 * then chosen from them, so wording and fields agree. The first failed read or rejected row ends
 * the build with an error instead of a partial report. Serialising is a separate step on the
 * finished report.
 */
#include "tarnwell/provenance/activation_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <tuple>

#include "base/diag/event.hpp"
#include "tarnwell/provenance/edges.hpp"

namespace vantiro::tarnwell::provenance {

namespace {

using B = ActivationBucket;
using I = IncorporationState;

// The bucket alone picks the sentence; n is printed only for SomeAgents and ManyAgents, so callers
// may pass 0 for the others.
std::string declared_sentence(B bucket, std::uint64_t n) {
    switch (bucket) {
    case B::NotActivated: return "This cluster is in the index but no agent has ever retrieved it.";
    case B::ActivatedUnattributed:
        return "This cluster was retrieved, but no individual agent could be attributed (session-level activity only).";
    case B::OneAgent: return "One agent has retrieved this cluster.";
    case B::SomeAgents: return fmt::format("{} agents have retrieved this cluster — shared attention.", n);
    case B::ManyAgents: return fmt::format("{} agents have retrieved this cluster — dense attention.", n);
    }
    return {};
}

// Mirrors declared_sentence for keys missing from the index; a new bucket needs a case in both.
std::string undeclared_sentence(B bucket, std::uint64_t n) {
    switch (bucket) {
    case B::NotActivated: return "This cluster is not declared in the index, and no agent has retrieved it.";
    case B::ActivatedUnattributed:
        return "This cluster is not declared in the index; it was retrieved, but no individual agent could be attributed "
               "(session-level activity only).";
    case B::OneAgent: return "This cluster is not declared in the index, but one agent has retrieved it.";
    case B::SomeAgents:
        return fmt::format("This cluster is not declared in the index, but {} agents have retrieved it — shared attention.", n);
    case B::ManyAgents:
        return fmt::format("This cluster is not declared in the index, but {} agents have retrieved it — dense attention.", n);
    }
    return {};
}

// Each sentence starts with a space because it is appended directly to a bucket sentence.
std::string_view incorporation_sentence(I state) {
    switch (state) {
    case I::Incorporated: return " At least one retrieval was judged to have actually been used.";
    case I::RetrievedNotIncorporated: return " Every retrieval was judged, and none was actually used.";
    case I::RetrievedUnjudged:
        return " Whether it was actually used has not been judged yet — this is 'not yet known', not 'not used'.";
    case I::NotRetrieved: return " There was nothing to judge.";
    }
    return {};
}

// The tier is chosen before the bucket, so mere availability is not worded as use. t is the type
// word placed in the text: Observed, OneAgent and "skill" give "One agent was observed using this
// skill."
std::string artifact_sentence(ObservationTier tier, B bucket, std::string_view t, std::uint64_t n) {
    switch (tier) {
    case ObservationTier::Observed:
        switch (bucket) {
        case B::OneAgent: return fmt::format("One agent was observed using this {}.", t);
        case B::SomeAgents: return fmt::format("{} agents were observed using this {} — shared attention.", n, t);
        case B::ManyAgents: return fmt::format("{} agents were observed using this {} — dense attention.", n, t);
        // render_artifact_rows takes its bucket from from_overlap, which does not return
        // NotActivated, so for its rows this default means that no agent could be named.
        default:
            return fmt::format(
                "This {} was observed in use, but no individual agent could be attributed (session-level activity only).", t);
        }
    case ObservationTier::Availability:
        switch (bucket) {
        case B::OneAgent: return fmt::format("This {} was available to one agent, but was not observed in use.", t);
        case B::SomeAgents:
        // Both plural buckets share this text, and its arguments run type first, then count, the
        // reverse of the plural texts in the other tiers.
        case B::ManyAgents: return fmt::format("This {} was available to {} agents, but was not observed in use.", t, n);
        default:
            return fmt::format("This {} was available, but was not observed in use and no individual agent could be "
                               "attributed (session-level activity only).",
                               t);
        }
    case ObservationTier::SelfReported:
        switch (bucket) {
        case B::OneAgent:
            return fmt::format("One agent self-reported using this {} — self-reported, not directly observed.", t);
        case B::SomeAgents:
            return fmt::format(
                "{} agents self-reported using this {} — shared attention (self-reported, not directly observed).", n, t);
        case B::ManyAgents:
            return fmt::format(
                "{} agents self-reported using this {} — dense attention (self-reported, not directly observed).", n, t);
        default:
            return fmt::format(
                "Use of this {} was self-reported, but no individual agent could be attributed (session-level activity only).",
                t);
        }
    }
    return {};
}

// No overlap bucket maps to NotActivated. That result comes only from classify_index_activation,
// when a key has neither an aggregate nor a state showing retrieval.
B from_overlap(OverlapBucket b) {
    switch (b) {
    case OverlapBucket::ActivatedUnattributed: return B::ActivatedUnattributed;
    case OverlapBucket::OneAgent: return B::OneAgent;
    case OverlapBucket::Some: return B::SomeAgents;
    case OverlapBucket::Many: return B::ManyAgents;
    }
    return B::ActivatedUnattributed;
}

// The position of the matching word is cast to the enumerator, so the table must list its words in
// enum order, starting at 0. With kTypes, "rule" is found at index 2 and becomes
// ArtifactType::Rule. The match is exact: "Rule" or "rule " gives no value, which the report
// builder turns into an error.
template <class E, std::size_t N>
std::optional<E> parse_word(std::string_view text, const std::array<std::string_view, N>& words) {
    for (std::size_t i = 0; i < N; ++i)
        if (words[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

// These tables serve both directions, parsing stored words and printing enumerators. Reordering a
// table or its enum without the other would silently relabel artifacts.
constexpr std::array<std::string_view, 4> kTypes = {"agent", "skill", "rule", "hook"};
constexpr std::array<std::string_view, 3> kTiers = {"observed", "availability", "self-reported"};

TarnWellError build_error(std::string text) { return TarnWellError::query_build(std::move(text)); }

// The fields a declared index row and an undeclared activation share, in
// the same order in both lists: count, bucket, incorporation, annotation.
template <class IndexRow>
void write_index_classification(std::string& out, const IndexRow& row) {
    // Writes the separators between its fields but none before or after them, so the caller adds
    // the comma that precedes this group.
    write_unsigned_field(out, "distinct_agent_count", row.distinct_agent_count);
    out += ',';
    serialize_bucket_field(out, row.bucket);
    out += ',';
    serialize_incorporation_field(out, row.incorporation);
    out += ',';
    write_text_field(out, "annotation", row.annotation);
}

}  // namespace

// Indexes the table directly, so t must be one of the declared enumerators.
std::string_view artifact_type_text(ArtifactType t) noexcept { return kTypes[static_cast<std::size_t>(t)]; }
std::string_view observation_tier_text(ObservationTier t) noexcept { return kTiers[static_cast<std::size_t>(t)]; }

// Joins two independent sources for one key. The aggregate, when there is one, decides count and
// bucket; the states map decides incorporation alone. A key with an Incorporated state but no
// aggregate becomes ActivatedUnattributed with no count, while a key found in neither map becomes
// NotActivated and NotRetrieved.
IndexClassification classify_index_activation(const std::string& key, const IncorporationStates& states,
                                              const IndexAggregates& aggregates) {
    IndexClassification c;
    const auto state = states.find(key);
    c.incorporation = state == states.end() ? I::NotRetrieved : state->second;
    if (const auto agg = aggregates.find(key); agg != aggregates.end()) {
        c.distinct_agent_count = agg->second.distinct_agent_count;
        c.bucket = from_overlap(agg->second.bucket);
    } else {
        // Without an aggregate the count stays empty, but a recorded retrieval must still not be
        // reported as "not activated".
        c.bucket = c.incorporation != I::NotRetrieved ? B::ActivatedUnattributed : B::NotActivated;
    }
    return c;
}

// Returns the declared rows first and the undeclared activations second, both ordered by key. Each
// declared entry yields a row even without activity, which is how unread clusters become visible.
std::pair<std::vector<RenderedIndexRow>, std::vector<UndeclaredIndexActivation>> render_index_rows(
    const std::vector<DeclaredIndexEntry>& declared, const IndexAggregates& aggregates, const IncorporationStates& states) {
    std::vector<RenderedIndexRow> rows;
    std::set<std::string, std::less<>> declared_keys;
    for (const auto& entry : declared) {
        // Remembered so that the activated keys can be checked against the declarations further
        // down.
        declared_keys.insert(entry.id);
        const auto c = classify_index_activation(entry.id, states, aggregates);
        // The row's count is not optional, so a missing count is shown as 0; the bucket still
        // tells "unattributed" from "not activated".
        const std::uint64_t n = c.distinct_agent_count.value_or(0);
        rows.push_back(RenderedIndexRow{entry.id, entry.description, entry.framework_tag, n, c.bucket, c.incorporation,
                                        declared_sentence(c.bucket, n) + std::string(incorporation_sentence(c.incorporation))});
    }
    // Entries with the same id each keep their own row, and the stable sort leaves them in input
    // order.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.index_key < b.index_key; });

    // A key may appear in the aggregates, in the states or in both. The set merges them, so each
    // undeclared key is reported once, and its ordering makes a later sort unnecessary.
    std::set<std::string, std::less<>> undeclared_keys;
    for (const auto& [key, _] : aggregates)
        if (!declared_keys.contains(key)) undeclared_keys.insert(key);
    for (const auto& [key, _] : states)
        if (!declared_keys.contains(key)) undeclared_keys.insert(key);
    std::vector<UndeclaredIndexActivation> undeclared;
    for (const auto& key : undeclared_keys) {
        const auto c = classify_index_activation(key, states, aggregates);
        const std::uint64_t n = c.distinct_agent_count.value_or(0);
        undeclared.push_back(UndeclaredIndexActivation{
            key, n, c.bucket, c.incorporation,
            undeclared_sentence(c.bucket, n) + std::string(incorporation_sentence(c.incorporation))});
    }
    return {std::move(rows), std::move(undeclared)};
}

// Takes the list by value because it sorts it; the caller's list keeps its order unless it was
// moved in.
std::vector<RenderedArtifactRow> render_artifact_rows(std::vector<ArtifactAggregate> aggregates, std::uint64_t threshold) {
    std::stable_sort(aggregates.begin(), aggregates.end(), [](const auto& a, const auto& b) {
        // Rows of one artifact stay together, ordered by tier as the enum declares them: observed,
        // availability, self-reported.
        return std::tie(a.artifact_id, a.tier) < std::tie(b.artifact_id, b.tier);
    });
    std::vector<RenderedArtifactRow> rows;
    rows.reserve(aggregates.size());
    for (const auto& a : aggregates) {
        const B bucket = from_overlap(overlap_bucket(a.distinct_agent_count, threshold));
        rows.push_back(RenderedArtifactRow{a.artifact_id, a.artifact_type, a.tier, a.distinct_agent_count, bucket,
                                           artifact_sentence(a.tier, bucket, artifact_type_text(a.artifact_type),
                                                             a.distinct_agent_count)});
    }
    return rows;
}

// The parameters are taken by value so that they live in the coroutine frame; references could
// dangle while a read is suspended. Every read receives the same tenant_id.
boost::asio::awaitable<base::Result<ActivationRenderReport, TarnWellError>> build_activation_report(
    std::shared_ptr<TarnWellExpress> express, std::string tenant_id, std::string scope_label, std::uint64_t threshold) {
    // Checked before the first read, so a rejected tenant causes no query from this function.
    if (auto missing = require_tenant(tenant_id, "IndexEntry")) co_return base::unexpected(std::move(*missing));

    auto overlap = co_await aggregate_index_activation_overlap(express, tenant_id, threshold);
    if (!overlap) co_return base::unexpected(std::move(overlap).error());
    IndexAggregates aggregates;
    // emplace keeps the first row if a key were to occur twice.
    for (auto& row : *overlap) aggregates.emplace(row.key, row);

    auto entry_rows = co_await express->list("IndexEntry", ListOptions{}, tenant_id);
    if (!entry_rows) co_return base::unexpected(std::move(entry_rows).error());
    auto declared = decode_rows(*entry_rows, &declared_index_entry_from_row);
    if (!declared) co_return base::unexpected(std::move(declared).error());

    auto events = co_await express->list("RagIndexActivationEvent", ListOptions{}, tenant_id);
    if (!events) co_return base::unexpected(std::move(events).error());
    // Folds all events of one key into two flags. An event judged as not used sets neither, so
    // both flags false means that every event was judged and none was used.
    struct Judged {
        bool used = false;
        bool unjudged = false;
    };
    std::map<std::string, Judged, std::less<>> judged;
    for (const auto& row : *events) {
        auto key = read_non_null_text(row, "index_key", "RagIndexActivationEvent");
        if (!key) co_return base::unexpected(std::move(key).error());
        auto incorporated = read_incorporated(row, *key);
        if (!incorporated) co_return base::unexpected(std::move(incorporated).error());
        // Creates the entry on the first event, so a key is present here exactly when it has at
        // least one event.
        auto& j = judged[*key];
        // The first dereference opens the result and the second the optional inside it: an empty
        // optional is a missing judgement, which must not be counted as "not used".
        if (!*incorporated) j.unjudged = true;
        else if (**incorporated) j.used = true;
    }
    IncorporationStates states;
    // One use outweighs everything, and a missing judgement outweighs negative ones. Events judged
    // {no, missing, yes} give Incorporated, {no, missing} give RetrievedUnjudged and {no, no} give
    // RetrievedNotIncorporated.
    for (const auto& [key, j] : judged)
        states.emplace(key, j.used ? I::Incorporated : j.unjudged ? I::RetrievedUnjudged : I::RetrievedNotIncorporated);

    auto artifact_rows = co_await express->list("ArtifactActivationEvent", ListOptions{}, tenant_id);
    if (!artifact_rows) co_return base::unexpected(std::move(artifact_rows).error());
    constexpr std::string_view kArtifactModel = "ArtifactActivationEvent";
    // Holds the first type seen for each artifact across all tiers. The groups below are keyed by
    // id and tier, so on their own they would miss a type conflict between two tiers.
    std::map<std::string, std::string, std::less<>> type_of;
    struct Group {
        ArtifactType type;
        std::set<std::string> agents;
    };
    // One group per artifact and tier, so an artifact both observed and self-reported gets two
    // rows, and their agents are not added together.
    std::map<std::pair<std::string, ObservationTier>, Group> groups;
    for (const auto& row : *artifact_rows) {
        auto id = read_non_null_text(row, "artifact_id", kArtifactModel);
        if (!id) co_return base::unexpected(std::move(id).error());
        auto type_text = read_non_null_text(row, "artifact_type", kArtifactModel);
        if (!type_text) co_return base::unexpected(std::move(type_text).error());
        const auto type = parse_word<ArtifactType>(*type_text, kTypes);
        // An unknown word rejects the whole report, so a new artifact type must be added to the
        // enum and to kTypes before such rows are stored.
        if (!type)
            co_return base::unexpected(build_error(fmt::format(
                "{} `{}`: unrecognized artifact_type `{}` (fail-closed: the vocabulary is closed, unknown types are NOT "
                "coerced)",
                kArtifactModel, *id, *type_text)));
        // Must run before the emplace below, which leaves a known id unchanged and would hide the
        // conflict. An artifact stored as "skill" and later as "rule" ends the build here.
        if (const auto known = type_of.find(*id); known != type_of.end() && known->second != *type_text)
            co_return base::unexpected(build_error(
                fmt::format("{} `{}`: conflicting artifact_type `{}` vs `{}` (fail-closed: the render never picks a winner)",
                            kArtifactModel, *id, known->second, *type_text)));
        type_of.emplace(*id, *type_text);
        auto tier_text = read_non_null_text(row, "observation_tier", kArtifactModel);
        if (!tier_text) co_return base::unexpected(std::move(tier_text).error());
        const auto tier = parse_word<ObservationTier>(*tier_text, kTiers);
        if (!tier)
            co_return base::unexpected(build_error(
                fmt::format("{} `{}`: unrecognized observation_tier `{}` (fail-closed: the tiers are three distinct honest "
                            "signals, never inferred and never defaulted)",
                            kArtifactModel, *id, *tier_text)));
        // The group is created before the agent is read, so an artifact whose events name no agent
        // still gets a row, with a count of 0.
        auto& group = groups.try_emplace({*id, *tier}, Group{*type, {}}).first->second;
        auto agent = read_agent_id(row, kArtifactModel);
        if (!agent) co_return base::unexpected(std::move(agent).error());
        // The set counts an agent once per group: events from a, a and b give 2. An event without
        // an agent adds nothing to the count.
        if (*agent) group.agents.insert(std::move(**agent));
    }
    std::vector<ArtifactAggregate> artifact_aggregates;
    for (const auto& [key, group] : groups)
        artifact_aggregates.push_back(ArtifactAggregate{key.first, group.type, key.second, group.agents.size()});

    ActivationRenderReport report;
    report.scope_label = std::move(scope_label);
    report.threshold = threshold;
    // The aggregates and states are complete at this point. Rendering earlier would show keys with
    // pending events as not retrieved.
    auto [indexes, undeclared] = render_index_rows(*declared, aggregates, states);
    report.indexes = std::move(indexes);
    report.undeclared_index_activations = std::move(undeclared);
    report.artifacts = render_artifact_rows(std::move(artifact_aggregates), threshold);
    // These totals cover declared entries only; undeclared activations are left out even when
    // their bucket is ActivatedUnattributed.
    for (const auto& row : report.indexes) {
        if (row.bucket == B::NotActivated) ++report.indexes_not_activated;
        if (row.bucket == B::ActivatedUnattributed) ++report.indexes_activated_unattributed;
    }
    VANTIRO_DEBUG("vantiro_tarnwell::rag_provenance::activation_render", "rendered activation report",
                  diag::str("scope_label", report.scope_label), diag::uint("threshold", report.threshold),
                  diag::uint("indexes", report.indexes.size()), diag::uint("artifacts", report.artifacts.size()),
                  diag::uint("not_activated", report.indexes_not_activated),
                  diag::uint("activated_unattributed", report.indexes_activated_unattributed),
                  diag::uint("undeclared", report.undeclared_index_activations.size()));
    co_return report;
}

// Appends the fields by hand in a fixed order, so each new field needs its own comma and a place
// in the sequence. The row callbacks capture out by reference and write into this same string.
std::string activation_report_json(const ActivationRenderReport& r) {
    std::string out = "{";
    write_text_field(out, "scope_label", r.scope_label);
    out += ',';
    write_unsigned_field(out, "threshold", r.threshold);
    out += ',';
    write_list(out, "indexes", r.indexes, [&out](const RenderedIndexRow& row) {
        write_text_field(out, "index_key", row.index_key);
        out += ',';
        write_text_field(out, "description", row.description);
        out += ',';
        write_optional_text(out, "framework_tag", row.framework_tag);
        out += ',';
        write_index_classification(out, row);
    });
    out += ',';
    write_list(out, "artifacts", r.artifacts, [&out](const RenderedArtifactRow& row) {
        write_text_field(out, "artifact_id", row.artifact_id);
        out += ',';
        write_text_field(out, "artifact_type", artifact_type_text(row.artifact_type));
        out += ',';
        write_text_field(out, "observation_tier", observation_tier_text(row.observation_tier));
        out += ',';
        write_unsigned_field(out, "distinct_agent_count", row.distinct_agent_count);
        out += ',';
        // Artifact rows have no incorporation field, so they write count, bucket and annotation
        // themselves instead of using write_index_classification.
        serialize_bucket_field(out, row.bucket);
        out += ',';
        write_text_field(out, "annotation", row.annotation);
    });
    out += ',';
    write_unsigned_field(out, "indexes_not_activated", r.indexes_not_activated);
    out += ',';
    write_unsigned_field(out, "indexes_activated_unattributed", r.indexes_activated_unattributed);
    out += ',';
    write_list(out, "undeclared_index_activations", r.undeclared_index_activations,
               [&out](const UndeclaredIndexActivation& row) {
                   write_text_field(out, "index_key", row.index_key);
                   out += ',';
                   // Uses the same helper as the declared rows, which keeps the shared fields
                   // identical in name and order in both lists.
                   write_index_classification(out, row);
               });
    out += '}';
    return out;
}

}  // namespace vantiro::tarnwell::provenance
