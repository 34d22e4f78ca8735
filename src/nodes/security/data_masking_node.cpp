// DataMaskingNode: six fixed patterns (cards, SSNs, e-mail addresses,
// phones, IPv4 addresses, API-key-like tokens) masked in turn, each over the
// text as the patterns before it left it.
#include <unicode/uchar.h>

#include <array>
#include <cctype>
#include <cstring>

#include "base/hash/hash.hpp"
#include "base/text/encoding.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/security/icu_pattern.hpp"
#include "nodes/security/security_family.hpp"

namespace vantiro::nodes::security {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// Finds sensitive values in a text and returns the text with the matches replaced. run walks the
// pattern table by index, and the table of compiled patterns must keep the same order, since one
// index picks the name from the first and the matcher from the second. Each pattern that matches
// builds a new text from the gaps between its matches and their replacements. The strategy is
// chosen once per call and decides the form of the replacements.
struct Pattern {
    std::string_view name;
    const char* expression;
};

constexpr std::array<Pattern, 6> kPatterns = {{
    {"credit_card", R"(\b(\d{4})[- ]?(\d{4})[- ]?(\d{4})[- ]?(\d{4})\b)"},
    {"ssn", R"(\b(\d{3})-(\d{2})-(\d{4})\b)"},
    {"email", R"(\b([a-zA-Z0-9._%+-]+)@([a-zA-Z0-9.-]+\.[a-zA-Z]{2,})\b)"},
    {"phone", R"((?:\+1)?[ -]?\(?(\d{3})\)?[ -]?(\d{3})[ -]?(\d{4})\b)"},
    {"ip_address", R"(\b(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})\b)"},
    {"api_key", R"(\b(sk-|pk-|key_|token_|bearer )[a-zA-Z0-9_-]{16,}\b)"},
}};

// What each pattern's matches are made of (see MatchShape): they let the
// search skip the text between candidates.
bool digit(std::int32_t c) { return c < 0x80 ? (c >= '0' && c <= '9') : u_isdigit(c) != 0; }
bool ascii_alnum(std::int32_t c) { return c < 0x80 && std::isalnum(static_cast<int>(c)); }
bool card_char(std::int32_t c) { return digit(c) || c == '-' || c == ' '; }
bool ssn_char(std::int32_t c) { return digit(c) || c == '-'; }
// strchr also finds the closing zero of its string, so the test c != 0 keeps a zero character out.
bool email_char(std::int32_t c) { return ascii_alnum(c) || (c < 0x80 && std::strchr("._%+-@", static_cast<int>(c)) != nullptr && c != 0); }
bool at_sign(std::int32_t c) { return c == '@'; }
bool phone_char(std::int32_t c) { return digit(c) || c == '+' || c == ' ' || c == '-' || c == '(' || c == ')'; }
bool ip_char(std::int32_t c) { return digit(c) || c == '.'; }
bool key_char(std::int32_t c) { return ascii_alnum(c) || c == '_' || c == '-' || c == ' '; }
bool key_marker(std::int32_t c) { return c == '-' || c == '_' || c == ' '; }

// Compiled once per process, on first use.
const std::array<IcuPattern, 6>& compiled() {
    // Each shape pairs the characters a match can consist of with a kind that every match
    // contains, such as a digit or the @. A change to an expression must be carried over to its
    // shape.
    static const std::array<IcuPattern, 6> table = {
        IcuPattern(kPatterns[0].expression, MatchShape{card_char, digit}),
        IcuPattern(kPatterns[1].expression, MatchShape{ssn_char, digit}),
        IcuPattern(kPatterns[2].expression, MatchShape{email_char, at_sign}),
        IcuPattern(kPatterns[3].expression, MatchShape{phone_char, digit}),
        IcuPattern(kPatterns[4].expression, MatchShape{ip_char, digit}),
        IcuPattern(kPatterns[5].expression, MatchShape{key_char, key_marker})};
    return table;
}

enum class Strategy { Full, Partial, Hash };

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Stars are counted in bytes: "4111-1111-1111-1111" becomes 19 stars under Full, and "4111" with
// 15 stars under Partial.
std::string replacement(std::string_view match, Strategy strategy) {
    const std::size_t n = match.size();
    switch (strategy) {
        case Strategy::Full:
            return std::string(n, '*');
        case Strategy::Partial: {
            // The first four bytes, shortened to whole characters so that a
            // match starting with wide digits keeps the text valid UTF-8.
            std::size_t keep = std::min<std::size_t>(4, n);
            while (keep > 0 && keep < n && continuation(static_cast<unsigned char>(match[keep]))) --keep;
            // Three fullwidth digits take nine bytes: keep starts at 4, byte 4 is a continuation,
            // so keep drops to 3, where a new character starts. One digit stays, followed by six
            // stars.
            return std::string(match.substr(0, keep)) + std::string(n - keep, '*');
        }
        // Four digest bytes give eight hex digits. Equal values get equal tags, so repeats can
        // still be recognised after masking.
        case Strategy::Hash: {
            base::Blake3Hasher h;
            h.update(match);
            const auto digest = h.finalize();
            return "[HASH:" + base::hex_lower(std::span(digest.data(), 4)) + "]";
        }
    }
    return {};
}

NodeOutcome<ValueMap> run(const ValueMap& in, const Value& /*setting*/) {
    auto data = get_required_string(in, "data");
    if (!data) return base::unexpected(std::move(data.error()));
    Strategy strategy = Strategy::Partial;
    if (const auto given = get_optional_string(in, "masking_strategy")) {
        if (*given == "full") strategy = Strategy::Full;
        else if (*given == "hash") strategy = Strategy::Hash;
        else if (*given != "partial")
            return base::unexpected(not_one_of("masking_strategy", "full, partial, or hash", *given));
    }
    // Unset means that all patterns run; an empty array selects none and leaves the text as it is.
    // Entries that are not strings, and names not in the table, select nothing and raise no error.
    std::optional<std::vector<std::string>> selection;
    if (const Value* p = in.find("patterns"); p != nullptr && p->is_array()) {
        selection.emplace();
        for (const Value& v : p->as_array())
            if (v.is_string()) selection->emplace_back(v.as_string());
    }
    std::string text = std::move(*data);
    ValueArray names;
    std::int64_t count = 0;
    for (std::size_t i = 0; i < kPatterns.size(); ++i) {
        if (selection && std::find(selection->begin(), selection->end(), kPatterns[i].name) == selection->end())
            continue;
        const auto matches = compiled()[i].find_all(text);
        if (matches.empty()) continue;
        names.emplace_back(Value(kPatterns[i].name));
        count += static_cast<std::int64_t>(matches.size());
        std::string next;
        next.reserve(text.size());
        std::size_t at = 0;
        // Matches must be in ascending order without overlap, or start - at would wrap around. In
        // "id 123-45-6789 ok" the match is 3 to 14: "id " is copied, Partial adds "123-*******",
        // and at = 14 leaves " ok" for the tail.
        for (const auto& [start, end] : matches) {
            next.append(text, at, start - at);
            next += replacement(std::string_view(text).substr(start, end - start), strategy);
            at = end;
        }
        next.append(text, at, std::string::npos);
        text = std::move(next);
    }
    ValueMap out;
    out.insert_or_assign(std::string_view("masked_data"), Value(text));
    out.insert_or_assign(std::string_view("fields_masked"), Value(std::move(names)));
    out.insert_or_assign(std::string_view("mask_count"), Value(count));
    return out;
}

}  // namespace

// The default strategy is stated both here and in the initial value in run, so the two must change
// together.
SecurityNodeType data_masking_node_type() {
    return {
        "DataMaskingNode",
        "PII/sensitive data masking for credit cards, SSNs, emails, phones",
        {"security", "masking", "pii", "privacy"},
        {port("data", ParamType::of(ParamKind::String), true, {}, "Text data to mask"),
         port("patterns", ParamType::array_of(ParamKind::String), false, {},
              "Pattern names: credit_card, ssn, email, phone, ip_address, api_key"),
         port("masking_strategy", ParamType::of(ParamKind::String), false, Value("partial"),
              "full, partial, or hash (default: partial)")},
        {port("masked_data", ParamType::of(ParamKind::String), false, {}, "Data with sensitive values masked"),
         port("fields_masked", ParamType::array_of(ParamKind::String), false, {}, "List of pattern types that were found"),
         port("mask_count", ParamType::of(ParamKind::Integer), false, {}, "Number of values masked")},
        std::nullopt,
        {},
        run,
    };
}

}  // namespace vantiro::nodes::security
