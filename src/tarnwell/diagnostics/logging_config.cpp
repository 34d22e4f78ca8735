/*
 * Turns a level name into a logging configuration, announces a configuration as one event, and
 * lays out the attributes of a retrieval span. custom passes its level text through
 * parse_log_level and hands on that function's error; apply reports what it is given, with
 * level_debug_name spelling the level. The functions share no state and need no order of calls.
 */
#include "tarnwell/diagnostics/logging_config.hpp"

#include <fmt/format.h>

#include "base/diag/event.hpp"

namespace vantiro::tarnwell {

namespace {

// The level as the event shows it (its debug form).
std::string_view level_debug_name(LogLevel l) noexcept {
    switch (l) {
        case LogLevel::Error: return "Error";
        case LogLevel::Warn: return "Warn";
        case LogLevel::Info: return "Info";
        case LogLevel::Debug: return "Debug";
        case LogLevel::Trace: return "Trace";
    }
    // Reached only by a value outside the enum; with no default label, a compiler can still warn
    // when a new level lacks a case.
    return "Error";
}

}  // namespace

base::Result<LogLevel, std::string> parse_log_level(std::string_view text) {
    if (text == "error") return LogLevel::Error;
    if (text == "warn" || text == "warning") return LogLevel::Warn;
    if (text == "info") return LogLevel::Info;
    if (text == "debug") return LogLevel::Debug;
    if (text == "trace") return LogLevel::Trace;
    return base::unexpected(
        fmt::format("unknown log level: '{}'. Valid levels: error, warn, info, debug, trace", text));
}

base::Result<LoggingConfig, std::string> LoggingConfig::custom(std::string_view level, bool log_queries,
                                                               bool log_results, bool log_timing) {
    auto parsed = parse_log_level(level);
    if (!parsed) return base::unexpected(std::move(parsed).error());
    // `preset` is a string_view, so it must point at text that outlives the configuration, as this
    // literal does.
    return LoggingConfig{"custom", *parsed, log_queries, log_results, log_timing};
}

void LoggingConfig::apply(const LoggingConfig& config) {
    VANTIRO_INFO("vantiro_tarnwell::logging", "TarnWell logging configured", diag::str("preset", config.preset),
                 diag::boolean("log_queries", config.log_queries), diag::boolean("log_results", config.log_results),
                 diag::boolean("log_timing", config.log_timing), diag::str("level", level_debug_name(config.level)));
}

std::vector<SpanAttribute> rag_span_attributes(const RagSpanInput& input) {
    // Starts as forward, so a value outside the enum is reported as forward too.
    std::string_view direction = "forward";
    if (input.direction == RetrievalDirection::Reverse) direction = "reverse";
    if (input.direction == RetrievalDirection::IndexActivation) direction = "index-activation";
    std::vector<SpanAttribute> out;
    out.reserve(5);
    // The views are copied into strings, so the attributes stay valid after the input's texts are
    // gone.
    out.emplace_back("gen_ai.operation.name", std::string(input.operation_name));
    out.emplace_back("gen_ai.system", std::string(input.system_name));
    out.emplace_back("rag.retrieval.direction", std::string(direction));
    out.emplace_back("rag.index_key", input.index_key);
    out.emplace_back("rag.result_count", input.result_count);
    return out;
}

}  // namespace vantiro::tarnwell
