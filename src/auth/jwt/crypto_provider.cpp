/*
 * Holds the process-wide provider that signs and verifies tokens, with an OpenSSL one as the
 * default. A provider is published at most once through an atomic slot and then stays for the life
 * of the process, so a custom one must be installed before the first use of current_provider.
 * Startup code can call ensure_crypto_provider, which installs the default or, if the slot is
 * taken, makes the present holder sign and verify a small token.
 */
#include "auth/jwt/crypto_provider.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "auth/jwt/token.hpp"
#include "base/crypto/base64url.hpp"
#include "base/crypto/mac.hpp"
#include "base/json/record.hpp"

namespace vantiro::auth::jwt {

namespace crypto = base::crypto;

namespace {

// Has no state of its own: keys arrive with each call, and the algorithm decides whether the
// secret or the asymmetric key is used. A key lacking the needed half gives InvalidKeyFormat.
class OpensslProvider final : public CryptoProvider {
public:
    std::string_view name() const override { return "openssl"; }

    base::Result<std::vector<std::uint8_t>, JwtError> sign(Algorithm alg, const EncodingKey& key,
                                                           std::string_view message) const override {
        if (is_hmac(alg)) {
            const auto* s = key.secret();
            if (!s) return base::unexpected(JwtError(JwtError::Kind::InvalidKeyFormat));
            crypto::MacBuffer tag;
            const std::size_t n = crypto::hmac(hmac_digest(alg), s->bytes(), message, tag);
            // Only the first n bytes of the buffer are the tag, for example 32 for HS256.
            return std::vector<std::uint8_t>(tag.begin(), tag.begin() + static_cast<long>(n));
        }
        const auto* k = key.private_key();
        if (!k) return base::unexpected(JwtError(JwtError::Kind::InvalidKeyFormat));
        std::vector<std::uint8_t> sig;
        std::string why;
        if (!k->sign(signature_alg(alg), message, sig, &why)) {
            return base::unexpected(JwtError(JwtError::Kind::Signing, std::move(why)));
        }
        return sig;
    }

    // A signature that does not match is a successful result holding false; the error side is for
    // a key of the wrong kind.
    base::Result<bool, JwtError> verify(Algorithm alg, const DecodingKey& key, std::string_view message,
                                        std::span<const std::uint8_t> signature) const override {
        if (is_hmac(alg)) {
            const auto* s = key.secret();
            if (!s) return base::unexpected(JwtError(JwtError::Kind::InvalidKeyFormat));
            crypto::MacBuffer tag;
            const std::size_t n = crypto::hmac(hmac_digest(alg), s->bytes(), message, tag);
            return crypto::ct_equal(std::span<const std::uint8_t>(tag.data(), n), signature);
        }
        const auto* k = key.public_key();
        if (!k) return base::unexpected(JwtError(JwtError::Kind::InvalidKeyFormat));
        return k->verify(signature_alg(alg), message, signature);
    }
};

// The slot: the pointer is published once; the owner is kept for the life
// of the process.
std::atomic<const CryptoProvider*> g_slot{nullptr};
// Serialises installers, so the owner is written once; readers use the atomic pointer without
// locking.
std::mutex g_slot_mutex;

// Owns the stored provider; never destroyed, so the provider outlives every
// static destructor that might still sign or verify.
std::shared_ptr<const CryptoProvider>& slot_owner() {
    static auto* owner = new std::shared_ptr<const CryptoProvider>();
    return *owner;
}

// The probe's HMAC key; it has no other use.
constexpr char k_probe_key[] = "vantiro-startup-probe-hs256-key!";
// sizeof counts the terminating NUL, hence the subtraction. probe_round_trip passes a literal 32
// as the key length, which this keeps true.
static_assert(sizeof(k_probe_key) - 1 == 32);
constexpr std::uint64_t k_probe_exp = 4102444800;  // 2100-01-01T00:00:00Z

// Minimal record for decoding the probe payload; json_fields tells the codec which members to
// read.
struct Probe {
    std::string sub;
    std::uint64_t exp = 0;
    static constexpr std::string_view json_name = "Probe";
    static constexpr auto json_fields() {
        using base::json::field;
        return std::tuple{field("sub", &Probe::sub), field("exp", &Probe::exp)};
    }
};

// Signs a fixed HS256 token with p, then takes it apart and verifies it as a received token would
// be. The returned string says whether signing or verifying failed.
base::Result<base::Unit, std::string> probe_round_trip(const CryptoProvider& p) {
    const auto key_bytes = std::span{reinterpret_cast<const std::uint8_t*>(k_probe_key), 32};
    // Both keys copy the probe key and wipe their copies when they go.
    const EncodingKey ek = EncodingKey::hmac(key_bytes);
    const DecodingKey dk = DecodingKey::hmac(key_bytes);

    std::string token;
    crypto::append_base64url(token, std::string_view(R"({"typ":"JWT","alg":"HS256"})"));
    token += '.';
    crypto::append_base64url(token, R"({"sub":"startup-probe","exp":)" + std::to_string(k_probe_exp) + "}");
    // The signature covers the encoded header and payload with the dot between them, before the
    // second dot is added.
    auto sig = p.sign(Algorithm::HS256, ek, token);
    if (!sig) return base::unexpected("provider could not sign a probe token: " + sig.error().to_string());
    token += '.';
    crypto::append_base64url(token, *sig);

    auto fail = [](const JwtError& e) {
        return base::unexpected("provider could not verify a probe token: " + e.to_string());
    };
    // Base64url text contains no dots, so searching from the end finds the separators. For
    // "h.p.s", last is 3 and mid is 1: the signed part is "h.p" and the payload is one character
    // from index 2.
    const auto last = token.rfind('.');
    const auto mid = token.rfind('.', last - 1);
    auto raw_sig = crypto::base64url_decode(std::string_view(token).substr(last + 1));
    if (!raw_sig) return fail(JwtError(JwtError::Kind::Base64, "invalid signature"));
    auto ok = p.verify(Algorithm::HS256, dk, std::string_view(token).substr(0, last), *raw_sig);
    if (!ok) return fail(ok.error());
    if (!*ok) return fail(JwtError(JwtError::Kind::InvalidSignature));
    auto payload = crypto::base64url_decode(std::string_view(token).substr(mid + 1, last - mid - 1));
    if (!payload) return fail(JwtError(JwtError::Kind::Base64, "invalid payload"));
    // The reader views the decoded bytes, so payload must outlive it.
    base::json::Reader r(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
    auto probe = base::json::Codec<Probe>::read(r);
    if (probe) {
        // Text left over after the object makes the probe fail too.
        if (auto e = r.end(); !e) probe = base::unexpected(std::move(e.error()));
    }
    if (!probe) return fail(JwtError(JwtError::Kind::Json, probe.error().to_string()));
    const std::uint64_t now = unix_now();
    // Allows 60 seconds of leeway, and the conditional stops the subtraction from wrapping when
    // now is 60 or less. The probe is still accepted at 4102444860 and expires one second later.
    if (probe->exp < (now > 60 ? now - 60 : 0)) return fail(JwtError(JwtError::Kind::ExpiredSignature));
    return base::Unit{};
}

}  // namespace

std::shared_ptr<const CryptoProvider> openssl_provider() {
    static const auto p = std::make_shared<const OpensslProvider>();
    return p;
}

// Returns true only for the call that fills the slot; a null provider or an occupied slot gives
// false and changes nothing.
bool install_default_provider(std::shared_ptr<const CryptoProvider> p) {
    if (!p || g_slot.load(std::memory_order_acquire) != nullptr) return false;
    std::lock_guard lock(g_slot_mutex);
    // Another thread may have filled the slot between the first check and the lock. Relaxed order
    // is enough because the mutex orders the installers.
    if (g_slot.load(std::memory_order_relaxed) != nullptr) return false;
    // Kept until the process ends: the slot is never emptied.
    slot_owner() = std::move(p);
    // Stored after the owner is set. The release pairs with the acquire loads, so a thread that
    // sees the pointer also sees a fully built provider.
    g_slot.store(slot_owner().get(), std::memory_order_release);
    return true;
}

const CryptoProvider& current_provider() {
    const CryptoProvider* p = g_slot.load(std::memory_order_acquire);
    if (p == nullptr) {
        install_crypto_provider();
        // Reloaded whatever the install returned: if another thread won the race, its provider is
        // used. The slot is non-null either way, since the default provider is never null.
        p = g_slot.load(std::memory_order_acquire);
    }
    return *p;
}

bool install_crypto_provider() {
    if (g_slot.load(std::memory_order_acquire) != nullptr) return false;
    return install_default_provider(openssl_provider());
}

base::Result<base::Unit, CryptoProviderError> ensure_crypto_provider() {
    if (install_crypto_provider()) return base::Unit{};
    // An abort cannot be caught below, so the explanation is written and flushed before the probe
    // runs.
    std::fputs(
        "vantiro-auth: another JWT crypto provider already holds the process default; probing whether it can "
        "verify a token. If this process dies during this check, that provider is the token layer's placeholder "
        "that aborts on first use -- see vantiro_auth::jwt::CryptoProviderError.\n",
        stderr);
    std::fflush(stderr);
    // The holder may be foreign code, so an exception from it becomes an ordinary error instead of
    // leaving this function.
    try {
        auto r = probe_round_trip(current_provider());
        if (!r) return base::unexpected(CryptoProviderError{std::move(r.error())});
        return base::Unit{};
    } catch (...) {
        return base::unexpected(CryptoProviderError{"the installed provider panicked during a sign/verify round trip"});
    }
}

}  // namespace vantiro::auth::jwt
