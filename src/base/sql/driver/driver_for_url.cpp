// Choosing the driver of a database URL by its scheme.
#include <fmt/format.h>

#include "base/sql/driver/connection.hpp"

namespace vantiro::sql::driver {

base::Result<std::unique_ptr<Driver>, SqlError> driver_for_url(std::string_view url) {
    if (url.starts_with("postgres://") || url.starts_with("postgresql://")) return make_postgres_driver(std::string(url));
    if (url.starts_with("sqlite:")) return make_sqlite_driver(url);
    if (url.starts_with("mysql://") || url.starts_with("mariadb://")) return make_mysql_driver(url);
    // The URL is named as given; texts that leave the process mask it.
    return base::unexpected(SqlError(
        SqlErrorKind::Configuration,
        fmt::format("unsupported database URL {}: expected postgres://, postgresql://, mysql://, mariadb:// or sqlite:", url)));
}

}  // namespace vantiro::sql::driver
