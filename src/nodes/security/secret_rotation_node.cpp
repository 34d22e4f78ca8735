// SecretRotationNode: whether a secret is due for rotation under an age,
// length and special-character policy, and a fresh value of its kind when it
// is.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <chrono>

#include "base/crypto/base64url.hpp"
#include "base/hash/hash.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/security/security_family.hpp"

namespace vantiro::nodes::security {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

constexpr std::string_view kAlphanumeric = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view kPasswordSet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*()-_=+";
// A generated secret longer than this is refused: the policy comes from
// workflow data and must not size an allocation freely.
constexpr std::int64_t kMaxLength = 65536;

// Uniform draws from `set` (rejection sampling, so no character is likelier).
std::string draw(std::string_view set, std::size_t n) {
    const std::uint32_t size = static_cast<std::uint32_t>(set.size());
    // The largest multiple of size that fits, so that the remainder below favours no character.
    // For the 62 alphanumerics, UINT32_MAX % 62 is 3 and limit is 4294967292; the few draws from
    // there up are thrown away.
    const std::uint32_t limit = UINT32_MAX - UINT32_MAX % size;
    std::string out;
    out.reserve(n);
    std::array<std::uint32_t, 64> pool{};
    std::size_t left = 0;
    while (out.size() < n) {
        if (left == 0) {
            // Random words are fetched 64 at a time and used from the back. A rejected word still
            // uses up its slot, so a long secret or an unlucky run refills the pool more than
            // once.
            base::os_random(std::span(reinterpret_cast<std::uint8_t*>(pool.data()), sizeof pool));
            left = pool.size();
        }
        const std::uint32_t r = pool[--left];
        if (r < limit) out.push_back(set[r % size]);
    }
    return out;
}

// Judges by Unicode properties rather than ASCII ranges, so accented letters, letters of other
// scripts and number characters such as fractions count as ordinary and not as special.
bool letter_or_digit(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// True at the first code point that is neither letter nor digit, so a space or an underscore is
// enough. An empty string has none and gives false.
bool has_special(std::string_view s) {
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(s.size());) {
        UChar32 c = 0;
        // U8_NEXT advances i past the whole sequence, which is why the loop header has no
        // increment. For malformed UTF-8 it sets c negative, and the test below counts that as
        // special.
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, static_cast<std::int32_t>(s.size()), c);
        if (c < 0 || !letter_or_digit(c)) return true;
    }
    return false;
}

NodeOutcome<ValueMap> run(const ValueMap& in, const Value& /*setting*/) {
    auto secret_type = get_required_string(in, "secret_type");
    if (!secret_type) return base::unexpected(std::move(secret_type.error()));
    auto current = get_required_string(in, "current_value");
    if (!current) return base::unexpected(std::move(current.error()));
    std::int64_t max_age_days = 90;
    std::int64_t min_length = 32;
    bool require_special = false;
    // The policy is optional, and so is each field in it: a field that is absent or of another
    // kind leaves its default in place without an error.
    if (const Value* policy = in.find("rotation_policy"); policy != nullptr && policy->is_object()) {
        const ValueMap& p = policy->as_object();
        if (const Value* v = p.find("max_age_days"); v != nullptr && v->is_int()) max_age_days = v->as_int();
        if (const Value* v = p.find("min_length"); v != nullptr && v->is_int()) min_length = v->as_int();
        if (const Value* v = p.find("require_special"); v != nullptr && v->is_bool()) require_special = v->as_bool();
    }
    // Both bounds are checked before min_length is converted to an unsigned size and used to
    // allocate the new secret.
    if (min_length < 0)
        return base::unexpected(NodeError::invalid_input("min_length", "non-negative integer", std::to_string(min_length)));
    if (min_length > kMaxLength)
        return base::unexpected(NodeError::resource_limit("secret length", std::to_string(kMaxLength)));
    const auto created_at = get_optional_integer(in, "created_at");
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

    std::vector<std::string> reasons;
    if (created_at) {
        // Whole days, with the remainder dropped: at 7775999 seconds the age is 89 and passes the
        // default policy, at 7776000 it is 90 and the secret is due. Without created_at the age is
        // not judged at all.
        const std::int64_t age = (now - *created_at) / 86400;
        if (age >= max_age_days) reasons.push_back(fmt::format("secret is {} days old (max: {})", age, max_age_days));
    }
    // The length is counted in UTF-8 bytes, not characters, so a two-byte letter counts twice.
    if (static_cast<std::int64_t>(current->size()) < min_length)
        reasons.push_back(fmt::format("secret length {} is below minimum {}", current->size(), min_length));
    if (require_special && !has_special(*current)) reasons.emplace_back("secret does not contain special characters");

    ValueMap out;
    const bool needed = !reasons.empty();
    // Stays a default Value when no reason was found; the output is still inserted, so the key is
    // present in both cases.
    Value new_value;
    if (needed) {
        // A short minimum never shortens the new secret: a policy of 8 still yields 32, while 48
        // yields 48.
        const auto n = static_cast<std::size_t>(std::max<std::int64_t>(min_length, 32));
        if (*secret_type == "jwt_secret") {
            Bytes bytes(n);
            // Here n counts random bytes before encoding, so the base64url text is longer than n
            // characters.
            base::os_random(bytes);
            new_value = Value(base::crypto::base64url_encode(bytes));
        } else if (*secret_type == "api_key") {
            // The prefix comes on top of n: with n at 32 the key has 40 characters.
            new_value = Value("vantiro_" + draw(kAlphanumeric, n));
        } else if (*secret_type == "password") {
            new_value = Value(draw(kPasswordSet, n));
        } else {
            // Any other type lands here, "certificate" included: it gets a random alphanumeric
            // string, and an unknown type name is not refused.
            new_value = Value(draw(kAlphanumeric, n));
        }
    }
    out.insert_or_assign(std::string_view("new_value"), std::move(new_value));
    out.insert_or_assign(std::string_view("rotation_needed"), Value(needed));
    out.insert_or_assign(std::string_view("rotation_reason"),
                         Value(needed ? fmt::format("{}", fmt::join(reasons, "; ")) : std::string("no rotation needed")));
    // Counted in seconds from this run, whether or not a new value was made; the default policy
    // adds 7776000.
    out.insert_or_assign(std::string_view("expires_at"), Value(now + max_age_days * 86400));
    return out;
}

}  // namespace

SecurityNodeType secret_rotation_node_type() {
    return {
        "SecretRotationNode",
        "Secret versioning and rotation management",
        {"security", "secret", "rotation"},
        {port("secret_type", ParamType::of(ParamKind::String), true, {}, "api_key, password, jwt_secret, or certificate"),
         port("current_value", ParamType::of(ParamKind::String), true, {}, "Current secret value"),
         port("rotation_policy", ParamType::of(ParamKind::Object), false, {}, "Rotation policy configuration"),
         port("created_at", ParamType::of(ParamKind::Integer), false, {}, "Unix timestamp when current secret was created")},
        {port("new_value", ParamType::of(ParamKind::String)), port("rotation_needed", ParamType::of(ParamKind::Bool)),
         port("rotation_reason", ParamType::of(ParamKind::String)), port("expires_at", ParamType::of(ParamKind::Integer))},
        std::nullopt,
        {},
        run,
    };
}

}  // namespace vantiro::nodes::security
