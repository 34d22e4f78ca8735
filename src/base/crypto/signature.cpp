/*
 * Builds OpenSSL keys from DER or raw components and makes and checks signatures with them. The
 * factories give an empty optional on failure and otherwise wrap the key in a shared_ptr. Signing
 * and verifying share one path: scheme_fits matches the algorithm to the key, setup prepares a
 * digest context, and a one-shot OpenSSL call does the work. ECDSA needs an extra step on both
 * sides, because OpenSSL speaks DER while callers see fixed-size r||s. OpenSSL's error queue is
 * per thread, so failure paths that may have filled it drain or clear it, lest old errors show up
 * in a later message.
 */
#include "base/crypto/signature.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "base/crypto/secret.hpp"

namespace vantiro::base::crypto {
namespace {

// These deleters let unique_ptr and shared_ptr release OpenSSL objects with the matching free
// function, so the early returns below do not leak.
struct PkeyDeleter { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct MdCtxDeleter { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
struct PctxDeleter { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
struct SigDeleter { void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); } };
struct BnDeleter { void operator()(BIGNUM* p) const { BN_free(p); } };
struct BldDeleter { void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); } };
struct ParamDeleter { void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); } };

// Takes ownership of `p`; copies of a key object then share one EVP_PKEY, freed with the last of
// them.
std::shared_ptr<EVP_PKEY> share(EVP_PKEY* p) { return std::shared_ptr<EVP_PKEY>(p, PkeyDeleter{}); }

const EVP_MD* md_of(Digest d) {
    // Fetched once, on first use, and kept for the life of the process. The index is the numeric
    // value of `Digest`, so the order here must follow that enum.
    static const EVP_MD* const mds[3] = {EVP_MD_fetch(nullptr, "SHA256", nullptr),
                                         EVP_MD_fetch(nullptr, "SHA384", nullptr),
                                         EVP_MD_fetch(nullptr, "SHA512", nullptr)};
    return mds[static_cast<int>(d)];
}

KeyFamily family_of(EVP_PKEY* k) {
    if (k == nullptr) return KeyFamily::Other;
    // An RSA key restricted to PSS has an id of its own in OpenSSL and so falls under Other, as do
    // the X25519 and X448 key-agreement keys.
    switch (EVP_PKEY_get_base_id(k)) {
        case EVP_PKEY_RSA: return KeyFamily::Rsa;
        case EVP_PKEY_EC: return KeyFamily::Ec;
        case EVP_PKEY_ED25519: case EVP_PKEY_ED448: return KeyFamily::Okp;
        default: return KeyFamily::Other;
    }
}

bool scheme_fits(SigScheme s, KeyFamily f) {
    switch (s) {
        case SigScheme::RsaPkcs1: case SigScheme::RsaPss: return f == KeyFamily::Rsa;
        case SigScheme::Ecdsa: return f == KeyFamily::Ec;
        case SigScheme::EdDsa: return f == KeyFamily::Okp;
    }
    // Reached only when `s` holds a value outside the enumerators.
    return false;
}

// Byte length of r and s for an EC key (the group order's size).
std::size_t ec_scalar_bytes(EVP_PKEY* k) { return static_cast<std::size_t>((EVP_PKEY_get_bits(k) + 7) / 8); }

bool setup(EVP_MD_CTX* ctx, SigAlg alg, EVP_PKEY* key, bool signing) {
    // Set by the init call and owned by `ctx`, so it must not be freed here.
    EVP_PKEY_CTX* pctx = nullptr;
    // EdDSA hashes internally, and OpenSSL requires a null digest for it.
    const EVP_MD* md = alg.scheme == SigScheme::EdDsa ? nullptr : md_of(alg.digest);
    const int ok = signing ? EVP_DigestSignInit(ctx, &pctx, md, nullptr, key)
                           : EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key);
    if (ok != 1) return false;
    if (alg.scheme == SigScheme::RsaPss) {
        // The padding mode has to come first: OpenSSL accepts the salt length only once PSS is
        // selected. With SHA-256 the salt is 32 bytes, and verification refuses any other length.
        if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1) return false;
        if (EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1) return false;
        if (EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1) return false;
    } else if (alg.scheme == SigScheme::RsaPkcs1) {
        if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
    }
    return true;
}

// A public key of `type` from the parameters collected in `bld`.
std::shared_ptr<EVP_PKEY> import_public_key(const char* type, OSSL_PARAM_BLD* bld) {
    std::unique_ptr<OSSL_PARAM, ParamDeleter> params{OSSL_PARAM_BLD_to_param(bld)};
    std::unique_ptr<EVP_PKEY_CTX, PctxDeleter> ctx{EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr)};
    EVP_PKEY* k = nullptr;
    // The comparison order matters: the null tests stop the chain before a missing context or
    // parameter array is used.
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return share(k);
}

}  // namespace

std::string take_openssl_error() {
    std::string out;
    unsigned long e;
    char buf[256];
    // ERR_get_error removes the oldest entry on each call, so the loop ends with an empty queue
    // and the text runs from first error to last.
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out.empty() ? "unknown OpenSSL error" : out;
}

// --- public keys -----------------------------------------------------------

std::optional<PublicKey> PublicKey::from_spki_der(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    // d2i_PUBKEY moves `p` past what it read, so p short of the end means trailing bytes. In that
    // case `k` is a real key and must be freed; EVP_PKEY_free accepts null for the other case.
    if (k == nullptr || p != der.data() + der.size()) {
        EVP_PKEY_free(k);
        ERR_clear_error();
        return std::nullopt;
    }
    return PublicKey(share(k));
}

std::optional<PublicKey> PublicKey::from_rsa_components(std::span<const std::uint8_t> n,
                                                        std::span<const std::uint8_t> e) {
    if (n.empty() || e.empty()) return std::nullopt;
    std::unique_ptr<BIGNUM, BnDeleter> bn_n{BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr)};
    std::unique_ptr<BIGNUM, BnDeleter> bn_e{BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr)};
    std::unique_ptr<OSSL_PARAM_BLD, BldDeleter> bld{OSSL_PARAM_BLD_new()};
    if (!bn_n || !bn_e || !bld || BN_is_zero(bn_n.get()) || BN_is_zero(bn_e.get())) return std::nullopt;
    // The builder keeps only pointers to the numbers until import_public_key converts it, so bn_n
    // and bn_e must stay alive until then.
    if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
        return std::nullopt;
    }
    auto k = import_public_key("RSA", bld.get());
    if (!k) return std::nullopt;
    return PublicKey(std::move(k));
}

std::optional<PublicKey> PublicKey::from_ec_coordinates(std::string_view curve, std::span<const std::uint8_t> x,
                                                        std::span<const std::uint8_t> y) {
    const char* group = nullptr;
    std::size_t len = 0;
    if (curve == "P-256") { group = "prime256v1"; len = 32; }
    else if (curve == "P-384") { group = "secp384r1"; len = 48; }
    else if (curve == "P-521") { group = "secp521r1"; len = 66; }
    else return std::nullopt;
    // Coordinates must have the full field width, leading zeros included: a 31-byte x for P-256 is
    // refused. P-521 needs (521 + 7) / 8 = 66 bytes.
    if (x.size() != len || y.size() != len) return std::nullopt;
    std::vector<std::uint8_t> point(1 + 2 * len);
    // 0x04 marks the uncompressed form, 0x04 || x || y, which is 65 bytes for P-256. The builder
    // refers to this buffer, so it must outlive the import.
    point[0] = 0x04;
    std::copy(x.begin(), x.end(), point.begin() + 1);
    std::copy(y.begin(), y.end(), point.begin() + 1 + static_cast<long>(len));
    std::unique_ptr<OSSL_PARAM_BLD, BldDeleter> bld{OSSL_PARAM_BLD_new()};
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
        return std::nullopt;
    }
    // Importing the public point decodes it, which checks it against the
    // curve equation.
    auto k = import_public_key("EC", bld.get());
    if (!k) return std::nullopt;
    return PublicKey(std::move(k));
}

KeyFamily PublicKey::family() const { return family_of(key_.get()); }

bool PublicKey::verify(SigAlg alg, std::string_view data, std::span<const std::uint8_t> sig) const {
    if (!key_ || !scheme_fits(alg.scheme, family())) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx{EVP_MD_CTX_new()};
    if (!ctx || !setup(ctx.get(), alg, key_.get(), false)) {
        ERR_clear_error();
        return false;
    }
    // Declared outside the ECDSA branch because `to_check` may point into it until the final
    // verify call.
    std::vector<std::uint8_t> der;
    std::span<const std::uint8_t> to_check = sig;
    if (alg.scheme == SigScheme::Ecdsa) {
        // r and s each take n bytes: 32 for P-256, so a signature of 64, and 66 for P-521, so 132.
        const std::size_t n = ec_scalar_bytes(key_.get());
        if (sig.size() != 2 * n) return false;
        std::unique_ptr<ECDSA_SIG, SigDeleter> es{ECDSA_SIG_new()};
        BIGNUM* r = BN_bin2bn(sig.data(), static_cast<int>(n), nullptr);
        BIGNUM* s = BN_bin2bn(sig.data() + n, static_cast<int>(n), nullptr);
        // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. Until then they are
        // freed by hand; afterwards `es` frees them.
        if (!es || !r || !s || ECDSA_SIG_set0(es.get(), r, s) != 1) {
            BN_free(r);
            BN_free(s);
            return false;
        }
        // The first call only measures. The second writes and advances the pointer it is given,
        // hence the separate `p`.
        const int len = i2d_ECDSA_SIG(es.get(), nullptr);
        if (len <= 0) return false;
        der.resize(static_cast<std::size_t>(len));
        unsigned char* p = der.data();
        i2d_ECDSA_SIG(es.get(), &p);
        to_check = der;
    }
    // The result is 1 for a match, 0 for a mismatch and possibly negative for an error; only 1
    // counts as valid.
    const int ok = EVP_DigestVerify(ctx.get(), to_check.data(), to_check.size(),
                                    reinterpret_cast<const unsigned char*>(data.data()), data.size());
    if (ok != 1) ERR_clear_error();
    return ok == 1;
}

// --- private keys ----------------------------------------------------------

std::optional<PrivateKey> PrivateKey::from_pkcs8_der(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    if (info == nullptr || p != der.data() + der.size()) {
        PKCS8_PRIV_KEY_INFO_free(info);
        ERR_clear_error();
        return std::nullopt;
    }
    // The key is built from `info` without taking it over, so `info` is freed whether or not the
    // conversion worked.
    EVP_PKEY* k = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (k == nullptr) {
        ERR_clear_error();
        return std::nullopt;
    }
    return PrivateKey(share(k));
}

std::optional<PrivateKey> PrivateKey::from_pkcs1_rsa_der(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    // As with the other DER readers, the key must end exactly where the input does.
    if (k == nullptr || p != der.data() + der.size()) {
        EVP_PKEY_free(k);
        ERR_clear_error();
        return std::nullopt;
    }
    return PrivateKey(share(k));
}

KeyFamily PrivateKey::family() const { return family_of(key_.get()); }

bool PrivateKey::sign(SigAlg alg, std::string_view data, std::vector<std::uint8_t>& out, std::string* error) const {
    // The reason is built before the body runs, so take_openssl_error() reads the queue before it
    // is cleared here.
    auto fail = [&](std::string why) {
        if (error) *error = std::move(why);
        ERR_clear_error();
        return false;
    };
    if (!key_) return fail("no key");
    if (!scheme_fits(alg.scheme, family())) return fail("key type does not match the algorithm");
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx{EVP_MD_CTX_new()};
    if (!ctx || !setup(ctx.get(), alg, key_.get(), true)) return fail(take_openssl_error());
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t len = 0;
    // With a null buffer this only reports the largest possible size. An ECDSA signature in DER is
    // often shorter, so the vector is cut to the real length after the second call.
    if (EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1) return fail(take_openssl_error());
    std::vector<std::uint8_t> sig(len);
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, in, data.size()) != 1) return fail(take_openssl_error());
    sig.resize(len);
    if (alg.scheme != SigScheme::Ecdsa) {
        out = std::move(sig);
        return true;
    }
    const unsigned char* p = sig.data();
    std::unique_ptr<ECDSA_SIG, SigDeleter> es{d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()))};
    if (!es) return fail(take_openssl_error());
    const std::size_t n = ec_scalar_bytes(key_.get());
    out.assign(2 * n, 0);
    // BN_bn2binpad pads on the left with zeros, so an r of 31 significant bytes still fills 32 for
    // P-256. It returns -1 when the number needs more than n bytes.
    if (BN_bn2binpad(ECDSA_SIG_get0_r(es.get()), out.data(), static_cast<int>(n)) < 0 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(es.get()), out.data() + n, static_cast<int>(n)) < 0) {
        return fail("ECDSA signature does not fit");
    }
    return true;
}

}  // namespace vantiro::base::crypto
