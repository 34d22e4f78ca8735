#pragma once
// The constant definition of a Python class (`ClassSpec`), the per-class
// cell that holds its type object (`TypeObjectCell`), and the two accessors
// through which all code reaches a type.
//
// A type is built from its spec with PyType_FromSpec on first use and lives
// until the process ends. Class attributes are computed and set once the type
// exists; until then the type is "created" but not "ready". A class whose
// attribute functions create instances of the class itself (enumeration
// members) can do so: a re-entrant request from the thread that is filling
// the attributes gets the created type at once.
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "python/plumbing/arguments.hpp"

namespace vantiro::py {

// A METH_FASTCALL (or other) function as the generic PyCFunction of a
// method definition; the detour through void(*)() is the sanctioned cast.
template <class F>
PyCFunction as_cfunction(F* function) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// One item of a class's method table.
struct ClassItem {
    enum class Kind { method, class_attribute, getter, setter };

    Kind kind;
    const char* name;
    // method: the function, its METH_* flags and its description; the doc
    // string is the text signature written from `arguments` ("name($self, a)"
    // for instance methods, "name(a)" for static ones), "\n--\n\n", then
    // the description.
    PyCFunction method = nullptr;
    int flags = 0;
    const char* doc = nullptr;
    // getter / setter.
    getter get = nullptr;
    setter set = nullptr;
    // class attribute: makes the value (new reference, or nullptr with error).
    PyObject* (*make_attribute)() = nullptr;
    // method: its parameters (the receiver apart).
    ArgumentSpec arguments{};

    static constexpr ClassItem make_method(const ArgumentSpec& arguments, PyCFunction fn, int flags,
                                           const char* doc) {
        return {Kind::method, arguments.function, fn, flags, doc, nullptr, nullptr, nullptr, arguments};
    }
    static constexpr ClassItem make_getter(const char* name, getter fn, const char* doc) {
        return {Kind::getter, name, nullptr, 0, doc, fn};
    }
    static constexpr ClassItem make_setter(const char* name, setter fn, const char* doc) {
        return {Kind::setter, name, nullptr, 0, doc, nullptr, fn};
    }
    static constexpr ClassItem make_class_attribute(const char* name, PyObject* (*make)()) {
        return {Kind::class_attribute, name, nullptr, 0, nullptr, nullptr, nullptr, make};
    }
};

// Item definitions plus slot entries (Py_tp_repr and the like), in
// declaration order.
struct ClassItems {
    std::span<const ClassItem> items{};
    std::span<const PyType_Slot> slots{};
};

struct TypeObjectCell;

struct ClassSpec {
    // Python name, unique in the module.
    const char* name = nullptr;
    // Module qualifier ("vantiro.ml"); nullptr gives "builtins".
    const char* qualifier = nullptr;
    // Class description. With a constructor the doc string is its text
    // signature written from `constructor_arguments` ("Name(a, b=None)"),
    // "\n--\n\n", then the description; without one, the description alone.
    const char* doc = "";
    ArgumentSpec constructor_arguments{};
    // Base class: nullptr for `object`, else the base's ready type.
    PyTypeObject* (*base)() = nullptr;
    // Python code may derive from it (every other class is final).
    bool subclassable = false;
    // Value never changes after construction: no borrows are taken.
    bool immutable = false;
    // Internal type path of a thread-bound class (instances usable and
    // releasable only on their creating thread); nullptr otherwise.
    const char* thread_bound_path = nullptr;
    // The value is destroyed with the interpreter lock released (values that
    // own an asynchronous runtime, whose shutdown must never hold the lock).
    bool release_lock_released = false;

    // Filled by ClassDef::make_spec.
    Py_ssize_t basic_size = 0;
    destructor dealloc = nullptr;
    // Values that hold Python objects set both: the class then supports the
    // cyclic garbage collector.
    traverseproc traverse = nullptr;
    inquiry clear = nullptr;

    // Items derived from the class declaration (enumeration members,
    // readable fields, comparison), then the class's own items.
    ClassItems generated{};
    ClassItems items{};
};

struct TypeObjectCell {
    std::atomic<PyTypeObject*> created{nullptr};
    std::atomic<PyTypeObject*> ready{nullptr};
    std::mutex initialising_mutex;
    std::vector<std::uint64_t> initialising_threads;
};

// Builds a new type from `spec` (new reference), or nullptr with the error.
PyTypeObject* build_class_type(const ClassSpec& spec);

// The class's type (borrowed), built and made ready on first use, or nullptr
// with RuntimeError "An error occurred while initializing class {name}"
// chained to the cause. Requires the interpreter lock.
PyTypeObject* type_object(const ClassSpec& spec, TypeObjectCell& cell) noexcept;

// The same where failure cannot be handled: it reports the error as
// unraisable, writes "failed to create type object for `{name}`" and aborts.
PyTypeObject* require_type_object_slow(const ClassSpec& spec, TypeObjectCell& cell) noexcept;
inline PyTypeObject* require_type_object(const ClassSpec& spec, TypeObjectCell& cell) noexcept {
    if (PyTypeObject* ready = cell.ready.load(std::memory_order_acquire)) return ready;
    return require_type_object_slow(spec, cell);
}

}  // namespace vantiro::py
