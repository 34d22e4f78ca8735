// Choosing the driver of a database URL by its scheme.
#include <fmt/format.h>

#include "base/sql/driver/connection.hpp"

namespace vantiro::sql::driver {

base::Result<std::unique_ptr<Driver>, SqlError> driver_for_url(std::string_view url) {
    if (url.starts_with("postgres://") || url.starts_with("postgresql://")) return make_postgres_driver(std::string(url));
    if (url.starts_with("sqlite:")) return make_sqlite_driver(url);
    const auto colon = url.find(':');
    return base::unexpected(SqlError(
        SqlErrorKind::Configuration,
        fmt::format("unsupported database URL scheme {:?}; expected postgres://, postgresql:// or sqlite:",
                    colon == std::string_view::npos ? std::string_view() : url.substr(0, colon))));
}

}  // namespace vantiro::sql::driver
