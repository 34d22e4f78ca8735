/*
 * Splits absolute URL text into the fields of a Url and joins them back into text. parse_url trims
 * the input, takes the scheme, cuts off fragment and query, and then lets the scheme and the
 * leading slashes decide whether an authority, a path with segments or an opaque path follows. The
 * scheme has to be set before parse_host and parse_path run, since both ask url.special(). Fields
 * are stored in their encoded form, so href only concatenates. Failures come back as one of the
 * fixed texts, without a partly filled Url.
 */
#include "base/http/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace vantiro::base::http {

namespace {

constexpr std::string_view k_relative = "relative URL without a base";
constexpr std::string_view k_empty_host = "empty host";
constexpr std::string_view k_idna = "invalid international domain name";
constexpr std::string_view k_port = "invalid port number";
constexpr std::string_view k_ipv4 = "invalid IPv4 address";
constexpr std::string_view k_ipv6 = "invalid IPv6 address";
constexpr std::string_view k_domain_char = "invalid domain character";

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hexval(char c) {
    if (digit(c)) return c - '0';
    c = lower(c);
    return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
}

// Query, Path and Userinfo each extend the one before. Fragment stands apart: it escapes '`',
// which Query leaves alone, and keeps '#', which Query escapes.
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// '%' is in none of the sets, so escapes already in the input survive: "a b%20c" becomes
// "a%20b%20c". Bytes above 0x7e are in all of them, so UTF-8 text is escaped byte by byte.
bool in_set(unsigned char c, Set s) {
    if (c < 0x20 || c > 0x7e) return true;
    if (s == Set::C0) return false;
    if (s == Set::Fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    if (s == Set::Query) return query;
    if (s == Set::SpecialQuery) return query || c == '\'';
    const bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
    if (s == Set::Path) return path;
    return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' ||
           c == '^' || c == '|';
}

void percent_encode(std::string& out, std::string_view in, Set s) {
    for (unsigned char c : in) {
        if (in_set(c, s)) fmt::format_to(std::back_inserter(out), "%{:02X}", c);
        else out += static_cast<char>(c);
    }
}

// One pass only: "%2541" gives "%41", not "A". A '%' without two hex digits after it is copied as
// it stands.
std::string percent_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && hexval(in[i + 1]) >= 0 && hexval(in[i + 2]) >= 0) {
            out += static_cast<char>(hexval(in[i + 1]) * 16 + hexval(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

bool forbidden_host_char(unsigned char c) {
    switch (c) {
        case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>': case '?':
        case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default: return false;
    }
}

// Applied to domains after decoding, where a '%' can only come from a malformed or doubled escape.
// Opaque hosts are checked before any decoding and use the looser forbidden_host_char, which lets
// '%' through.
bool forbidden_domain_char(unsigned char c) {
    return forbidden_host_char(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// Decides whether a host must be an IPv4 address. Only the last part counts: "foo.1" and "a.0x1f"
// qualify, "1.foo" does not.
bool ends_in_number(std::string_view host) {
    // The last dot-separated part, a trailing empty one aside.
    if (host.empty()) return false;
    if (host.back() == '.') host.remove_suffix(1);
    const auto dot = host.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (!last.empty() && std::all_of(last.begin(), last.end(), digit)) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        return std::all_of(last.begin() + 2, last.end(), [](char c) { return hexval(c) >= 0; });
    }
    return false;
}

Result<std::string, std::string> domain_to_ascii(const std::string& domain) {
    bool plain = true;
    for (unsigned char c : domain) plain &= c < 0x80;
    std::string lowered(domain.size(), '\0');
    std::transform(domain.begin(), domain.end(), lowered.begin(), lower);
    // Plain ASCII without an "xn--" label needs lower-casing only, so libidn2 is not called for
    // it.
    if (plain && lowered.find("xn--") == std::string::npos) return lowered;
    char* out = nullptr;
    const int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK || out == nullptr) {
        if (out) idn2_free(out);
        return unexpected(std::string(k_idna));
    }
    // The buffer belongs to libidn2, so the text is copied before idn2_free releases it.
    std::string ascii(out);
    idn2_free(out);
    std::transform(ascii.begin(), ascii.end(), ascii.begin(), lower);
    return ascii;
}

Result<Url, std::string> fail(std::string_view why) { return unexpected(std::string(why)); }

// Fills the host of `url` from the authority's host text.
Result<Unit, std::string> parse_host(Url& url, std::string_view input) {
    if (!input.empty() && input.front() == '[') {
        // This also stops a lone "[", whose last character is the bracket itself; past this line
        // the input has at least two characters and size() - 2 cannot wrap.
        if (input.back() != ']') return unexpected(std::string(k_ipv6));
        auto ip = parse_ipv6(input.substr(1, input.size() - 2));
        if (!ip) return unexpected(std::string(k_ipv6));
        url.host_kind = Url::HostKind::Ipv6;
        url.ip = ip;
        url.host = "[" + ip->to_string() + "]";
        return Unit{};
    }
    if (!url.special()) {
        for (unsigned char c : input) {
            if (forbidden_host_char(c)) return unexpected(std::string(k_domain_char));
        }
        url.host_kind = input.empty() ? Url::HostKind::Empty : Url::HostKind::Opaque;
        url.host.clear();
        percent_encode(url.host, input, Set::C0);
        return Unit{};
    }
    // Host text with nothing to decode, map or lower is its own ASCII form.
    const bool as_is = std::all_of(input.begin(), input.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80 && c != '%' && !(c >= 'A' && c <= 'Z');
    }) && input.find("xn--") == std::string_view::npos;
    std::string mapped;
    if (!as_is) {
        auto ascii = domain_to_ascii(percent_decode(input));
        if (!ascii) return unexpected(std::move(ascii.error()));
        mapped = std::move(*ascii);
    }
    // A view into either the input or `mapped`. `mapped` is moved from only at the end, after the
    // last use of this view.
    const std::string_view ascii = as_is ? input : std::string_view(mapped);
    if (ascii.empty()) return unexpected(std::string(k_empty_host));
    for (unsigned char c : ascii) {
        if (forbidden_domain_char(c)) return unexpected(std::string(k_domain_char));
    }
    // Tested on the decoded and mapped text, so "%3127.1" is seen as "127.1" and becomes
    // 127.0.0.1. Once the test holds, a failed parse is an error and does not fall back to a
    // domain name.
    if (ends_in_number(ascii)) {
        auto ip = parse_ipv4_any_form(ascii);
        if (!ip) return unexpected(std::string(k_ipv4));
        url.host_kind = Url::HostKind::Ipv4;
        url.ip = ip;
        url.host = ip->to_string();
        return Unit{};
    }
    url.host_kind = Url::HostKind::Domain;
    url.host = as_is ? std::string(input) : std::move(mapped);
    return Unit{};
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
    if (s == "..") return true;
    // The escaped spellings have four characters (".%2e", "%2e.") or six ("%2e%2e"), so other
    // segments are turned away without a copy.
    if (s.size() != 4 && s.size() != 6) return false;
    std::string l(s);
    std::transform(l.begin(), l.end(), l.begin(), lower);
    return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Whether `input`, a path that starts with "/", is already in its
// serialised form: no dot segment, nothing to percent-encode, and no
// backslash (a separator in special schemes).
bool path_as_is(std::string_view input) {
    if (input.empty() || input[0] != '/') return false;
    std::size_t start = 1;
    while (true) {
        std::size_t end = start;
        while (end < input.size() && input[end] != '/') {
            const auto c = static_cast<unsigned char>(input[end]);
            if (c == '\\' || in_set(c, Set::Path)) return false;
            ++end;
        }
        const std::string_view seg = input.substr(start, end - start);
        if (single_dot(seg) || double_dot(seg)) return false;
        if (end >= input.size()) return true;
        start = end + 1;
    }
}

// Copies the path when path_as_is finds nothing to change; otherwise it is split into segments,
// dot segments are resolved, and the rest is encoded and rejoined. A wrong "no" from path_as_is
// costs time only, a wrong "yes" would store an unnormalised path.
void parse_path(Url& url, std::string_view input) {
    if (path_as_is(input)) {
        url.path.assign(input);
        return;
    }
    std::vector<std::string> segments;
    const bool special = url.special();
    std::size_t start = 0;
    // Skip the leading separator: the path begins after it.
    if (!input.empty() && (input[0] == '/' || (special && input[0] == '\\'))) start = 1;
    else if (input.empty()) {
        url.path = special ? "/" : "";
        return;
    }
    while (true) {
        std::size_t end = start;
        while (end < input.size() && input[end] != '/' && !(special && input[end] == '\\')) ++end;
        const std::string_view seg = input.substr(start, end - start);
        const bool last = end >= input.size();
        // ".." drops the previous segment and does nothing at the root: "/a/b/../c" gives "/a/c"
        // and "/../x" gives "/x". As the last segment it also leaves an empty one, so "/a/b/.."
        // ends in a slash as "/a/".
        if (double_dot(seg)) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (single_dot(seg)) {
            if (last) segments.emplace_back();
        } else {
            std::string enc;
            percent_encode(enc, seg, Set::Path);
            segments.push_back(std::move(enc));
        }
        if (last) break;
        start = end + 1;
    }
    url.path.clear();
    // Each segment brings its own leading slash, so {"a", ""} becomes "/a/".
    for (const auto& s : segments) url.path += "/" + s;
    if (url.path.empty()) url.path = "/";
}

}  // namespace

// Compares exactly, so the scheme must already be lower case. "file" is special but has no port
// and gets nullopt.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool Url::special() const {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

std::optional<std::uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host_kind != HostKind::None) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += host;
        if (port) out += fmt::format(":{}", *port);
    } else if (path.starts_with("//")) {
        // Without a host, a path such as "//x" right after the scheme would be parsed again as an
        // authority. The "/." in front prevents that, and parse_path drops it again as a dot
        // segment.
        out += "/.";
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

Result<Url, std::string> parse_url(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines
    // anywhere are removed.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    // Lives to the end of the function because `in`, and the views cut from it, may point into it.
    std::string s;
    std::string_view in = raw;
    if (raw.find_first_of("\t\n\r") != std::string_view::npos) {
        s.reserve(raw.size());
        for (char c : raw) {
            if (c != '\t' && c != '\n' && c != '\r') s += c;
        }
        in = s;
    }

    Url url;
    if (in.empty() || !alpha(in[0])) return fail(k_relative);
    std::size_t i = 1;
    while (i < in.size() && (alpha(in[i]) || digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.')) ++i;
    // "example.com/x" stops at the slash and is refused, while "localhost:80" passes as scheme
    // "localhost" with the opaque path "80".
    if (i >= in.size() || in[i] != ':') return fail(k_relative);
    url.scheme.resize(i);
    std::transform(in.begin(), in.begin() + static_cast<long>(i), url.scheme.begin(), lower);
    in.remove_prefix(i + 1);

    // Fragment and query split off first.
    if (auto h = in.find('#'); h != std::string_view::npos) {
        // The fragment goes before the query, so a '?' after the '#' stays in the fragment.
        url.fragment.emplace();
        percent_encode(*url.fragment, in.substr(h + 1), Set::Fragment);
        in = in.substr(0, h);
    }
    std::string_view query_text;
    bool has_query = false;
    if (auto q = in.find('?'); q != std::string_view::npos) {
        query_text = in.substr(q + 1);
        has_query = true;
        in = in.substr(0, q);
    }

    const bool special = url.special();
    auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
    // "http:host" has an authority even without slashes; "file" needs two separators, and a
    // backslash counts as one in special schemes.
    const bool has_authority = special ? url.scheme != "file" || (in.size() >= 2 && is_sep(in[0]) && is_sep(in[1]))
                                       : in.starts_with("//");
    if (has_authority) {
        // Special schemes ignore any number of leading slashes.
        std::size_t k = 0;
        if (special && url.scheme != "file") {
            while (k < in.size() && is_sep(in[k])) ++k;
        } else {
            k = 2;
        }
        in.remove_prefix(k);
        std::size_t end = 0;
        while (end < in.size() && !is_sep(in[end])) ++end;
        std::string_view authority = in.substr(0, end);
        in.remove_prefix(end);
        bool credentials = false;
        // The last '@' ends the credentials, and the first ':' within them ends the user name.
        // "a@b:c:d@h" gives user "a%40b", password "c%3Ad" and host "h".
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            credentials = true;
            const auto creds = authority.substr(0, at);
            const auto colon = creds.find(':');
            percent_encode(url.username, creds.substr(0, colon), Set::Userinfo);
            if (colon != std::string_view::npos) percent_encode(url.password, creds.substr(colon + 1), Set::Userinfo);
            authority.remove_prefix(at + 1);
            if (authority.empty()) return fail(k_empty_host);
        }
        // The port follows the last ":" outside brackets.
        std::string_view host_text = authority;
        std::optional<std::string_view> port_text;
        const auto close = authority.rfind(']');
        const auto colon = authority.rfind(':');
        // In "[::1]" the last colon lies before the bracket and belongs to the address; in
        // "[::1]:8080" it lies after it and starts the port.
        if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
            host_text = authority.substr(0, colon);
            port_text = authority.substr(colon + 1);
        }
        if (host_text.empty()) {
            // A port or credentials need a host, in every scheme.
            if ((special && url.scheme != "file") || port_text || credentials) return fail(k_empty_host);
            url.host_kind = Url::HostKind::Empty;
        } else if (auto h = parse_host(url, host_text); !h) {
            return unexpected(std::move(h.error()));
        }
        if (url.scheme == "file" && url.host == "localhost") {
            url.host.clear();
            url.host_kind = Url::HostKind::Empty;
        }
        if (port_text && !port_text->empty()) {
            std::uint32_t p = 0;
            for (char c : *port_text) {
                if (!digit(c)) return fail(k_port);
                p = p * 10 + static_cast<std::uint32_t>(c - '0');
                // Checked after each digit, so p is at most 65535 before the next multiplication
                // and cannot overflow, however many digits follow.
                if (p > 65535) return fail(k_port);
            }
            if (default_port(url.scheme) != p) url.port = static_cast<std::uint16_t>(p);
        }
        parse_path(url, in);
    } else if (special) {
        parse_path(url, in);  // file: without "//"
        url.host_kind = Url::HostKind::Empty;
    } else if (!in.empty() && in[0] == '/') {
        parse_path(url, in);
    } else {
        // Opaque path.
        percent_encode(url.path, in, Set::C0);
    }
    if (has_query) {
        url.query.emplace();
        // A single quote is escaped as "%27" in special schemes only.
        percent_encode(*url.query, query_text, special ? Set::SpecialQuery : Set::Query);
    }
    return url;
}

}  // namespace vantiro::base::http
