#pragma once
// Bookkeeping of every call from the interpreter into the module.
//
// Each thread keeps an entry depth: the number of nested entries from the
// interpreter that are active on it while it holds the interpreter lock. A
// depth above 0 therefore tells the module's own code that the thread holds
// the lock. Whenever the module releases the lock around blocking work it
// saves the depth and sets it to 0 (see gil_bridge.hpp).
//
// Python references given up by a thread whose depth is 0 (an engine worker,
// or a Python thread waiting with the lock released) are not released there:
// they wait in one process-wide deferred-release list, which the next entry
// from the interpreter on any thread drains.
#include <Python.h>

#include <cstdint>

namespace vantiro::py {

// The calling thread's entry depth (thread-local, starts at 0).
std::int64_t& entry_depth() noexcept;

// Increments the depth and drains the deferred-release list if it exists.
// Requires the interpreter lock.
void enter_from_python() noexcept;
// Decrements the depth.
void leave_to_python() noexcept;

// Brackets one call from the interpreter; every path out leaves.
class PythonEntry {
public:
    PythonEntry() noexcept { enter_from_python(); }
    ~PythonEntry() { leave_to_python(); }
    PythonEntry(const PythonEntry&) = delete;
    PythonEntry& operator=(const PythonEntry&) = delete;
};

// Gives up one strong reference. Callable from any thread, with or without
// the interpreter lock: without it (depth 0) the object is never touched and
// the reference waits in the deferred-release list.
void release_python_reference(PyObject* object) noexcept;

// Releases every deferred reference, in the order they were deferred.
// Requires the interpreter lock. The list's mutex is never held while an
// object is released.
void drain_deferred_releases() noexcept;

// Whether any reference was ever deferred (one load; no lock).
bool deferred_release_list_exists() noexcept;

// Number of references currently waiting (for tests and diagnostics).
std::size_t deferred_release_count() noexcept;

// Identifier of the calling thread, unique for the life of the process.
std::uint64_t current_thread_id() noexcept;

}  // namespace vantiro::py
