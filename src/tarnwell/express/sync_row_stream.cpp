/*
 * Wraps an asynchronous row stream so that plain threads can pull batches from it. Opening,
 * reading and closing each drive one coroutine to its end through the same helper, and a mutex
 * guards the optional that holds the stream. An empty optional is what marks the object as closed.
 */
#include "tarnwell/express/sync_row_stream.hpp"

#include "base/async/block_on.hpp"

namespace vantiro::tarnwell {

namespace {

// A stopped runtime becomes a Config error here; other exceptions pass through to the caller.
template <class T>
base::Result<T, TarnWellError> blocking(async::Runtime& runtime, boost::asio::awaitable<base::Result<T, TarnWellError>> op) {
    try {
        return async::block_on(runtime, std::move(op));
    } catch (const async::RuntimeStopped& stopped) {
        return base::unexpected(TarnWellError::config(stopped.what()));
    }
}

}  // namespace

base::Result<std::unique_ptr<RowStreamSync>, TarnWellError> RowStreamSync::open(
    const std::shared_ptr<TarnWellExpress>& express, std::shared_ptr<async::Runtime> runtime, std::string sql,
    std::vector<core::Value> params, std::size_t batch_size, std::optional<std::string> key_column) {
    auto stream = key_column ? blocking(*runtime, express->stream_keyset(std::move(sql), std::move(*key_column),
                                                                        std::move(params), batch_size))
                             : blocking(*runtime, express->stream(std::move(sql), std::move(params), batch_size));
    if (!stream) return base::unexpected(std::move(stream).error());
    // The runtime share is moved only now, since the drive above still needed it.
    return std::make_unique<RowStreamSync>(std::move(*stream), std::move(runtime));
}

RowStreamSync::RowStreamSync(RowStream stream, std::shared_ptr<async::Runtime> runtime)
    : stream_(std::move(stream)), runtime_(std::move(runtime)) {}

RowStreamSync::~RowStreamSync() = default;

base::Result<std::optional<Rows>, TarnWellError> RowStreamSync::next_batch() {
    // The lock is held for the whole read, so close() and is_closed() on other threads wait for
    // the batch to end.
    std::lock_guard lock(mutex_);
    if (!stream_) return std::optional<Rows>();
    return blocking(*runtime_, stream_->next_batch());
}

base::Result<base::Unit, TarnWellError> RowStreamSync::close() {
    // The stream is taken out under the lock but closed after it is released, so other calls see
    // it closed at once and need not wait for the COMMIT.
    std::optional<RowStream> taken;
    {
        std::lock_guard lock(mutex_);
        if (stream_) taken.emplace(std::move(*stream_));
        stream_.reset();
    }
    if (!taken) return base::Unit{};
    return blocking(*runtime_, taken->close());
}

bool RowStreamSync::is_closed() const {
    std::lock_guard lock(mutex_);
    return !stream_.has_value();
}

}  // namespace vantiro::tarnwell
