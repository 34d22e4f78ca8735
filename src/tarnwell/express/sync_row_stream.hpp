#pragma once
// RowStreamSync: a row stream for blocking callers, usable from several
// threads (calls run one after another). It holds the stream and a share of
// the runtime of the object that opened it. Each call blocks the calling
// thread until done: outside any runtime on the held runtime, on a worker of
// a multi-threaded runtime in place, and on a thread that drives a
// single-threaded runtime through a helper thread (see async::block_on).
// Closing finishes the read and gives the connection back; a closed stream
// gives no more batches. Dropped unclosed, the stream is dropped (see
// RowStream) on the dropping thread.
#include <memory>
#include <mutex>
#include <optional>

#include "base/async/runtime.hpp"
#include "tarnwell/express/express.hpp"
#include "tarnwell/express/row_stream.hpp"

namespace vantiro::tarnwell {

class RowStreamSync {
public:
    template <class T>
    using Result = base::Result<T, TarnWellError>;

    // Opens a stream through `express` (its reservoir check first) on `runtime`.
    static Result<std::unique_ptr<RowStreamSync>> open(const std::shared_ptr<TarnWellExpress>& express,
                                                       std::shared_ptr<async::Runtime> runtime, std::string sql,
                                                       std::vector<core::Value> params, std::size_t batch_size,
                                                       std::optional<std::string> key_column = {});
    RowStreamSync(RowStream stream, std::shared_ptr<async::Runtime> runtime);
    ~RowStreamSync();

    // The next batch, or none at the end and once closed.
    Result<std::optional<Rows>> next_batch();
    // A second close does nothing.
    Result<base::Unit> close();
    bool is_closed() const;

private:
    mutable std::mutex mutex_;
    std::optional<RowStream> stream_;
    std::shared_ptr<async::Runtime> runtime_;
};

}  // namespace vantiro::tarnwell
