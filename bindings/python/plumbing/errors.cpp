/*
 * Turns failures into pending Python exceptions. The raising functions return nullptr, so a
 * binding can return their result directly. Engine faults go through raise_internal_fault, which
 * gets its type from a lazily filled cell and hands over to raise_with_cause, so an error already
 * pending becomes the cause of the new one. Apart from fatal_error, these functions work on the
 * interpreter's error state and need the interpreter lock.
 */
#include "python/plumbing/errors.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include <fmt/format.h>

#include "python/plumbing/lazy_cell.hpp"
#include "python/plumbing/py_compat.hpp"
#include "python/plumbing/py_ref.hpp"

namespace vantiro::py {
namespace {

// Filled by internal_fault_type on first demand; is_internal_fault only peeks at it.
LazyPyCell g_internal_fault;

PyObject* create_internal_fault(const void*) {
    return PyErr_NewExceptionWithDoc("_vantiro.InternalError",
                                     "An internal invariant of the engine failed; the operation was abandoned.",
                                     PyExc_RuntimeError, nullptr);
}

PyRef type_qualname(PyObject* object) {
    return PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
}

}  // namespace

PyObject* raise_error(PyObject* type, std::string_view message) noexcept {
    // The "replace" handler substitutes U+FFFD for malformed bytes, so bad UTF-8 cannot hide the
    // intended error behind a UnicodeDecodeError. If no string can be made, that failure stays set
    // instead of `type`.
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (text == nullptr) return nullptr;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
    return nullptr;
}

PyObject* raise_with_cause(PyObject* type, std::string_view message) noexcept {
    // The pending exception must be taken out first, because setting a new one would discard it.
    PyObject* cause = compat::fetch_raised_exception();
    raise_error(type, message);
    if (cause == nullptr) return nullptr;
    PyObject* raised = compat::fetch_raised_exception();
    if (raised == nullptr) {
        Py_DECREF(cause);
        return nullptr;
    }
    // One reference is owned here but the two setters below each steal one, so a second is needed.
    Py_INCREF(cause);
    PyException_SetContext(raised, cause);  // steals
    PyException_SetCause(raised, cause);    // steals
    compat::restore_raised_exception(raised);
    return nullptr;
}

PyObject* internal_fault_type() noexcept {
    PyObject* type = g_internal_fault.get(&create_internal_fault, nullptr);
    if (type != nullptr) return type;
    // Callers need a usable type rather than an error, so the creation failure is dropped in
    // favour of the fallback.
    PyErr_Clear();
    return PyExc_RuntimeError;
}

PyObject* raise_internal_fault(std::string_view message) noexcept {
    // The pending exception is set aside while the type is looked up, since that may run
    // interpreter code and clear the error state. It is put back so that raise_with_cause can
    // chain it.
    PyObject* pending = compat::fetch_raised_exception();
    PyObject* type = internal_fault_type();
    compat::restore_raised_exception(pending);
    return raise_with_cause(type, message);
}

bool is_internal_fault(PyObject* exception) noexcept {
    // Peeking never creates the type: while the cell is empty, no instance of it can exist. Faults
    // raised with the RuntimeError fallback are therefore not recognised.
    PyObject* type = g_internal_fault.peek();
    return type != nullptr && exception != nullptr && PyErr_GivenExceptionMatches(exception, type);
}

PyObject* raise_from_current_cpp_exception() noexcept {
    try {
        // Rethrows the exception being handled; with none active, this would terminate the
        // process. std::bad_alloc derives from std::exception, so its handler has to come first.
        throw;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& error) {
        return raise_internal_fault(fmt::format("internal error: {}", error.what()));
    } catch (...) {
        return raise_internal_fault("internal error: unknown C++ exception");
    }
}

PyObject* raise_not_instance(PyObject* object, std::string_view expected) noexcept {
    if (object == Py_None) {
        return raise_error(PyExc_TypeError, fmt::format("'None' is not an instance of '{}'", expected));
    }
    PyRef name = type_qualname(object);
    // The text points into the string owned by `name`, which must outlive the formatting below.
    const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
    if (text == nullptr) {
        PyErr_Clear();
        text = "<failed to extract type name>";
    }
    return raise_error(PyExc_TypeError, fmt::format("'{}' object is not an instance of '{}'", text, expected));
}

void fatal_error(std::string_view message) noexcept {
    // The view need not end in a null byte, so its length is passed as the precision.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace vantiro::py
