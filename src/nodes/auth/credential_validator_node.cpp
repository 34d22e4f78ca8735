// CredentialValidatorNode: a password checked against a length, character
// class and common-password policy, with a strength score and label.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cmath>

#include "core/nodes/common/node_metadata.hpp"
#include "nodes/auth/auth_family.hpp"

namespace vantiro::nodes::auth {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// Entries must be lower case, because run() lowers the password before looking it up. The array
// size has to follow the list: too many entries do not compile, and too few leave empty strings at
// the end.
constexpr std::array<std::string_view, 29> kCommon = {
    "123456",   "password", "12345678", "qwerty",     "123456789", "12345",      "1234",      "111111",
    "1234567",  "dragon",   "123123",   "baseball",   "abc123",    "football",   "monkey",    "letmein",
    "696969",   "shadow",   "master",   "666666",     "qwertyuiop", "123321",    "mustang",   "1234567890",
    "michael",  "654321",   "superman", "admin",      "password1"};

// True for letters and for the Unicode number categories Nd, Nl and No, so "é" and "²" are both
// alphanumeric. run() uses it to keep such characters from counting as special.
bool alphanumeric(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto t = u_charType(c);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Reads a policy switch that is on by default: a missing or non-boolean value counts as true, and
// only an explicit false turns the check off.
bool flag(const ValueMap& in, std::string_view key) {
    const Value* v = in.find(key);
    return v == nullptr || !v->is_bool() || v->as_bool();
}

// Classifies the characters, collects every broken rule in `issues`, then computes a score that
// those issues pull down. A password that breaks the policy is a normal result with `valid` false,
// not a node error.
NodeOutcome<ValueMap> run(const ValueMap& in) {
    auto password = get_required_string(in, "password");
    if (!password) return base::unexpected(std::move(password.error()));
    const auto min_length = static_cast<std::uint64_t>(get_optional_integer(in, "min_length").value_or(8));
    const auto max_length = static_cast<std::uint64_t>(get_optional_integer(in, "max_length").value_or(128));
    const std::string& pw = *password;
    bool upper = false, lower = false, digit = false, special = false;
    // U8_NEXT moves `i` past one whole code point, one to four bytes, so the loop header has no
    // increment.
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(pw.size());) {
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(pw.data()), i, static_cast<std::int32_t>(pw.size()), c);
        // Only ASCII letters and digits count for the upper, lower and digit classes. A letter
        // such as "É" sets no class at all. Malformed UTF-8 gives a negative `c` and counts as
        // special.
        if (c >= 'A' && c <= 'Z') upper = true;
        else if (c >= 'a' && c <= 'z') lower = true;
        else if (c >= '0' && c <= '9') digit = true;
        else if (c < 0 || !alphanumeric(c)) special = true;
    }
    const std::uint64_t length = pw.size();
    ValueArray issues;
    const auto add = [&](std::string text) { issues.emplace_back(Value(text)); };
    // The checks are independent, so one call reports every broken rule and not just the first.
    if (length < min_length) add(fmt::format("password must be at least {} characters (got {})", min_length, length));
    if (length > max_length) add(fmt::format("password must be at most {} characters (got {})", max_length, length));
    if (flag(in, "require_uppercase") && !upper) add("password must contain at least one uppercase letter");
    if (flag(in, "require_lowercase") && !lower) add("password must contain at least one lowercase letter");
    if (flag(in, "require_digit") && !digit) add("password must contain at least one digit");
    if (flag(in, "require_special") && !special) add("password must contain at least one special character");
    if (flag(in, "check_common")) {
        const std::string lowered = unicode_lower(pw);
        // The whole password must equal an entry: "Password1" is caught through its lower-case
        // form, while "password12" is not.
        if (std::find(kCommon.begin(), kCommon.end(), lowered) != kCommon.end()) add("password is too common");
    }
    // Size of the alphabet a guesser would have to try, added up from the classes seen. All four
    // classes give 26 + 26 + 10 + 32 = 94.
    const int pool = (lower ? 26 : 0) + (upper ? 26 : 0) + (digit ? 10 : 0) + (special ? 32 : 0);
    // log2(0) is minus infinity, so a password with no recognised class gets zero entropy
    // directly.
    const double entropy = pool == 0 ? 0.0 : static_cast<double>(length) * std::log2(static_cast<double>(pool));
    const double length_part = std::min(static_cast<double>(length) / 20.0 * 30.0, 30.0);
    const double entropy_part = std::min(entropy / 80.0 * 40.0, 40.0);
    const int classes = int(upper) + int(lower) + int(digit) + int(special);
    const double variety = classes * 0.25 * 30.0;
    // Up to 40 points come from entropy (full at 80 bits), 30 from length (full at 20) and 30 from
    // variety (7.5 per class); each issue costs 15. "Abcdef1!" gets about 26.2 + 12 + 30 = 68,
    // "strong". "password" gets about 18.8 + 12 + 7.5 = 38.3, loses 60 for four issues under the
    // default policy and is clamped to 0.
    const double raw = std::clamp(entropy_part + length_part + variety - static_cast<double>(issues.size()) * 15.0, 0.0, 100.0);
    // The cast drops the fraction before the label is chosen, so 25.9 becomes 25 and is still
    // "weak".
    const auto score = static_cast<std::int64_t>(raw);
    const std::string_view strength = score <= 25 ? "weak" : score <= 50 ? "fair" : score <= 75 ? "strong" : "very_strong";
    ValueMap out;
    // Must be read before `issues` is moved into the map below. `valid` and `strength` are
    // separate verdicts: a 20-character mix of upper, lower and special characters without a digit
    // scores 77, "very_strong", yet is invalid while digits are required.
    out.insert_or_assign(std::string_view("valid"), Value(issues.empty()));
    out.insert_or_assign(std::string_view("score"), Value(score));
    out.insert_or_assign(std::string_view("issues"), Value(std::move(issues)));
    out.insert_or_assign(std::string_view("strength"), Value(strength));
    return out;
}

}  // namespace

std::unique_ptr<core::NodeFactory> make_credential_validator_factory() {
    std::vector<core::ParamDef> inputs = {
        port("password", ParamType::of(ParamKind::String), true, {}, "Password to validate"),
        port("min_length", ParamType::of(ParamKind::Integer), false, {}, "Minimum password length (default 8)"),
        port("require_uppercase", ParamType::of(ParamKind::Bool), false, {}, "Require at least one uppercase letter (default true)"),
        port("require_lowercase", ParamType::of(ParamKind::Bool), false, {}, "Require at least one lowercase letter (default true)"),
        port("require_digit", ParamType::of(ParamKind::Bool), false, {}, "Require at least one digit (default true)"),
        port("require_special", ParamType::of(ParamKind::Bool), false, {}, "Require at least one special character (default true)"),
        port("max_length", ParamType::of(ParamKind::Integer), false, {}, "Maximum password length (default 128)"),
        port("check_common", ParamType::of(ParamKind::Bool), false, {}, "Check against common passwords (default true)")};
    std::vector<core::ParamDef> outputs = {
        port("valid", ParamType::of(ParamKind::Bool), false, {}, "Whether the password meets all requirements"),
        port("score", ParamType::of(ParamKind::Integer), false, {}, "Strength score (0-100)"),
        port("issues", ParamType::array_of(ParamKind::String), false, {}, "List of issues found"),
        port("strength", ParamType::of(ParamKind::String), false, {}, "Strength label: weak, fair, strong, very_strong")};
    // The summaries are copied by position, so reordering the ports above changes what the
    // metadata lists. They have to be built before `inputs` and `outputs` are moved into the
    // factory call.
    std::vector<core::ParamDef> summary_in = {inputs[0], inputs[1]};
    std::vector<core::ParamDef> summary_out = {outputs[0], outputs[1], outputs[3]};
    return make_simple_factory({"CredentialValidatorNode", "Password and credential strength validation",
                                {"auth", "password", "validation", "security"}, std::move(inputs), std::move(outputs),
                                std::move(summary_in), std::move(summary_out)},
                               run);
}

}  // namespace vantiro::nodes::auth
