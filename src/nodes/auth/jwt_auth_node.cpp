// JWTAuthNode: JSON Web Tokens signed from a claims payload or validated,
// through the engine's one JWS implementation. Asymmetric signing is off
// unless configured, and then bounded per node and per process.
#include <openssl/x509.h>

#include <chrono>
#include <mutex>

#include "auth/jwt/jwt_config.hpp"
#include "auth/jwt/token.hpp"
#include "base/diag/event.hpp"
#include "base/json/codec.hpp"
#include "base/json/json_value.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "core/value_json.hpp"
#include "nodes/auth/auth_family.hpp"
#include "nodes/auth/jwt_signing.hpp"

namespace vantiro::nodes::auth {

namespace jwt = vantiro::auth::jwt;
using Clock = std::chrono::steady_clock;
// Target name that this node's log events carry.
constexpr std::string_view kJwtTarget = "vantiro_nodes::auth::jwt_auth";
// Ceiling installed when the first asymmetric node asks for none. The factory accepts requests
// from 1 to 600 only, so its range check and message have to change together with this value.
constexpr std::uint32_t kBuiltInCeiling = 600;
// Length shared by the per-node windows and the process-wide one.
constexpr auto kWindow = std::chrono::seconds(60);

// Counts admissions in a fixed window that is restarted lazily by the first call after it has run
// out; no timer is involved. With a limit of 2 and a start at 0 s, calls at 10 s and 59 s pass,
// another at 59 s is refused, and one at 60 s opens a new window and is counted as its first.
bool SigningWindow::admit(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // Callers read the clock before this lock is taken, so `now` can lie before a start_ that
    // another thread has just set. Such a call is counted in the current window and does not
    // restart it.
    if (now >= start_ && now - start_ >= kWindow) {
        start_ = now;
        count_ = 0;
    }
    // The comparison is >= because set_limit can lower the limit below what has already been
    // counted. A refused call leaves the count as it is.
    if (count_ >= limit_) return false;
    ++count_;
    return true;
}

namespace {

// State shared by the asymmetric JWT nodes of the process. `mutex` guards whether the window
// exists and whether its limit was asked for; the window has a mutex of its own, which is taken
// while this one is held, never the other way round.
struct ProcessCeiling {
    std::mutex mutex;
    std::optional<SigningWindow> window;  // absent until the first asymmetric node
    bool asserted = false;
};

// A function-local static is built on first use, and C++ makes that initialization thread-safe, so
// nodes may be created from several threads at once.
ProcessCeiling& process_ceiling() {
    static ProcessCeiling c;
    return c;
}

constexpr std::string_view kCeilingKey = "max_process_asymmetric_signs_per_minute";
constexpr std::string_view kLimitKey = "max_asymmetric_signs_per_minute";
// The settings the factory reads.
constexpr std::string_view kConfigurationKeys[] = {"allow_asymmetric_signing", kLimitKey, kCeilingKey};

}  // namespace

// Three cases under one lock: install, keep, or lower. With no request first, the ceiling is 600
// and not asserted; a later request for 100 lowers it and asserts it; then 200 is refused and 50
// is taken. While nothing is asserted the request is not compared with the current limit, so it is
// the caller, JwtAuthFactory::create, that keeps it within 600.
NodeOutcome<base::Unit> assert_process_ceiling(std::optional<std::uint32_t> requested) {
    ProcessCeiling& c = process_ceiling();
    std::lock_guard lock(c.mutex);
    // The first call installs the window and starts its 60 seconds. `asserted` records whether the
    // number came from a configuration or is the built-in one.
    if (!c.window) {
        c.window.emplace(requested.value_or(kBuiltInCeiling), Clock::now());
        c.asserted = requested.has_value();
        return base::Unit{};
    }
    // A node without a wish of its own accepts the ceiling in force, asserted or not.
    if (!requested) return base::Unit{};
    const std::uint32_t current = c.window->limit();
    // Asking again for the same value is allowed: with 100 asserted, 100 passes and 101 is
    // refused.
    if (c.asserted && *requested > current)
        return base::unexpected(NodeError::invalid_input(
            std::string(kCeilingKey),
            fmt::format("a value <= the ceiling another node in this process already asserted ({}); the process-wide "
                        "ceiling can be tightened but never raised",
                        current),
            std::to_string(*requested)));
    // Only the limit changes; the window's start and count stay. If 80 signatures were counted and
    // the ceiling drops to 50, signing is refused until the window restarts.
    c.window->set_limit(*requested);
    c.asserted = true;
    return base::Unit{};
}

// Takes the lock even for reading, because another thread may be installing the window.
std::uint32_t process_ceiling_limit() {
    ProcessCeiling& c = process_ceiling();
    std::lock_guard lock(c.mutex);
    return c.window ? c.window->limit() : 0;
}

// Works in a fixed order: the bounds, the key, the payload, the signature. A signature is
// therefore counted before the key is parsed, and a bad PEM key still uses up a place in both
// windows. HMAC signing skips the bounds entirely.
NodeOutcome<ValueMap> sign_token(const Value& claims, std::string_view key, jwt::Algorithm algorithm,
                                 std::int64_t expiry_seconds, SigningWindow* bound) {
    if (!jwt::is_hmac(algorithm)) {
        // A null bound is how a node says that asymmetric signing is not enabled.
        if (bound == nullptr)
            return base::unexpected(NodeError::invalid_input(
                "algorithm",
                "an HMAC algorithm (HS256/HS384/HS512); asymmetric signing requires node config "
                "`allow_asymmetric_signing` = true with `max_asymmetric_signs_per_minute` set",
                fmt::format("{} with asymmetric signing not enabled", jwt::algorithm_name(algorithm))));
        // The node's own window is asked first, so a node over its limit takes nothing from the
        // ceiling shared with the others. The reverse does not hold: a refusal by the ceiling has
        // already cost a place here.
        if (!bound->admit(Clock::now()))
            return base::unexpected(NodeError::resource_limit(
                "JWTAuthNode asymmetric signing (per-node-instance bound)",
                fmt::format("{} signatures/minute for this node instance (`max_asymmetric_signs_per_minute`)", bound->limit())));
        ProcessCeiling& c = process_ceiling();
        std::unique_lock lock(c.mutex);
        // The factory installs the ceiling before it builds a node with a bound. A caller that
        // passes a bound without having called assert_process_ceiling ends here, and signing is
        // refused, not left unbounded.
        if (!c.window) {
            // Released first so that logging does not hold up other signers waiting for the
            // ceiling.
            lock.unlock();
            VANTIRO_ERROR(kJwtTarget,
                          "JWTAuthNode process-wide signing ceiling is unavailable (poisoned lock or no ceiling installed); "
                          "refusing all asymmetric signing for the lifetime of this process. This is NOT a configured "
                          "limit — restart the process.");
            return base::unexpected(NodeError::resource_limit(
                "JWTAuthNode asymmetric signing (process-wide ceiling unavailable)",
                "unavailable — the ceiling could not be consulted, so signing refuses; this is not a configured limit and "
                "requires a process restart"));
        }
        if (!c.window->admit(Clock::now()))
            return base::unexpected(NodeError::resource_limit(
                "JWTAuthNode asymmetric signing (process-wide ceiling)",
                fmt::format("{} signatures/minute across every JWTAuthNode in this process "
                            "(`max_process_asymmetric_signs_per_minute`); rebuilding the workflow does not reset it",
                            c.window->limit())));
    }
    std::optional<jwt::EncodingKey> encoding;
    if (jwt::is_hmac(algorithm)) {
        // The key's bytes are used as they stand, with no base64 or hex decoding.
        encoding = jwt::EncodingKey::hmac(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
    } else {
        // ES algorithms need an EC key, and whatever else reaches this branch is read as RSA.
        // JwtAuthNode::run turns EdDSA away beforehand, so it does not arrive from there.
        const bool ec = algorithm == jwt::Algorithm::ES256 || algorithm == jwt::Algorithm::ES384;
        auto pk = jwt::read_private_key(key, ec ? jwt::PemKeyFamily::Ec : jwt::PemKeyFamily::Rsa);
        if (!pk)
            return base::unexpected(NodeError::execution_failed(
                fmt::format("invalid {} PEM key for signing: {}", ec ? "EC" : "RSA",
                            ec ? "not a PKCS#8 EC private key" : "not a PKCS#1 or PKCS#8 RSA private key")));
        encoding = jwt::EncodingKey::private_key(std::move(*pk));
    }
    // Token times are Unix seconds and need the system clock; the signing windows use the steady
    // clock, which wall-clock changes do not move.
    const std::int64_t iat =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::int64_t exp = 0;
    // Saturates where the sum does not fit: an expiry of INT64_MAX seconds gives exp = INT64_MAX
    // and not a wrapped, negative time. A small negative expiry such as -60 is not an error and
    // makes a token that has already expired.
    if (__builtin_add_overflow(iat, expiry_seconds, &exp)) exp = expiry_seconds < 0 ? INT64_MIN : INT64_MAX;
    std::string payload;
    if (claims.is_object()) {
        // Works on a copy because the claims belong to the caller. An "iat" or "exp" already in
        // the payload is replaced, so expiry_seconds decides the lifetime.
        ValueMap copy = claims.as_object();
        copy.insert_or_assign(std::string_view("iat"), Value(iat));
        copy.insert_or_assign(std::string_view("exp"), Value(exp));
        core::write_value_map_json(payload, copy);
    } else {
        // Claims that are not an object are signed as they are, with nowhere to put "iat" and
        // "exp".
        core::write_value_json(payload, claims);
    }
    // The doubled braces are fmt escapes; for HS256 the text is {"typ":"JWT","alg":"HS256"}.
    const std::string header = fmt::format(R"({{"typ":"JWT","alg":"{}"}})", jwt::algorithm_name(algorithm));
    auto token = jwt::encode_parts(algorithm, *encoding, header, payload);
    if (!token) return base::unexpected(NodeError::execution_failed("JWT signing failed: " + token.error().to_string()));
    ValueMap out;
    out.insert_or_assign(std::string_view("token"), Value(*token));
    out.insert_or_assign(std::string_view("valid"), Value(true));
    out.insert_or_assign(std::string_view("expires_at"), Value(exp));
    return out;
}

namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// Only "secret" is marked required, since "token" and "payload" each belong to one mode and run()
// checks for them there. The defaults named in the descriptions are applied in run(), so both
// places must agree.
std::vector<core::ParamDef> inputs() {
    return {port("mode", ParamType::of(ParamKind::String), false, {}, "Operation mode: 'validate' or 'sign' (default: 'validate')"),
            port("token", ParamType::of(ParamKind::String), false, {}, "JWT token to validate (validate mode)"),
            port("secret", ParamType::of(ParamKind::String), true, {}, "Secret for HMAC or PEM key for RSA/EC"),
            port("algorithm", ParamType::of(ParamKind::String), false, {},
                 "Algorithm: HS256, HS384, HS512, RS256, RS384, RS512, ES256, ES384 (default: HS256)"),
            port("validate_exp", ParamType::of(ParamKind::Bool), false, {}, "Whether to validate token expiration (default: true)"),
            port("payload", ParamType::of(ParamKind::Object), false, {}, "Claims payload for token creation (sign mode)"),
            port("expiry_seconds", ParamType::of(ParamKind::Integer), false, {}, "Token expiry in seconds for sign mode (default: 3600)")};
}
// Which outputs are set depends on the path: signing gives token, valid and expires_at; an
// accepted token gives valid and claims, plus subject and expires_at when present; a refused one
// gives valid = false and empty claims.
std::vector<core::ParamDef> outputs() {
    return {port("claims", ParamType::of(ParamKind::Object), false, {}, "Decoded JWT claims"),
            port("valid", ParamType::of(ParamKind::Bool), false, {}, "Whether the token is valid"),
            port("subject", ParamType::of(ParamKind::String), false, {}, "Subject (sub) claim if present"),
            port("expires_at", ParamType::of(ParamKind::Integer), false, {}, "Expiration timestamp (exp claim)"),
            port("token", ParamType::of(ParamKind::String), false, {}, "Generated JWT token (sign mode)")};
}

// The key that checks signatures: the secret's bytes for HMAC; for RSA and
// EC a public key PEM, or a private key PEM whose public half is used.
std::optional<jwt::DecodingKey> decoding_key(std::string_view secret, jwt::Algorithm alg) {
    if (jwt::is_hmac(alg)) return jwt::DecodingKey::hmac(std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
    // The public form is tried first; only a secret that does not parse as a public key is read as
    // a private one.
    if (auto pub = jwt::read_public_key(secret)) return jwt::DecodingKey::public_key(std::move(*pub));
    const bool ec = alg == jwt::Algorithm::ES256 || alg == jwt::Algorithm::ES384;
    auto priv = jwt::read_private_key(secret, ec ? jwt::PemKeyFamily::Ec : jwt::PemKeyFamily::Rsa);
    if (!priv) return std::nullopt;
    // With a null pointer, i2d_PUBKEY allocates the buffer itself and the caller must release it
    // with OPENSSL_free. It writes only the public half, as SubjectPublicKeyInfo, which is the
    // form parsed next.
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(priv->raw(), &der);
    if (len <= 0) return std::nullopt;
    auto pub = base::crypto::PublicKey::from_spki_der(std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)));
    // Freed after parsing but before the result is checked, so success and failure both release
    // it.
    OPENSSL_free(der);
    if (!pub) return std::nullopt;
    return jwt::DecodingKey::public_key(std::move(*pub));
}

// The claims of an accepted token, or why it was refused.
base::Result<ValueMap, std::string> validate(std::string_view token, std::string_view secret, jwt::Algorithm alg,
                                             bool check_exp) {
    const auto key = decoding_key(secret, alg);
    if (!key) return base::unexpected(std::string("invalid key: PEM parse failed"));
    // The signature is checked before the payload is parsed, so no claim is read from a token that
    // fails here. The algorithm is the one given to the node.
    auto payload = jwt::verify_signature(token, *key, alg);
    if (!payload) return base::unexpected(payload.error().to_string());
    auto json = base::json::from_json<base::json::JsonValue>(*payload);
    if (!json) return base::unexpected("JSON error: " + json.error().to_string());
    auto claims = core::value_map_from_json_value(*json);
    if (!claims) return base::unexpected(std::string("JSON error: claims are not an object"));
    if (check_exp) {
        // With the check on, a token without a numeric "exp" is refused and not treated as one
        // that never expires.
        const Value* exp = claims->find("exp");
        if (exp == nullptr || !(exp->is_int() || exp->is_float()))
            return base::unexpected(std::string("Missing required claim: exp"));
        // "exp" may carry a fraction, so both sides are compared as doubles; Unix seconds of
        // present size are exact in that type.
        const auto now = static_cast<double>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
        const double at = exp->is_int() ? static_cast<double>(exp->as_int()) : exp->as_float();
        // The same leeway as every other token check of the engine.
        if (at + static_cast<double>(jwt::Validation{}.leeway) < now) return base::unexpected(std::string("ExpiredSignature"));
    }
    return std::move(*claims);
}

// The node's only state is its signing window, null when asymmetric signing is off. execute is
// const, but the window behind the pointer still counts, under its own mutex.
class JwtAuthNode final : public core::nodes::PortedNode {
public:
    explicit JwtAuthNode(std::unique_ptr<SigningWindow> bound) : PortedNode(inputs(), outputs(), kConfigurationKeys), bound_(std::move(bound)) {}
    std::string_view type_name() const override { return "JWTAuthNode"; }
    // `in` is taken by value and lives in the coroutine frame; the work itself never suspends.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override { co_return run(in); }

private:
    // Checks secret, algorithm, secret length and mode in that order, then signs or validates.
    // Unusable inputs fail the node, whereas a token that is refused is an ordinary result with
    // valid = false.
    NodeOutcome<ValueMap> run(const ValueMap& in) const {
        auto secret = get_required_string(in, "secret");
        if (!secret) return base::unexpected(std::move(secret.error()));
        std::string name = get_optional_string(in, "algorithm").value_or("HS256");
        // Lets "hs256" stand for "HS256". The cast to unsigned char is needed because toupper is
        // undefined for negative char values.
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const auto alg = jwt::parse_algorithm(name);
        // The parser knows algorithms this node does not offer, so those are excluded by name. One
        // newly added to the parser would be accepted here unless it is listed too.
        const bool accepted = alg && *alg != jwt::Algorithm::PS256 && *alg != jwt::Algorithm::PS384 &&
                              *alg != jwt::Algorithm::PS512 && *alg != jwt::Algorithm::EdDSA;
        if (!accepted)
            return base::unexpected(NodeError::invalid_input(
                "algorithm", "one of: HS256, HS384, HS512, RS256, RS384, RS512, ES256, ES384", name));
        // The length is counted in bytes and applies to HMAC only; a PEM key is judged by parsing
        // it.
        if (jwt::is_hmac(*alg) && secret->size() < 32)
            return base::unexpected(NodeError::invalid_input("secret", "at least 32 characters for HMAC algorithms",
                                                             fmt::format("{} characters", secret->size())));
        const std::string mode = get_optional_string(in, "mode").value_or("validate");
        if (mode == "sign") {
            const Value* payload = in.find("payload");
            if (payload == nullptr) return base::unexpected(NodeError::missing_input("payload"));
            return sign_token(*payload, *secret, *alg, get_optional_integer(in, "expiry_seconds").value_or(3600), bound_.get());
        }
        if (mode != "validate") return base::unexpected(NodeError::invalid_input("mode", "'validate' or 'sign'", mode));
        auto token = get_required_string(in, "token");
        if (!token) return base::unexpected(std::move(token.error()));
        const Value* check = in.find("validate_exp");
        // Only a boolean false switches the expiry check off. A missing value or one of another
        // type leaves it on.
        auto claims = validate(*token, *secret, *alg, check == nullptr || !check->is_bool() || check->as_bool());
        ValueMap out;
        if (!claims) {
            // The reason for a refusal goes to the debug log only; the outputs do not carry it.
            VANTIRO_DEBUG(kJwtTarget, "JWT validation failed", diag::str("error", claims.error()));
            out.insert_or_assign(std::string_view("valid"), Value(false));
            out.insert_or_assign(std::string_view("claims"), Value(ValueMap{}));
            return out;
        }
        out.insert_or_assign(std::string_view("valid"), Value(true));
        if (const Value* sub = claims->find("sub"); sub != nullptr && sub->is_string())
            out.insert_or_assign(std::string_view("subject"), *sub);
        // A fractional "exp" passes the expiry check but is not reported, since the port is
        // declared as an integer.
        if (const Value* exp = claims->find("exp"); exp != nullptr && exp->is_int())
            out.insert_or_assign(std::string_view("expires_at"), *exp);
        // Comes last because it moves the map that the lookups of "sub" and "exp" read from.
        out.insert_or_assign(std::string_view("claims"), Value(std::move(*claims)));
        return out;
    }

    std::unique_ptr<SigningWindow> bound_;
};

NodeError config_error(std::string_view key, std::string expected, std::string got) {
    return NodeError::invalid_input(std::string(key), std::move(expected), std::move(got));
}

// Turns the configuration into a node: without asymmetric signing it gets no window, with it a
// window of its own and a place under the process ceiling. Both limits then apply, so a node limit
// of 1000 under a ceiling of 600 still yields at most 600 per process window.
class JwtAuthFactory final : public core::nodes::MetadataFactory {
public:
    JwtAuthFactory()
        : MetadataFactory(auth_metadata({"JWTAuthNode", "JWT token creation and validation with HS/RS/ES algorithm support",
                                         {"auth", "jwt", "token", "security"}, inputs(), outputs(), std::nullopt,
                                         std::nullopt})) {}
    core::CreateResult create(ValueMap config) const override {
        const Value* allow = config.find("allow_asymmetric_signing");
        // Only a boolean true enables it; the string "true" or the number 1 leaves it off.
        const bool enabled = allow != nullptr && allow->is_bool() && allow->as_bool();
        if (!enabled) {
            if (config.find(kCeilingKey) != nullptr)
                return base::unexpected(config_error(
                    kCeilingKey,
                    "absent, or `allow_asymmetric_signing` = true; a process-wide ceiling on a node that cannot sign "
                    "asymmetrically would have no effect",
                    "set while asymmetric signing is disabled"));
            return core::NodePtr(std::make_unique<JwtAuthNode>(nullptr));
        }
        // The per-node limit has no default: enabling asymmetric signing without stating one is an
        // error.
        const Value* limit = config.find(kLimitKey);
        if (limit == nullptr || !limit->is_int())
            return base::unexpected(config_error(
                kLimitKey, "an integer >= 1; required whenever `allow_asymmetric_signing` is true", "absent or non-integer"));
        // The upper bound is the largest std::uint32_t, which keeps the cast below from cutting
        // the value.
        if (limit->as_int() < 1 || limit->as_int() > 4294967295LL)
            return base::unexpected(config_error(kLimitKey, "an integer in 1..=4294967295", std::to_string(limit->as_int())));
        std::optional<std::uint32_t> ceiling;
        if (const Value* c = config.find(kCeilingKey)) {
            const std::string expected =
                "an integer in 1..=600; the process-wide ceiling may be tightened below the built-in 600/minute but never "
                "raised above it";
            if (!c->is_int()) return base::unexpected(config_error(kCeilingKey, expected, "non-integer"));
            if (c->as_int() < 1 || c->as_int() > 600)
                return base::unexpected(config_error(kCeilingKey, expected, std::to_string(c->as_int())));
            ceiling = static_cast<std::uint32_t>(c->as_int());
        }
        // Runs after the other settings have passed, so a rejected configuration leaves the
        // process ceiling untouched, and before the node exists, so signing finds a window. A
        // lowered ceiling outlives the node that asked for it.
        if (auto asserted = assert_process_ceiling(ceiling); !asserted) return base::unexpected(std::move(asserted.error()));
        return core::NodePtr(std::make_unique<JwtAuthNode>(
            std::make_unique<SigningWindow>(static_cast<std::uint32_t>(limit->as_int()), Clock::now())));
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_jwt_auth_factory() { return std::make_unique<JwtAuthFactory>(); }

}  // namespace vantiro::nodes::auth
