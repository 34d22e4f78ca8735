/*
 * Reads, checks and rewrites database connection URLs as plain text before a pool opens.
 * detect_dialect picks the database kind, and the MySQL and credential code build on its answer.
 * For MySQL, the query pairs from url_query_pairs are compared with the driver's own key list, so
 * that an ignored TLS setting becomes an error and other ignored keys become warnings.
 * connect_options_from_credential_dsn chains these steps in a fixed order: detect, check, count
 * the unread keys, then add the TLS mode. Results that hold credentials travel in the move-only
 * SecretUrl, and the credential functions' errors quote nothing from their input.
 */
#include "tarnwell/connection_url.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "base/crypto/secret.hpp"
#include "base/diag/event.hpp"
#include "base/redact/url_mask.hpp"
#include "base/sql/driver/mysql_url.hpp"

namespace vantiro::tarnwell {

namespace {

constexpr std::string_view kTarget = "vantiro_tarnwell::connection";

// Changes only A to Z and leaves other bytes alone, whatever the locale, so percent escapes and
// UTF-8 text keep their length and position.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The comparison is exact, including case: a key spelled in another case than the driver's table
// counts as unread.
bool driver_reads(std::string_view key) {
    return std::find(sql::driver::kMySqlUrlKeys.begin(), sql::driver::kMySqlUrlKeys.end(), key) !=
           sql::driver::kMySqlUrlKeys.end();
}

// Matches "ssl" or "tls" anywhere in the key, in any case, so "useSSL" matches. The listed names
// contain neither word and are compared whole, so each entry must be written in lower case to
// match the lowered key.
bool tls_looking(std::string_view key) {
    static constexpr std::array<std::string_view, 10> listed = {
        "encrypt", "secure_transport", "require_secure_transport", "requiresecuretransport", "trustservercertificate",
        "verifyservercertificate", "trustcertificatekeystoreurl", "clientcertificatekeystoreurl",
        "trustcertificatekeystorepassword", "clientcertificatekeystorepassword"};
    const std::string k = lower_ascii(key);
    if (k.find("ssl") != std::string::npos || k.find("tls") != std::string::npos) return true;
    return std::find(listed.begin(), listed.end(), k) != listed.end();
}

// These two texts appear only in error messages. The accepted values are listed again in the loops
// of the two parse functions, so a new mode must be added in both places.
constexpr std::string_view kMySqlModes = "`disabled`, `preferred`, `required`, `verify_ca`, `verify_identity`";
constexpr std::string_view kPostgresModes = "`disable`, `allow`, `prefer`, `require`, `verify-ca`, `verify-full`";

}  // namespace

base::Result<Dialect, TarnWellError> detect_dialect(std::string_view url) {
    // Only this copy is lower-cased for the tests; the error below is built from the URL as given.
    const std::string u = lower_ascii(url);
    if (u.starts_with("postgres://") || u.starts_with("postgresql://")) return Dialect::Postgres;
    if (u.starts_with("mysql://") || u.starts_with("mariadb://")) return Dialect::MySql;
    if (u.starts_with("sqlite:") || u.find(":memory:") != std::string::npos || u.ends_with(".db") ||
        u.ends_with(".sqlite") || u.ends_with(".sqlite3")) {
        return Dialect::Sqlite;
    }
    // The URL goes through the mask before it enters the message, because it may carry a password.
    return base::unexpected(TarnWellError::config(
        fmt::format("unrecognized database URL scheme: {}. Expected postgres://, postgresql://, mysql://, mariadb://, or sqlite:",
                    redact::mask_db_url_text(url))));
}

bool is_mysql_url(std::string_view url) {
    auto d = detect_dialect(url);
    // A URL that detect_dialect refuses counts as not MySQL; its error is dropped.
    return d && *d == Dialect::MySql;
}

base::Result<std::optional<std::string>, TarnWellError> parse_postgres_sslmode(std::string_view url) {
    const auto q = url.find('?');
    if (q == std::string_view::npos) return std::optional<std::string>();
    std::string_view query = url.substr(q + 1);
    // Without this cut, "?sslmode=require#x" would give the mode "require#x" and be refused.
    if (const auto h = query.find('#'); h != std::string_view::npos) query = query.substr(0, h);
    while (true) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        // The first sslmode pair decides, whereas parse_mysql_ssl_mode takes the last. A piece
        // without "=" is skipped, but "sslmode=" has an empty value and is refused. Key and value
        // are compared as written, without percent-decoding.
        if (const auto eq = piece.find('='); eq != std::string_view::npos && lower_ascii(piece.substr(0, eq)) == "sslmode") {
            const std::string mode = lower_ascii(piece.substr(eq + 1));
            for (std::string_view ok : {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"}) {
                if (mode == ok) return std::optional<std::string>(mode);
            }
            return base::unexpected(TarnWellError::config(
                fmt::format("invalid postgres sslmode: expected one of {}, got `{}`", kPostgresModes, mode)));
        }
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return std::optional<std::string>();
}

base::Result<std::optional<std::string>, TarnWellError> parse_mysql_ssl_mode(std::string_view url) {
    const auto pairs = sql::driver::url_query_pairs(url);
    for (const auto& [key, value] : pairs) {
        // This pass runs over all pairs before any mode is read, so a valid ssl-mode does not
        // excuse an ignored TLS key beside it. Unread keys that do not look like TLS settings pass
        // here and are left to the warnings.
        if (!driver_reads(key) && tls_looking(key)) {
            return base::unexpected(TarnWellError::config(fmt::format(
                "MySQL connection URL carries `{}`, which the MySQL driver does not read and would discard without a "
                "warning — leaving the connection on the default `PREFERRED` ssl-mode, which falls back to an "
                "UNENCRYPTED session when the server does not offer TLS. Use one of {} for the TLS mode (values: {}) and "
                "`ssl-ca` / `ssl-cert` / `ssl-key` for certificates. Note the MySQL spellings differ from libpq's.",
                key, "`sslmode`, `ssl-mode`", kMySqlModes)));
        }
    }
    std::optional<std::string> mode;
    for (const auto& [key, value] : pairs) {
        if (key != "ssl-mode" && key != "sslmode") continue;
        const std::string m = lower_ascii(value);
        bool ok = false;
        for (std::string_view known : {"disabled", "preferred", "required", "verify_ca", "verify_identity"}) ok |= m == known;
        if (!ok) {
            return base::unexpected(TarnWellError::config(fmt::format(
                "invalid mysql ssl-mode: expected one of {}, got `{}`. MySQL's spellings are not libpq's — `require` is "
                "`REQUIRED`, `verify-ca` is `VERIFY_CA`, and `verify-full` is `VERIFY_IDENTITY`.",
                kMySqlModes, m)));
        }
        // The loop goes on after a match, so a later pair replaces an earlier one, yet each is
        // checked: "ssl-mode=bad&ssl-mode=required" is refused although its last value is valid.
        mode = m;
    }
    return mode;
}

std::vector<std::string> unknown_mysql_url_keys(std::string_view url) {
    std::vector<std::string> out;
    for (auto& [key, value] : sql::driver::url_query_pairs(url)) {
        // TLS-looking keys are listed here too; only parse_mysql_ssl_mode treats them as errors.
        if (!driver_reads(key)) out.push_back(std::move(key));
    }
    return out;
}

void warn_discarded_mysql_query_keys(std::string_view url, std::string_view role) {
    // The event shows the key's name, so this suits configured URLs. For a credential provider's
    // DSN, connect_options_from_credential_dsn reports just a count.
    for (const std::string& key : unknown_mysql_url_keys(url)) {
        VANTIRO_WARN(kTarget,
                     "mysql.connection.query_key.discarded: the MySQL driver does not read this parameter and will ignore "
                     "it. If it was meant to configure the connection, it is not doing so.",
                     diag::str("query_key", key), diag::str("role", role));
    }
}

std::string enforce_mysql_ssl_mode(std::string_view url, bool require) {
    if (!require) return std::string(url);
    for (const auto& [key, value] : sql::driver::url_query_pairs(url)) {
        // A mode the URL already names is kept whatever its value, even when `require` is set.
        if (key == "ssl-mode" || key == "sslmode") return std::string(url);
    }
    const auto hash = url.find('#');
    const std::string_view base = url.substr(0, hash);
    // The npos test is needed because substr throws when it starts past the end.
    const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : url.substr(hash);
    std::string_view sep = "&";
    if (base.find('?') == std::string_view::npos) {
        sep = "?";
    } else if (base.ends_with('?') || base.ends_with('&')) {
        sep = "";
    }
    return fmt::format("{}{}ssl-mode=REQUIRED{}", base, sep, fragment);
}

MySqlTlsPolicy mysql_ssl_policy_from_env(MySqlTlsPolicy fallback) {
    const char* raw = std::getenv("TARNWELL_MYSQL_SSL_POLICY");
    // Only an unset variable gives the fallback. One that is set but blank matches no name below
    // and ends in RequireTls with a warning.
    if (!raw) return fallback;
    std::string_view v(raw);
    while (!v.empty() && (v.front() == ' ' || (v.front() >= 0x09 && v.front() <= 0x0D))) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || (v.back() >= 0x09 && v.back() <= 0x0D))) v.remove_suffix(1);
    std::string norm = lower_ascii(v);
    // With the trimming and lower-casing above, " Require_TLS " becomes "require-tls".
    std::replace(norm.begin(), norm.end(), '_', '-');
    if (norm == "require-tls") return MySqlTlsPolicy::RequireTls;
    if (norm == "allow-plaintext" || norm == "driver-default") return MySqlTlsPolicy::AllowPlaintext;
    // The event shows the value before trimming and lower-casing, so an operator can find it as it
    // was typed.
    const std::string_view as_read(raw);
    VANTIRO_WARN(kTarget,
                 "mysql.connection.ssl_policy.unrecognised: falling back to the strictest policy (require-tls); expected "
                 "`require-tls` or `allow-plaintext`",
                 diag::str("policy", as_read), diag::str("env", "TARNWELL_MYSQL_SSL_POLICY"));
    return MySqlTlsPolicy::RequireTls;
}

TarnWellError primary_pool_error(const sql::SqlError& error) {
    return TarnWellError::config(
        fmt::format("failed to create primary connection pool: {}", redact::mask_db_url_text(error.display())));
}

// The old text is wiped before the move, since the move would release or reuse its buffer with the
// credentials still in it. The self-assignment test keeps the object from wiping its own text.
SecretUrl& SecretUrl::operator=(SecretUrl&& o) noexcept {
    if (this != &o) {
        base::crypto::wipe_string(text_);
        text_ = std::move(o.text_);
        o.text_.clear();
    }
    return *this;
}

SecretUrl::~SecretUrl() { base::crypto::wipe_string(text_); }

namespace {
// `reason` goes into the message word for word, so callers must pass fixed text and nothing taken
// from the DSN.
TarnWellError unusable_dsn(std::string_view reason) {
    return TarnWellError::config(
        fmt::format("credential provider returned an unusable connection DSN — {} (value redacted)", reason));
}
}  // namespace

base::Result<SecretUrl, TarnWellError> connect_options_from_credential_dsn(std::string_view dsn, bool require_tls) {
    auto dialect = detect_dialect(dsn);
    SecretUrl url;
    if (dialect && *dialect == Dialect::MySql) {
        // The parser's own error is dropped on purpose: it quotes the key or value it refused,
        // which here comes from secret material.
        if (!parse_mysql_ssl_mode(dsn)) {
            return base::unexpected(unusable_dsn(
                "its MySQL ssl-mode is unrecognised, or it carries a parameter the MySQL driver would silently discard "
                "while the operator believes it configures transport security"));
        }
        // TLS-looking keys were refused just above, so this counts only the other unread ones.
        // They stay in the URL.
        const auto unread = unknown_mysql_url_keys(dsn).size();
        if (unread > 0) {
            VANTIRO_WARN(kTarget,
                         "mysql.credential_dsn.query_key.discarded: the credential provider's DSN carries parameter(s) the "
                         "MySQL driver does not read and will ignore (names withheld — the DSN is secret material)",
                         diag::uint("discarded_query_keys", unread));
        }
        url = SecretUrl(enforce_mysql_ssl_mode(dsn, require_tls));
    } else {
        // An unrecognised DSN also lands here; the check below then refuses it.
        url = SecretUrl(std::string(dsn));
    }
    // The pool's drivers take "scheme://..." URLs (and "sqlite:" paths).
    const auto sep = url.text().find("://");
    // SQLite is exempt from the "://" test because names such as ":memory:" or "app.db" have no
    // scheme.
    const bool sqlite = dialect && *dialect == Dialect::Sqlite;
    if (!dialect || (!sqlite && (sep == std::string::npos || sep == 0))) {
        return base::unexpected(unusable_dsn("it could not be parsed as a connection URL"));
    }
    return url;
}

base::Result<SecretUrl, TarnWellError> replica_dsn_from_credential_dsn(std::string_view replica_url, std::string_view dsn) {
    const auto unparseable = [] {
        return TarnWellError::config("credential provider DSN or replica URL is unparseable (redacted)");
    };
    const auto dsep = dsn.find("://");
    if (dsep == std::string_view::npos) return base::unexpected(unparseable());
    const std::string_view dsn_rest = dsn.substr(dsep + 3);
    // Stops at the path or query, so an "@" further on is not taken for the end of the user
    // information.
    const std::string_view dsn_authority = dsn_rest.substr(0, dsn_rest.find_first_of("/?"));
    // The last "@" ends the user information, so an unescaped one in a password stays in it:
    // "u:p@ss@host" gives "u:p@ss".
    const auto at = dsn_authority.rfind('@');
    // With no user information to carry over, the replica URL is returned unchanged, including any
    // credentials of its own.
    if (at == std::string_view::npos) return SecretUrl(std::string(replica_url));
    const std::string_view userinfo = dsn_authority.substr(0, at);
    const auto rsep = replica_url.find("://");
    if (rsep == std::string_view::npos) return base::unexpected(unparseable());
    const std::string_view r_rest = replica_url.substr(rsep + 3);
    const auto r_end = r_rest.find_first_of("/?");
    std::string_view r_authority = r_rest.substr(0, r_end);
    const std::string_view tail = r_end == std::string_view::npos ? std::string_view() : r_rest.substr(r_end);
    if (const auto rat = r_authority.rfind('@'); rat != std::string_view::npos) r_authority = r_authority.substr(rat + 1);
    std::string out;
    // This is the largest size the result can have, so the appends never reallocate and leave a
    // partial copy of the credentials in freed memory.
    out.reserve(replica_url.size() + userinfo.size() + 1);
    out.append(replica_url.substr(0, rsep));
    out += "://";
    out.append(userinfo);
    out += '@';
    out.append(r_authority);
    out.append(tail);
    return SecretUrl(std::move(out));
}

}  // namespace vantiro::tarnwell
