#pragma once
// RowStream from Python: a memory-bounded read of a large result over one
// pooled connection, opened by TarnWell.stream and TarnWell.stream_keyset.
#include <Python.h>

#include <memory>

#include "base/async/runtime.hpp"
#include "python/plumbing/arguments.hpp"

namespace vantiro::tarnwell {
class TarnWell;
}

namespace vantiro::py::tarnwell_py {

inline constexpr auto stream_arguments =
    arguments("stream", "sql", Parameter{"params", "None"}, Parameter{"batch_size", "1000"});
inline constexpr auto stream_keyset_arguments =
    arguments("stream_keyset", "sql", Parameter{"key_column", nullptr, keyword_only},
              Parameter{"params", "None", keyword_only}, Parameter{"batch_size", "1000", keyword_only});

// The bodies of TarnWell.stream and TarnWell.stream_keyset: the stream runs
// on `runtime`, the object's own, whose share it keeps.
PyObject* open_row_stream(const async::GuardedRuntime& runtime, const std::shared_ptr<tarnwell::TarnWell>& engine,
                          const CallArgs& call);
PyObject* open_row_stream_keyset(const async::GuardedRuntime& runtime,
                                 const std::shared_ptr<tarnwell::TarnWell>& engine, const CallArgs& call);

// Adds RowStream (module "vantiro") to the module.
bool add_row_stream_class(PyObject* module);

}  // namespace vantiro::py::tarnwell_py
