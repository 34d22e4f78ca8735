// HashingNode: Argon2id password hashes in the PHC string form, checked with
// the string's own settings; BLAKE3, SHA-256 and SHA-512 digests of data with
// an optional salt appended, in lower-case hex.
#include <argon2.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/crypto/base64url.hpp"
#include "base/crypto/secret.hpp"
#include "base/hash/hash.hpp"
#include "base/text/encoding.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/security/security_family.hpp"

namespace vantiro::nodes::security {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// The settings of new hashes.
constexpr std::uint32_t kMemoryKib = 19456;
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kLanes = 1;
// Counted in bytes. In the finished string the 32 bytes take 43 base64 characters, since 256 bits
// at 6 per character round up to 43.
constexpr std::size_t kOutputLen = 32;

// What a stored hash may ask of the process when it is checked: a string
// from outside must not make one check take gigabytes or minutes.
constexpr std::uint32_t kMaxMemoryKib = 262144;  // 256 MiB
constexpr std::uint32_t kMaxPasses = 16;
constexpr std::uint32_t kMaxLanes = 16;

// The salt bounds count characters of the base64 text, not decoded bytes. The Argon2 library's
// minimum of 8 bytes is stricter and is tested after decoding: 8 bytes need 11 characters, so a
// text of 4 to 10 gets past this bound and is turned down later.
constexpr std::size_t kSaltMinChars = 4;
constexpr std::size_t kSaltMaxChars = 64;
// Unlike the salt bounds, these count decoded bytes, so an accepted output field has 14 to 86
// characters.
constexpr std::size_t kOutputMin = 10;
constexpr std::size_t kOutputMax = 64;
constexpr std::size_t kValueMaxChars = 64;
constexpr std::size_t kMaxParams = 127;

// Standard base64 without padding, strict: only the canonical encoding.
std::optional<Bytes> b64_decode(std::string_view text, std::string* reason) {
    // The decoder called below reads the URL alphabet, so '+' and '/' are mapped to '-' and '_'. A
    // '-' or '_' already in the text has to be refused first, or it would pass as a second
    // spelling of the same bytes.
    std::string url(text);
    for (char& c : url) {
        if (c == '-' || c == '_' || c == '=') {
            *reason = "invalid Base64 encoding";
            return std::nullopt;
        }
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    Bytes out;
    base::crypto::Base64Fault fault;
    if (!base::crypto::base64url_decode_into(url, out, &fault)) {
        *reason = fault.bad_length ? "invalid Base64 length" : "invalid Base64 encoding";
        return std::nullopt;
    }
    return out;
}

// Maps the opposite way to b64_decode; the two must stay in step, because argon2_check has to read
// back what argon2id_hash writes.
std::string b64_encode(std::span<const std::uint8_t> bytes) {
    std::string s = base::crypto::base64url_encode(bytes);
    for (char& c : s) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    return s;
}

// Wider than what b64_decode takes: a salt with '-' passes here and fails at decoding. '$', ','
// and '=' are left out, which keeps a value from running into the separators of the string.
bool b64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '.' || c == '-';
}

// "contains invalid character: '{c}'", "value to short", ... for a PHC
// value (salt or parameter value).
std::optional<std::string> value_fault(std::string_view v, std::size_t min_chars, std::size_t max_chars) {
    // Characters are tested before length, so "a#" is reported for its '#' and not for being
    // short. With a minimum of 0, as for parameter values, an empty value passes.
    for (const char c : v) {
        if (!b64_char(c)) return "contains invalid character: '" + std::string(1, c) + "'";
    }
    if (v.size() < min_chars) return std::string("value to short");
    if (v.size() > max_chars) return std::string("value to long");
    return std::nullopt;
}

// The salt stays as text, checked for characters and length but not yet decoded, while the output
// is held as decoded bytes. The two flags record whether each field was present in the string.
struct Phc {
    std::string algorithm;
    std::optional<std::uint32_t> version;
    std::vector<std::pair<std::string, std::string>> params;
    std::string salt;
    Bytes output;
    bool has_salt = false;
    bool has_output = false;
};

bool ident_ok(std::string_view s) {
    if (s.empty() || s.size() > 32) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Accepts one spelling per number: "0" and "19" pass, while "", "019", "+19", "12a" and
// "4294967296" (one above the 32-bit range) give nothing.
std::optional<std::uint32_t> decimal(std::string_view s) {
    std::uint32_t v = 0;
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// The PHC string form: $id[$v=n][$params][$salt[$output]].
std::optional<Phc> parse_phc(std::string_view text, std::string* reason) {
    // Splits at each '$' and keeps empty fields. "$argon2id$v=19$m=19456,t=2,p=1$salt$output"
    // gives six fields; the first is empty, which proves the leading '$', and i walks the others
    // from 1.
    std::vector<std::string_view> fields;
    for (std::size_t at = 0;;) {
        const std::size_t next = text.find('$', at);
        fields.push_back(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
        if (next == std::string_view::npos) break;
        at = next + 1;
    }
    if (fields.size() < 2 || !fields[0].empty()) {
        *reason = "password hash string missing field";
        return std::nullopt;
    }
    Phc phc;
    std::size_t i = 1;
    if (!ident_ok(fields[i])) {
        *reason = "invalid parameter value: value format is invalid";
        return std::nullopt;
    }
    phc.algorithm = std::string(fields[i++]);
    if (i < fields.size() && fields[i].starts_with("v=")) {
        const auto v = decimal(fields[i].substr(2));
        if (!v) {
            *reason = "invalid parameter value: value format is invalid";
            return std::nullopt;
        }
        phc.version = *v;
        ++i;
    }
    // Optional fields are told apart by content. A field counts as parameters if it holds '=',
    // which no valid salt contains, so a string without parameters goes straight on to its salt.
    if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
        std::string_view rest = fields[i++];
        for (std::size_t at = 0;;) {
            const std::size_t comma = rest.find(',', at);
            const std::string_view pair = rest.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
            const std::size_t eq = pair.find('=');
            if (eq == std::string_view::npos || !ident_ok(pair.substr(0, eq))) {
                *reason = "invalid parameter name";
                return std::nullopt;
            }
            const std::string name(pair.substr(0, eq));
            const std::string_view value = pair.substr(eq + 1);
            if (auto fault = value_fault(value, 0, kValueMaxChars)) {
                *reason = "invalid parameter value: " + *fault;
                return std::nullopt;
            }
            if (std::any_of(phc.params.begin(), phc.params.end(), [&](const auto& p) { return p.first == name; })) {
                *reason = "duplicate parameter";
                return std::nullopt;
            }
            // Tested before the append, so 127 parameters are accepted and one more fails.
            if (phc.params.size() == kMaxParams) {
                *reason = "maximum number of parameters reached";
                return std::nullopt;
            }
            phc.params.emplace_back(name, std::string(value));
            if (comma == std::string_view::npos) break;
            at = comma + 1;
        }
    }
    if (i < fields.size()) {
        if (auto fault = value_fault(fields[i], kSaltMinChars, kSaltMaxChars)) {
            *reason = "salt invalid: " + *fault;
            return std::nullopt;
        }
        phc.salt = std::string(fields[i++]);
        phc.has_salt = true;
    }
    if (i < fields.size()) {
        auto out = b64_decode(fields[i++], reason);
        if (!out) return std::nullopt;
        if (out->size() < kOutputMin) {
            *reason = "output size too short, expected at least " + std::to_string(kOutputMin) + " bytes";
            return std::nullopt;
        }
        if (out->size() > kOutputMax) {
            *reason = "output size too long, expected at most " + std::to_string(kOutputMax) + " bytes";
            return std::nullopt;
        }
        phc.output = std::move(*out);
        phc.has_output = true;
    }
    // Even an empty field counts as trailing: a '$' at the end of a complete string adds one and
    // is refused.
    if (i < fields.size()) {
        *reason = "password hash string contains trailing characters";
        return std::nullopt;
    }
    return phc;
}

// Returns the raw hash bytes; the null buffer passed to argon2_hash means the library builds no
// encoded string. Mind the order: this function takes m, t, p, but argon2_hash takes t, m, p, and
// a mix-up would still compile.
std::optional<Bytes> argon2_raw(argon2_type type, std::uint32_t version, std::uint32_t m, std::uint32_t t,
                                std::uint32_t p, std::string_view password, const Bytes& salt, std::size_t out_len,
                                std::string* reason) {
    Bytes out(out_len);
    const int rc = argon2_hash(t, m, p, password.data(), password.size(), salt.data(), salt.size(), out.data(),
                               out.size(), nullptr, 0, type, version);
    if (rc != ARGON2_OK) {
        *reason = rc == ARGON2_SALT_TOO_SHORT ? "salt invalid: value to short" : "cryptographic error";
        return std::nullopt;
    }
    return out;
}

// A given salt is base64 text, not raw characters: "c29tZXNhbHQ" stands for the 8 bytes
// "somesalt", exactly the minimum. The text goes into the result unchanged, so that argon2_check
// decodes the same bytes from it.
NodeOutcome<std::string> argon2id_hash(std::string_view password, const std::optional<std::string>& given_salt) {
    std::string salt_text;
    if (given_salt) {
        // This test also keeps '$' out of the result, where it would split the string into extra
        // fields.
        if (auto fault = value_fault(*given_salt, kSaltMinChars, kSaltMaxChars))
            return base::unexpected(NodeError::execution_failed("invalid salt for argon2id: salt invalid: " + *fault));
        salt_text = *given_salt;
    } else {
        Bytes drawn(16);
        base::os_random(drawn);
        salt_text = b64_encode(drawn);
    }
    std::string reason;
    auto salt = b64_decode(salt_text, &reason);
    // Clearing the salt sends a short one down the same path as one that failed to decode: hashing
    // is skipped and the reason set here reaches the single error return below.
    if (salt && salt->size() < ARGON2_MIN_SALT_LENGTH) {
        reason = "salt invalid: value to short";
        salt.reset();
    }
    std::optional<Bytes> out;
    if (salt) out = argon2_raw(Argon2_id, ARGON2_VERSION_13, kMemoryKib, kPasses, kLanes, password, *salt, kOutputLen, &reason);
    if (!out) return base::unexpected(NodeError::execution_failed("argon2id hashing failed: " + reason));
    // 19 is 0x13, the value of ARGON2_VERSION_13. The literal must change together with the
    // version passed to argon2_raw, or argon2_check would recompute with another version and
    // correct passwords would stop matching.
    return fmt::format("$argon2id$v=19$m={},t={},p={}${}${}", kMemoryKib, kPasses, kLanes, salt_text, b64_encode(*out));
}

// Hashes the password again with the settings and salt of the stored string and compares the
// results. A malformed string, an unknown name or too high a cost is an error, whereas a wrong
// password gives false.
NodeOutcome<bool> argon2_check(std::string_view password, std::string_view stored) {
    std::string reason;
    const auto phc = parse_phc(stored, &reason);
    if (!phc) return base::unexpected(NodeError::execution_failed("invalid argon2id hash format: " + reason));
    auto fail = [](std::string why) {
        return base::unexpected(NodeError::execution_failed("argon2id verification error: " + std::move(why)));
    };
    argon2_type type;
    if (phc->algorithm == "argon2id") type = Argon2_id;
    else if (phc->algorithm == "argon2i") type = Argon2_i;
    else if (phc->algorithm == "argon2d") type = Argon2_d;
    else return fail("unsupported algorithm");
    const std::uint32_t version = phc->version.value_or(19);
    if (version != 16 && version != 19) return fail("invalid algorithm version");
    // A parameter missing from the string takes the value used for new hashes, so changing those
    // constants also changes how such strings are checked.
    std::uint32_t m = kMemoryKib, t = kPasses, p = kLanes;
    for (const auto& [name, value] : phc->params) {
        std::uint32_t* slot = name == "m" ? &m : name == "t" ? &t : name == "p" ? &p : nullptr;
        if (slot == nullptr) {
            // keyid and data are part of the format; nothing else is.
            if (name == "keyid" || name == "data") continue;
            return fail("invalid parameter name");
        }
        const auto v = decimal(value);
        if (!v) return fail("invalid parameter value: value format is invalid");
        *slot = *v;
    }
    // Has to run before argon2_raw, which would allocate m KiB and do the work. It also bounds p
    // for the next test: with p at most 16, 8 * p is at most 128 and cannot overflow.
    if (m > kMaxMemoryKib || t > kMaxPasses || p > kMaxLanes)
        return fail(fmt::format("cost above the limit (m at most {}, t at most {}, p at most {})", kMaxMemoryKib,
                                kMaxPasses, kMaxLanes));
    // Argon2 needs at least 8 KiB for each lane, so p=4 requires m of 32 or more.
    if (t < 1 || p < 1 || m < 8 * p) return fail("invalid parameter value: value to short");
    // A string may end after its parameters and still parse. It holds nothing to compare with, so
    // the answer is false rather than an error.
    if (!phc->has_salt || !phc->has_output) return false;
    auto salt = b64_decode(phc->salt, &reason);
    if (!salt) return fail("salt invalid: value malformed");
    if (salt->size() < ARGON2_MIN_SALT_LENGTH) return fail("salt invalid: value to short");
    // Argon2 mixes the requested length into its result, so the length must be that of the stored
    // output; cutting a longer hash down would give different bytes.
    const auto out = argon2_raw(type, version == 16 ? ARGON2_VERSION_10 : ARGON2_VERSION_13, m, t, p, password, *salt,
                                phc->output.size(), &reason);
    if (!out) return fail(reason);
    return base::crypto::ct_equal(*out, phc->output);
}

// Feeding data and then salt gives the digest of the two joined, so an empty salt leaves the plain
// digest of the data. The context is freed when ctx goes out of scope.
std::string sha2_hex(const EVP_MD* md, std::string_view data, std::string_view salt) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), md, nullptr);
    EVP_DigestUpdate(ctx.get(), data.data(), data.size());
    EVP_DigestUpdate(ctx.get(), salt.data(), salt.size());
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    return base::hex_lower(std::span<const std::uint8_t>(digest, len));
}

// The data digest, or nothing for an unknown algorithm.
std::optional<std::string> data_digest(std::string_view algorithm, std::string_view data, std::string_view salt) {
    // Expects the caller to have dealt with argon2id already; here that name would end as unknown,
    // like any other.
    if (algorithm == "blake3") {
        base::Blake3Hasher h;
        h.update(data);
        h.update(salt);
        return base::hex_lower(h.finalize());
    }
    if (algorithm == "sha256") return sha2_hex(EVP_sha256(), data, salt);
    if (algorithm == "sha512") return sha2_hex(EVP_sha512(), data, salt);
    return std::nullopt;
}

NodeError unknown_algorithm(std::string_view given) {
    return not_one_of("algorithm", "argon2id, blake3, sha256, or sha512", given);
}

NodeOutcome<ValueMap> run(const ValueMap& in, const Value& /*setting*/) {
    auto data = get_required_string(in, "data");
    if (!data) return base::unexpected(std::move(data.error()));
    auto algorithm = get_required_string(in, "algorithm");
    if (!algorithm) return base::unexpected(std::move(algorithm.error()));
    const auto salt = get_optional_string(in, "salt");
    const auto to_verify = get_optional_string(in, "hash_to_verify");
    ValueMap out;
    out.insert_or_assign(std::string_view("algorithm_used"), Value(*algorithm));
    // The presence of hash_to_verify, not its content, selects checking over hashing. For argon2id
    // the salt input is then ignored, because the stored string carries its own.
    if (to_verify) {
        bool matches = false;
        if (*algorithm == "argon2id") {
            auto checked = argon2_check(*data, *to_verify);
            if (!checked) return base::unexpected(std::move(checked.error()));
            matches = *checked;
        } else {
            const auto digest = data_digest(*algorithm, *data, salt.value_or(""));
            if (!digest) return base::unexpected(unknown_algorithm(*algorithm));
            // Compares hex text, not decoded bytes, and the salt given must be the one used when
            // the digest was made.
            matches = base::crypto::ct_equal(std::string_view(*digest), std::string_view(*to_verify));
        }
        out.insert_or_assign(std::string_view("matches"), Value(matches));
        out.insert_or_assign(std::string_view("hash"), Value(*to_verify));
        return out;
    }
    std::string hash;
    if (*algorithm == "argon2id") {
        auto made = argon2id_hash(*data, salt);
        if (!made) return base::unexpected(std::move(made.error()));
        hash = std::move(*made);
    } else {
        auto digest = data_digest(*algorithm, *data, salt.value_or(""));
        if (!digest) return base::unexpected(unknown_algorithm(*algorithm));
        hash = std::move(*digest);
    }
    out.insert_or_assign(std::string_view("hash"), Value(hash));
    // The key is set to an empty Value, so that both outcomes return the same three keys.
    out.insert_or_assign(std::string_view("matches"), Value());
    return out;
}

}  // namespace

// The port names must equal the keys that run reads and writes. The flag after each type marks the
// input as required, matching the get_required_string calls.
SecurityNodeType hashing_node_type() {
    return {
        "HashingNode",
        "Password and data hashing with Argon2id, Blake3, SHA-256/512",
        {"security", "hashing", "argon2", "blake3", "sha256"},
        {port("data", ParamType::of(ParamKind::String), true, {}, "Data to hash"),
         port("algorithm", ParamType::of(ParamKind::String), true, {}, "Hash algorithm: argon2id, blake3, sha256, sha512"),
         port("salt", ParamType::of(ParamKind::String), false, {}, "Salt for password hashing (auto-generated for argon2id)"),
         port("hash_to_verify", ParamType::of(ParamKind::String), false, {}, "Existing hash to verify against")},
        {port("hash", ParamType::of(ParamKind::String), false, {}, "The computed hash"),
         port("algorithm_used", ParamType::of(ParamKind::String), false, {}, "Algorithm that was used"),
         port("matches", ParamType::of(ParamKind::Bool), false, {},
              "Whether verification passed (only if hash_to_verify provided)")},
        std::nullopt,
        {},
        run,
    };
}

}  // namespace vantiro::nodes::security
