/*
 * Creates the module's exception classes on demand and turns carried class-and-message pairs into
 * Python exceptions. ExceptionType::type_object runs `create` through its cell, and creating a
 * class first requests its module base, if it has one. PendingException resolves its class only
 * when raised, which is why it can be built without the interpreter lock.
 */
#include "python/plumbing/exceptions.hpp"

#include <cstring>

#include "python/plumbing/errors.hpp"
#include "python/plumbing/py_compat.hpp"
#include "python/plumbing/py_ref.hpp"

namespace vantiro::py {

std::string_view ExceptionType::short_name() const noexcept {
    // For "_vantiro.SoftTimeLimitExceeded" this gives "SoftTimeLimitExceeded"; a name without a
    // dot is returned whole. The view points into the original string.
    const char* dot = std::strrchr(dotted_name_, '.');
    return dot == nullptr ? std::string_view(dotted_name_) : std::string_view(dot + 1);
}

PyObject* ExceptionType::create(const void* context) {
    const auto& self = *static_cast<const ExceptionType*>(context);
    // Each constructor sets exactly one of the two bases. The built-in one is read through its
    // address only now, when the class is created.
    PyObject* base = self.module_base_ != nullptr ? self.module_base_->type_object() : *self.builtin_base_;
    // The base's own creation has already set the error, so it is passed on without another
    // wrapper.
    if (base == nullptr) return nullptr;
    PyObject* type = PyErr_NewExceptionWithDoc(self.dotted_name_, self.doc_, base, nullptr);
    if (type == nullptr) raise_internal_fault("Failed to initialize new exception type.");
    return type;
}

ExceptionType& soft_time_limit_exceeded() noexcept {
    // A function-local static is constructed once, on the first call, even with several threads;
    // the Python class itself is made later, by type_object.
    static ExceptionType type("_vantiro.SoftTimeLimitExceeded",
                              "Raised when a workflow's soft time-limit watchdog has fired.\n\n"
                              "It reaches Python callers from Runtime.execute_with_opts(workflow, inputs, opts)\n"
                              "and from ExecutionContext.check_cancellation() inside a callback body. It is\n"
                              "distinct from RuntimeError (an external cancel) and from the hard opts.time_limit,\n"
                              "which raises RuntimeError with \"workflow execution timed out\". Catching it is\n"
                              "the operator's hook for a graceful wind-down: flush state, write a checkpoint,\n"
                              "close handles, then return.",
                              &PyExc_Exception);
    return type;
}

PyObject* PendingException::class_object() const noexcept {
    if (auto* builtin = std::get_if<PyObject* const*>(&class_)) return **builtin;
    return std::get<ExceptionType*>(class_)->type_object();
}

std::string_view PendingException::message() const noexcept {
    // The view refers to text held by this object, so it must not outlive it; a literal's view
    // does not have that limit.
    if (auto* owned = std::get_if<std::string>(&argument_)) return *owned;
    if (auto* literal = std::get_if<std::string_view>(&argument_)) return *literal;
    return {};
}

PyObject* PendingException::raise() const noexcept {
    PyObject* type = class_object();
    if (type == nullptr) return nullptr;
    if (std::holds_alternative<std::monostate>(argument_)) {
        // An empty tuple as the value makes the interpreter call the class with no arguments,
        // whereas an empty string would leave `args` as ('',).
        PyRef empty = PyRef::steal(PyTuple_New(0));
        if (!empty) return nullptr;
        PyErr_SetObject(type, empty.get());
        return nullptr;
    }
    return raise_error(type, message());
}

PyObject* PendingException::materialize() const noexcept {
    // Raises and at once takes the exception back, so a failure while raising is returned as the
    // instance in its place. An exception pending before the call is not preserved.
    raise();
    return compat::fetch_raised_exception();
}

}  // namespace vantiro::py
