#pragma once
// What the engine reads from a connection URL before it opens a pool: the
// dialect, the TLS mode a PostgreSQL or MySQL URL asks for, the MySQL query
// keys the driver would silently ignore (a TLS setting among them is
// refused: it would leave the connection on PREFERRED, which falls back to
// plain text), the MySQL TLS policy, and credential-provider DSNs (secret
// material: never shown, wiped after use).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "tarnwell/error.hpp"
#include "tarnwell/sql_text.hpp"

namespace vantiro::tarnwell {

// "postgres://"/"postgresql://" Postgres; "mysql://"/"mariadb://" MySql;
// "sqlite:" prefix, ":memory:" anywhere or a name ending ".db", ".sqlite",
// ".sqlite3" Sqlite (tested in this order, case-insensitively).
base::Result<Dialect, TarnWellError> detect_dialect(std::string_view url);
bool is_mysql_url(std::string_view url);

// None, or the lower-cased mode (disable, allow, prefer, require, verify-ca,
// verify-full); Config error for any other value.
base::Result<std::optional<std::string>, TarnWellError> parse_postgres_sslmode(std::string_view url);
// None, or the lower-cased mode of the last ssl-mode/sslmode pair (disabled,
// preferred, required, verify_ca, verify_identity); Config error for another
// value or for a TLS-looking key the driver does not read.
base::Result<std::optional<std::string>, TarnWellError> parse_mysql_ssl_mode(std::string_view url);
// The decoded keys of the MySQL URL's query that the driver does not read.
std::vector<std::string> unknown_mysql_url_keys(std::string_view url);
// One WARN event per such key ("mysql.connection.query_key.discarded: ...").
void warn_discarded_mysql_query_keys(std::string_view url, std::string_view role);
// The URL with "ssl-mode=REQUIRED" added when `require` and it names no mode.
std::string enforce_mysql_ssl_mode(std::string_view url, bool require);

enum class MySqlTlsPolicy : std::uint8_t { RequireTls, AllowPlaintext };
// TARNWELL_MYSQL_SSL_POLICY: require-tls, allow-plaintext, driver-default
// (trimmed, any case, "_" for "-"); unset gives `fallback`; anything else
// RequireTls with a WARN event.
MySqlTlsPolicy mysql_ssl_policy_from_env(MySqlTlsPolicy fallback = MySqlTlsPolicy::RequireTls);

// Config "failed to create primary connection pool: {}" (masked driver text).
TarnWellError primary_pool_error(const sql::SqlError& error);

// A connection URL that holds credentials: wiped (its whole capacity) when
// destroyed. Never shown.
class SecretUrl {
public:
    SecretUrl() = default;
    explicit SecretUrl(std::string text) : text_(std::move(text)) {}
    SecretUrl(SecretUrl&& o) noexcept : text_(std::move(o.text_)) { o.text_.clear(); }
    SecretUrl& operator=(SecretUrl&& o) noexcept;
    SecretUrl(const SecretUrl&) = delete;
    SecretUrl& operator=(const SecretUrl&) = delete;
    ~SecretUrl();
    const std::string& text() const noexcept { return text_; }
    // A copy for a consumer that takes ownership (it wipes it in turn).
    std::string copy() const { return text_; }
    bool empty() const noexcept { return text_.empty(); }

private:
    std::string text_;
};

// The pool's connect options from a credential provider's DSN: MySQL DSNs are
// checked like URLs (refusals name only the reason), warned about unread
// keys by count only, and get ssl-mode=REQUIRED when `require_tls`.
base::Result<SecretUrl, TarnWellError> connect_options_from_credential_dsn(std::string_view dsn, bool require_tls);
// The replica URL with the DSN's user information in place of its own.
base::Result<SecretUrl, TarnWellError> replica_dsn_from_credential_dsn(std::string_view replica_url, std::string_view dsn);

// A source of fresh DSNs: the DSN, none (use the configured URL), or an
// error. Called on a runtime worker; may block briefly.
using CredentialProvider = std::function<base::Result<std::optional<SecretUrl>, TarnWellError>()>;

}  // namespace vantiro::tarnwell
