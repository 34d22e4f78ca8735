/*
 * Turns the lines of staged JSON-lines files into database rows, one insert per line, and counts
 * how each line ended. The path lists the directory, reads a whole file on a blocking worker, cuts
 * it into numbered lines, parses each line into a SourceEvent, checks its closed vocabularies and
 * builds an insert that ignores conflicts. Errors found on this path become an
 * ActivationDrainError, which either ends the call (blank tenant, unreadable directory) or is
 * formatted, logged and counted. File name and line number travel with each event from the split
 * to the row, because they decide whether a later run sees it as already stored.
 */
#include "tarnwell/provenance/drain.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "base/async/spawn.hpp"
#include "base/diag/span.hpp"
#include "base/hash/hash.hpp"
#include "base/json/json_value.hpp"
#include "base/redact/database_error.hpp"
#include "base/text/utf8.hpp"
#include "base/time/date_time.hpp"
#include "tarnwell/provenance/edges.hpp"
#include "tarnwell/schema/provenance_tables.hpp"
#include "tarnwell/sql_text.hpp"
#include "tarnwell/statements/write.hpp"
#include "tarnwell/value_binding.hpp"

namespace vantiro::tarnwell::provenance {

namespace json = base::json;
namespace fs = std::filesystem;

namespace {

#define DRAIN_TARGET "vantiro_tarnwell::rag_provenance::drain"

using Kind = ActivationDrainError::Kind;

// The event's keys in declaration order, which is also the array form's order.
constexpr std::array<std::string_view, 10> kKeys = {
    "artifact_type", "artifact_id",     "agent_id",         "session_id", "timestamp", "activation_schema_version",
    "event_type",    "lifecycle_moment", "observation_tier", "producer"};
// Parallel to kKeys by index. The optional fields are 2, 5, 6 and 9; when absent they keep the
// defaults of SourceEvent, so an event without `producer` is stored with "ostrel".
constexpr std::array<bool, 10> kRequired = {true, true, false, true, true, false, false, true, true, false};

// Puts the key in front of the JSON library's own type message, so a log line tells which field
// was wrong.
std::string type_error(const json::JsonValue& v, std::string_view key, std::string_view expected) {
    return fmt::format("invalid type for `{}`: {}", key, json::invalid_type(v.unexpected(), expected).message);
}

// Applies value `v` (never absent here) to field `index`; null clears an optional one.
base::Result<base::Unit, std::string> assign(SourceEvent& e, std::size_t index, const json::JsonValue& v) {
    const std::string_view key = kKeys[index];
    // An optional null returns without touching the field. That amounts to the default, because
    // the event is freshly built and each field is assigned at most once.
    if (v.is_null()) {
        if (kRequired[index]) return base::unexpected(type_error(v, key, "a string"));
        return base::Unit{};
    }
    // Index 5 is activation_schema_version, the one numeric field. The reader may hold an integer
    // as signed or unsigned, so an unsigned value is taken only while it fits the signed column
    // type: 9223372036854775807 passes, 9223372036854775808 is refused rather than wrapped to a
    // negative number.
    if (index == 5) {
        if (v.kind() != json::JsonValue::Kind::Number) return base::unexpected(type_error(v, key, "i64"));
        const auto& n = v.as_number();
        if (n.kind == json::Number::Kind::I64) e.activation_schema_version = n.i;
        else if (n.kind == json::Number::Kind::U64 && n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            e.activation_schema_version = static_cast<std::int64_t>(n.u);
        else return base::unexpected(type_error(v, key, "i64"));
        return base::Unit{};
    }
    if (v.kind() != json::JsonValue::Kind::String) return base::unexpected(type_error(v, key, "a string"));
    const std::string& s = v.as_string();
    // The case numbers are positions in kKeys, so reordering or inserting a key means changing
    // kRequired, this switch and the numeric index above together. Index 5 has already returned.
    switch (index) {
    case 0: e.artifact_type = s; break;
    case 1: e.artifact_id = s; break;
    case 2: e.agent_id = s; break;
    case 3: e.session_id = s; break;
    case 4: e.timestamp = s; break;
    case 6: e.event_type = s; break;
    case 7: e.lifecycle_moment = s; break;
    case 8: e.observation_tier = s; break;
    case 9: e.producer = s; break;
    default: break;
    }
    return base::Unit{};
}

// Keeps only the last path component, so the stored source_file does not change when the staging
// directory moves or is given by another path. The name ends up in JSON-style logs and a text
// column, hence the UTF-8 check.
std::string file_name_of(const fs::path& path) {
    const std::string name = path.filename().string();
    return base::is_valid_utf8(name) ? name : std::string("<unknown>");
}

// MySQL's DATETIME refuses RFC 3339 text with an offset; other databases
// take the text as it is.
std::string timestamp_text(Dialect dialect, const std::string& text) {
    return dialect == Dialect::MySql ? mysql_datetime_text(text) : text;
}

// Serves both the correlation id of a drain and the primary id of each row.
std::string new_uuid() { return base::Uuid::v4().to_string(); }

// The whole file as UTF-8 text, or the reason it cannot be had.
base::Result<std::string, std::string> read_text_file(const fs::path& path) {
    // With an error code the directory test does not throw; if it fails it answers false and the
    // open below reports the problem. The test comes first because opening a directory for reading
    // can succeed on some platforms.
    std::error_code ec;
    if (fs::is_directory(path, ec)) return base::unexpected(std::string("Is a directory (os error 21)"));
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::unexpected(fmt::format("cannot open file: {}", std::strerror(errno)));
    // Stream-buffer iterators copy raw bytes without skipping white space, and binary mode leaves
    // line ends alone, so the caller sees the line breaks exactly as written.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return base::unexpected(std::string("read failed"));
    // The check covers the whole text, so a single invalid byte makes the file unreadable as a
    // unit: none of its lines are stored and it counts as one error.
    if (!base::is_valid_utf8(text)) return base::unexpected(std::string("stream did not contain valid UTF-8"));
    return text;
}

}  // namespace

// Which members are filled depends on the kind; each case reads only those its kind sets. The
// texts go into the drain's log entries.
std::string ActivationDrainError::to_string() const {
    switch (kind) {
    case Kind::DirectoryUnreadable: return fmt::format("cannot read activation directory: {}", detail);
    case Kind::FileUnreadable: return fmt::format("cannot read activation file `{}`: {}", file, detail);
    case Kind::MalformedEvent: return fmt::format("malformed activation event in `{}` line {}: {}", file, line, detail);
    case Kind::UnknownObservationTier:
        return fmt::format("unrecognized observation_tier `{}` in `{}` line {}: a tier is persisted VERBATIM and MUST be one "
                           "of observed / availability / self-reported — never coerced to a default",
                           value, file, line);
    case Kind::UnknownArtifactType:
        return fmt::format("unrecognized artifact_type `{}` in `{}` line {}: must be one of agent / skill / rule / hook",
                           value, file, line);
    case Kind::UnknownLifecycleMoment:
        return fmt::format("unrecognized lifecycle_moment `{}` in `{}` line {}: must be one of session-start / "
                           "pre-tool-use / post-tool-use / session-end",
                           value, file, line);
    // The wrapped store error speaks for itself and gets no prefix; the file and line are logged
    // as separate fields by the drain.
    case Kind::StoreError: return store ? store->to_string() : std::string();
    case Kind::DatabaseError: return fmt::format("activation drain database error: {}", detail);
    }
    return {};
}

// Reads one complete JSON value, then fills the event either by key or by position through
// assign(), so both forms obey the same type and null rules. Vocabulary is not checked here; a
// well-formed event with an unknown tier still parses.
base::Result<SourceEvent, std::string> parse_source_event(std::string_view line) {
    json::Reader r(line);
    auto doc = json::read_json_value(r);
    if (!doc) return base::unexpected(doc.error().to_string());
    // Refuses anything but white space after the value, so two objects run together on one line
    // are an error instead of the second being dropped.
    if (auto end = r.end(); !end) return base::unexpected(end.error().to_string());
    SourceEvent e;
    // Records which keys occurred, whatever their value. It serves two checks: a second occurrence
    // is refused even if either one is null, and required keys still unset at the end are
    // reported.
    std::array<bool, 10> seen{};
    if (doc->kind() == json::JsonValue::Kind::Object) {
        for (const auto& [key, value] : doc->as_object()) {
            const auto it = std::find(kKeys.begin(), kKeys.end(), key);
            if (it == kKeys.end()) continue;  // unknown keys are skipped
            const auto index = static_cast<std::size_t>(it - kKeys.begin());
            if (seen[index]) return base::unexpected(json::duplicate_field(key).to_string());
            seen[index] = true;
            if (auto a = assign(e, index, value); !a) return base::unexpected(std::move(a).error());
        }
        // Runs after the whole object is read, since keys may come in any order. The first gap in
        // kKeys order is reported; a required key that is present but null has already failed in
        // assign() with a type error.
        for (std::size_t i = 0; i < kKeys.size(); ++i)
            if (kRequired[i] && !seen[i]) return base::unexpected(json::missing_field(kKeys[i]).to_string());
        return e;
    }
    if (doc->kind() == json::JsonValue::Kind::Array) {
        const auto& items = doc->as_array();
        // Only the last position, producer, may be left off. With 9 values, indexes 0 to 8 are
        // filled and producer keeps its default; an absent agent_id in the middle has to be
        // written as null to hold its place.
        if (items.size() < 9 || items.size() > 10)
            return base::unexpected(json::invalid_length(items.size(), "an array of 9 or 10 elements").to_string());
        for (std::size_t i = 0; i < items.size(); ++i)
            if (auto a = assign(e, i, items[i]); !a) return base::unexpected(std::move(a).error());
        return e;
    }
    return base::unexpected(json::invalid_type(doc->unexpected(), "struct SourceEvent").to_string());
}

// Matches on the name alone and does not look at the entry's type. A directory called "x.jsonl" is
// therefore listed and later counted as an unreadable file, without stopping the others.
base::Result<std::vector<fs::path>, ActivationDrainError> list_activation_files(const fs::path& directory) {
    const auto failure = [](const std::error_code& ec) {
        return base::unexpected(ActivationDrainError{Kind::DirectoryUnreadable, {}, 0, {}, ec.message(), std::nullopt});
    };
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec) return failure(ec);
    std::vector<fs::path> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return failure(ec);
        const fs::path& p = it->path();
        const std::string name = p.filename().string();
        const auto dot = name.rfind('.');
        // A name without a dot, or whose last dot is its first character, has no extension. So
        // ".jsonl" is skipped, "a.jsonl" is taken, and "a.jsonl.tmp" is skipped because its
        // extension is "tmp".
        if (dot == std::string::npos || dot == 0) continue;
        if (std::string_view(name).substr(dot + 1) == "jsonl") out.push_back(p);
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop before
    // the check inside it can run. Without this check a listing cut short would pass as complete.
    if (ec) return failure(ec);
    // Directory iteration order is unspecified; sorting makes inserts and log entries come in the
    // same order on each run over the same files.
    std::sort(out.begin(), out.end());
    return out;
}

// Stops at the first refused field, so an event with several bad values is reported for one of
// them. Nothing is trimmed or case-folded: "Observed" is refused although "observed" is accepted.
base::Result<base::Unit, ActivationDrainError> check_activation_vocabulary(const SourceEvent& event, const std::string& file,
                                                                           std::uint64_t line) {
    const auto in = [](const std::string& v, std::initializer_list<std::string_view> words) {
        return std::find(words.begin(), words.end(), v) != words.end();
    };
    const auto refuse = [&](Kind kind, const std::string& value) {
        return base::unexpected(ActivationDrainError{kind, file, line, value, {}, std::nullopt});
    };
    if (!in(event.observation_tier, {"observed", "availability", "self-reported"}))
        return refuse(Kind::UnknownObservationTier, event.observation_tier);
    if (!in(event.artifact_type, {"agent", "skill", "rule", "hook"}))
        return refuse(Kind::UnknownArtifactType, event.artifact_type);
    if (!in(event.lifecycle_moment, {"session-start", "pre-tool-use", "post-tool-use", "session-end"}))
        return refuse(Kind::UnknownLifecycleMoment, event.lifecycle_moment);
    return base::Unit{};
}

boost::asio::awaitable<base::Result<DrainSummary, ActivationDrainError>> drain_activation_sink(std::shared_ptr<TarnWell> engine,
                                                                                               std::string tenant_id,
                                                                                               std::string directory) {
    return drain_activation_sink_into(std::move(engine), artifact_activation_event_model(), std::move(tenant_id),
                                      std::move(directory));
}

// The parameters are taken by value because the coroutine suspends at each read and insert, and
// references to a caller's temporaries could dangle by then. Files and lines are handled strictly
// one after another, each insert being awaited before the next line is parsed.
boost::asio::awaitable<base::Result<DrainSummary, ActivationDrainError>> drain_activation_sink_into(
    std::shared_ptr<TarnWell> engine, ModelDefinition model, std::string tenant_id, std::string directory) {
    const std::string correlation_id = new_uuid();
    VANTIRO_SPAN(drain_span, diag::Level::Info, DRAIN_TARGET, "rag_provenance.artifact_activation_drain",
                 diag::str("correlation_id", correlation_id), diag::str("dir", directory));

    // The SQL must suit the database it runs on, so the engine's dialect replaces whatever the
    // model carried. The PostgreSQL type mode is only filled in when the model leaves it open.
    model.dialect = engine->dialect();
    if (!model.pg_type_mode) model.pg_type_mode = engine->config().pg_type_mode;
    // Comes before the directory is touched, so a blank tenant is reported even when the directory
    // is unreadable too.
    if (auto missing = require_tenant(tenant_id, model.name))
        co_return base::unexpected(ActivationDrainError{Kind::StoreError, {}, 0, {}, {}, std::move(*missing)});

    // Each non-blank line of a readable file adds one to exactly one of inserted,
    // skipped_duplicates or errored. An unreadable file adds one to errored.
    DrainSummary summary;
    auto files = list_activation_files(directory);
    if (!files) co_return base::unexpected(std::move(files).error());

    for (const fs::path& path : *files) {
        const std::string file = file_name_of(path);
        // A named job holding a reference: the coroutine frame keeps `path`
        // alive, and no temporary with a destructor spans the suspension.
        const auto read_job = [&path] { return read_text_file(path); };
        // Holds an error until the job delivers, and is overwritten by either its result or the
        // exception text.
        base::Result<std::string, std::string> text = base::unexpected(std::string("the read task did not complete"));
        // Whatever standard exception the job raises resurfaces at the await. Catching it here
        // confines the failure to this file; uncaught, it would end the whole drain.
        try {
            text = co_await async::run_blocking(read_job);
        } catch (const std::exception& e) {
            text = base::unexpected(std::string(e.what()));
        }
        if (!text) {
            ++summary.errored;
            const std::string message =
                ActivationDrainError{Kind::FileUnreadable, file, 0, {}, text.error(), std::nullopt}.to_string();
            VANTIRO_ERROR(DRAIN_TARGET, "artifact_activation_drain.file_read_error", diag::str("correlation_id", correlation_id),
                          diag::str("file", file), diag::str("error", message));
            continue;
        }
        // Counted only after a successful read, so an unreadable file is missing from
        // files_processed, while an empty file is included.
        ++summary.files_processed;
        VANTIRO_DEBUG(DRAIN_TARGET, "artifact_activation_drain.file", diag::str("correlation_id", correlation_id),
                      diag::str("file", file));

        // The line views point into `text`, which lives until the end of this pass over the file,
        // so they stay valid across the awaited inserts.
        std::string_view rest = *text;
        std::uint64_t line_no = 0;
        while (!rest.empty()) {
            // Without a further newline the search gives npos, and substr then takes all that
            // remains, so an unterminated last line is still processed. A final newline does not
            // produce an extra empty line.
            const auto nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
            ++line_no;
            if (base::trim_white_space(line).empty()) continue;

            auto event = parse_source_event(line);
            // A refused line leaves no row behind, so a later drain tries it again under the same
            // number. A last line caught half-written is thus stored once the producer has
            // completed it.
            if (!event) {
                ++summary.errored;
                const std::string message =
                    ActivationDrainError{Kind::MalformedEvent, file, line_no, {}, event.error(), std::nullopt}.to_string();
                VANTIRO_WARN(DRAIN_TARGET, "artifact_activation_drain.malformed_line",
                             diag::str("correlation_id", correlation_id), diag::str("file", file),
                             diag::uint("line", line_no), diag::str("error", message));
                continue;
            }
            if (auto vocabulary = check_activation_vocabulary(*event, file, line_no); !vocabulary) {
                ++summary.errored;
                const std::string message = vocabulary.error().to_string();
                VANTIRO_WARN(DRAIN_TARGET, "artifact_activation_drain.closed_vocab_violation",
                             diag::str("correlation_id", correlation_id), diag::str("file", file),
                             diag::uint("line", line_no), diag::str("error", message));
                continue;
            }

            // The id is random on each attempt and so cannot reveal a repeated event; that rests
            // on tenant, file name and line number.
            core::ValueMap row{{"id", core::Value(new_uuid())},
                               {"artifact_type", core::Value(event->artifact_type)},
                               {"artifact_id", core::Value(event->artifact_id)}};
            // When absent, the key is left out of the map altogether instead of being given an
            // empty string.
            if (event->agent_id) row.insert_or_assign("agent_id", core::Value(*event->agent_id));
            row.insert_or_assign("session_id", core::Value(event->session_id));
            row.insert_or_assign("timestamp", core::Value(timestamp_text(model.dialect, event->timestamp)));
            row.insert_or_assign("activation_schema_version", core::Value(event->activation_schema_version));
            row.insert_or_assign("event_type", core::Value(event->event_type));
            row.insert_or_assign("lifecycle_moment", core::Value(event->lifecycle_moment));
            row.insert_or_assign("observation_tier", core::Value(event->observation_tier));
            row.insert_or_assign("producer", core::Value(event->producer));
            // These two values and the tenant identify the event, so files must only grow at the
            // end. If 3 lines are stored and 2 are appended, the next drain reports 3 skipped and
            // 2 inserted.
            row.insert_or_assign("source_file", core::Value(file));
            row.insert_or_assign("source_line", core::Value(static_cast<std::int64_t>(line_no)));
            row.insert_or_assign("tenant_id", core::Value(tenant_id));

            // Collects a failure from any of three stages, building, placeholder translation or
            // execution, so that counting and logging happen in one place below.
            std::optional<ActivationDrainError> failure;
            std::uint64_t affected = 0;
            auto insert = build_insert(model, row);
            if (!insert) {
                failure = ActivationDrainError{Kind::StoreError, file, line_no, {}, {}, std::move(insert).error()};
            } else if (auto translated = translate_placeholders_or_error(apply_insert_ignore(model.dialect, insert->sql),
                                                                         model.dialect);
                       !translated) {
                failure = ActivationDrainError{Kind::StoreError, file, line_no, {}, {}, std::move(translated).error()};
            } else {
                sql::Query query(std::move(*translated));
                // Values are bound in the order the insert lists them, which its placeholders rely
                // on. The hint list may be shorter than the value list; a value beyond its end is
                // bound without a hint.
                for (std::size_t i = 0; i < insert->values.size(); ++i)
                    query.binds.push_back(bind_typed_value(
                        insert->values[i], i < insert->cast_hints.size() ? insert->cast_hints[i] : std::nullopt));
                auto result = co_await engine->pool()->execute(std::move(query));
                // The driver's message is redacted before it is put into the error, since that
                // text goes to the log.
                if (!result)
                    failure = ActivationDrainError{Kind::DatabaseError, file, line_no, {},
                                                   redact::redact_database_error(result.error()), std::nullopt};
                else affected = result->rows_affected;
            }
            if (failure) {
                ++summary.errored;
                const std::string message = failure->to_string();
                VANTIRO_ERROR(DRAIN_TARGET, "artifact_activation_drain.insert_error",
                              diag::str("correlation_id", correlation_id), diag::str("file", file),
                              diag::uint("line", line_no), diag::str("error", message));
            } else if (affected > 0) {
                ++summary.inserted;
                VANTIRO_DEBUG(DRAIN_TARGET, "artifact_activation_drain.insert", diag::str("correlation_id", correlation_id),
                              diag::str("file", file), diag::uint("line", line_no));
            } else {
                // The statement succeeded but changed no row, which is how an ignored conflict
                // with an existing row shows itself.
                ++summary.skipped_duplicates;
                VANTIRO_DEBUG(DRAIN_TARGET, "artifact_activation_drain.skip_duplicate",
                              diag::str("correlation_id", correlation_id), diag::str("file", file),
                              diag::uint("line", line_no));
            }
        }
    }
    // Logged once per drain that reaches the end, even with no files found; the early returns for
    // tenant and directory do not get here.
    VANTIRO_INFO(DRAIN_TARGET, "artifact_activation_drain.summary", diag::str("correlation_id", correlation_id),
                 diag::uint("inserted", summary.inserted), diag::uint("skipped_duplicates", summary.skipped_duplicates),
                 diag::uint("errored", summary.errored), diag::uint("files_processed", summary.files_processed));
    co_return summary;
}

}  // namespace vantiro::tarnwell::provenance
