/*
 * Builds token configurations from secrets, PEM keys or key sets, and signs and verifies tokens
 * with them. The PEM factories all go through build(), which checks the public key before it reads
 * any private key. Signing and verification both install the crypto provider, validate the
 * configuration and then pick the key by the configured algorithm, never by what the token says.
 * Errors of the token layer are wrapped as validation errors, while key-set and configuration
 * errors are returned as they are.
 */
#include "auth/jwt/jwt_config.hpp"

#include <fmt/format.h>

#include "auth/jwt/crypto_provider.hpp"
#include "auth/jwt/token.hpp"
#include "base/crypto/public_key_check.hpp"

namespace vantiro::auth::jwt {

namespace crypto = base::crypto;

namespace {

constexpr std::string_view k_pem_parse_failed = "PEM parse failed";
// Smallest RSA modulus accepted; the same constant feeds the check and its error text.
constexpr std::size_t k_rsa_floor_bits = 2048;

AuthError pem_failed() { return AuthError::invalid_key_material(std::string(k_pem_parse_failed)); }

using Family = PemKeyFamily;

// A null `private_pem` means verify-only. Otherwise it points at the factory's by-value parameter,
// so wiping it clears that string itself and not another copy.
AuthResult<JwtConfig> build(Algorithm alg, Family f, std::string* private_pem, std::string_view public_pem) {
    // Wipes the private key text however this function returns.
    struct Wiper {
        std::string* s;
        ~Wiper() { if (s) crypto::wipe_string(*s); }
    } wiper{private_pem};

    // Runs first, so a bad public key is reported ahead of a bad private one. It also settles the
    // key family, which read_public_key does not check.
    auto check = f == Family::Ec ? check_p256_public_key(public_pem) : check_rsa_public_key(public_pem);
    if (!check) return unexpected(std::move(check.error()));
    std::optional<crypto::PrivateKey> signing;
    if (private_pem) {
        signing = read_private_key(*private_pem, f);
        if (!signing) return unexpected(pem_failed());
        // Wiped as soon as the key is parsed, so the text does not linger while the public key is
        // read. The Wiper still covers the early returns above.
        crypto::wipe_string(*private_pem);
    }
    auto verifying = read_public_key(public_pem);
    // The signing key's memory is freed (and cleansed by OpenSSL) with it.
    if (!verifying) return unexpected(pem_failed());
    JwtConfig c;
    c.algorithm = alg;
    c.verifying_key = std::move(verifying);
    c.signing_key = std::move(signing);
    return c;
}

}  // namespace

// The algorithm is left at the member's default. A short secret is accepted here and refused by
// validate() at the first signing or verification.
JwtConfig JwtConfig::create(std::span<const std::uint8_t> secret) {
    JwtConfig c;
    c.secret = crypto::SecretBytes(secret);
    return c;
}

JwtConfig JwtConfig::create(std::string_view secret) {
    // Views the characters as raw bytes, so the 32-byte minimum counts bytes, not characters.
    return create(std::span{reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()});
}

AuthResult<JwtConfig> JwtConfig::from_jwks(std::string_view jwks_text, Algorithm alg) {
    // Checked before parsing, so an unsupported algorithm is reported even when the text is
    // malformed too.
    if (alg != Algorithm::RS256 && alg != Algorithm::ES256) {
        return unexpected(AuthError::invalid_key_material("JWKS verification requires algorithm RS256 or ES256"));
    }
    auto set = parse_jwks(jwks_text);
    if (!set) return unexpected(std::move(set.error()));
    // An empty "keys" array parses without error, but no token could ever find its key in it.
    if ((*set)->keys.empty()) return unexpected(AuthError::jwks("JWKS contains no keys"));
    JwtConfig c;
    c.algorithm = alg;
    c.jwks = std::move(*set);
    return c;
}

AuthResult<JwtConfig> JwtConfig::with_es256_keys(std::string private_pem, std::string_view public_pem) {
    return build(Algorithm::ES256, Family::Ec, &private_pem, public_pem);
}
AuthResult<JwtConfig> JwtConfig::with_rs256_keys(std::string private_pem, std::string_view public_pem) {
    return build(Algorithm::RS256, Family::Rsa, &private_pem, public_pem);
}
AuthResult<JwtConfig> JwtConfig::es256_verify_only(std::string_view public_pem) {
    return build(Algorithm::ES256, Family::Ec, nullptr, public_pem);
}
AuthResult<JwtConfig> JwtConfig::rs256_verify_only(std::string_view public_pem) {
    return build(Algorithm::RS256, Family::Rsa, nullptr, public_pem);
}

// Callable on an rvalue only, as in JwtConfig::create(s).with_issuer("a"); a named configuration
// has to be moved in and is left moved-from.
JwtConfig JwtConfig::with_issuer(std::string iss) && {
    issuer = std::move(iss);
    return std::move(*this);
}

AuthResult<Unit> JwtConfig::validate() const {
    if (is_hmac(algorithm)) {
        // 31 bytes fail and 32 pass, whichever HMAC algorithm is set.
        if (secret.size() < 32) return unexpected(AuthError::weak_secret(std::string(algorithm_name(algorithm))));
        return Unit{};
    }
    // sign_jwt() runs this check too, so an asymmetric configuration needs a verifying key or a
    // key set even when it is only used to sign.
    if (!verifying_key && !jwks) return unexpected(AuthError::no_verifying_key());
    return Unit{};
}

AuthResult<Unit> check_p256_public_key(std::string_view pem) {
    if (!crypto::is_p256_public_key_pem(pem)) return unexpected(AuthError::invalid_key_material("ES256 requires a P-256 key"));
    return Unit{};
}

AuthResult<Unit> check_rsa_public_key(std::string_view pem) {
    // A 1024-bit key yields "RSA key 1024 bits below 2048-bit floor", while a document that cannot
    // be read falls through to the general PEM error.
    const auto r = crypto::check_rsa_public_key_pem(pem, k_rsa_floor_bits);
    switch (r.kind) {
        case crypto::RsaSpkiCheck::Kind::Ok: return Unit{};
        case crypto::RsaSpkiCheck::Kind::BelowFloor:
            return unexpected(AuthError::invalid_key_material(
                fmt::format("RSA key {} bits below {}-bit floor", r.modulus_bits, k_rsa_floor_bits)));
        case crypto::RsaSpkiCheck::Kind::Unreadable: break;
    }
    return unexpected(pem_failed());
}

AuthResult<std::string> sign_jwt(const JwtClaims& claims, const JwtConfig& config) {
    // The result is ignored on purpose: false only means that a provider was already in place.
    install_crypto_provider();
    if (auto v = config.validate(); !v) return unexpected(std::move(v.error()));
    // Placeholder value; both branches below overwrite it or return.
    JwtResult<std::string> token = std::string{};
    if (is_hmac(config.algorithm)) {
        // A key copy for this call only, wiped when it goes.
        const EncodingKey key = EncodingKey::hmac(config.secret.bytes());
        token = encode(config.algorithm, key, claims);
    } else {
        // Verify-only configurations pass validate() and are stopped here.
        if (!config.signing_key) return unexpected(AuthError::no_signing_key());
        token = encode(config.algorithm, EncodingKey::private_key(*config.signing_key), claims);
    }
    if (!token) return unexpected(AuthError::jwt_validation(std::move(token.error())));
    return std::move(*token);
}

AuthResult<JwtClaims> verify_jwt_at(std::string_view token, const JwtConfig& config, std::uint64_t now) {
    install_crypto_provider();
    if (auto v = config.validate(); !v) return unexpected(std::move(v.error()));
    Validation settings;
    settings.algorithm = config.algorithm;
    settings.leeway = config.leeway_secs;
    settings.issuer = config.issuer;
    settings.audience = config.audience;
    // Appended, so the claims that Validation requires by default stay required.
    settings.required_claims.insert(settings.required_claims.end(), config.required_claims.begin(),
                                    config.required_claims.end());

    JwtResult<JwtClaims> claims = JwtClaims{};
    if (is_hmac(config.algorithm)) {
        const DecodingKey key = DecodingKey::hmac(config.secret.bytes());
        // `now` is passed down instead of read from the clock, so the time checks and the age
        // check below use the same instant.
        claims = decode(token, key, settings, now);
    } else if (config.jwks) {
        // A key set takes precedence when a verifying key is present as well.
        auto key = select_jwks_key(*config.jwks, token, config.algorithm);
        if (!key) return unexpected(std::move(key.error()));
        claims = decode(token, *key, settings, now);
    } else {
        if (!config.verifying_key) return unexpected(AuthError::no_verifying_key());
        claims = decode(token, DecodingKey::public_key(*config.verifying_key), settings, now);
    }
    if (!claims) return unexpected(AuthError::jwt_validation(std::move(claims.error())));
    if (config.max_age_secs) {
        // An "iat" ahead of `now` counts as age 0; the plain unsigned subtraction would wrap to a
        // huge age. With now 1000, an iat of 940 gives 60 and an iat of 1060 gives 0.
        const std::uint64_t age = now > claims->iat ? now - claims->iat : 0;
        // The limit itself still passes: with a maximum of 3600, age 3600 is accepted and 3601
        // refused. The leeway is not added here.
        if (age > *config.max_age_secs) return unexpected(AuthError::token_too_old(age, *config.max_age_secs));
    }
    return std::move(*claims);
}

// Despite the name it serves every configuration shape, with the current time filled in.
AuthResult<JwtClaims> verify_jwt_with_jwks(std::string_view token, const JwtConfig& config) {
    return verify_jwt_at(token, config, unix_now());
}


std::optional<crypto::PrivateKey> read_private_key(std::string_view pem, PemKeyFamily f) {
    auto doc = crypto::pem_decode_any(pem);
    if (!doc) return std::nullopt;
    std::optional<crypto::PrivateKey> key;
    // This label does not tell the key family, so the family is compared after parsing. Labels
    // without a branch leave `key` empty.
    if (doc->label == "PRIVATE KEY") key = crypto::PrivateKey::from_pkcs8_der(doc->der);
    else if (doc->label == "RSA PRIVATE KEY" && f == PemKeyFamily::Rsa) key = crypto::PrivateKey::from_pkcs1_rsa_der(doc->der);
    // No return may be placed between the decoding and this line, or the private key bytes would
    // be released unwiped.
    crypto::wipe_bytes(doc->der);
    const auto want = f == PemKeyFamily::Ec ? crypto::KeyFamily::Ec : crypto::KeyFamily::Rsa;
    // Drops a key that parsed well but belongs to the other family, such as an EC key given for
    // RS256.
    if (key && key->family() != want) key.reset();
    return key;
}

// Accepts any family that the SPKI parser reads; build() relies on its earlier check for the right
// one.
std::optional<crypto::PublicKey> read_public_key(std::string_view pem) {
    auto der = crypto::pem_decode_strict(pem, "PUBLIC KEY");
    if (!der) return std::nullopt;
    return crypto::PublicKey::from_spki_der(*der);
}

}  // namespace vantiro::auth::jwt
