/*
 * Resolves the posture in two stages: is_governance_required looks at the override and, only while
 * that is unset, passes the environment text to parse_posture_value. Warnings go out through
 * emit_posture_warning, and process-wide flags plus a set of sites keep them from repeating. That
 * record is separate from the override, so clearing the override does not re-arm a warning.
 */
#include "core/governance_posture.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/diag/event.hpp"
#include "base/text/quote.hpp"
#include "base/text/utf8.hpp"

namespace vantiro::core::governance_posture {

namespace {

constexpr std::uint8_t kOff = 0;
constexpr std::uint8_t kOn = 1;
// Readers test for kOn and kOff and take anything else as unset, so this value must differ from
// both.
constexpr std::uint8_t kUnset = 255;

std::atomic<std::uint8_t> g_override{kUnset};
std::atomic<bool> g_unrecognized_warned{false};
std::atomic<bool> g_unreadable_warned{false};

std::mutex g_sites_mutex;
// Holds views, not copies, so each text must outlive the set. Views compare by content: equal
// texts at two addresses count as one site.
std::set<std::string_view> g_opt_out_sites;

// Only the caller that flips the flag from clear to set gets true.
bool first_time(std::atomic<bool>& flag) {
    return !flag.exchange(true);
}

}  // namespace

bool is_governance_required() {
    // Loaded once, so both tests see the same state even if another thread changes the override in
    // between.
    const std::uint8_t forced = g_override.load();
    if (forced == kOn) return true;
    if (forced == kOff) return false;
    const char* raw = std::getenv(kEnvVar.data());
    if (raw == nullptr) return false;
    const std::string_view value(raw);
    if (!base::is_valid_utf8(value)) {
        if (first_time(g_unreadable_warned)) {
            emit_posture_warning(fmt::format(
                "{} is set to a value that is not valid UTF-8, so it cannot be interpreted. Resolving the "
                "governance_required posture ON (fail-closed): an unreadable value on a security control must "
                "not be treated as OFF. Set it to one of 1/true/yes/on to enable deliberately, or 0/false/no/off "
                "to disable.",
                kEnvVar));
        }
        // Outside the inner block: later calls skip the warning but still resolve to ON.
        return true;
    }
    return parse_posture_value(value);
}

void set_governance_required(bool value) {
    g_override.store(value ? kOn : kOff);
}

void clear_governance_required_override() {
    g_override.store(kUnset);
}

std::optional<bool> governance_required_override() {
    const std::uint8_t forced = g_override.load();
    if (forced == kOn) return true;
    if (forced == kOff) return false;
    return std::nullopt;
}

bool parse_posture_value(std::string_view value) {
    const std::string_view trimmed = base::trim_white_space(value);
    if (trimmed.empty()) return false;
    std::string lowered(trimmed);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lowered == "1" || lowered == "true" || lowered == "yes" || lowered == "on") return true;
    if (lowered == "0" || lowered == "false" || lowered == "no" || lowered == "off") return false;
    // One flag covers every unrecognized value: once "enabled" has been reported, "maybe" also
    // gives ON but prints nothing.
    if (first_time(g_unrecognized_warned)) {
        emit_posture_warning(fmt::format(
            "{} is set to an unrecognized value ({}). Resolving the governance_required posture ON (fail-closed): "
            "a value that cannot be interpreted must not silently disable a security control. Set it to one of "
            "1/true/yes/on to enable deliberately, or 0/false/no/off (or unset it) to disable.",
            kEnvVar, base::debug_quoted(lowered)));
    }
    return true;
}

void warn_explicit_opt_out(bool ungoverned, std::string_view site) {
    // The posture is tested before the site is recorded, so an opt-out made while it is off does
    // not use up that site's one report.
    if (!ungoverned || !is_governance_required()) return;
    {
        // The lock covers only the set; it is released before the warning is written, so slow
        // output does not hold up other sites.
        std::lock_guard lock(g_sites_mutex);
        if (!g_opt_out_sites.insert(site).second) return;
    }
    emit_posture_warning(fmt::format(
        "{} is ACTIVE and a caller EXPLICITLY opted out of it at {}. Egress from this object bypasses governance "
        "by request \u2014 this is a supported escape hatch, recorded so the bypass is auditable rather than "
        "silent. If this was not intended, remove the explicit opt-out at that call site; the posture then "
        "refuses the egress fail-closed. Reported once per site per process.",
        kEnvVar, site));
}

void emit_posture_warning(std::string_view message) {
    VANTIRO_EVENT_FMT(diag::Level::Warn, "vantiro_core::governance_posture", "{}", (message),
                      diag::str("env", kEnvVar));
    // Built whole and written in one call, so that warnings from several threads do not mix within
    // a line.
    const std::string line = fmt::format("WARNING: {}\n", message);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace vantiro::core::governance_posture
