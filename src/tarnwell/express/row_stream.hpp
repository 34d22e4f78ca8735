#pragma once
// RowStream: a memory-bounded read of a large result over one pooled
// connection held from open until the stream is closed, finished or
// dropped; at most one batch of rows is in memory at a time.
//
// PostgreSQL reads through a server-side cursor inside a transaction.
// MySQL and SQLite read in chunks of the statement: by LIMIT and OFFSET, or,
// given a key column (a unique, ascending key the rows are read in), by the
// last key seen. Offset paging runs all its chunks inside one transaction on
// the held connection, so every chunk sees the same snapshot: rows inserted
// or deleted meanwhile by others are neither skipped nor repeated.
//
// The connection goes back to its pool as soon as the last batch has been
// read, or on close (CLOSE of the cursor, COMMIT). A stream dropped with its
// transaction still open has it rolled back (see
// release_abandoned_transaction); a PostgreSQL cursor stream warns then.
// Not for concurrent use: one caller at a time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "base/sql/pool.hpp"
#include "core/value.hpp"
#include "tarnwell/error.hpp"
#include "tarnwell/sql_text.hpp"
#include "tarnwell/value_binding.hpp"

namespace vantiro::tarnwell {

// The connection a stream holds, with what is open on it.
struct RowStreamConnection {
    sql::PooledConnection conn;
    bool cursor_open = false;       // the PostgreSQL cursor
    bool transaction_open = false;  // the cursor's, or the offset snapshot's
};

// Finishes the read on a stream's taken connection: CLOSE of an open cursor
// (its failure ignored), COMMIT of an open transaction (its failure is the
// result), then the connection goes back to its pool. Nothing: success.
boost::asio::awaitable<base::Result<base::Unit, TarnWellError>> close_row_stream(
    std::optional<RowStreamConnection> taken);

class RowStream {
public:
    template <class T>
    using Op = boost::asio::awaitable<base::Result<T, TarnWellError>>;

    static constexpr std::size_t kDefaultBatchSize = 1000;
    static constexpr const char* kCursorName = "_df_stream_cursor";
    static constexpr const char* kChunkAlias = "_df_stream_chunk";

    // Opens a stream of `sql` ("?" placeholders bound from `params`) on a
    // connection of `pool`. A batch size of 0 reads 1000 rows at a time; a
    // key column must be a valid SQL identifier (checked on every dialect,
    // before a connection is taken).
    static Op<RowStream> open(std::shared_ptr<sql::Pool> pool, Dialect dialect, std::string sql,
                              std::vector<core::Value> params, std::size_t batch_size,
                              std::optional<std::string> key_column);

    RowStream(RowStream&&) noexcept;
    RowStream& operator=(RowStream&&) = delete;
    ~RowStream();

    // The next batch of at most batch-size rows, or none once every row has
    // been read (or the stream is closed). A database error leaves the read
    // position where it was.
    Op<std::optional<Rows>> next_batch();
    // Finishes the read and gives the connection back; a second close
    // succeeds at once. An error of finishing the read after the last batch
    // is reported here.
    Op<base::Unit> close();

    bool is_closed() const noexcept { return closed_; }
    bool is_exhausted() const noexcept { return exhausted_; }
    bool holds_connection() const noexcept { return held_.has_value(); }
    std::size_t batch_size() const noexcept { return batch_size_; }
    std::uint64_t rows_read() const noexcept { return rows_read_; }
    Dialect dialect() const noexcept { return dialect_; }

private:
    RowStream() = default;
    std::string chunk_statement() const;
    Op<base::Unit> finish_read();

    std::optional<RowStreamConnection> held_;
    Dialect dialect_ = Dialect::Sqlite;
    std::string sql_;
    std::vector<core::Value> params_;
    std::size_t batch_size_ = kDefaultBatchSize;
    std::optional<std::string> key_column_;
    std::optional<core::Value> last_key_;
    std::uint64_t rows_read_ = 0;
    bool exhausted_ = false;
    bool closed_ = false;
    std::optional<TarnWellError> finish_error_;
};

}  // namespace vantiro::tarnwell
