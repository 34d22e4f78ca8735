// CertificateNode: one PEM certificate read for its names, validity,
// alternative names, SHA-256 fingerprint and serial number. Nothing is
// verified: no signature, chain, usage or host name.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>

#include "base/crypto/signature.hpp"
#include "base/hash/hash.hpp"
#include "base/text/encoding.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/security/security_family.hpp"

namespace vantiro::nodes::security {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// Turns one PEM certificate into a flat map of readable fields. Control enters at run, which
// decodes the PEM block to DER, has OpenSSL parse the DER, and then passes the borrowed OpenSSL
// objects to small helpers that format names, alternative names, times and the serial number. The
// DER bytes are kept beside the parsed certificate because the fingerprint is taken over them. The
// helpers share no state and return strings or numbers of their own, so nothing in the result
// points into the certificate, which is freed when run returns.
std::string object_name(const ASN1_OBJECT* obj) {
    const int nid = OBJ_obj2nid(obj);
    if (nid != NID_undef) {
        if (const char* sn = OBJ_nid2sn(nid)) return sn;
    }
    char buf[128];
    OBJ_obj2txt(buf, sizeof buf, obj, 1);
    return buf;
}

std::string dotted(const ASN1_OBJECT* obj) {
    char buf[128];
    OBJ_obj2txt(buf, sizeof buf, obj, 1);
    return buf;
}

std::optional<std::string> utf8_of(const ASN1_STRING* s) {
    unsigned char* out = nullptr;
    // OpenSSL allocates the converted text and returns its length, or a negative number on
    // failure. The copy goes by that length, so a zero byte inside the value does not cut it
    // short.
    const int n = ASN1_STRING_to_UTF8(&out, s);
    if (n < 0) return std::nullopt;
    std::string text(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
    return text;
}

// "CN=a, O=b", attributes of one relative name joined by " + ".
std::string name_text(const X509_NAME* name) {
    std::string out;
    int last_set = -1;
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        const auto value = utf8_of(X509_NAME_ENTRY_get_data(e));
        // One attribute that cannot be converted replaces the whole name with this marker, so a
        // partial name is never returned.
        if (!value) return "<X509Error: Invalid X.509 name>";
        // Entries of the same relative name share a set number: sets 0, 1, 1 for C=US, CN=a, OU=b
        // give "C=US, CN=a + OU=b".
        const int set = X509_NAME_ENTRY_set(e);
        if (i > 0) out += set == last_set ? " + " : ", ";
        last_set = set;
        out += object_name(X509_NAME_ENTRY_get_object(e));
        out += '=';
        out += *value;
    }
    return out;
}

std::string ia5(const ASN1_IA5STRING* s) {
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s)));
}

// The union member that is read must be the one g->type selects. Kinds that are not taken apart
// give a fixed placeholder, so they still get an entry in san_entries.
std::string general_name_text(const GENERAL_NAME* g) {
    switch (g->type) {
        case GEN_OTHERNAME: return "OtherName(" + dotted(g->d.otherName->type_id) + ", [...])";
        case GEN_EMAIL: return "RFC822Name(" + ia5(g->d.rfc822Name) + ")";
        case GEN_DNS: return "DNSName(" + ia5(g->d.dNSName) + ")";
        case GEN_X400: return "X400Address(<unparsed>)";
        case GEN_DIRNAME: return "DirectoryName(" + name_text(g->d.directoryName) + ")";
        case GEN_EDIPARTY: return "EDIPartyName(<unparsed>)";
        case GEN_URI: return "URI(" + ia5(g->d.uniformResourceIdentifier) + ")";
        case GEN_IPADD: {
            const auto* bytes = ASN1_STRING_get0_data(g->d.iPAddress);
            std::string out = "IPAddress(";
            for (int i = 0; i < ASN1_STRING_length(g->d.iPAddress); ++i) {
                if (i > 0) out += ':';
                out += base::hex_lower(std::span(bytes + i, 1));
            }
            return out + ")";
        }
        case GEN_RID: return "RegisteredID(" + dotted(g->d.registeredID) + ")";
        default: return "<unknown>";
    }
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian), any year.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March so that the leap day comes last; January and February belong to
    // the year before. 1970-01-01 becomes year 1969 with era 4, yoe 369, doy 306 and doe 135080,
    // and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted by 399 first. Year -1 gives
    // era -1 and yoe 399, which keeps yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// tm counts years from 1900 and months from 0, hence the corrections. The fields are in UTC, and
// the arithmetic does not consult the local time zone as mktime would.
std::int64_t unix_seconds(const ASN1_TIME* t) {
    std::tm tm{};
    ASN1_TIME_to_tm(t, &tm);
    return days_from_civil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)) * 86400 +
           tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

std::string serial_hex(const ASN1_INTEGER* serial) {
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(ASN1_INTEGER_to_BN(serial, nullptr), &BN_free);
    // Zero takes no bytes in a BIGNUM, so without this case it would give an empty string.
    if (!bn || BN_is_zero(bn.get())) return "00";
    // The sign is dropped, so -5 and 5 both print as "05". BN_bn2bin writes no leading zero byte,
    // so serial bytes 00 ff print as "ff".
    BN_set_negative(bn.get(), 0);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), bytes.data());
    return base::hex_lower(bytes);
}

NodeOutcome<ValueMap> run(const ValueMap& in, const Value& /*setting*/) {
    auto operation = get_required_string(in, "operation");
    if (!operation) return base::unexpected(std::move(operation.error()));
    auto pem = get_required_string(in, "certificate");
    if (!pem) return base::unexpected(std::move(pem.error()));
    if (*operation != "parse" && *operation != "validate" && *operation != "check_expiry")
        return base::unexpected(not_one_of("operation", "parse, validate, or check_expiry", *operation));

    // Empties this thread's OpenSSL error queue, so that an error text taken below belongs to this
    // certificate and not to an earlier call.
    ERR_clear_error();
    // The BIO reads pem's own memory without copying it, so pem must stay alive and unchanged
    // while the BIO is in use.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), &BIO_free);
    char* label = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long der_len = 0;
    if (!bio || PEM_read_bio(bio.get(), &label, &header, &der, &der_len) != 1) {
        return base::unexpected(
            NodeError::execution_failed("failed to parse PEM data: " + base::crypto::take_openssl_error()));
    }
    OPENSSL_free(label);
    OPENSSL_free(header);
    std::vector<std::uint8_t> bytes(der, der + der_len);
    OPENSSL_free(der);
    // d2i_X509 moves the pointer it is given past what it has read, so it gets p, and bytes stays
    // whole for the hash.
    const unsigned char* p = bytes.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())), &X509_free);
    if (!cert) {
        return base::unexpected(
            NodeError::execution_failed("failed to parse X.509 DER data: " + base::crypto::take_openssl_error()));
    }

    ValueArray sans;
    for (int i = 0; i < X509_get_ext_count(cert.get()); ++i) {
        X509_EXTENSION* ext = X509_get_ext(cert.get(), i);
        if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_alt_name) continue;
        auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
        // An alternative-name extension that does not decode is passed over, and the rest of the
        // certificate is still reported.
        if (names == nullptr) continue;
        for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j)
            sans.emplace_back(Value(general_name_text(sk_GENERAL_NAME_value(names, j))));
        GENERAL_NAMES_free(names);
    }
    const std::int64_t valid_until = unix_seconds(X509_get0_notAfter(cert.get()));
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Hashes the decoded DER and not the PEM text, so different line wrapping does not change the
    // fingerprint.
    const auto fingerprint = base::sha256(bytes);

    ValueMap out;
    out.insert_or_assign(std::string_view("subject"), Value(name_text(X509_get_subject_name(cert.get()))));
    out.insert_or_assign(std::string_view("issuer"), Value(name_text(X509_get_issuer_name(cert.get()))));
    out.insert_or_assign(std::string_view("valid_from"), Value(unix_seconds(X509_get0_notBefore(cert.get()))));
    out.insert_or_assign(std::string_view("valid_until"), Value(valid_until));
    // The last second still counts as valid: with now equal to valid_until this is false. A
    // certificate whose valid_from lies ahead is not marked as expired either.
    out.insert_or_assign(std::string_view("is_expired"), Value(now > valid_until));
    out.insert_or_assign(std::string_view("san_entries"), Value(std::move(sans)));
    out.insert_or_assign(std::string_view("fingerprint"), Value(base::hex_lower(fingerprint)));
    out.insert_or_assign(std::string_view("serial"), Value(serial_hex(X509_get0_serialNumber(cert.get()))));
    return out;
}

}  // namespace

SecurityNodeType certificate_node_type() {
    std::vector<core::ParamDef> outputs = {
        port("subject", ParamType::of(ParamKind::String)),       port("issuer", ParamType::of(ParamKind::String)),
        port("valid_from", ParamType::of(ParamKind::Integer)),   port("valid_until", ParamType::of(ParamKind::Integer)),
        port("is_expired", ParamType::of(ParamKind::Bool)),      port("san_entries", ParamType::array_of(ParamKind::String)),
        port("fingerprint", ParamType::of(ParamKind::String)),   port("serial", ParamType::of(ParamKind::String))};
    return {
        "CertificateNode",
        "X.509 certificate parsing, validation, and expiry checking",
        {"security", "certificate", "x509", "tls"},
        {port("operation", ParamType::of(ParamKind::String), true, {}, "parse, validate, or check_expiry"),
         port("certificate", ParamType::of(ParamKind::String), true, {}, "PEM-encoded X.509 certificate")},
        std::move(outputs),
        std::vector<core::ParamDef>{port("subject", ParamType::of(ParamKind::String)),
                                    port("issuer", ParamType::of(ParamKind::String)),
                                    port("is_expired", ParamType::of(ParamKind::Bool)),
                                    port("fingerprint", ParamType::of(ParamKind::String))},
        {},
        run,
    };
}

}  // namespace vantiro::nodes::security
