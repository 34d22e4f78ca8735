#pragma once
// The logging presets of the database framework and the event announcing
// one, and the fixed attributes of a retrieval-provenance trace span. Only
// diagnostics: applying a preset installs, filters and stores nothing.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "tarnwell/text/text_forms.hpp"

namespace vantiro::tarnwell {

struct LoggingConfig {
    std::string_view preset;  // "production", "development", "quiet" or "custom"
    LogLevel level = LogLevel::Error;
    bool log_queries = false;  // SQL statements
    bool log_results = false;  // result sets
    bool log_timing = false;   // query timing

    static LoggingConfig production() { return {"production", LogLevel::Error, false, false, false}; }
    static LoggingConfig development() { return {"development", LogLevel::Debug, true, true, true}; }
    static LoggingConfig quiet() { return {"quiet", LogLevel::Error, false, false, false}; }
    // `level` is "error", "warn" or "warning", "info", "debug" or "trace",
    // compared exactly; any other text is refused with
    // "unknown log level: '{}'. Valid levels: error, warn, info, debug, trace".
    static base::Result<LoggingConfig, std::string> custom(std::string_view level = "debug", bool log_queries = true,
                                                           bool log_results = false, bool log_timing = true);

    // One information event "TarnWell logging configured" (target
    // "vantiro_tarnwell::logging") with the preset, the three flags and the
    // level; nothing else changes.
    static void apply(const LoggingConfig& config);
};

// The level of a custom preset's argument (see LoggingConfig::custom).
base::Result<LogLevel, std::string> parse_log_level(std::string_view text);

enum class RetrievalDirection : std::uint8_t { Forward, Reverse, IndexActivation };

struct RagSpanInput {
    std::string index_key;
    std::string_view operation_name;
    std::string_view system_name;
    std::int64_t result_count = 0;
    RetrievalDirection direction = RetrievalDirection::Forward;
};

using SpanAttribute = std::pair<std::string_view, std::variant<std::string, std::int64_t>>;

// "gen_ai.operation.name", "gen_ai.system", "rag.retrieval.direction"
// ("forward", "reverse", "index-activation"), "rag.index_key" (texts) and
// "rag.result_count" (an integer), in that order.
std::vector<SpanAttribute> rag_span_attributes(const RagSpanInput& input);

}  // namespace vantiro::tarnwell
