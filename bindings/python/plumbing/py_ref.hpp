#pragma once
// Owners of Python references.
//
// `PyRef` owns one strong reference and may only be used, copied or destroyed
// with the interpreter lock held: it is for the bindings' own frames.
// `PyObjectHandle` is the form engine values use to keep a Python object
// (a callback, a handler, a plugin): it may be moved to and destroyed on any
// thread; without the lock its reference goes to the deferred-release list.
#include <Python.h>

#include <utility>

#include "python/bridge/python_entry.hpp"

namespace vantiro::py {

class PyRef {
public:
    PyRef() noexcept = default;
    // Takes over a new reference (nullptr allowed).
    static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
    // Takes a new reference to a borrowed object (nullptr allowed).
    static PyRef borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return PyRef(object);
    }

    PyRef(const PyRef& other) noexcept : object_(other.object_) { Py_XINCREF(object_); }
    PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PyRef& operator=(PyRef other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~PyRef() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Hands the reference to the caller (for returning to the interpreter).
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    void reset() noexcept { Py_CLEAR(object_); }

private:
    explicit PyRef(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

class PyObjectHandle {
public:
    PyObjectHandle() noexcept = default;
    // Takes a new reference to `object`; requires the interpreter lock.
    static PyObjectHandle from_borrowed(PyObject* object) noexcept {
        Py_XINCREF(object);
        return PyObjectHandle(object);
    }
    // Takes over a new reference; requires nothing.
    static PyObjectHandle steal(PyObject* object) noexcept { return PyObjectHandle(object); }

    PyObjectHandle(PyObjectHandle&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PyObjectHandle& operator=(PyObjectHandle&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    PyObjectHandle(const PyObjectHandle&) = delete;
    PyObjectHandle& operator=(const PyObjectHandle&) = delete;
    ~PyObjectHandle() { reset(); }

    // A second handle to the same object; requires the interpreter lock.
    PyObjectHandle clone() const noexcept { return from_borrowed(object_); }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Gives up the reference at once (with the lock) or deferred (without).
    void reset() noexcept { release_python_reference(std::exchange(object_, nullptr)); }

    // For the cyclic garbage collector (see ClassSpec::gc).
    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(object_);
        return 0;
    }

private:
    explicit PyObjectHandle(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

}  // namespace vantiro::py
