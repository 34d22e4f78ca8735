#pragma once
// The module's own exception classes and pending exceptions.
//
// Each exception class is created once per process, on first request, from a
// constant `ExceptionType` (dotted name, doc, base) and lives until the
// process ends. A base class is created before its subclasses because the
// subclass's creation asks for it.
//
// A `PendingException` is a class and a message that engine code can build
// and carry on any thread without the interpreter lock; the Python exception
// object is made only when it is raised.
#include <Python.h>

#include <string>
#include <string_view>
#include <variant>

#include "python/plumbing/lazy_cell.hpp"

namespace vantiro::py {

class ExceptionType {
public:
    // `builtin_base` is the address of a built-in class variable such as
    // &PyExc_RuntimeError; `module_base` another class of this module.
    ExceptionType(const char* dotted_name, const char* doc, PyObject* const* builtin_base) noexcept
        : dotted_name_(dotted_name), doc_(doc), builtin_base_(builtin_base) {}
    ExceptionType(const char* dotted_name, const char* doc, ExceptionType& module_base) noexcept
        : dotted_name_(dotted_name), doc_(doc), module_base_(&module_base) {}

    // Borrowed class object, or nullptr with the exception set. A class that
    // cannot be created raises the internal-failure exception "Failed to
    // initialize new exception type." (chained to the interpreter's error);
    // a later request tries again.
    PyObject* type_object() noexcept { return cell_.get(&create, this); }
    const char* dotted_name() const noexcept { return dotted_name_; }
    // The part after the last dot: the name the class is added under.
    std::string_view short_name() const noexcept;

private:
    static PyObject* create(const void* self);

    const char* dotted_name_;
    const char* doc_;
    PyObject* const* builtin_base_ = nullptr;
    ExceptionType* module_base_ = nullptr;
    LazyPyCell cell_;
};

// Raised when a workflow's soft time limit has fired; derives from Exception.
ExceptionType& soft_time_limit_exceeded() noexcept;

class PendingException {
public:
    // A built-in class, given by the address of its variable (&PyExc_ValueError).
    PendingException(PyObject* const* builtin, std::string message)
        : class_(builtin), argument_(std::move(message)) {}
    PendingException(ExceptionType& module_class, std::string message)
        : class_(&module_class), argument_(std::move(message)) {}
    // A literal text: nothing is copied.
    static PendingException fixed(PyObject* const* builtin, std::string_view literal) {
        return PendingException(builtin, Argument(literal));
    }
    static PendingException fixed(ExceptionType& module_class, std::string_view literal) {
        return PendingException(&module_class, Argument(literal));
    }
    // No argument: `args` is the empty tuple.
    static PendingException without_argument(PyObject* const* builtin) {
        return PendingException(builtin, Argument(std::monostate{}));
    }

    // Makes it the interpreter's current exception; returns nullptr.
    // Requires the interpreter lock.
    PyObject* raise() const noexcept;
    // The exception instance (new reference), or nullptr with the error set.
    PyObject* materialize() const noexcept;

    std::string_view message() const noexcept;

private:
    using Class = std::variant<PyObject* const*, ExceptionType*>;
    using Argument = std::variant<std::string, std::string_view, std::monostate>;
    PendingException(Class c, Argument a) : class_(c), argument_(std::move(a)) {}
    PyObject* class_object() const noexcept;

    Class class_;
    Argument argument_;
};

}  // namespace vantiro::py
