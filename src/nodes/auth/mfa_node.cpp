// MFANode: TOTP and HOTP codes (HMAC-SHA-1) from a base32 secret, and
// backup codes kept by the caller as BLAKE3 hashes.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/crypto/secret.hpp"
#include "base/hash/hash.hpp"
#include "base/text/utf8.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/auth/auth_family.hpp"

namespace vantiro::nodes::auth {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// Bounds that keep a bad input from turning into a very long search or a
// meaningless code.
constexpr std::uint64_t kMaxWindow = 10;

// Turns the base32 text into key bytes, dropping white space and hyphens and ignoring case, so
// "mzxw 6" and "MZXW-6" are the same secret. Each character adds 5 bits: MZXW6 has 25, which gives
// the 3 bytes of "foo" and one bit left over that is discarded. The padding sign '=' is not in the
// accepted alphabet and is refused.
NodeOutcome<std::vector<std::uint8_t>> decode_secret(const ValueMap& in) {
    auto secret = get_required_string(in, "secret");
    if (!secret) return base::unexpected(std::move(secret.error()));
    std::string kept;
    // Steps by whole UTF-8 characters, so white space outside ASCII is recognized too; ch.end is
    // where the next character starts.
    for (std::size_t i = 0; i < secret->size();) {
        const auto ch = base::utf8_next(*secret, i);
        if (!base::is_white_space(ch.code) && ch.code != '-') kept.append(*secret, i, ch.end - i);
        i = ch.end;
    }
    const std::string upper = unicode_upper(kept);
    std::vector<std::uint8_t> key;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char ch : upper) {
        const auto c = static_cast<unsigned char>(ch);
        std::uint32_t v = 0;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= '2' && c <= '7') v = c - '2' + 26;
        else {
            // The offending byte read as a Latin-1 character.
            std::string shown;
            base::append_utf8(shown, static_cast<char32_t>(c));
            return base::unexpected(
                NodeError::invalid_input("secret", "valid base32 characters", "invalid character '" + shown + "'"));
        }
        // At most 7 bits wait from earlier rounds, so only the low 12 matter and older ones may
        // shift out of the top. For "MZ", 12 and 25 give 12 * 32 + 25 = 409 with 10 bits; 409 >> 2
        // is 102, the byte 'f', and 2 bits remain.
        buffer = (buffer << 5) | v;
        bits += 5;
        if (bits >= 8) {
            key.push_back(static_cast<std::uint8_t>(buffer >> (bits - 8)));
            bits -= 8;
        }
    }
    return key;
}

// The one code generator behind both schemes: HOTP passes the caller's counter, TOTP the number of
// the time step. `digits` must lie in 1..9, which run() checks before it calls.
std::string hotp(const std::vector<std::uint8_t>& key, std::uint64_t counter, std::uint32_t digits) {
    std::array<std::uint8_t, 8> message{};
    // Writes the counter big-endian, lowest byte last: 258 ends in the bytes 1, 2.
    for (int i = 7; i >= 0; --i) {
        message[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter);
        counter >>= 8;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int len = 0;
    // A secret made only of separators decodes to an empty key, whose data() may be null. OpenSSL
    // can take a null key pointer to mean that no key was given, so a real address with length 0
    // is passed instead.
    static const std::uint8_t empty = 0;
    HMAC(EVP_sha1(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()), message.data(), message.size(),
         mac.data(), &len);
    // The low four bits of the last SHA-1 byte choose where to read. The offset is at most 15, so
    // the four bytes end at index 18 at the latest, inside the 20-byte result.
    const std::size_t offset = mac[19] & 0x0f;
    // Clearing the top bit leaves a 31-bit number, so signed and unsigned implementations agree on
    // the remainder.
    const std::uint32_t bin = (std::uint32_t(mac[offset] & 0x7f) << 24) | (std::uint32_t(mac[offset + 1]) << 16) |
                              (std::uint32_t(mac[offset + 2]) << 8) | std::uint32_t(mac[offset + 3]);
    std::uint32_t modulus = 1;
    // Nine digits give 1,000,000,000, which still fits in 32 bits; a tenth would overflow.
    for (std::uint32_t i = 0; i < digits; ++i) modulus *= 10;
    // Pads with zeros to the full width: 1,234,000,042 with six digits leaves 42 and becomes
    // "000042". Codes are compared as text, so the zeros count.
    return fmt::format("{:0{}}", bin % modulus, digits);
}

bool same_code(std::string_view a, std::string_view b) { return base::crypto::ct_equal(a, b); }

std::uint32_t random_backup_code() {
    // Uniform over 10,000,000..99,999,999 by rejection.
    constexpr std::uint32_t span = 90'000'000;
    // The largest multiple of span that fits, 47 * 90,000,000 = 4,230,000,000. Higher draws, about
    // 1.5 percent, are thrown away, because keeping them would make the lower codes slightly more
    // frequent.
    constexpr std::uint32_t limit = UINT32_MAX - UINT32_MAX % span;
    for (;;) {
        std::uint32_t v = 0;
        base::os_random(std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof v));
        if (v < limit) return 10'000'000 + v % span;
    }
}

// Checks the numbers the chosen mode uses, then serves the backup modes, which need no secret, and
// after them the HOTP and TOTP modes. Nothing is kept between runs: counters and backup hashes
// come from the caller and go back to it.
NodeOutcome<ValueMap> run(const ValueMap& in) {
    const std::string mode = get_optional_string(in, "mode").value_or("totp_validate");
    const std::int64_t digits_in = get_optional_integer(in, "digits").value_or(6);
    const std::int64_t period_in = get_optional_integer(in, "period").value_or(30);
    if (mode != "totp_validate" && mode != "totp_generate" && mode != "hotp_validate" && mode != "backup_generate" &&
        mode != "backup_validate")
        return base::unexpected(NodeError::invalid_input(
            "mode", "totp_validate, totp_generate, hotp_validate, backup_generate, or backup_validate", mode));
    // Digits matter only where a code is computed, so a backup mode does not fail over a value it
    // never uses.
    const bool uses_code = mode == "totp_validate" || mode == "totp_generate" || mode == "hotp_validate";
    if (uses_code && (digits_in < 1 || digits_in > 9))
        return base::unexpected(NodeError::invalid_input("digits", "between 1 and 9", std::to_string(digits_in)));
    // The period is a divisor further down, so zero must be stopped here.
    if (mode.starts_with("totp") && period_in < 1)
        return base::unexpected(NodeError::invalid_input("period", "at least 1", std::to_string(period_in)));
    const auto digits = static_cast<std::uint32_t>(digits_in);
    const auto period = static_cast<std::uint64_t>(period_in);
    ValueMap out;

    if (mode == "backup_generate") {
        ValueArray codes, hashes;
        // The two arrays run in parallel: the hash at index i belongs to the code at index i. The
        // plain codes appear only in this result.
        for (int i = 0; i < 10; ++i) {
            const std::string code = std::to_string(random_backup_code());
            hashes.emplace_back(Value(blake3_hex(code)));
            codes.emplace_back(Value(code));
        }
        out.insert_or_assign(std::string_view("backup_codes"), Value(std::move(codes)));
        out.insert_or_assign(std::string_view("backup_hashes"), Value(std::move(hashes)));
        return out;
    }
    if (mode == "backup_validate") {
        auto code = get_required_string(in, "code");
        if (!code) return base::unexpected(std::move(code.error()));
        const Value* list = in.find("backup_hashes");
        if (list == nullptr || !list->is_array()) return base::unexpected(NodeError::missing_input("backup_hashes"));
        const std::string hash = blake3_hex(*code);
        bool valid = false;
        // Goes through the whole list without stopping at a match; entries that are not strings
        // are skipped. The list itself is not changed, so striking out a used hash is up to the
        // caller.
        for (const Value& v : list->as_array())
            if (v.is_string() && same_code(v.as_string(), hash)) valid = true;
        out.insert_or_assign(std::string_view("valid"), Value(valid));
        return out;
    }

    auto key = decode_secret(in);
    if (!key) return base::unexpected(std::move(key.error()));
    if (mode == "hotp_validate") {
        auto code = get_required_string(in, "code");
        if (!code) return base::unexpected(std::move(code.error()));
        const auto counter = get_optional_integer(in, "counter");
        if (!counter) return base::unexpected(NodeError::missing_input("counter"));
        // Tests exactly the given counter, with no look-ahead to later ones.
        const bool valid = same_code(hotp(*key, static_cast<std::uint64_t>(*counter), digits), *code);
        out.insert_or_assign(std::string_view("valid"), Value(valid));
        // Returned for a match and a mismatch alike; `valid` tells the two apart.
        out.insert_or_assign(std::string_view("next_counter"), Value(*counter + 1));
        return out;
    }
    // Stays empty for totp_generate, which returns before the comparison loop reads it.
    std::optional<std::string> code;
    std::uint64_t window = 1;
    if (mode == "totp_validate") {
        auto given = get_required_string(in, "code");
        if (!given) return base::unexpected(std::move(given.error()));
        code = std::move(*given);
        if (const auto w = get_optional_integer(in, "window")) {
            // The cap limits the search to 21 codes, ten steps either side of the current one.
            if (*w < 0 || static_cast<std::uint64_t>(*w) > kMaxWindow)
                return base::unexpected(NodeError::invalid_input("window", "between 0 and 10", std::to_string(*w)));
            window = static_cast<std::uint64_t>(*w);
        }
    }
    const std::int64_t now = unix_now();
    // A clock set before 1970 counts as 0 and does not turn into a huge unsigned number.
    const auto t = static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0));
    const std::uint64_t step = t / period;
    // At t = 100 with a period of 30 the step is 3 and 20 seconds remain. On a boundary such as t
    // = 90 the answer is 30, never 0.
    out.insert_or_assign(std::string_view("time_remaining"), Value(static_cast<std::int64_t>(period - t % period)));
    if (mode == "totp_generate") {
        out.insert_or_assign(std::string_view("code"), Value(hotp(*key, step, digits)));
        return out;
    }
    bool valid = false;
    // Accepts neighbouring steps to allow for clock drift: step 3 with window 1 tries 2, 3 and 4.
    // When the step is smaller than the window the search starts at 0, since the unsigned
    // subtraction would wrap.
    for (std::uint64_t s = step >= window ? step - window : 0; s <= step + window; ++s) {
        if (same_code(hotp(*key, s, digits), *code)) {
            valid = true;
            break;
        }
    }
    out.insert_or_assign(std::string_view("valid"), Value(valid));
    return out;
}

}  // namespace

// Ties the port descriptions to run(). The defaults they mention are set in run(), which also
// decides the outputs each mode fills.
std::unique_ptr<core::NodeFactory> make_mfa_factory() {
    return make_simple_factory(
        {"MFANode",
         "TOTP/HOTP multi-factor authentication (RFC 6238/4226) with backup codes",
         {"auth", "mfa", "totp", "hotp", "2fa", "security"},
         {port("mode", ParamType::of(ParamKind::String), false, {},
               "Mode: totp_validate, totp_generate, hotp_validate, backup_generate, backup_validate"),
          port("secret", ParamType::of(ParamKind::String), true, {}, "Base32-encoded shared secret"),
          port("code", ParamType::of(ParamKind::String), false, {}, "OTP code to validate"),
          port("window", ParamType::of(ParamKind::Integer), false, {}, "Time window tolerance (default 1)"),
          port("counter", ParamType::of(ParamKind::Integer), false, {}, "HOTP counter value"),
          port("digits", ParamType::of(ParamKind::Integer), false, {}, "Number of OTP digits (default 6)"),
          port("period", ParamType::of(ParamKind::Integer), false, {}, "TOTP period in seconds (default 30)"),
          port("backup_hashes", ParamType::array_of(ParamKind::String), false, {},
               "Array of blake3 hashes of valid backup codes")},
         {port("valid", ParamType::of(ParamKind::Bool), false, {}, "Whether the code is valid"),
          port("time_remaining", ParamType::of(ParamKind::Integer), false, {}, "Seconds until next TOTP rotation"),
          port("next_counter", ParamType::of(ParamKind::Integer), false, {}, "Next HOTP counter value"),
          port("code", ParamType::of(ParamKind::String), false, {}, "Generated OTP code"),
          port("backup_codes", ParamType::array_of(ParamKind::String), false, {}, "Generated backup codes"),
          port("backup_hashes", ParamType::array_of(ParamKind::String), false, {}, "Blake3 hashes of generated backup codes")},
         std::nullopt,
         std::nullopt},
        run);
}

}  // namespace vantiro::nodes::auth
