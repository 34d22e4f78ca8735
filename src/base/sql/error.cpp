/*
 * Builds SQL errors and turns them into text. Three factory functions fill the parts of an error
 * that the plain constructor leaves empty: the server's shared record, the length and index pair,
 * or the column name. Both text forms then switch on the kind to decide which of those parts to
 * read, so a factory and its cases in display() and debug() have to change together. The text is
 * composed anew on each call and nothing is cached.
 */
#include "base/sql/error.hpp"

#include <fmt/format.h>

#include "base/text/quote.hpp"

namespace vantiro::sql {

SqlError SqlError::database(DatabaseErrorFields fields) {
    // The message is copied here, before the next line moves the whole record away; in the other
    // order it would be read from a moved-from string. The text is then held twice: display()
    // reads this copy, debug() the one in the record.
    SqlError error(SqlErrorKind::Database, fields.message);
    error.fields_ = std::make_shared<const DatabaseErrorFields>(std::move(fields));
    return error;
}

SqlError SqlError::column_index(std::size_t len, std::size_t index) {
    // The message stays empty because both text forms build this kind from the two numbers alone.
    // Both parameters have the same type, so swapped arguments would compile unnoticed.
    SqlError error(SqlErrorKind::ColumnIndexOutOfBounds, {});
    error.len_ = len;
    error.index_ = index;
    return error;
}

SqlError SqlError::column_decode(std::string_view column, std::string detail) {
    SqlError error(SqlErrorKind::ColumnDecode, std::move(detail));
    // Copied into an owned string, since the error may outlive the text the view points to.
    error.column_ = std::string(column);
    return error;
}

const std::optional<std::string>& SqlError::code() const noexcept {
    // Static, so that the returned reference stays valid for errors without a server record.
    static const std::optional<std::string> none;
    return fields_ ? fields_->code : none;
}

std::string_view sql_error_kind_name(SqlErrorKind kind) noexcept {
    switch (kind) {
        case SqlErrorKind::Configuration: return "Configuration";
        case SqlErrorKind::InvalidArgument: return "InvalidArgument";
        case SqlErrorKind::Database: return "Database";
        case SqlErrorKind::Io: return "Io";
        case SqlErrorKind::Tls: return "Tls";
        case SqlErrorKind::Protocol: return "Protocol";
        case SqlErrorKind::RowNotFound: return "RowNotFound";
        case SqlErrorKind::TypeNotFound: return "TypeNotFound";
        case SqlErrorKind::ColumnIndexOutOfBounds: return "ColumnIndexOutOfBounds";
        case SqlErrorKind::ColumnNotFound: return "ColumnNotFound";
        case SqlErrorKind::ColumnDecode: return "ColumnDecode";
        case SqlErrorKind::Encode: return "Encode";
        case SqlErrorKind::Decode: return "Decode";
        case SqlErrorKind::PoolTimedOut: return "PoolTimedOut";
        case SqlErrorKind::PoolClosed: return "PoolClosed";
        case SqlErrorKind::WorkerCrashed: return "WorkerCrashed";
    }
    // Reached only by a value outside the enumerators, such as 16 cast to the enum, whose last
    // value is 15.
    return "Unknown";
}

std::string SqlError::display() const {
    switch (kind_) {
        case SqlErrorKind::Configuration: return fmt::format("error with configuration: {}", message_);
        case SqlErrorKind::InvalidArgument: return message_;
        case SqlErrorKind::Database:
            // The server's detail line says which key or row was at fault;
            // redaction takes its values out before the text leaves.
            if (fields_ && fields_->detail) {
                // A message "duplicate key" with detail "Key (id)=(7)" gives two lines, the second
                // being "DETAIL:  Key (id)=(7)".
                return fmt::format("error returned from database: {}\nDETAIL:  {}", message_, *fields_->detail);
            }
            return fmt::format("error returned from database: {}", message_);
        case SqlErrorKind::Io: return fmt::format("error communicating with database: {}", message_);
        case SqlErrorKind::Tls:
            return fmt::format("error occurred while attempting to establish a TLS connection: {}", message_);
        case SqlErrorKind::Protocol: return fmt::format("encountered unexpected or invalid data: {}", message_);
        case SqlErrorKind::RowNotFound: return "no rows returned by a query that expected to return at least one row";
        case SqlErrorKind::TypeNotFound: return fmt::format("type named {} not found", message_);
        case SqlErrorKind::ColumnIndexOutOfBounds:
            return fmt::format("column index out of bounds: the len is {}, but the index is {}", len_, index_);
        case SqlErrorKind::ColumnNotFound: return fmt::format("no column found for name: {}", message_);
        case SqlErrorKind::ColumnDecode:
            return fmt::format("error occurred while decoding column {}: {}", column_, message_);
        case SqlErrorKind::Encode: return fmt::format("error occurred while encoding a value: {}", message_);
        case SqlErrorKind::Decode: return fmt::format("error occurred while decoding: {}", message_);
        case SqlErrorKind::PoolTimedOut: return "pool timed out while waiting for an open connection";
        case SqlErrorKind::PoolClosed: return "attempted to acquire a connection on a closed pool";
        case SqlErrorKind::WorkerCrashed: return "attempted to communicate with a crashed background worker";
    }
    return message_;
}

namespace {

void quoted(std::string& out, std::string_view text) { base::append_debug_quoted(out, text); }

// Writes its own leading comma, so it can only follow a field already written; an absent hint adds
// ", hint: None".
void optional_field(std::string& out, std::string_view name, const std::optional<std::string>& value) {
    out += ", ";
    out += name;
    out += ": ";
    if (value) {
        out += "Some(";
        quoted(out, *value);
        out += ')';
    } else {
        out += "None";
    }
}

}  // namespace

std::string SqlError::debug() const {
    std::string out(sql_error_kind_name(kind_));
    switch (kind_) {
        case SqlErrorKind::Database: {
            const auto& f = *fields_;
            out += "(DatabaseError { code: ";
            // Written out by hand because the first field must not start with a comma.
            if (f.code) {
                out += "Some(";
                quoted(out, *f.code);
                out += ')';
            } else {
                out += "None";
            }
            out += ", message: ";
            quoted(out, f.message);
            optional_field(out, "detail", f.detail);
            optional_field(out, "hint", f.hint);
            optional_field(out, "where", f.where);
            optional_field(out, "table", f.table);
            optional_field(out, "column", f.column);
            optional_field(out, "constraint", f.constraint);
            // Unlike the other optional fields, an absent query is left out entirely instead of
            // shown as None.
            if (f.query) {
                out += ", query: ";
                quoted(out, *f.query);
            }
            out += " })";
            return out;
        }
        // These kinds print as the bare name; a message given to the constructor would not appear.
        case SqlErrorKind::RowNotFound:
        case SqlErrorKind::PoolTimedOut:
        case SqlErrorKind::PoolClosed:
        case SqlErrorKind::WorkerCrashed:
            return out;
        case SqlErrorKind::ColumnIndexOutOfBounds:
            // Doubled braces print as single ones: length 3 and index 5 give
            // "ColumnIndexOutOfBounds { index: 5, len: 3 }", the reverse of display()'s order.
            return fmt::format("{} {{ index: {}, len: {} }}", out, index_, len_);
        case SqlErrorKind::ColumnDecode:
            // Here the index is the column's name, quoted, not a position.
            out += " { index: ";
            quoted(out, column_);
            out += ", source: ";
            quoted(out, message_);
            out += " }";
            return out;
        // Kinds whose whole payload is the message; a newly added kind lands here too unless it
        // gets its own case.
        default:
            out += '(';
            quoted(out, message_);
            out += ')';
            return out;
    }
}

}  // namespace vantiro::sql
