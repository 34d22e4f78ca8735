#pragma once
// The artifact-activation drain: an outside producer appends one JSON event
// per line to `<session>.jsonl` files of a staging directory; the drain stores
// every event of every such file as an ArtifactActivationEvent row of one
// tenant. Events are stored verbatim (closed vocabularies are checked, never
// coerced), idempotently (a line is the same event as a stored row when
// tenant, file name and line number agree, so a re-drain stores only the lines
// appended since), and the sink is never changed. A bad file or line is
// counted and logged and the drain goes on; only a blank tenant or an
// unreadable directory fails the whole call.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "tarnwell/tarnwell.hpp"

namespace vantiro::tarnwell::provenance {

struct DrainSummary {
    std::uint64_t inserted = 0;
    std::uint64_t skipped_duplicates = 0;
    std::uint64_t files_processed = 0;
    std::uint64_t errored = 0;
    friend bool operator==(const DrainSummary&, const DrainSummary&) = default;
};

struct ActivationDrainError {
    enum class Kind : unsigned char {
        DirectoryUnreadable,
        FileUnreadable,
        MalformedEvent,
        UnknownObservationTier,
        UnknownArtifactType,
        UnknownLifecycleMoment,
        StoreError,
        DatabaseError,
    } kind;
    std::string file;    // the file name, where the variant has one
    std::uint64_t line = 0;
    std::string value;   // the refused vocabulary value
    std::string detail;  // the I/O, JSON or driver error text
    std::optional<TarnWellError> store;
    std::string to_string() const;
};

// One line of a sink file.
struct SourceEvent {
    std::string artifact_type;
    std::string artifact_id;
    std::optional<std::string> agent_id;
    std::string session_id;
    std::string timestamp;
    std::int64_t activation_schema_version = 0;
    std::string event_type = "ArtifactActivationEvent";
    std::string lifecycle_moment;
    std::string observation_tier;
    std::string producer = "ostrel";
};

// A JSON object, or an array of the values by position; the text is the reader's error.
base::Result<SourceEvent, std::string> parse_source_event(std::string_view line);

// The directory's entries named "*.jsonl" (not recursive), sorted by path.
base::Result<std::vector<std::filesystem::path>, ActivationDrainError> list_activation_files(
    const std::filesystem::path& directory);
// observation_tier, then artifact_type, then lifecycle_moment: exact bytes.
base::Result<base::Unit, ActivationDrainError> check_activation_vocabulary(const SourceEvent& event,
                                                                           const std::string& file, std::uint64_t line);

// Into the table of the ArtifactActivationEvent model as built by
// artifact_activation_event_model() (no registration needed).
boost::asio::awaitable<base::Result<DrainSummary, ActivationDrainError>> drain_activation_sink(
    std::shared_ptr<TarnWell> engine, std::string tenant_id, std::string directory);
// The same into the table of `model`, an ArtifactActivationEvent definition.
boost::asio::awaitable<base::Result<DrainSummary, ActivationDrainError>> drain_activation_sink_into(
    std::shared_ptr<TarnWell> engine, ModelDefinition model, std::string tenant_id, std::string directory);

}  // namespace vantiro::tarnwell::provenance
