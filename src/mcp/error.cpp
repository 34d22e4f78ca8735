/*
 * Turns MCP errors and durations into the text shown to callers. McpError::to_string picks a fixed
 * sentence by kind and fills in the payload fields that kind uses; for a duration payload it goes
 * through duration_text, which chooses the largest unit that fits and hands the split value to
 * with_fraction. Nothing here keeps state.
 */
#include "mcp/error.hpp"

#include <limits>

namespace vantiro::mcp {

namespace {
// Whole units followed by the fraction without trailing zeros.
std::string with_fraction(std::uint64_t whole, std::uint64_t rest, std::uint64_t unit, std::string_view suffix) {
    std::string out = fmt::format("{}", whole);
    if (rest != 0) {
        // The width is the number of zeros in unit, so the remainder keeps its leading zeros. For
        // 1,050,000 ns, whole is 1 and rest is 50,000; padding to six digits gives "050000",
        // trimming gives "05", and the result is "1.05ms". Without the padding it would read
        // "1.5ms".
        int digits = 0;
        for (std::uint64_t u = unit; u > 1; u /= 10) ++digits;
        std::string frac = fmt::format("{:0{}}", rest, digits);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        out += '.';
        out += frac;
    }
    out += suffix;
    return out;
}
}  // namespace

std::string duration_text(std::chrono::nanoseconds d) {
    // Negative durations become 0 before the cast, since the unsigned conversion would turn them
    // into huge values. They print as "0ns".
    const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
    if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000, "s");
    if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 1'000'000, "ms");
    if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 1'000, "µs");
    return fmt::format("{}ns", ns);
}

McpError McpError::timeout_after(std::chrono::nanoseconds d) {
    // duration_cast truncates toward zero, so 1,999,999 ns counts as 1 ms and anything under a
    // millisecond as 0.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return timeout(ms < 0 ? 0 : static_cast<std::uint64_t>(ms));
}

std::string McpError::to_string() const {
    // Each enumerator has its own case and there is no default; the empty string at the end is
    // reached only by a value outside the enum.
    switch (kind) {
        case Kind::Transport: return fmt::format("MCP transport error: {}", text);
        case Kind::Connection: return fmt::format("MCP connection error: {}", text);
        case Kind::Protocol:
        case Kind::InvalidMessage: return fmt::format("MCP protocol error: {}", text);
        case Kind::Serialization:
        case Kind::Json: return fmt::format("MCP serialization error: {}", text);
        case Kind::JsonRpc: return fmt::format("MCP JSON-RPC error: code={} message={}", code, text);
        case Kind::ToolNotFound: return fmt::format("MCP tool not found: {}", text);
        case Kind::ToolExecution: return fmt::format("MCP tool execution error: {}", text);
        case Kind::Timeout: return fmt::format("MCP operation timed out after {}ms", count);
        case Kind::TimeoutDuration: return fmt::format("MCP operation timed out after {}", duration_text(duration));
        case Kind::NotConnected: return "MCP client is not connected";
        case Kind::RequestCancelled:
            return fmt::format("MCP elicitation cancelled (request_id={}): {}", request_id, text);
        case Kind::SchemaValidation:
            return fmt::format("MCP elicitation schema validation failed (request_id={}): {}", request_id, text);
        case Kind::ElicitationTimeout: return fmt::format("MCP elicitation timed out (request_id={})", request_id);
        case Kind::TransportRebound:
            return fmt::format(
                "MCP elicitation transport rebound; {} pending request(s) failed \u2014 caller must re-issue", count);
    }
    return {};
}

}  // namespace vantiro::mcp
