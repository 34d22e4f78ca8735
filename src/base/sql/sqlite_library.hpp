#pragma once
// Process-wide settings of the SQLite library, made before it starts.
//
// SQLite keeps allocation statistics by default, and keeping them takes one
// process-wide mutex around every allocation and free: with several threads
// running statements each waits on the others there. The engine never reads
// those statistics (nor sets a heap limit, which needs them), so it turns
// them off.
//
// Call before opening a database. Only the first call does anything, and
// only while SQLite has not started yet: once another part of the process
// (Python's own sqlite3 module, say) has opened a database the library keeps
// the settings it started with, and this changes nothing. Thread-safe.
namespace vantiro::sql {

void prepare_sqlite_library() noexcept;

}  // namespace vantiro::sql
