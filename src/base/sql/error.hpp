#pragma once
// SqlError: the one error of the SQL pool and its drivers.
//
// Every failure has a kind that callers classify on (a refused configuration,
// a broken connection, a TLS failure, an error returned by the server with its
// SQLSTATE, a pool time-out, unexpected data on the wire, ...) and a message.
// `display()` gives the error's user-facing text ("error returned from
// database: ..."), `debug()` its structural text with every server field.
//
// Neither form is redacted: server messages may carry row values and
// configuration errors may carry connection URLs. Text that leaves the process
// goes through the redaction component first.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantiro::sql {

enum class SqlErrorKind : std::uint8_t {
    Configuration,          // a URL or setting the driver refused
    InvalidArgument,        // a call the pool refused before any I/O
    Database,               // an error returned by the server (or SQLite engine)
    Io,                     // the connection failed or broke
    Tls,                    // the TLS handshake or certificate check failed
    Protocol,               // unexpected or invalid data from the server
    RowNotFound,            // a query that expected a row returned none
    TypeNotFound,           // a named type the server does not know
    ColumnIndexOutOfBounds, // a column position past the row's end
    ColumnNotFound,         // no column of that name
    ColumnDecode,           // a column held another type than the one asked for
    Encode,                 // a bound value could not be encoded
    Decode,                 // a result could not be decoded
    PoolTimedOut,           // no connection became free within the time-out
    PoolClosed,             // the pool was closed
    WorkerCrashed,          // a background worker of the driver stopped
};

// The fields a server reports with an error (PostgreSQL's error record; SQLite
// and MySQL fill the code and the message only).
struct DatabaseErrorFields {
    std::optional<std::string> code;  // SQLSTATE, or the engine's numeric code as text
    std::string message;              // the primary message
    std::optional<std::string> detail;
    std::optional<std::string> hint;
    std::optional<std::string> where;
    std::optional<std::string> query;  // the statement that failed
    std::optional<std::string> table;
    std::optional<std::string> column;
    std::optional<std::string> constraint;
};

class SqlError {
public:
    SqlError(SqlErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    static SqlError database(DatabaseErrorFields fields);
    // "column index out of bounds: the len is {len}, but the index is {index}".
    static SqlError column_index(std::size_t len, std::size_t index);
    // ColumnDecode for `column`, e.g. "mismatched types: expected TEXT, found INT8".
    static SqlError column_decode(std::string_view column, std::string detail);

    SqlErrorKind kind() const noexcept { return kind_; }
    // The kind's payload: the driver's message for most kinds (the primary
    // message for Database, the column name for ColumnNotFound).
    const std::string& message() const noexcept { return message_; }
    // Database errors only.
    const std::optional<std::string>& code() const noexcept;
    const DatabaseErrorFields* database_fields() const noexcept { return fields_.get(); }
    bool is_database() const noexcept { return kind_ == SqlErrorKind::Database; }

    std::string display() const;
    std::string debug() const;
    std::string to_string() const { return display(); }

private:
    SqlErrorKind kind_;
    std::string message_;
    // Shared and never changed once made: an error travels by value in
    // every result of the SQL layer (and in every coroutine frame holding
    // one), so it stays a few words, and a copy shares the server's fields.
    std::shared_ptr<const DatabaseErrorFields> fields_;
    std::string column_;  // ColumnDecode: the column name
    std::size_t len_ = 0, index_ = 0;
};

// The kind's name as the debug form writes it ("Configuration", "Database", ...).
std::string_view sql_error_kind_name(SqlErrorKind kind) noexcept;

}  // namespace vantiro::sql
