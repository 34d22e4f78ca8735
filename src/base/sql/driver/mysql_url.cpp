#include "base/sql/driver/mysql_url.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace vantiro::sql::driver {

namespace {

// Returns -1 for a non-digit, which percent_decode relies on to tell a real escape from a stray
// percent sign.
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Lenient decoder: a '%' without two hex digits after it is copied through unchanged, so "50%"
// stays "50%" while "%40" becomes 4 * 16 + 0 = 64, '@'. Callers set plus_is_space only for query
// text; in user info, host and path a '+' is literal.
std::string percent_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            // Skips the two digits; the loop's own increment steps past the '%'.
            i += 2;
        } else if (plus_is_space && s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

// ASCII only, so the result does not depend on the locale.
std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

bool plain_name(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

SqlError config(std::string message) { return SqlError(SqlErrorKind::Configuration, std::move(message)); }

}  // namespace

void MySqlUrl::wipe() noexcept {
    // Must run before clear(), which leaves an empty range with nothing to overwrite.
    std::fill(password.begin(), password.end(), '\0');
    password.clear();
}

// Keeps pairs in URL order, duplicates included. Without "://" or '?' the result is empty.
std::vector<std::pair<std::string, std::string>> url_query_pairs(std::string_view url) {
    std::vector<std::pair<std::string, std::string>> out;
    if (url.find("://") == std::string_view::npos) return out;
    const auto q = url.find('?');
    if (q == std::string_view::npos) return out;
    std::string_view query = url.substr(q + 1);
    if (const auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c"; a bare "a" gets an
        // empty value.
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos) {
            out.emplace_back(percent_decode(piece, true), std::string());
        } else {
            out.emplace_back(percent_decode(piece.substr(0, eq), true), percent_decode(piece.substr(eq + 1), true));
        }
    }
    return out;
}

base::Result<MySqlUrl, SqlError> parse_mysql_url(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return base::unexpected(config("invalid MySQL URL: missing \"://\""));
    const std::string scheme = lower(std::string(url.substr(0, sep)));
    if (scheme != "mysql" && scheme != "mariadb") {
        return base::unexpected(config(fmt::format("unsupported MySQL URL scheme {:?}", scheme)));
    }
    std::string_view rest = url.substr(sep + 3);
    // The fragment goes first, then the query, then the path, so a literal '#', '?' or '/' in a
    // password has to be percent-encoded.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    std::string_view query;
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);

    MySqlUrl out;
    // The last '@' ends the user info, so "u:p@ss@db" yields password "p@ss" and host "db". The
    // first ':' ends the user name, leaving later colons in the password.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        const auto colon = userinfo.find(':');
        out.user = percent_decode(userinfo.substr(0, colon), false);
        if (colon != std::string_view::npos) out.password = percent_decode(userinfo.substr(colon + 1), false);
    }
    std::string_view host = authority, port;
    // Brackets keep the colons of an IPv6 address apart from the port separator: "[::1]:3307"
    // gives host "::1" and port "3307".
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return base::unexpected(config("invalid MySQL URL: unterminated IPv6 host"));
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return base::unexpected(config("invalid MySQL URL: bad port"));
            port = authority.substr(close + 2);
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    out.host = percent_decode(host, false);
    if (out.host.empty()) out.host = "localhost";
    // An absent or empty port, as in "db:", keeps the struct's default.
    if (!port.empty()) {
        unsigned value = 0;
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // Comparing p with the end rejects trailing characters such as "3306x".
        if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535) {
            return base::unexpected(config("invalid MySQL URL: bad port"));
        }
        out.port = static_cast<std::uint16_t>(value);
    }
    out.database = percent_decode(path, false);

    // url_query_pairs needs "://" and a '?' to find anything, so the bare query gets a dummy
    // prefix.
    std::string with_query = "mysql://x/?";
    with_query += query;
    // Keys are case-sensitive and unknown ones are ignored. When a key repeats, the last value
    // wins.
    for (auto& [key, value] : url_query_pairs(with_query)) {
        if (key == "ssl-mode" || key == "sslmode") {
            const std::string mode = lower(value);
            if (mode == "disabled") out.tls_mode = TlsMode::Disabled;
            else if (mode == "preferred") out.tls_mode = TlsMode::Preferred;
            else if (mode == "required") out.tls_mode = TlsMode::Required;
            else if (mode == "verify_ca") out.tls_mode = TlsMode::VerifyCa;
            else if (mode == "verify_identity") out.tls_mode = TlsMode::VerifyIdentity;
            else return base::unexpected(config(fmt::format("unknown value {:?} for `ssl_mode`", value)));
        } else if (key == "ssl-ca" || key == "sslca") {
            out.ssl_ca = value;
        } else if (key == "ssl-cert" || key == "sslcert") {
            out.ssl_cert = value;
        } else if (key == "ssl-key" || key == "sslkey") {
            out.ssl_key = value;
        } else if (key == "charset" || key == "collation") {
            // Only ASCII letters, digits and underscores pass; an empty name is refused.
            if (!plain_name(value)) return base::unexpected(config(fmt::format("invalid MySQL {} name", key)));
            (key == "charset" ? out.charset : out.collation) = value;
        } else if (key == "timezone" || key == "time-zone") {
            out.time_zone = value;
        } else if (key == "socket") {
            out.socket = value;
        } else if (key == "statement-cache-capacity") {
            std::size_t n = 0;
            auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            // Zero is accepted; empty, negative or overflowing values are errors.
            if (ec != std::errc() || p != value.data() + value.size()) {
                return base::unexpected(config("invalid statement-cache-capacity"));
            }
            out.statement_cache_capacity = n;
        }
    }
    return out;
}

}  // namespace vantiro::sql::driver
