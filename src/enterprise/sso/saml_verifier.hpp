#pragma once
// The SAML response signature verifier. It trusts one configured IdP
// certificate and accepts only the signature shape an assertion needs: one
// assertion in the whole document, an enveloped signature directly under it,
// exactly one reference, naming the assertion by its ID, exclusive
// canonicalisation, and the digest and signature methods of the tables below.
// Everything else is refused with a message naming the failed check.
// Stateless: it does not notice a response posted twice (the service-provider
// flow keeps a replay cache).
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "enterprise/sso/xml_document.hpp"

namespace vantiro::enterprise::sso {

inline constexpr std::string_view k_saml_assertion_ns = "urn:oasis:names:tc:SAML:2.0:assertion";
inline constexpr std::string_view k_xmldsig_ns = "http://www.w3.org/2000/09/xmldsig#";
inline constexpr std::string_view k_exc_c14n = "http://www.w3.org/2001/10/xml-exc-c14n#";
inline constexpr std::string_view k_enveloped_signature = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
inline constexpr std::size_t k_max_saml_response_bytes = 1'048'576;

class SamlVerifyError {
public:
    enum class Kind : std::uint8_t {
        MalformedXml,
        PayloadTooLarge,
        AssertionCount,
        NotSigned,
        MalformedSignature,
        DisallowedAlgorithm,
        ReferenceNotCovering,
        DigestMismatch,
        CertificateParse,
        CertificateValidity,
        SignatureInvalid,
        NoCertificate,
    };
    explicit SamlVerifyError(Kind k, std::string detail = {}) : kind_(k), detail_(std::move(detail)) {}
    static SamlVerifyError count(std::size_t n) { return SamlVerifyError(Kind::AssertionCount, std::to_string(n)); }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    std::string to_string() const;

private:
    Kind kind_;
    std::string detail_;
};

template <class T>
using SamlResult = base::Result<T, SamlVerifyError>;

// The signed assertion's content, texts as written (times unparsed).
struct VerifiedAssertion {
    std::string assertion_id;
    std::string issuer;
    std::string name_id;
    std::vector<std::string> audiences;
    std::optional<std::string> issue_instant;
    std::optional<std::string> name_id_format;
    std::optional<std::string> not_before;
    std::optional<std::string> not_on_or_after;
    std::optional<std::string> session_index;
    std::map<std::string, std::vector<std::string>> attributes;  // by name, bytewise
};

enum class DigestAlgorithm : std::uint8_t { Sha256, Sha384, Sha512 };
enum class SignatureAlgorithm : std::uint8_t { RsaSha256, RsaSha384, RsaSha512, EcdsaSha256, EcdsaSha384 };

std::optional<DigestAlgorithm> digest_algorithm_from_uri(std::string_view uri);
std::optional<SignatureAlgorithm> signature_algorithm_from_uri(std::string_view uri);
std::vector<std::uint8_t> compute_digest(DigestAlgorithm alg, std::string_view data);

// Reads the PEM certificate, checks its validity period against the clock
// (both ends inclusive), matches its key to the method and checks the
// signature over `message`.
SamlResult<base::Unit> verify_with_idp_certificate(std::string_view certificate_pem, SignatureAlgorithm alg,
                                                   std::string_view message, std::span<const std::uint8_t> signature);

// Base64 (standard alphabet, canonical padding) after removing white space.
SamlResult<std::vector<std::uint8_t>> decode_signature_base64(std::string_view text);

VerifiedAssertion extract_assertion(const XmlElement& assertion, std::string_view assertion_id);

SamlResult<VerifiedAssertion> verify_saml_response(std::string_view response, std::string_view idp_certificate);

}  // namespace vantiro::enterprise::sso
