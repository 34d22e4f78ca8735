/*
 * Reads a PEM public key strictly and decides whether it is an acceptable P-256 or RSA key. Text
 * is split into lines, the two boundary labels are matched and the body is base64-decoded; the
 * resulting DER then passes through parse_spki into the curve or RSA tests. read_tlv consumes the
 * span it is given, so callers detect trailing bytes by testing that the span is empty. The spans
 * and labels passed around are views into the caller's buffers, which must outlive them.
 */
#include "base/crypto/public_key_check.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/text/encoding.hpp"

namespace vantiro::base::crypto {
namespace {

using Bytes = std::span<const std::uint8_t>;

// --- PEM -----------------------------------------------------------------

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// Splits at LF, dropping one CR before it.
std::vector<std::string_view> lines_of(std::string_view s) {
    std::vector<std::string_view> out;
    // The piece after the last LF is pushed too, even when empty, so the result has at least one
    // element and front() and back() are valid on it. "a\r\nb" gives "a" and "b".
    while (true) {
        const auto nl = s.find('\n');
        std::string_view line = s.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        s.remove_prefix(nl + 1);
    }
    return out;
}

constexpr std::string_view k_begin = "-----BEGIN ";
constexpr std::string_view k_end = "-----END ";
constexpr std::string_view k_dashes = "-----";

std::optional<std::string_view> boundary_label(std::string_view line, std::string_view prefix) {
    // The size test keeps the length computed below from wrapping if prefix and closing dashes
    // were to overlap. An empty label is accepted here: "-----BEGIN -----" is exactly 11 + 5
    // characters.
    if (!line.starts_with(prefix) || !line.ends_with(k_dashes) || line.size() < prefix.size() + k_dashes.size()) {
        return std::nullopt;
    }
    return line.substr(prefix.size(), line.size() - prefix.size() - k_dashes.size());
}

// --- DER -----------------------------------------------------------------

struct Tlv {
    std::uint8_t tag = 0;
    Bytes content;
};

// Reads one TLV with a definite, minimally encoded length.
bool read_tlv(Bytes& in, Tlv& out) {
    // Needs the tag and the first length byte. `in` and `out` change only after every check has
    // passed, so a failed read leaves both as they were.
    if (in.size() < 2) return false;
    const std::uint8_t tag = in[0];
    if ((tag & 0x1f) == 0x1f) return false;  // no high tag numbers here
    std::size_t len = in[1];
    std::size_t pos = 2;
    // Long form: the low seven bits count the length bytes that follow. 82 01 0a gives n = 2, len
    // = 0x010a = 266 and pos = 4.
    if (len & 0x80) {
        const std::size_t n = len & 0x7f;
        if (n == 0 || n > 4 || in.size() < 2 + n) return false;
        if (in[2] == 0) return false;  // not minimal
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
        if (len < 0x80) return false;  // should have used the short form
        pos += n;
    }
    // Written as a subtraction so that a huge len cannot overflow pos + len; pos is at most
    // in.size() here.
    if (in.size() - pos < len) return false;
    out.tag = tag;
    out.content = in.subspan(pos, len);
    in = in.subspan(pos + len);
    return true;
}

bool equal(Bytes a, std::initializer_list<std::uint8_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

constexpr std::initializer_list<std::uint8_t> k_oid_ec_public_key = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
constexpr std::initializer_list<std::uint8_t> k_oid_secp256r1 = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
constexpr std::initializer_list<std::uint8_t> k_oid_rsa_encryption = {0x2a, 0x86, 0x48, 0x86, 0xf7,
                                                                      0x0d, 0x01, 0x01, 0x01};

// The spans point into the DER passed to parse_spki, so an Spki is usable only while those bytes
// live.
struct Spki {
    Bytes algorithm;            // OID content
    std::optional<Tlv> params;  // the parameters, when present
    Bytes key;                  // bit string content after the unused-bits byte
    std::uint8_t unused_bits = 0;
};

bool parse_spki(Bytes der, Spki& out) {
    Tlv outer;
    // `der` is this function's own copy of the span, so consuming it does not move the caller's.
    // Exactly one SEQUENCE must fill the input.
    if (!read_tlv(der, outer) || outer.tag != 0x30 || !der.empty()) return false;
    Bytes body = outer.content;
    Tlv alg, bits;
    if (!read_tlv(body, alg) || alg.tag != 0x30) return false;
    if (!read_tlv(body, bits) || bits.tag != 0x03 || !body.empty()) return false;
    Bytes a = alg.content;
    Tlv oid;
    if (!read_tlv(a, oid) || oid.tag != 0x06) return false;
    out.algorithm = oid.content;
    // At most one parameter element is accepted; its tag is left to the callers, because EC and
    // RSA keys expect different ones.
    if (!a.empty()) {
        Tlv p;
        if (!read_tlv(a, p) || !a.empty()) return false;
        out.params = p;
    }
    // The first content byte of a BIT STRING counts its unused bits, so empty content has to be
    // refused before the index below.
    if (bits.content.empty()) return false;
    out.unused_bits = bits.content[0];
    out.key = bits.content.subspan(1);
    return true;
}

// A positive DER INTEGER without redundant leading zero bytes; gives the
// magnitude without its sign byte.
bool read_positive_integer(Bytes& in, Bytes& magnitude) {
    Tlv t;
    if (!read_tlv(in, t) || t.tag != 0x02 || t.content.empty()) return false;
    Bytes c = t.content;
    if (c[0] & 0x80) return false;  // negative
    // A leading zero is allowed only where the next byte would otherwise read as a sign: 00 80
    // gives the magnitude 80, while 00 7f is refused. Zero itself gives an empty magnitude, which
    // bit_length reports as 0.
    if (c[0] == 0) {
        if (c.size() == 1) { magnitude = c.subspan(1); return true; }  // zero
        if (!(c[1] & 0x80)) return false;                             // not minimal
        c = c.subspan(1);
    }
    magnitude = c;
    return true;
}

std::size_t bit_length(Bytes mag) {
    while (!mag.empty() && mag[0] == 0) mag = mag.subspan(1);
    if (mag.empty()) return 0;
    // Whole bytes after the first count 8 each, then the first adds its significant bits: 01 00 01
    // gives 16 + 1 = 17.
    std::size_t bits = (mag.size() - 1) * 8;
    for (std::uint8_t b = mag[0]; b != 0; b >>= 1) ++bits;
    return bits;
}

struct GroupDeleter { void operator()(EC_GROUP* g) const { EC_GROUP_free(g); } };
struct PointDeleter { void operator()(EC_POINT* p) const { EC_POINT_free(p); } };

bool is_p256_point(Bytes point) {
    if (point.empty()) return false;
    // A copy, because the x-only form needs its first byte rewritten before OpenSSL decodes it.
    std::vector<std::uint8_t> enc(point.begin(), point.end());
    switch (point[0]) {
        case 0x02: case 0x03: if (point.size() != 33) return false; break;
        case 0x04: if (point.size() != 65) return false; break;
        case 0x05:  // x only: the point with the even y
            if (point.size() != 33) return false;
            enc[0] = 0x02;
            break;
        default: return false;  // the identity (0x00) included
    }
    // Built on the first call and shared by later ones; initialisation of a local static is
    // thread-safe. If it fails, the null stays and later calls return false as well.
    static const std::unique_ptr<EC_GROUP, GroupDeleter> group{EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)};
    if (!group) return false;
    std::unique_ptr<EC_POINT, PointDeleter> p{EC_POINT_new(group.get())};
    // Checks the coordinates against the field prime, decompression and the
    // curve equation.
    return p && EC_POINT_oct2point(group.get(), p.get(), enc.data(), enc.size(), nullptr) == 1 &&
           EC_POINT_is_at_infinity(group.get(), p.get()) == 0;
}

}  // namespace

std::optional<PemDocument> pem_decode_any(std::string_view text) {
    // Trimming first makes the boundary lines the first and last elements; otherwise a final
    // newline would leave an empty last line.
    const auto lines = lines_of(trim(text));
    if (lines.size() < 2) return std::nullopt;
    const auto begin = boundary_label(lines.front(), k_begin);
    const auto end = boundary_label(lines.back(), k_end);
    if (!begin || !end || *begin != *end) return std::nullopt;
    std::string b64;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        const auto l = lines[i];
        const bool last = i + 2 == lines.size();
        // A body of 100 characters must come as 64 + 36. An empty line is refused wherever it
        // stands.
        if (l.empty() || l.size() > 64 || (!last && l.size() != 64)) return std::nullopt;
        b64 += l;
    }
    auto der = base64_decode(b64);
    if (!der || der->empty()) return std::nullopt;
    // The label is a view into `text`, not a copy, so the caller's text must outlive the document.
    return PemDocument{*begin, std::move(*der)};
}

std::optional<std::vector<std::uint8_t>> pem_decode_strict(std::string_view text, std::string_view label) {
    auto doc = pem_decode_any(text);
    if (!doc || doc->label != label) return std::nullopt;
    return std::move(doc->der);
}

bool is_p256_spki(std::span<const std::uint8_t> der) {
    Spki s;
    if (!parse_spki(der, s)) return false;
    if (!equal(s.algorithm, k_oid_ec_public_key)) return false;
    // The curve must be given by its OID; absent or explicitly spelled-out parameters are refused.
    if (!s.params || s.params->tag != 0x06 || !equal(s.params->content, k_oid_secp256r1)) return false;
    if (s.unused_bits != 0 || s.key.empty()) return false;
    return is_p256_point(s.key);
}

RsaSpkiCheck check_rsa_spki(std::span<const std::uint8_t> der, std::size_t floor_bits) {
    // Default-constructed, so the early returns below report Unreadable with 0 bits.
    RsaSpkiCheck bad;
    Spki s;
    if (!parse_spki(der, s)) return bad;
    if (!equal(s.algorithm, k_oid_rsa_encryption)) return bad;
    if (!s.params || s.params->tag != 0x05 || !s.params->content.empty()) return bad;
    if (s.unused_bits != 0) return bad;
    Bytes k = s.key;
    Tlv seq;
    if (!read_tlv(k, seq) || seq.tag != 0x30 || !k.empty()) return bad;
    Bytes body = seq.content;
    Bytes n, e;
    if (!read_positive_integer(body, n) || !read_positive_integer(body, e) || !body.empty()) return bad;
    const std::size_t nbits = bit_length(n);
    const std::size_t ebits = bit_length(e);
    // The zero test comes first because back() on an empty magnitude is undefined. The last byte
    // is the lowest, so its bit 0 tells odd from even.
    if (nbits == 0 || nbits > 4096 || (n.back() & 1) == 0) return bad;
    if (ebits < 2 || ebits > 33 || (e.back() & 1) == 0) return bad;  // odd, >= 3, < 2^33
    // Fewer bits means a smaller number, so lengths suffice; equal lengths are refused without
    // comparing values.
    if (ebits >= nbits) return bad;  // e < n (e has at most 33 bits)
    // Tested last, so BelowFloor means the key passed all the other checks: a 1024-bit modulus
    // with a floor of 2048 gives BelowFloor and 1024.
    if (nbits < floor_bits) return {RsaSpkiCheck::Kind::BelowFloor, nbits};
    return {RsaSpkiCheck::Kind::Ok, nbits};
}

bool is_p256_public_key_pem(std::string_view pem) {
    auto der = pem_decode_strict(pem, "PUBLIC KEY");
    return der && is_p256_spki(*der);
}

RsaSpkiCheck check_rsa_public_key_pem(std::string_view pem, std::size_t floor_bits) {
    auto der = pem_decode_strict(pem, "PUBLIC KEY");
    if (!der) return {};
    return check_rsa_spki(*der, floor_bits);
}

}  // namespace vantiro::base::crypto
