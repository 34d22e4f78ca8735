#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/diag/event.hpp"
#include "base/text/number_text.hpp"
#include "core/node_api/execution_context.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "core/nodes/system/system_nodes.hpp"

namespace vantiro::core {

namespace {

using nodes::port;

constexpr std::string_view kTypeName = "LogNode";
constexpr std::string_view kDefaultMessage = "LogNode";
constexpr std::size_t kSummaryTextBytes = 64;

std::vector<ParamDef> input_ports() {
    return {
        port("data", ParamType::of(ParamKind::Any), false, {}, "Data to forward unchanged"),
        port("message", ParamType::of(ParamKind::String), false, Value("LogNode"), "Log message text"),
        port("level", ParamType::of(ParamKind::String), false, Value("info"),
             "Log level: trace, debug, info, warn, error"),
    };
}

std::vector<ParamDef> output_ports() {
    return {port("data", ParamType::of(ParamKind::Any), false, {}, "The forwarded data")};
}

// The level names are ASCII, and no other character lower-cases to one of
// their letters (the Kelvin sign becomes "k", which none of them holds), so
// ASCII lower-casing picks the same level as full Unicode lower-casing.
diag::Level event_level(const ValueMap& inputs) {
    const Value* level = inputs.find("level");
    if (level == nullptr || !level->is_string()) return diag::Level::Info;
    std::string text(level->as_string());
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (text == "trace") return diag::Level::Trace;
    if (text == "debug") return diag::Level::Debug;
    if (text == "warn") return diag::Level::Warn;
    if (text == "error") return diag::Level::Error;
    return diag::Level::Info;
}

void append_text_summary(std::string& out, std::string_view text) {
    if (text.size() <= kSummaryTextBytes) {
        out += '"';
        out += text;
        out += '"';
        return;
    }
    // Cut back to the start of the character that straddles the limit, so
    // the summary stays valid UTF-8; a character has at most three
    // continuation bytes.
    std::size_t cut = kSummaryTextBytes;
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) {
        --cut;
    }
    fmt::format_to(std::back_inserter(out), "\"{}...\" ({} chars)", text.substr(0, cut), text.size());
}

// A short text describing the `data` input; text is shown as is, unescaped.
std::string data_summary(const Value* data) {
    if (data == nullptr) return "<none>";
    std::string out;
    switch (data->kind()) {
        case ValueKind::Null: out = "null"; break;
        case ValueKind::Bool: out = data->as_bool() ? "true" : "false"; break;
        case ValueKind::Integer: out = fmt::format("{}", data->as_int()); break;
        case ValueKind::Float: base::append_plain_float(out, data->as_float()); break;  // "1" for 1.0, no exponent
        case ValueKind::String: append_text_summary(out, data->as_string()); break;
        case ValueKind::Bytes: out = fmt::format("<bytes: {} bytes>", data->as_bytes().size()); break;
        case ValueKind::Array: out = fmt::format("<array: {} items>", data->as_array().size()); break;
        case ValueKind::Object: out = fmt::format("<object: {} keys>", data->as_object().size()); break;
    }
    return out;
}

// Everything the event needs, taken from the inputs and the context when the
// execution is created, so the pending execution depends on neither.
struct LogEntry {
    diag::Level level;
    std::string message;
    std::string summary;
    std::string node_id;
    std::string run_id;
};

#define VANTIRO_LOG_NODE_EVENT_(LEVEL, ENTRY)                                                             \
    VANTIRO_EVENT_FMT(LEVEL, "vantiro_core::nodes::system", "{}", ((ENTRY).message),                     \
                      ::vantiro::diag::str("node_id", (ENTRY).node_id),                                   \
                      ::vantiro::diag::str("run_id", (ENTRY).run_id),                                     \
                      ::vantiro::diag::str("data_summary", (ENTRY).summary))

// One callsite per level: a callsite's level is fixed.
void emit(const LogEntry& entry) {
    switch (entry.level) {
        case diag::Level::Error: VANTIRO_LOG_NODE_EVENT_(diag::Level::Error, entry); break;
        case diag::Level::Warn: VANTIRO_LOG_NODE_EVENT_(diag::Level::Warn, entry); break;
        case diag::Level::Info: VANTIRO_LOG_NODE_EVENT_(diag::Level::Info, entry); break;
        case diag::Level::Debug: VANTIRO_LOG_NODE_EVENT_(diag::Level::Debug, entry); break;
        case diag::Level::Trace: VANTIRO_LOG_NODE_EVENT_(diag::Level::Trace, entry); break;
    }
}

#undef VANTIRO_LOG_NODE_EVENT_

NodeTask log_and_forward(LogEntry entry, ValueMap inputs) {
    emit(entry);
    ValueMap out;
    // The inputs belong to this execution, so `data` is moved rather than
    // copied; nothing else is passed on.
    if (Value* data = inputs.find("data")) out.insert_or_assign(std::string_view("data"), std::move(*data));
    co_return std::move(out);
}

NodeTask execute_node(ValueMap inputs, const ExecutionContext& ctx) {
    const Value* message = inputs.find("message");
    LogEntry entry{
        event_level(inputs),
        std::string(message != nullptr && message->is_string() ? message->as_string() : kDefaultMessage),
        data_summary(inputs.find("data")),
        ctx.node_id,
        ctx.run_id,
    };
    return log_and_forward(std::move(entry), std::move(inputs));
}

}  // namespace

std::unique_ptr<NodeFactory> make_log_factory() {
    return nodes::make_stateless_node_factory({
        .type_name = std::string(kTypeName),
        .description = "Emits a structured log entry as a diagnostic event and forwards data unchanged",
        .category = "system",
        .tags = {"system", "logging", "diagnostic_events"},
        .inputs = input_ports(),
        .outputs = output_ports(),
        .execute = &execute_node,
        .never_waits = true,
    });
}

}  // namespace vantiro::core
