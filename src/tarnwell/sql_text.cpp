/*
 * Reads SQL and URLs byte by byte with small scanners instead of a parser, and keeps no state
 * between calls. Quoting rests on the identifier check, and the name and statement fingerprints
 * share one hash. Three separate scanners look for parameters, each with its own idea of what to
 * step over, so they are not interchangeable. The cast scanner takes its type names through the
 * same normalizing lookup that callers can use directly.
 */
#include "tarnwell/sql_text.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "base/hash/hash.hpp"

namespace vantiro::tarnwell {

namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool word_char(char c) { return ascii_letter(c) || ascii_digit(c) || c == '_'; }

// Changing the key, the closing byte or the cut to 32 bits changes every fingerprint. At 32 bits
// different texts can collide, so equal fingerprints do not prove equal texts.
std::uint32_t fingerprint_hash(std::string_view text) {
    base::SipHasher13 h(0, 0);
    h.write(text);
    const std::uint8_t end = 0xFF;
    h.write(std::span<const std::uint8_t>(&end, 1));
    return static_cast<std::uint32_t>(h.finish());
}

// Unicode white space as UTF-8: the ASCII ones, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. Returns its length
// in bytes at `i`, or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
    // The caller must pass i below the size; this read is not checked.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // Past the end this yields 0, which matches no continuation byte, so a sequence cut off by the
    // end of the text is not taken for white space.
    auto byte = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
    if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;
    if (c == 0xE2 && byte(1) == 0x80 && ((byte(2) >= 0x80 && byte(2) <= 0x8A) || byte(2) == 0xA8 || byte(2) == 0xA9 || byte(2) == 0xAF)) return 3;
    if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;
    if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;
    return 0;
}

// Only A to Z change. Bytes of multi-byte characters pass through untouched and the locale plays
// no part.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

bool is_valid_sql_identifier(std::string_view name) noexcept {
    // The first character has a stricter rule than the rest: "a1" passes, "1a" fails here.
    if (name.empty() || !(ascii_letter(name[0]) || name[0] == '_')) return false;
    for (char c : name) {
        if (!word_char(c)) return false;
    }
    return true;
}

base::Result<base::Unit, TarnWellError> validate_sql_identifier(std::string_view name) {
    using K = TarnWellErrorKind;
    // The order of the tests decides the message: a 70-byte name with a blank in it is reported as
    // too long, not as having invalid characters. A name of 63 bytes passes, one of 64 fails.
    if (name.empty()) return base::unexpected(TarnWellError::make(K::InvalidIdentifier, "SQL identifier must not be empty"));
    if (name.size() > 63) {
        return base::unexpected(TarnWellError::make(
            K::InvalidIdentifier,
            fmt::format("SQL identifier exceeds maximum length of {} characters (got {} characters)", 63, name.size())));
    }
    if (!is_valid_sql_identifier(name)) {
        return base::unexpected(TarnWellError::make(
            K::InvalidIdentifier, "SQL identifier contains invalid characters (must match [a-zA-Z_][a-zA-Z0-9_]*)"));
    }
    return base::Unit{};
}

base::Result<std::string, TarnWellError> quote_sql_identifier(std::string_view name, Dialect dialect) {
    // Validation lets the name be wrapped as it stands: no quote character can be inside it, so
    // none has to be doubled.
    if (auto ok = validate_sql_identifier(name); !ok) return base::unexpected(std::move(ok).error());
    const char q = dialect == Dialect::MySql ? '`' : '"';
    std::string out;
    out.reserve(name.size() + 2);
    out += q;
    out += name;
    out += q;
    return out;
}

std::string identifier_fingerprint(std::string_view name) {
    // The hash is padded with zeros to eight digits: 0x1f prints as 0000001f.
    return fmt::format("len={}+h={:08x}", name.size(), fingerprint_hash(name));
}

// Leading white space is skipped for the keyword only; length and hash cover the whole text. For "
// select 1" the word spans bytes 2 to 8, giving SELECT with len=10.
std::string sql_fingerprint(std::string_view sql) {
    std::size_t i = 0;
    while (i < sql.size()) {
        const std::size_t w = white_space_at(sql, i);
        if (w == 0) break;
        i += w;
    }
    std::size_t j = i;
    while (j < sql.size() && white_space_at(sql, j) == 0) ++j;
    std::string keyword(sql.substr(i, j - i));
    for (char& c : keyword) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (keyword.empty()) keyword = "<empty>";
    return fmt::format("sql={}+len={}+h={:08x}", keyword, sql.size(), fingerprint_hash(sql));
}

std::string database_fingerprint(std::string_view url) {
    std::string_view scheme, rest;
    if (const auto sep = url.find("://"); sep != std::string_view::npos) {
        scheme = url.substr(0, sep);
        rest = url.substr(sep + 3);
    } else if (const auto colon = url.find(':'); colon != std::string_view::npos) {
        scheme = url.substr(0, colon);
        rest = url.substr(colon + 1);
    } else {
        // Without a colon the whole text becomes the scheme and the rest stays empty.
        scheme = url;
    }
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    if (const auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
    if (const auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
    // Only the scheme is lower-cased, so locations that differ in case get different fingerprints.
    std::string identity = lower_ascii(scheme) + "://" + std::string(rest);
    // The rest was cut after its last "@", so one still present comes from the scheme part, as in
    // "user@host" with no colon.
    if (identity.find('@') != std::string::npos) return "db_unnormalizable";
    // Sixteen hex digits keep the first 64 bits of the digest.
    return "db" + base::sha256_hex(identity).substr(0, 16);
}

std::string cache_namespace_for_url(std::string_view url) {
    const auto sep = url.find("://");
    std::string_view scheme, rest;
    if (sep != std::string_view::npos) {
        scheme = url.substr(0, sep);
        rest = url.substr(sep + 3);
    } else if (const auto colon = url.find(':'); colon != std::string_view::npos) {
        scheme = url.substr(0, colon);
        rest = url.substr(colon + 1);
    } else {
        // Unlike the fingerprint above, a text without a colon is refused here.
        return "db_unnormalizable";
    }
    if (scheme.empty()) return "db_unnormalizable";
    // An accepted scheme holds only letters, digits, "+", "-" and ".", so "@" or a blank in it
    // ends in the fallback name.
    for (char c : scheme) {
        if (!(ascii_letter(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.')) return "db_unnormalizable";
    }
    // The authority is cut off before "@" is looked for, so an "@" in the path stays. A rest of
    // "u:p@Host/db?x=1" splits into "u:p@Host" and "/db?x=1", which become "Host" and "/db".
    const auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    // substr throws when its start is past the end, so npos needs its own case here; as a length,
    // in the line above, it just means the whole rest.
    std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (const auto q = tail.find_first_of("?#"); q != std::string_view::npos) tail = tail.substr(0, q);
    return lower_ascii(scheme) + "://" + std::string(authority) + std::string(tail);
}

std::string PlaceholderLimitError::to_string() const {
    return fmt::format("SQL exceeds Postgres `?` placeholder limit (count={}, max={})", count, max);
}

base::Result<std::string, PlaceholderLimitError> translate_placeholders(std::string_view s, Dialect dialect) {
    if (dialect != Dialect::Postgres || s.find('?') == std::string_view::npos) return std::string(s);
    std::string out;
    // A guess at the room the added digits need; the string still grows if it is too small.
    out.reserve(s.size() + s.size() / 16);
    std::size_t counter = 1;
    const std::size_t n = s.size();
    std::size_t i = 0;
    // Copies from the opening quote through the closing one. A doubled quote is part of the
    // content, so in 'it''s ?' the mark stays inside the string. Without a closing quote
    // everything to the end is copied.
    auto copy_quoted = [&](char q) {
        out += s[i++];
        while (i < n) {
            if (s[i] == q) {
                if (i + 1 < n && s[i + 1] == q) {
                    out += q;
                    out += q;
                    i += 2;
                    continue;
                }
                out += s[i++];
                return;
            }
            out += s[i++];
        }
    };
    while (i < n) {
        const char c = s[i];
        if (c == '"' || c == '\'') {
            copy_quoted(c);
        } else if (c == '$' && i + 1 < n && (s[i + 1] == '$' || ascii_letter(s[i + 1]) || s[i + 1] == '_')) {
            // Walks over the tag name, which is empty for "$$". Parameters such as "$1" never get
            // here, because a digit after the dollar fails the test above.
            std::size_t j = i + 1;
            while (j < n && word_char(s[j])) ++j;
            if (j < n && s[j] == '$') {
                // The tag includes both dollars and only the same tag closes the body: "$a$ ? $b$
                // ? $a$" is a single body. An unclosed one runs to the end of the text.
                const std::string_view tag = s.substr(i, j + 1 - i);
                const auto close = s.find(tag, j + 1);
                const std::size_t end = close == std::string_view::npos ? n : close + tag.size();
                out.append(s.substr(i, end - i));
                i = end;
            } else {
                // No second dollar followed, so this is no tag: only the dollar is copied and
                // scanning resumes right after it.
                out += c;
                ++i;
            }
        } else if (c == '-' && i + 1 < n && s[i + 1] == '-') {
            const auto nl = s.find('\n', i);
            const std::size_t end = nl == std::string_view::npos ? n : nl + 1;
            out.append(s.substr(i, end - i));
            i = end;
        } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            const auto close = s.find("*/", i + 2);
            const std::size_t end = close == std::string_view::npos ? n : close + 2;
            out.append(s.substr(i, end - i));
            i = end;
        } else if (c == '?') {
            // counter is the number about to be written: the 65535th mark passes and the next one
            // fails with count=65536. The scan stops there, so count is not the total in the
            // statement.
            if (counter > kMaxPostgresPlaceholders) {
                return base::unexpected(PlaceholderLimitError{counter, kMaxPostgresPlaceholders});
            }
            out += '$';
            // "a = ? AND b = '?' AND c = ?" becomes "a = $1 AND b = '?' AND c = $2".
            out += std::to_string(counter++);
            ++i;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

base::Result<std::string, TarnWellError> translate_placeholders_or_error(std::string_view sql, Dialect dialect) {
    auto r = translate_placeholders(sql, dialect);
    if (!r) return base::unexpected(TarnWellError::query_build(r.error().to_string()));
    return std::move(*r);
}

std::string qmark_to_dollar_placeholders(std::string_view s, Dialect dialect) {
    if (dialect != Dialect::Postgres) return std::string(s);
    std::string out;
    out.reserve(s.size() + 32);
    // Counts from 0 and is raised before use, so the first mark is $1. No upper limit is applied
    // here.
    std::size_t counter = 0;
    bool inside = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (inside) {
            out += c;
            if (c == '\'') {
                // Both halves of a doubled quote are consumed at once; otherwise the second would
                // be read as opening a new string.
                if (i + 1 < s.size() && s[i + 1] == '\'') {
                    out += s[++i];
                } else {
                    inside = false;
                }
            }
        } else if (c == '?') {
            out += '$';
            out += std::to_string(++counter);
        } else {
            out += c;
            if (c == '\'') inside = true;
        }
    }
    return out;
}

std::string normalize_type_name(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    bool pending_space = false;
    while (i < text.size()) {
        if (const std::size_t w = white_space_at(text, i)) {
            // The blank is owed, not written: it appears only when another character follows.
            // Leading and trailing white space thus vanish, and "  Double \t PRECISION " gives
            // "double precision".
            pending_space = !out.empty();
            i += w;
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        char c = text[i++];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out += c;
    }
    return out;
}

std::optional<CastHint> cast_hint_for_type_name(std::string_view text) {
    // The size must match the number of rows. With fewer rows the rest would be empty names paired
    // with the first hint, and a blank text would match them.
    static const std::array<std::pair<std::string_view, CastHint>, 27> table = {{
        {"double precision", CastHint::Float8}, {"float8", CastHint::Float8},
        {"real", CastHint::Float4}, {"float4", CastHint::Float4}, {"float", CastHint::Float4},
        {"int", CastHint::Int4}, {"int4", CastHint::Int4}, {"integer", CastHint::Int4},
        {"int8", CastHint::Int8}, {"bigint", CastHint::Int8},
        {"int2", CastHint::Int2}, {"smallint", CastHint::Int2},
        {"bool", CastHint::Bool}, {"boolean", CastHint::Bool},
        {"text", CastHint::Text}, {"char", CastHint::Text}, {"varchar", CastHint::Text}, {"character", CastHint::Text},
        {"character varying", CastHint::Text},
        {"bytea", CastHint::Bytes}, {"blob", CastHint::Bytes},
        {"json", CastHint::Json}, {"jsonb", CastHint::Json},
        {"uuid", CastHint::Uuid},
        {"timestamp", CastHint::Timestamp}, {"timestamptz", CastHint::Timestamp},
        {"date", CastHint::Date},
    }};
    const std::string name = normalize_type_name(text);
    // The spelled-out forms map to the same hint whether or not they carry a zone.
    if (name == "timestamp with time zone" || name == "timestamp without time zone") return CastHint::Timestamp;
    for (const auto& [n, hint] : table) {
        if (n == name) return hint;
    }
    return std::nullopt;
}

std::vector<std::optional<CastHint>> parse_sql_cast_hints(std::string_view s) {
    std::vector<std::optional<CastHint>> hints;
    const std::size_t n = s.size();
    std::size_t i = 0;
    auto skip_blanks = [&](std::size_t k) {
        while (k < n && (s[k] == ' ' || s[k] == '\t')) ++k;
        return k;
    };
    while (i < n) {
        const char c = s[i];
        if (c == '"') {
            // A doubled quote needs no case of its own: the first closes the name, and the second
            // opens another that the next search closes.
            const auto close = s.find('"', i + 1);
            i = close == std::string_view::npos ? n : close + 1;
        } else if (c == '\'') {
            std::size_t j = i + 1;
            while (j < n) {
                if (s[j] == '\'') {
                    if (j + 1 < n && s[j + 1] == '\'') {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            i = j < n ? j + 1 : n;
        } else if (c == '-' && i + 1 < n && s[i + 1] == '-') {
            const auto nl = s.find('\n', i);
            // Stops on the newline itself, which the plain branch then steps over.
            i = nl == std::string_view::npos ? n : nl;
        } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            const auto close = s.find("*/", i + 2);
            i = close == std::string_view::npos ? n : close + 2;
        } else if (c == '$' && i + 1 < n && ascii_digit(s[i + 1])) {
            std::size_t j = i + 1;
            while (j < n && ascii_digit(s[j])) ++j;
            std::uint64_t number = 0;
            auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + j, number);
            // A number too large for 64 bits, "$0" or one above the limit is still stepped over
            // but gets no entry. The upper bound also caps how far the list can be resized.
            const bool usable = ec == std::errc() && number >= 1 && number <= kMaxPostgresPlaceholders;
            // Set before the cast is looked for, so that without a cast the scan goes on right
            // after the digits.
            i = j;
            std::size_t k = skip_blanks(j);
            if (k + 1 < n && s[k] == ':' && s[k + 1] == ':') {
                k = skip_blanks(k + 2);
                // The type ends at the first byte that is no word character, so "$1::varchar(20)"
                // is looked up as "varchar".
                const std::size_t start = k;
                while (k < n && word_char(s[k])) ++k;
                std::size_t end = k;
                if (end > start) {
                    // Multi-word names ("double precision", "timestamp with
                    // time zone"): the longest run of up to three further
                    // words that names a known type.
                    std::size_t ends[3];
                    int words = 0;
                    for (std::size_t at = end; words < 3;) {
                        std::size_t w = skip_blanks(at);
                        // Punctuation, a digit or a line break ends the run, since only blanks and
                        // tabs are skipped between words.
                        if (w >= n || !ascii_letter(s[w])) break;
                        std::size_t we = w;
                        while (we < n && word_char(s[we])) ++we;
                        ends[words++] = we;
                        at = we;
                    }
                    // Longest first: "timestamp with time zone" matches with all three further
                    // words. For "$1::int AND x" neither "int AND x" nor "int AND" is known, so
                    // the end stays behind "int".
                    for (int k = words; k > 0; --k) {
                        if (cast_hint_for_type_name(s.substr(start, ends[k - 1] - start))) {
                            end = ends[k - 1];
                            break;
                        }
                    }
                    if (usable) {
                        // Positions skipped over are filled with empty hints: "$2::int" alone
                        // gives two entries, none and Int4.
                        if (hints.size() < number) hints.resize(number);
                        // The last cast of a parameter wins, even one of unknown type, which
                        // clears an earlier hint.
                        hints[number - 1] = cast_hint_for_type_name(s.substr(start, end - start));
                    }
                    i = end;
                    continue;
                }
            }
            // Reached without a cast, or when no word follows "::". The position is only made to
            // exist; a hint found earlier stays.
            if (usable && hints.size() < number) hints.resize(number);
        } else {
            ++i;
        }
    }
    return hints;
}

}  // namespace vantiro::tarnwell
