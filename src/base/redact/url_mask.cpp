/*
 * Masks connection URLs and file paths in free text by scanning for them and rebuilding the output
 * piece by piece. For URLs, mask_db_url_text looks for "://", walks back over the scheme, settles
 * where the URL ends and hands that slice to masked_url, which writes the masked form from parsed
 * parts or gives nothing, and then a fixed marker takes its place. For paths, mask_path_text runs
 * a certificate pattern and then three path patterns, each pass working on the previous one's
 * result. The compiled patterns are the only shared state and are not changed after they are
 * built.
 */
#include "base/redact/url_mask.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include <re2/re2.h>

#include "base/redact/static_pattern.hpp"

namespace vantiro::redact {

namespace {

// The character tests are plain ASCII comparisons, so the process locale cannot change what counts
// as a letter or a space.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_scheme_char(char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }
bool is_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Gives -1 for a scheme without a known default port. No parsed port equals -1, so masked_url
// keeps an explicit port for such schemes, and is_special relies on the sign.
int default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return -1;
}
bool is_special(std::string_view scheme) { return default_port(scheme) >= 0 || scheme == "file"; }

// Writes bytes outside printable ASCII and those in `set` as %XX. '%' is not in the set masked_url
// passes, so an existing "%20" stays as it is, while a space becomes "%20" and byte 0xC3 becomes
// "%C3".
void percent_encode_into(std::string& out, std::string_view text, std::string_view set) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (char ch : text) {
        // Without the unsigned cast a byte above 0x7f could be negative, and the shift below would
        // index outside `hex`.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x7f || set.find(ch) != std::string_view::npos) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += ch;
        }
    }
}

// Parses an absolute URL of the form scheme://[userinfo@]host[:port][path]
// [?query][#fragment] as the WHATWG rules do for the parts the masked form
// keeps, and writes the masked form. Nothing when it does not parse.
std::optional<std::string> masked_url(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    std::string scheme;
    for (char c : url.substr(0, sep)) scheme += lower(c);
    const bool special = is_special(scheme);
    std::string_view rest = url.substr(sep + 3);
    std::size_t auth_end = rest.find_first_of(special ? "/?#\\" : "/?#");
    if (auth_end == std::string_view::npos) auth_end = rest.size();
    std::string_view authority = rest.substr(0, auth_end);
    std::string_view tail = rest.substr(auth_end);
    bool credentials = false;
    // The last '@' divides user info from host, so an '@' inside a password stays on the masked
    // side: "u:p@ss@h" gives the host "h".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        // An empty user info or a lone ":" carries neither name nor password, so no "***@" is
        // written for it.
        credentials = !userinfo.empty() && userinfo != ":";
        authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    // A bracketed host is split off first, because its own colons would otherwise be taken for the
    // port separator.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
        // Skips the two brackets. The size is at least 2 here, since both were found.
        for (char c : host.substr(1, host.size() - 2)) {
            if (!(is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f') || c == ':' || c == '.')) return std::nullopt;
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty() || host.front() != '[') {
        for (char c : host) {
            if (is_space(c) || std::string_view("#/<>?@[\\]^|").find(c) != std::string_view::npos) return std::nullopt;
            if (special && c == '%') return std::nullopt;
        }
    }
    if (special && scheme != "file" && host.empty()) return std::nullopt;
    std::optional<unsigned> port_value;
    if (!port.empty()) {
        unsigned value = 0;
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The whole port text must be digits: "80x" stops early, "99999" exceeds the range, and
        // both make the URL unparseable. An empty port, as in "h:", was passed over above.
        if (ec != std::errc() || p != port.data() + port.size() || value > 65535) return std::nullopt;
        if (static_cast<int>(value) != default_port(scheme)) port_value = value;
    }
    // Query and fragment are cut here and do not reach the output. With neither present,
    // find_first_of gives npos and substr takes the whole tail.
    std::string_view path = tail.substr(0, tail.find_first_of("?#"));
    std::string out = scheme;
    out += "://";
    if (credentials) out += "***@";
    if (special && !host.empty() && host.front() != '[') {
        for (char c : host) out += lower(c);
    } else {
        out += host;
    }
    if (port_value) {
        out += ':';
        out += std::to_string(*port_value);
    }
    if (special && path.empty()) {
        out += '/';
    } else {
        percent_encode_into(out, path, " \"<>`{}");
    }
    return out;
}

// The URL end from `from`, leaving out one trailing sentence mark.
std::size_t url_end_from(std::string_view text, std::size_t from) {
    std::size_t end = find_url_end(text, from);
    if (end > from && std::string_view("!,.:;?").find(text[end - 1]) != std::string_view::npos) --end;
    return end;
}

using detail::compile_static_pattern;

struct PathPatterns {
    std::unique_ptr<RE2> cert, unc, unix_path, windows;
};

// Compiled at the first call and kept for the process; initialization of a local static is
// thread-safe, so concurrent first callers wait for one build.
const PathPatterns& path_patterns() {
    static const PathPatterns p{
        compile_static_pattern(R"re(\b(CN|OU|O|C|ST|L)=("[^"]*"|(?:\\[,\\]|[^,\s/])+))re", "static cert-subject regex compiles"),
        compile_static_pattern(R"re(\\\\[^\s"'`,()\[\]\\]+(?:\\[^\s"'`,()\[\]\\]+){1,})re", "static unc-path regex compiles"),
        compile_static_pattern(R"re((?:/[^\s:"'`,()\[\]]+){2,})re", "static unix-path regex compiles"),
        compile_static_pattern(R"re((?i)[a-z]:[\\/](?:[^\s:"'`,()\[\]\\/]+[\\/]){1,}[^\s:"'`,()\[\]\\/]+)re",
                "static windows-path regex compiles"),
    };
    return p;
}

bool ends_with_ci(std::string_view text, std::string_view suffix) {
    // Must come first: with a longer suffix, the index computed below would wrap around.
    if (suffix.size() > text.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (lower(text[text.size() - suffix.size() + i]) != lower(suffix[i])) return false;
    }
    return true;
}
bool equals_ci(std::string_view a, std::string_view b) { return a.size() == b.size() && ends_with_ci(a, b); }

bool has_config_extension(std::string_view name) {
    for (auto ext : {".toml", ".yaml", ".yml", ".json", ".conf", ".cfg", ".ini", ".log", ".txt"}) {
        if (ends_with_ci(name, ext)) return true;
    }
    return false;
}

// Names that are withheld entirely. The first list must match the whole name, the second only its
// end, so "server.key" matches by its extension.
bool is_secret_file_name(std::string_view name) {
    for (auto whole : {".env", "id_rsa", "id_dsa", ".npmrc", ".netrc", ".pypirc", ".pgpass", "id_ecdsa", "htpasswd",
                       "id_ed25519", "known_hosts", "authorized_keys"}) {
        if (equals_ci(name, whole)) return true;
    }
    for (auto ext : {".pem", ".key", ".p12", ".pfx", ".jks", ".keystore", ".truststore", ".crt", ".cer", ".der"}) {
        if (ends_with_ci(name, ext)) return true;
    }
    return false;
}

enum class PathKind { Unc, Unix, Windows };

// `copied` marks how much of the input has reached `out`, `pos` where the next search begins. For
// "see /etc/app/main.toml, then" the match takes the comma too, trimming gives it back, and the
// result is "see <path>/main.toml, then".
std::string replace_paths(const std::string& text, const RE2& re, PathKind kind) {
    std::string out;
    std::size_t pos = 0, copied = 0;
    const re2::StringPiece whole(text.data(), text.size());
    re2::StringPiece match;
    while (pos <= text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
        const auto start = static_cast<std::size_t>(match.data() - text.data());
        std::size_t end = start + match.size();
        std::size_t trimmed = end;
        while (trimmed > start && std::string_view(",.!:;?").find(text[trimmed - 1]) != std::string_view::npos) --trimmed;
        out.append(text, copied, start - copied);
        std::string replacement = "<path>";
        // Windows paths are reduced to "<path>" whole; the other two kinds may keep the last
        // segment when its name has a configuration extension and is not a secret file's.
        if (kind != PathKind::Windows) {
            const std::string_view span(text.data() + start, trimmed - start);
            const auto sep = span.rfind(kind == PathKind::Unc ? '\\' : '/');
            const std::string_view name = sep == std::string_view::npos ? span : span.substr(sep + 1);
            if (!name.empty() && !is_secret_file_name(name) && has_config_extension(name)) {
                replacement = "<path>/";
                replacement += name;
            }
        }
        out += replacement;
        out.append(text, trimmed, end - trimmed);
        copied = end;
        // An empty match would be found again at the same place forever, so the search moves one
        // byte on.
        pos = end > start ? end : end + 1;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

}  // namespace

// With `start` past the end the result is the text's length, which is then smaller than `start`.
std::size_t find_url_end(std::string_view text, std::size_t start) noexcept {
    for (std::size_t i = start; i < text.size(); ++i) {
        switch (text[i]) {
            case '\t': case '\n': case '\f': case '\r': case ' ': case '"': case '\'': case ')': case '`': return i;
            default: break;
        }
    }
    return text.size();
}

std::string mask_db_url_text(std::string_view text) {
    if (text.find("://") == std::string_view::npos) return std::string(text);
    std::string out;
    bool unmasked = false;
    std::size_t pos = 0;
    while (true) {
        const auto sep = text.find("://", pos);
        if (sep == std::string_view::npos) break;
        // The walk back stops at `pos`, so text already written out is not read again as part of a
        // scheme.
        std::size_t scheme_start = sep;
        while (scheme_start > pos && is_scheme_char(text[scheme_start - 1])) --scheme_start;
        if (scheme_start == sep || !is_alpha(text[scheme_start])) {
            out.append(text.substr(pos, sep + 3 - pos));
            unmasked = true;
            pos = sep + 3;
            continue;
        }
        const std::size_t after = sep + 3;
        std::size_t end = url_end_from(text, after);
        std::size_t authority_end = text.find_first_of("/?#", after);
        if (authority_end == std::string_view::npos) authority_end = text.size();
        std::size_t run_from = after;
        const auto at = text.substr(after, authority_end - after).rfind('@');
        if (at != std::string_view::npos && after + at >= end) {
            run_from = after + at + 1;
            end = url_end_from(text, run_from);
        }
        out.append(text.substr(pos, scheme_start - pos));
        if (auto masked = masked_url(text.substr(scheme_start, end - scheme_start))) {
            out += *masked;
            pos = end;
        } else {
            // A URL that does not parse is dropped up to the next white space, past any quote or
            // parenthesis that would end a parsed one, so its remainder is not copied out.
            std::size_t run_end = run_from;
            while (run_end < text.size() && !is_space(text[run_end])) ++run_end;
            out += kUnparseableDbUrl;
            pos = run_end;
        }
    }
    out.append(text.substr(pos));
    // The marker is added once, however many bare "://" were met.
    if (unmasked) {
        out += ' ';
        out += kUnparseableDbUrl;
    }
    return out;
}

std::string mask_path_text(std::string_view text) {
    const auto& p = path_patterns();
    std::string out(text);
    // The first group keeps the attribute name: "CN=host" becomes "CN=<masked>".
    RE2::GlobalReplace(&out, *p.cert, "\\1=<masked>");
    out = replace_paths(out, *p.unc, PathKind::Unc);
    // A "<path>/app.toml" written by the UNC pass has one slash segment, while the Unix pattern
    // needs two, so this pass leaves it alone.
    out = replace_paths(out, *p.unix_path, PathKind::Unix);
    out = replace_paths(out, *p.windows, PathKind::Windows);
    return out;
}

}  // namespace vantiro::redact
