#pragma once
// Connection URLs of the MySQL driver:
//   mysql://user:password@host:port/database?key=value&...  ("mariadb://" too)
// User, password and database are percent-decoded; the query is read as
// application/x-www-form-urlencoded. The driver reads these keys and ignores
// every other: "ssl-mode"/"sslmode" (disabled, preferred, required, verify_ca,
// verify_identity; any case; preferred when absent), "ssl-ca"/"sslca",
// "ssl-cert"/"sslcert", "ssl-key"/"sslkey", "charset", "collation",
// "timezone"/"time-zone", "socket" and "statement-cache-capacity".
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/sql/error.hpp"

namespace vantiro::sql::driver {

enum class TlsMode : std::uint8_t { Disabled, Preferred, Required, VerifyCa, VerifyIdentity };

// The fourteen query keys the driver reads (exact, case-sensitive).
inline constexpr std::array<std::string_view, 14> kMySqlUrlKeys = {
    "sslmode", "ssl-mode", "sslca",    "ssl-ca",   "sslcert", "ssl-cert", "sslkey",
    "ssl-key", "charset",  "collation", "timezone", "time-zone", "socket", "statement-cache-capacity"};

struct MySqlUrl {
    std::string host;
    std::uint16_t port = 3306;
    std::string user;
    std::string password;
    std::string database;
    TlsMode tls_mode = TlsMode::Preferred;
    std::string ssl_ca, ssl_cert, ssl_key;
    std::string charset, collation, time_zone, socket;
    std::optional<std::size_t> statement_cache_capacity;

    // Overwrites the password with zeros (it is secret material).
    void wipe() noexcept;
};

// The decoded query pairs of a URL, in order; nothing when the URL has no
// "?" or is not "scheme://...".
std::vector<std::pair<std::string, std::string>> url_query_pairs(std::string_view url);

// Configuration error for a malformed URL, an unknown ssl-mode or a bad
// number. The error never quotes the password.
base::Result<MySqlUrl, SqlError> parse_mysql_url(std::string_view url);

}  // namespace vantiro::sql::driver
