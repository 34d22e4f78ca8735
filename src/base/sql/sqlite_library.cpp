#include "base/sql/sqlite_library.hpp"

#include <sqlite3.h>

namespace vantiro::sql {

void prepare_sqlite_library() noexcept {
    // SQLite refuses the setting (SQLITE_MISUSE) once it has started, having
    // changed nothing; either outcome is fine.
    [[maybe_unused]] static const int done = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

}  // namespace vantiro::sql
