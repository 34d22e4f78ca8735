/*
 * Checks a SAML response against a configured certificate and returns the contents of its one
 * assertion. The XML is parsed, the single assertion and its own signature are located, and the
 * named algorithms are matched against fixed tables. Two links are then proved: the digest ties
 * the assertion to SignedInfo, and the certificate's key ties SignedInfo to its holder. Fields are
 * extracted after both hold. Parsed certificates are shared between calls through a small cache
 * under a mutex.
 */
#include "enterprise/sso/saml_verifier.hpp"

#include <array>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/crypto/mac.hpp"
#include "base/crypto/signature.hpp"
#include "base/text/quote.hpp"
#include "base/text/utf8.hpp"
#include "enterprise/sso/exclusive_c14n.hpp"

namespace vantiro::enterprise::sso {

namespace {

using Kind = SamlVerifyError::Kind;
using base::unexpected;

SamlVerifyError err(Kind k, std::string detail = {}) { return SamlVerifyError(k, std::move(detail)); }

struct NamedDigest {
    std::string_view uri;
    DigestAlgorithm alg;
};
// The complete list of accepted digests; a URI not found here is refused, SHA-1 among them. The
// SHA-384 entry sits in a different namespace from the other two because the standards define it
// there.
constexpr std::array<NamedDigest, 3> k_digests = {{
    {"http://www.w3.org/2001/04/xmlenc#sha256", DigestAlgorithm::Sha256},
    {"http://www.w3.org/2001/04/xmldsig-more#sha384", DigestAlgorithm::Sha384},
    {"http://www.w3.org/2001/04/xmlenc#sha512", DigestAlgorithm::Sha512},
}};

struct NamedSignature {
    std::string_view uri;
    SignatureAlgorithm alg;
};
// The complete list of accepted signature methods. A new entry also needs a case in
// verify_with_idp_certificate, which chooses the scheme, digest and key checks for each one.
constexpr std::array<NamedSignature, 5> k_signatures = {{
    {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256", SignatureAlgorithm::RsaSha256},
    {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha384", SignatureAlgorithm::RsaSha384},
    {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha512", SignatureAlgorithm::RsaSha512},
    {"http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256", SignatureAlgorithm::EcdsaSha256},
    {"http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha384", SignatureAlgorithm::EcdsaSha384},
}};

base::crypto::Digest crypto_digest(DigestAlgorithm a) {
    switch (a) {
        case DigestAlgorithm::Sha256: return base::crypto::Digest::Sha256;
        case DigestAlgorithm::Sha384: return base::crypto::Digest::Sha384;
        case DigestAlgorithm::Sha512: return base::crypto::Digest::Sha512;
    }
    // Reached only for a value outside the enumeration, since each enumerator returns above.
    return base::crypto::Digest::Sha256;
}

// Every pair compared; the outcome read once at the end.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // Also keeps CRYPTO_memcmp from reading past the shorter span. The length of a digest follows
    // from its algorithm and is no secret, so returning early on it reveals nothing.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Walks the whole tree and keeps descending below a match, so an assertion nested inside another
// one, or hidden in some other element, is counted too. The pointers refer into the parsed
// document and are valid as long as it is.
void collect_assertions(const XmlElement& e, std::vector<const XmlElement*>& out) {
    if (e.is_named(k_saml_assertion_ns, "Assertion")) out.push_back(&e);
    for (const auto& c : e.children) {
        if (const auto* ce = c.element()) collect_assertions(*ce, out);
    }
}

// A missing element and a missing Algorithm attribute give the same error. The result is a copy,
// independent of the tree.
SamlResult<std::string> algorithm_of(const XmlElement& parent, std::string_view local) {
    const XmlElement* child = first_child_named(parent, k_xmldsig_ns, local);
    const std::string* alg = child != nullptr ? attribute_value(*child, "Algorithm") : nullptr;
    if (alg == nullptr) return unexpected(err(Kind::MalformedSignature, fmt::format("<ds:{}> has no Algorithm", local)));
    return *alg;
}

// Reads the prefixes that exclusive canonicalization has to treat inclusively. No element or no
// PrefixList gives an empty list. For "xs #default saml" the result is "xs", an empty optional for
// the default namespace, and "saml", in that order.
std::vector<InclusivePrefix> inclusive_prefix_list(const XmlElement& parent) {
    std::vector<InclusivePrefix> out;
    const XmlElement* inc = first_child_named(parent, k_exc_c14n, "InclusiveNamespaces");
    const std::string* list = inc != nullptr ? attribute_value(*inc, "PrefixList") : nullptr;
    if (list == nullptr) return out;
    for (auto piece : base::split_at_white_space(*list)) {
        if (piece == "#default") out.emplace_back(std::nullopt);
        else out.emplace_back(std::string(piece));
    }
    return out;
}

// Looks at direct children only. A Signature deeper in the element stays and is part of the
// digested content.
void remove_enveloped_signatures(XmlElement& e) {
    std::erase_if(e.children, [](const XmlNode& n) {
        const auto* c = n.element();
        return c != nullptr && c->is_named(k_xmldsig_ns, "Signature");
    });
}

// --- certificate ----------------------------------------------------------

struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};

SamlVerifyError parse_error(std::string_view what) {
    return err(Kind::CertificateParse, fmt::format("Parsing Error: {}", what));
}

// The first PEM block's DER body (its label is not examined).
SamlResult<std::vector<std::uint8_t>> read_pem(std::string_view text) {
    constexpr std::string_view begin = "-----BEGIN ";
    const auto b = text.find(begin);
    if (b == std::string_view::npos) return unexpected(parse_error("MissingHeader"));
    // Finds the dashes that close the BEGIN line. The search starts behind the opening marker so
    // that its own dashes do not match, and the 5 added below is the length of the closing run.
    const auto label_end = text.find("-----", b + begin.size());
    if (label_end == std::string_view::npos) return unexpected(parse_error("InvalidHeader"));
    const auto body_start = label_end + 5;
    const auto end = text.find("-----END ", body_start);
    if (end == std::string_view::npos) return unexpected(parse_error("IncompletePEM"));
    std::string body;
    for (char c : text.substr(body_start, end - body_start)) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') body += c;
    }
    auto der = decode_signature_base64(body);
    // The decoder reports a malformed signature, which would point to the response. The fault lies
    // in the configured certificate, so its error is replaced.
    if (!der) return unexpected(parse_error("Base64DecodeError"));
    return std::move(*der);
}

// Seconds since the epoch of an ASN.1 time.
std::optional<std::int64_t> asn1_seconds(const ASN1_TIME* t) {
    std::tm tm{};
    // The null test matters because ASN1_TIME_to_tm takes null to mean the current time, which
    // would turn a missing date into a plausible one.
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
    // The broken-down time is in UTC. timegm reads it that way, whereas mktime would shift it by
    // the local time zone.
    return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace

std::string SamlVerifyError::to_string() const {
    // Kinds whose text is fixed ignore detail_. A new kind without a case here would print the
    // bare detail.
    switch (kind_) {
        case Kind::MalformedXml: return "malformed SAML XML: " + detail_;
        case Kind::PayloadTooLarge: return "SAML payload too large: " + detail_;
        case Kind::AssertionCount: return "expected exactly one SAML assertion, found " + detail_;
        case Kind::NotSigned: return "assertion is not signed (no enveloped <ds:Signature> child)";
        case Kind::MalformedSignature: return "malformed XML signature: " + detail_;
        case Kind::DisallowedAlgorithm: return "disallowed algorithm: " + detail_;
        case Kind::ReferenceNotCovering:
            return "signature reference does not cover the consumed assertion (possible signature-wrapping): " +
                   detail_;
        case Kind::DigestMismatch: return "reference digest mismatch (assertion content was altered after signing)";
        case Kind::CertificateParse: return "IdP certificate parse error: " + detail_;
        case Kind::CertificateValidity: return "IdP certificate is expired or not yet valid";
        case Kind::SignatureInvalid: return "signature verification failed";
        case Kind::NoCertificate: return "no IdP certificate configured; SAML signature cannot be verified";
    }
    return detail_;
}

// The comparison is exact, with no case folding or trimming. The caller turns an empty result into
// a DisallowedAlgorithm error.
std::optional<DigestAlgorithm> digest_algorithm_from_uri(std::string_view uri) {
    for (const auto& d : k_digests) {
        if (d.uri == uri) return d.alg;
    }
    return std::nullopt;
}

std::optional<SignatureAlgorithm> signature_algorithm_from_uri(std::string_view uri) {
    for (const auto& s : k_signatures) {
        if (s.uri == uri) return s.alg;
    }
    return std::nullopt;
}

std::vector<std::uint8_t> compute_digest(DigestAlgorithm alg, std::string_view data) {
    base::crypto::MacBuffer buf{};
    const std::size_t n = base::crypto::digest(crypto_digest(alg), data, buf);
    // The buffer has a fixed size, while n is the length of this digest, so only the first n bytes
    // are copied. Returning more would make the length comparison with DigestValue fail.
    return {buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)};
}

// Strict decoder used for digests, signatures, PEM bodies and posted payloads. It demands full
// padding and zero spare bits, so after removal of white space a byte string has exactly one
// accepted spelling. Empty input gives an empty result.
SamlResult<std::vector<std::uint8_t>> decode_signature_base64(std::string_view text) {
    std::string s;
    s.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto ch = base::utf8_next(text, i);
        // A negative code does not stand for a character; its bytes are kept so that they reach
        // the symbol check instead of vanishing. Offsets in the errors below count in this
        // stripped text, not in the input.
        if (ch.code < 0 || !base::is_white_space(ch.code)) s.append(text.substr(i, ch.end - i));
        i = ch.end;
    }
    auto fail = [](std::string m) { return unexpected(err(Kind::MalformedSignature, "base64: " + m)); };
    auto value_of = [](unsigned char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // At most two '=' count as padding. In "A===" the third one is left among the data and is
    // reported as invalid symbol 61 at offset 1.
    std::size_t pad = 0;
    while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
    const std::size_t data_len = s.size() - pad;
    for (std::size_t i = 0; i < data_len; ++i) {
        if (value_of(static_cast<unsigned char>(s[i])) < 0) {
            return fail(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(s[i]), i));
        }
    }
    // Symbols are checked before the length, so text with both problems reports the symbol. "TWE"
    // fails here with input length 3, and "TQ=" fails with invalid padding.
    if (s.size() % 4 != 0) {
        if (pad > 0) return fail("Invalid padding");
        return fail(fmt::format("Invalid input length: {}", s.size()));
    }
    if (data_len % 4 == 1) return fail("Invalid padding");
    std::vector<std::uint8_t> out;
    out.reserve(data_len / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_len; ++i) {
        // Older bits are shifted out at the top of the 32-bit accumulator. That loses nothing, as
        // fewer than 8 bits are still pending after each round.
        acc = (acc << 6) | static_cast<std::uint32_t>(value_of(static_cast<unsigned char>(s[i])));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    // Bits left over after the last whole byte have to be zero. "TQ==" gives the byte 0x4D and
    // four zero bits; "TR==" would give the same byte but leaves 0001, so it fails with symbol 82
    // at offset 1.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        const std::size_t last = data_len - 1;
        return fail(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(s[last]), last));
    }
    return out;
}

namespace {

// What a verification needs of a certificate, read once per certificate text.
struct ParsedCertificate {
    // Both limits are seconds since the epoch, and both instants themselves lie within the period.
    std::int64_t not_before = 0;
    std::int64_t not_after = 0;
    int key_id = 0;  // EVP_PKEY_RSA, EVP_PKEY_EC or another
    int key_bits = 0;
    std::size_t signature_size = 0;
    // Stays default-constructed if the certificate's key could not be read. Parsing still succeeds
    // then, and verify_with_idp_certificate tests valid() before using it.
    base::crypto::PublicKey key;
};

SamlResult<std::shared_ptr<const ParsedCertificate>> parse_certificate(std::string_view pem) {
    auto der = read_pem(pem);
    if (!der) return unexpected(std::move(der.error()));
    const unsigned char* p = der->data();
    std::unique_ptr<X509, X509Deleter> cert{d2i_X509(nullptr, &p, static_cast<long>(der->size()))};
    // d2i_X509 moves p past what it has read. If p is not at the end, bytes follow the
    // certificate, and such a body is refused as well.
    if (!cert || p != der->data() + der->size()) {
        // OpenSSL queues its errors per thread. Left there, they could be taken for the result of
        // some later, unrelated call.
        ERR_clear_error();
        return unexpected(err(Kind::CertificateParse, "Parsing Error: InvalidCertificate"));
    }
    auto out = std::make_shared<ParsedCertificate>();
    auto nb = asn1_seconds(X509_get0_notBefore(cert.get()));
    auto na = asn1_seconds(X509_get0_notAfter(cert.get()));
    if (!nb || !na) return unexpected(err(Kind::CertificateParse, "Parsing Error: InvalidDate"));
    out->not_before = *nb;
    out->not_after = *na;
    // The get0 call lends the key, which belongs to the certificate, so it is not freed here. The
    // values needed later are copied out because the certificate is released on return.
    if (EVP_PKEY* pkey = X509_get0_pubkey(cert.get())) {
        out->key_id = EVP_PKEY_get_base_id(pkey);
        out->key_bits = EVP_PKEY_get_bits(pkey);
        out->signature_size = static_cast<std::size_t>(EVP_PKEY_get_size(pkey));
        // Has to start as null: that makes i2d_PUBKEY allocate the buffer itself, which is then
        // released with OPENSSL_free.
        unsigned char* spki = nullptr;
        const int spki_len = i2d_PUBKEY(pkey, &spki);
        if (spki_len > 0) {
            if (auto k = base::crypto::PublicKey::from_spki_der({spki, static_cast<std::size_t>(spki_len)})) out->key = *k;
            OPENSSL_free(spki);
        }
    }
    // Clears what a failed key read may have queued, since that failure is not reported from here.
    ERR_clear_error();
    return std::shared_ptr<const ParsedCertificate>(std::move(out));
}

// Reading a certificate costs more than the rest of a verification, and a
// provider checks every response against the same one: the parsed form is
// kept per certificate text (a few texts at most). Its validity period is
// still tested against the clock on every call.
SamlResult<std::shared_ptr<const ParsedCertificate>> certificate_for(std::string_view pem) {
    // The lock is not held while parsing, so a slow parse does not block other callers. Two
    // threads that miss together may both store the same text; a lookup then returns the first of
    // the equal entries.
    static std::mutex mu;
    static std::vector<std::pair<std::string, std::shared_ptr<const ParsedCertificate>>> cache;  // guarded by mu
    constexpr std::size_t k_cache_size = 8;
    {
        std::lock_guard lock(mu);
        for (const auto& [text, parsed] : cache) {
            // The key is the exact text, so the same certificate with different line breaks takes
            // a second entry.
            if (text == pem) return parsed;
        }
    }
    auto parsed = parse_certificate(pem);
    // Failures are not stored, so a bad certificate is parsed again on each call.
    if (!parsed) return parsed;
    std::lock_guard lock(mu);
    // Drops the entry that was added first, whether or not it was used recently. A caller still
    // holding it is unaffected, because the shared pointer keeps the parsed form alive.
    if (cache.size() >= k_cache_size) cache.erase(cache.begin());
    cache.emplace_back(std::string(pem), *parsed);
    return parsed;
}

}  // namespace

// Tests the certificate's period first, then the fit between key and method, and does the
// public-key operation last. A mismatch of key type or size gives the same SignatureInvalid as a
// wrong signature.
SamlResult<base::Unit> verify_with_idp_certificate(std::string_view certificate_pem, SignatureAlgorithm alg,
                                                   std::string_view message, std::span<const std::uint8_t> signature) {
    auto parsed = certificate_for(certificate_pem);
    if (!parsed) return unexpected(std::move(parsed.error()));
    // A reference into the object held by parsed, which has to stay in scope for as long as cert
    // is used.
    const ParsedCertificate& cert = **parsed;

    const auto now = std::chrono::system_clock::now();
    const auto now_s = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
    // The period ends exactly at not_after. With a not_after of 1000, the time 1000.0 is accepted,
    // while 1000.4 has the same whole second and is refused only through this flag.
    const bool fractional = std::chrono::floor<std::chrono::seconds>(now) != now;
    if (now_s < cert.not_before || now_s > cert.not_after || (now_s == cert.not_after && fractional)) {
        return unexpected(err(Kind::CertificateValidity));
    }
    if (!cert.key.valid()) return unexpected(err(Kind::SignatureInvalid));
    // Starting values only: the RSA cases replace the digest, and the ECDSA cases replace both
    // scheme and digest.
    base::crypto::SigAlg sig{base::crypto::SigScheme::RsaPkcs1, base::crypto::Digest::Sha256};
    switch (alg) {
        case SignatureAlgorithm::RsaSha256:
        case SignatureAlgorithm::RsaSha384:
        case SignatureAlgorithm::RsaSha512: {
            // The method comes from the response and the key from the configuration, so they have
            // to be matched before the key is used.
            if (cert.key_id != EVP_PKEY_RSA) return unexpected(err(Kind::SignatureInvalid));
            // An RSA signature is as long as the modulus, so a 2048-bit key requires exactly 256
            // bytes. Keys outside 2048 to 8192 bits are refused whatever the signature.
            if (cert.key_bits < 2048 || cert.key_bits > 8192 || signature.size() != cert.signature_size) {
                return unexpected(err(Kind::SignatureInvalid));
            }
            sig.digest = alg == SignatureAlgorithm::RsaSha256   ? base::crypto::Digest::Sha256
                         : alg == SignatureAlgorithm::RsaSha384 ? base::crypto::Digest::Sha384
                                                                : base::crypto::Digest::Sha512;
            break;
        }
        case SignatureAlgorithm::EcdsaSha256:
        case SignatureAlgorithm::EcdsaSha384: {
            if (cert.key_id != EVP_PKEY_EC) return unexpected(err(Kind::SignatureInvalid));
            // The method fixes the curve: P-256 with SHA-256, P-384 with SHA-384.
            const int want_bits = alg == SignatureAlgorithm::EcdsaSha256 ? 256 : 384;
            if (cert.key_bits != want_bits) return unexpected(err(Kind::SignatureInvalid));
            sig.scheme = base::crypto::SigScheme::Ecdsa;
            sig.digest = want_bits == 256 ? base::crypto::Digest::Sha256 : base::crypto::Digest::Sha384;
            break;
        }
    }
    if (!cert.key.verify(sig, message, signature)) return unexpected(err(Kind::SignatureInvalid));
    return base::Unit{};
}

// Copies the fields out of the assertion by looking at direct children at each level. Whatever is
// missing stays empty or unset, and times stay as text; deciding what is required, and parsing the
// times, is left to the caller. Call it only on an element whose digest and signature have been
// checked.
VerifiedAssertion extract_assertion(const XmlElement& a, std::string_view assertion_id) {
    constexpr auto ns = k_saml_assertion_ns;
    VerifiedAssertion v;
    v.assertion_id = std::string(assertion_id);
    if (const auto* issuer = first_child_named(a, ns, "Issuer")) v.issuer = text_content(*issuer);
    if (const auto* subject = first_child_named(a, ns, "Subject")) {
        if (const auto* nid = first_child_named(*subject, ns, "NameID")) {
            v.name_id = text_content(*nid);
            if (const auto* f = attribute_value(*nid, "Format")) v.name_id_format = *f;
        }
    }
    if (const auto* cond = first_child_named(a, ns, "Conditions")) {
        if (const auto* x = attribute_value(*cond, "NotBefore")) v.not_before = *x;
        if (const auto* x = attribute_value(*cond, "NotOnOrAfter")) v.not_on_or_after = *x;
        for (const auto* ar : child_elements_named(*cond, ns, "AudienceRestriction")) {
            for (const auto* aud : child_elements_named(*ar, ns, "Audience")) v.audiences.push_back(text_content(*aud));
        }
    }
    for (const auto* st : child_elements_named(a, ns, "AttributeStatement")) {
        for (const auto* attr : child_elements_named(*st, ns, "Attribute")) {
            const std::string* name = attribute_value(*attr, "Name");
            if (name == nullptr) continue;
            // Creates the entry even if no AttributeValue follows, so an attribute without values
            // is kept with an empty list. A second Attribute of the same name adds to the same
            // list.
            auto& values = v.attributes[*name];
            for (const auto* val : child_elements_named(*attr, ns, "AttributeValue")) values.push_back(text_content(*val));
        }
    }
    for (const auto* st : child_elements_named(a, ns, "AuthnStatement")) {
        if (const auto* si = attribute_value(*st, "SessionIndex")) {
            v.session_index = *si;
            // The first statement that has a SessionIndex decides; statements without one are
            // passed over.
            break;
        }
    }
    if (const auto* ii = attribute_value(a, "IssueInstant")) v.issue_instant = *ii;
    return v;
}

// Every step before the digest only reads the structure and refuses what is not expected, so the
// hashing and the key operation run on input of one known shape. The assertion returned is the
// same element whose ID the signature's reference names.
SamlResult<VerifiedAssertion> verify_saml_response(std::string_view response, std::string_view idp_certificate) {
    const std::string_view cert = base::trim_white_space(idp_certificate);
    if (cert.empty()) return unexpected(err(Kind::NoCertificate));
    if (response.size() > k_max_saml_response_bytes) {
        return unexpected(err(Kind::PayloadTooLarge, fmt::format("{} bytes exceeds the {}-byte limit", response.size(),
                                                                 k_max_saml_response_bytes)));
    }
    auto parsed = parse_saml_document(response);
    if (auto* pe = std::get_if<XmlParseError>(&parsed)) {
        // Nesting that is too deep is reported as a size problem, since it is a limit that was
        // exceeded rather than a syntax error.
        return unexpected(err(pe->kind == XmlParseError::Kind::TooDeep ? Kind::PayloadTooLarge : Kind::MalformedXml,
                              std::move(pe->message)));
    }
    const XmlElement& root = std::get<XmlElement>(parsed);

    std::vector<const XmlElement*> assertions;
    collect_assertions(root, assertions);
    // Exactly one assertion in the whole document is accepted. With two, the signature could
    // belong to one while the fields were read from the other.
    if (assertions.size() != 1) return unexpected(SamlVerifyError::count(assertions.size()));
    const XmlElement& assertion = *assertions.front();

    const std::string* id = attribute_value(assertion, "ID");
    if (id == nullptr) return unexpected(err(Kind::MalformedSignature, "assertion has no ID attribute"));
    // Only a Signature that is a direct child of the assertion counts. A response signed solely at
    // its root element therefore ends as NotSigned.
    const XmlElement* signature = first_child_named(assertion, k_xmldsig_ns, "Signature");
    if (signature == nullptr) return unexpected(err(Kind::NotSigned));
    const XmlElement* signed_info = first_child_named(*signature, k_xmldsig_ns, "SignedInfo");
    if (signed_info == nullptr) return unexpected(err(Kind::MalformedSignature, "no <ds:SignedInfo>"));

    auto c14n = algorithm_of(*signed_info, "CanonicalizationMethod");
    if (!c14n) return unexpected(std::move(c14n.error()));
    // The code implements exclusive canonicalization alone. Under another method the bytes
    // computed below would differ from those that were signed.
    if (*c14n != k_exc_c14n) return unexpected(err(Kind::DisallowedAlgorithm, "CanonicalizationMethod " + *c14n));

    auto sig_uri = algorithm_of(*signed_info, "SignatureMethod");
    if (!sig_uri) return unexpected(std::move(sig_uri.error()));
    auto sig_alg = signature_algorithm_from_uri(*sig_uri);
    if (!sig_alg) return unexpected(err(Kind::DisallowedAlgorithm, "SignatureMethod " + *sig_uri));

    auto references = child_elements_named(*signed_info, k_xmldsig_ns, "Reference");
    if (references.empty()) return unexpected(err(Kind::MalformedSignature, "no <ds:Reference>"));
    // One reference is enough to cover the assertion. With more, it would be unclear which of them
    // the digest check has to satisfy.
    if (references.size() != 1) return unexpected(err(Kind::MalformedSignature, "expected exactly one <ds:Reference>"));
    const XmlElement& reference = *references.front();

    const std::string* uri = attribute_value(reference, "URI");
    if (uri == nullptr) return unexpected(err(Kind::MalformedSignature, "<ds:Reference> has no URI"));
    // An empty URI would mean the whole document, and one without '#' an outside resource. Neither
    // names the assertion, so both are refused.
    if (uri->empty() || uri->front() != '#') {
        return unexpected(err(Kind::ReferenceNotCovering,
                              fmt::format("URI {} is not a same-document #id reference", base::debug_quoted(*uri))));
    }
    // Ties the signature to the element that is read later. For ID "_a1" the only accepted URI is
    // "#_a1".
    if (std::string_view(*uri).substr(1) != *id) {
        return unexpected(err(Kind::ReferenceNotCovering, fmt::format("URI #{} does not match consumed assertion ID {}",
                                                                      std::string_view(*uri).substr(1), *id)));
    }

    // The transforms are checked and searched for prefixes but not carried out one by one. Removal
    // of the signature and exclusive canonicalization are done below in any case, even if
    // Transforms is absent.
    std::vector<InclusivePrefix> digest_prefixes;
    if (const XmlElement* transforms = first_child_named(reference, k_xmldsig_ns, "Transforms")) {
        for (const auto* t : child_elements_named(*transforms, k_xmldsig_ns, "Transform")) {
            const std::string* alg = attribute_value(*t, "Algorithm");
            if (alg == nullptr) return unexpected(err(Kind::MalformedSignature, "<ds:Transform> has no Algorithm"));
            if (*alg == k_exc_c14n) digest_prefixes = inclusive_prefix_list(*t);
            else if (*alg != k_enveloped_signature) return unexpected(err(Kind::DisallowedAlgorithm, "Transform " + *alg));
        }
    }

    auto digest_uri = algorithm_of(reference, "DigestMethod");
    if (!digest_uri) return unexpected(std::move(digest_uri.error()));
    auto digest_alg = digest_algorithm_from_uri(*digest_uri);
    if (!digest_alg) return unexpected(err(Kind::DisallowedAlgorithm, "DigestMethod " + *digest_uri));

    const XmlElement* digest_value = first_child_named(reference, k_xmldsig_ns, "DigestValue");
    if (digest_value == nullptr) return unexpected(err(Kind::MalformedSignature, "no <ds:DigestValue>"));
    // A digest of the wrong length passes this step and fails later in constant_time_equal as a
    // mismatch.
    auto expected_digest = decode_signature_base64(text_content(*digest_value));
    if (!expected_digest) return unexpected(std::move(expected_digest.error()));

    const XmlElement* signature_value = first_child_named(*signature, k_xmldsig_ns, "SignatureValue");
    if (signature_value == nullptr) return unexpected(err(Kind::MalformedSignature, "no <ds:SignatureValue>"));
    auto signature_bytes = decode_signature_base64(text_content(*signature_value));
    if (!signature_bytes) return unexpected(std::move(signature_bytes.error()));

    // The digest covers the assertion without any of its own signatures.
    XmlElement unsigned_copy = clone_element(assertion);
    // Works on the clone because signed_info and its neighbours point into the original tree.
    // Removing the Signature there would leave those pointers dangling.
    remove_enveloped_signatures(unsigned_copy);
    std::string canonical;
    // Only an estimate to avoid repeated growth; the string can still grow beyond it.
    canonical.reserve(response.size());
    canonicalize_exclusive(unsigned_copy, {}, digest_prefixes, canonical);
    const auto actual_digest = compute_digest(*digest_alg, canonical);
    // Shows that the assertion matches DigestValue, but not yet who wrote that value. That is
    // settled by the signature over SignedInfo, which contains it, so neither check can be left
    // out.
    if (!constant_time_equal(actual_digest, *expected_digest)) return unexpected(err(Kind::DigestMismatch));

    // Separate from digest_prefixes: SignedInfo has its own canonicalization method with its own
    // list. Mixing the two would change the bytes and make valid signatures fail.
    std::vector<InclusivePrefix> signed_info_prefixes;
    if (const auto* cm = first_child_named(*signed_info, k_xmldsig_ns, "CanonicalizationMethod")) {
        signed_info_prefixes = inclusive_prefix_list(*cm);
    }
    std::string canonical_signed_info;
    canonicalize_exclusive(*signed_info, {}, signed_info_prefixes, canonical_signed_info);
    // The signed message is the canonical form of SignedInfo, not the text as received, so
    // differences in namespace placement or attribute order do not matter.
    auto checked = verify_with_idp_certificate(cert, *sig_alg, canonical_signed_info, *signature_bytes);
    if (!checked) return unexpected(std::move(checked.error()));
    // Reads from the original element, not the stripped copy. Its Signature child is still there
    // but is not among the names that extract_assertion looks for.
    return extract_assertion(assertion, *id);
}

}  // namespace vantiro::enterprise::sso
