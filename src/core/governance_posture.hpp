#pragma once
// The governance posture: one process-wide answer to "must objects that send
// data to outside services be governed?".
//
// A three-state override (set from Python) decides when it is forced on or
// off; while it is unset the environment variable VANTIRO_GOVERNANCE_REQUIRED
// decides, read anew on every call. A value that cannot be interpreted turns
// the posture on (fail-closed) and says so once per process, so a typo never
// silently disables a security control.
//
// Every operation may be called from any thread at any time and never fails.
#include <optional>
#include <string_view>

namespace vantiro::core::governance_posture {

inline constexpr std::string_view kEnvVar = "VANTIRO_GOVERNANCE_REQUIRED";
inline constexpr std::string_view kTarget = "vantiro_core::governance_posture";

// The override first, then the environment variable, then off.
bool is_governance_required();

// Forces the posture on or off for the whole process, over the environment.
void set_governance_required(bool value);
// Back to unset: the environment variable decides again.
void clear_governance_required_override();
// The override as it stands: nullopt while unset.
std::optional<bool> governance_required_override();

// Interprets one value of the variable (valid UTF-8): trimmed of white space,
// ASCII letters lower-cased; empty, 0, false, no and off are off; 1, true,
// yes and on are on; anything else is on, with a warning the first time in
// the process.
bool parse_posture_value(std::string_view value);

// Called by a constructor that was told to build an un-governed object while
// the posture may be on: reports the opt-out once per distinct `site` per
// process, and only while the posture is on. `site` must be a static text.
void warn_explicit_opt_out(bool ungoverned, std::string_view site);

// The warning channel of the posture: a WARN event with the field
// env=VANTIRO_GOVERNANCE_REQUIRED, and always a line "WARNING: {message}" on
// standard error (the posture must be visible even without a log consumer).
void emit_posture_warning(std::string_view message);

}  // namespace vantiro::core::governance_posture
