// RowStream from Python. The stream's state (the rows fetched for iteration
// and not yet handed out, the exhausted flag and the engine stream) sits
// behind one lock that every member holds for its whole call, database round
// trip included; the round trip runs on the runtime of the TarnWell object
// that opened the stream, with the interpreter lock released. The state's
// lock is never waited for while the interpreter lock is held: a caller that
// finds it taken releases the interpreter lock first.
#include "python/tarnwell/row_stream.hpp"

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/block_on.hpp"
#include "python/bridge/gil_bridge.hpp"
#include "python/convert/value.hpp"
#include "python/core/arguments.hpp"
#include "python/plumbing/class_def.hpp"
#include "python/plumbing/registration.hpp"
#include "python/tarnwell/engine_run.hpp"
#include "python/tarnwell/support.hpp"
#include "tarnwell/express/row_stream.hpp"
#include "tarnwell/tarnwell.hpp"

namespace vantiro::py::tarnwell_py {
namespace {

namespace asio = boost::asio;
using tarnwell::TarnWellError;

struct StreamState {
    std::mutex lock;
    std::deque<core::ValueMap> buffer;
    bool exhausted = false;
    // None once closed.
    std::optional<tarnwell::RowStream> stream;
};

asio::awaitable<void> drop_on_runtime(std::optional<tarnwell::RowStream> stream) {
    // Dropped here, on the runtime, the stream's open read is rolled back and
    // its connection goes back to the pool (without a runtime it would be
    // closed instead).
    stream.reset();
    co_return;
}

// The runtime is declared first, so it goes last.
struct RowStreamValue {
    async::GuardedRuntime runtime;
    std::unique_ptr<StreamState> state;

    RowStreamValue(async::GuardedRuntime r, tarnwell::RowStream s)
        : runtime(std::move(r)), state(std::make_unique<StreamState>()) {
        state->stream.emplace(std::move(s));
    }
    RowStreamValue(RowStreamValue&&) noexcept = default;
    RowStreamValue& operator=(RowStreamValue&&) = delete;
    // Runs with the interpreter lock released (see the class's spec).
    ~RowStreamValue() {
        if (!state || !state->stream || !state->stream->holds_connection()) return;
        auto handle = runtime.handle();
        if (!handle) return;
        try {
            async::block_on(**handle, drop_on_runtime(std::move(state->stream)));
        } catch (...) {
            // A runtime that has shut down: the stream's own drop closes the connection.
        }
    }
};

struct RowStreamClass : ClassDef<RowStreamClass, RowStreamValue> {
    static const ClassSpec spec;
};

// The state's lock, taken without holding the interpreter lock while waiting.
std::unique_lock<std::mutex> lock_state(StreamState& state) {
    std::unique_lock<std::mutex> held(state.lock, std::try_to_lock);
    if (!held.owns_lock()) run_with_lock_released([&held] { held.lock(); });
    return held;
}

// One batch fetched on the stream's runtime: the rows, none at the end, or
// nullopt with the Python exception set.
std::optional<std::optional<tarnwell::Rows>> fetch_batch(const RowStreamValue& v) {
    auto batch = run_on_engine(v.runtime, nullptr, v.state->stream->next_batch());
    if (!batch) return std::nullopt;
    if (!*batch) return raise_tarnwell_error("stream.next_batch", batch->error()), std::nullopt;
    return std::move(**batch);
}

PyObject* stream_next(const RowStreamValue& v) {
    auto held = lock_state(*v.state);
    StreamState& s = *v.state;
    if (s.buffer.empty()) {
        // The end of the iteration: no object and no exception.
        if (s.exhausted || !s.stream) return nullptr;
        auto batch = fetch_batch(v);
        if (!batch) return nullptr;
        if (!*batch) {
            s.exhausted = true;
            return nullptr;
        }
        for (auto& row : **batch) s.buffer.push_back(std::move(row));
        if (s.buffer.empty()) return nullptr;
    }
    core::ValueMap row = std::move(s.buffer.front());
    s.buffer.pop_front();
    return value_map_to_py_dict(row);
}

PyObject* stream_self(Receiver<RowStreamClass>& self) {
    if (self.shared() == nullptr) return nullptr;
    return Py_NewRef(self.object());
}

PyObject* stream_next_batch(const RowStreamValue& v) {
    auto held = lock_state(*v.state);
    if (!v.state->stream) Py_RETURN_NONE;
    auto batch = fetch_batch(v);
    if (!batch) return nullptr;
    if (!*batch) {
        v.state->exhausted = true;
        Py_RETURN_NONE;
    }
    return records_to_py_list(**batch);
}

asio::awaitable<base::Result<base::Unit, TarnWellError>> close_stream(tarnwell::RowStream stream) {
    co_return co_await stream.close();
}

PyObject* stream_close(const RowStreamValue& v) {
    auto held = lock_state(*v.state);
    StreamState& s = *v.state;
    s.buffer.clear();
    s.exhausted = true;
    std::optional<tarnwell::RowStream> taken = std::move(s.stream);
    s.stream.reset();
    if (!taken) Py_RETURN_NONE;
    auto closed = run_on_engine(v.runtime, nullptr, close_stream(std::move(*taken)));
    if (!closed) return nullptr;
    if (!*closed) return raise_tarnwell_error("stream.close", closed->error());
    Py_RETURN_NONE;
}

constexpr auto exit_arguments =
    arguments("__exit__", Parameter{"_exc_type", "None"}, Parameter{"_exc_value", "None"}, Parameter{"_traceback", "None"});
PyObject* stream_exit(const RowStreamValue& v, const CallArgs& call) {
    PyObject* a[3] = {};
    if (!extract_arguments(exit_arguments, call, a)) return nullptr;
    PyObject* closed = stream_close(v);
    if (closed == nullptr) return nullptr;
    Py_DECREF(closed);
    Py_RETURN_FALSE;
}

const ClassItem row_stream_items[] = {
    RowStreamClass::method<&stream_next_batch>(
        "next_batch", "The next batch of rows as a list of dicts, or None once every row has been read."),
    RowStreamClass::method<&stream_close>("close",
                                          "Finish the read and give the connection back to the pool; idempotent."),
    RowStreamClass::method<&stream_self>("__enter__", ""),
    RowStreamClass::method<&stream_exit>(exit_arguments, "Close the stream; an exception of the block propagates."),
};
const PyType_Slot row_stream_slots[] = {
    RowStreamClass::unary_slot<Py_tp_iter, &stream_self>(),
    RowStreamClass::unary_slot<Py_tp_iternext, &stream_next>(),
};

// The `params` and `batch_size` arguments.
bool stream_common(PyObject* params_arg, PyObject* batch_arg, std::vector<core::Value>& params,
                   std::size_t& batch_size) {
    if (params_arg != nullptr && params_arg != Py_None) {
        PyObject* list = list_argument(params_arg, "params");
        if (list == nullptr) return false;
        auto values = list_to_values(list);
        if (!values) return false;
        params = std::move(*values);
    }
    batch_size = tarnwell::RowStream::kDefaultBatchSize;
    if (batch_arg != nullptr) {
        auto n = u64_argument(batch_arg, "batch_size");
        if (!n) return false;
        batch_size = static_cast<std::size_t>(*n);
    }
    return true;
}

PyObject* open_stream(const async::GuardedRuntime& runtime, const std::shared_ptr<tarnwell::TarnWell>& engine,
                      std::string sql, std::vector<core::Value> params, std::size_t batch_size,
                      std::optional<std::string> key_column, const char* label) {
    auto share = runtime.share();
    if (!share) return raise_error(PyExc_RuntimeError, share.error().message);
    auto opened = run_on_engine(runtime, engine,
                                tarnwell::RowStream::open(engine->pool(), engine->dialect(), std::move(sql),
                                                          std::move(params), batch_size, std::move(key_column)));
    if (!opened) return nullptr;
    if (!*opened) return raise_tarnwell_error(label, opened->error());
    return RowStreamClass::wrap(RowStreamValue(std::move(*share), std::move(**opened)));
}

}  // namespace

PyObject* open_row_stream(const async::GuardedRuntime& runtime, const std::shared_ptr<tarnwell::TarnWell>& engine,
                          const CallArgs& call) {
    PyObject* a[3] = {};
    if (!extract_arguments(stream_arguments, call, a)) return nullptr;
    auto sql = str_argument(a[0], "sql");
    if (!sql) return nullptr;
    std::vector<core::Value> params;
    std::size_t batch_size = 0;
    if (!stream_common(a[1], a[2], params, batch_size)) return nullptr;
    return open_stream(runtime, engine, std::move(*sql), std::move(params), batch_size, std::nullopt, "stream");
}

PyObject* open_row_stream_keyset(const async::GuardedRuntime& runtime,
                                 const std::shared_ptr<tarnwell::TarnWell>& engine, const CallArgs& call) {
    PyObject* a[4] = {};
    if (!extract_arguments(stream_keyset_arguments, call, a)) return nullptr;
    // In signature order: sql, key_column, params, batch_size.
    auto sql = str_argument(a[0], "sql");
    if (!sql) return nullptr;
    auto key = str_argument(a[1], "key_column");
    if (!key) return nullptr;
    std::vector<core::Value> params;
    std::size_t batch_size = 0;
    if (!stream_common(a[2], a[3], params, batch_size)) return nullptr;
    return open_stream(runtime, engine, std::move(*sql), std::move(params), batch_size, std::move(*key),
                       "stream_keyset");
}

const ClassSpec RowStreamClass::spec = RowStreamClass::make_spec({
    .name = "RowStream",
    .qualifier = "vantiro",
    .doc = "A memory-bounded streaming read over a held database connection.\n\n"
           "Iterate it for one row at a time, or call next_batch() for a list of rows; close() (or leaving a with "
           "block) gives the connection back. Each row is a dict[str, Any] with the same value mapping as "
           "TarnWell.execute_raw: keys are the column names as str, values converted as there, and a dict's key "
           "order is the row map's iteration order, not the column order.",
    .release_lock_released = true,
    .items = {row_stream_items, row_stream_slots},
});

bool add_row_stream_class(PyObject* module) { return add_class<RowStreamClass>(module); }

}  // namespace vantiro::py::tarnwell_py
