/*
 * Turns one Python argument at a time into a C++ value, or checks its type and hands the object
 * on. A failure leaves a Python exception pending and gives an empty, null or false result, so a
 * caller has only to return. Type errors are raised first and then passed through note_argument,
 * which needs the exception already set. The 32-bit readers narrow what the 64-bit ones return.
 * The interpreter lock must be held throughout.
 */
#include "python/core/arguments.hpp"

#include <limits>

#include <fmt/format.h>

#include "python/convert/value.hpp"
#include "python/plumbing/errors.hpp"
#include "python/plumbing/py_compat.hpp"
#include "python/plumbing/py_ref.hpp"

namespace vantiro::py {

PyObject* note_argument(const char* parameter) noexcept {
    // The exception is taken out of the error indicator first, because add_note is a Python call
    // and must not run with an error pending.
    PyObject* raised = compat::fetch_raised_exception();
    if (raised == nullptr) return nullptr;
    PyRef exception = PyRef::steal(raised);
    PyRef note = PyRef::steal(PyUnicode_FromString(fmt::format("while processing '{}'", parameter).c_str()));
    PyRef added = note ? PyRef::steal(PyObject_CallMethod(exception.get(), "add_note", "(O)", note.get())) : PyRef();
    // A note that cannot be added leaves the original exception in place.
    if (!added) PyErr_Clear();
    // Hands the reference back to the interpreter, so the caller's error is pending again whether
    // or not the note was added.
    compat::restore_raised_exception(exception.release());
    return nullptr;
}

std::optional<std::string> str_argument(PyObject* object, const char* parameter) {
    if (!PyUnicode_Check(object)) {
        raise_not_instance(object, "str");
        note_argument(parameter);
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
    if (utf8 == nullptr) {
        note_argument(parameter);
        return std::nullopt;
    }
    // The buffer belongs to the str object, hence the copy; the explicit size keeps embedded NUL
    // characters.
    return std::string(utf8, static_cast<std::size_t>(size));
}

std::optional<std::string> str_argument(const ArgumentSpec& spec, const CallArgs& call) {
    PyObject* arg = single_argument(spec, call);
    if (arg == nullptr) return std::nullopt;
    return str_argument(arg, spec.parameters[0].name);
}

std::optional<bool> bool_argument(PyObject* object, const char* parameter) {
    if (PyBool_Check(object)) return object == Py_True;
    if (is_numpy_bool(object)) {
        const int truth = PyObject_IsTrue(object);
        // A negative truth means the test itself raised; that exception stays pending and gets the
        // note below.
        if (truth >= 0) return truth == 1;
    } else {
        raise_not_instance(object, "bool");
    }
    note_argument(parameter);
    return std::nullopt;
}

PyObject* list_argument(PyObject* object, const char* parameter) {
    if (PyList_Check(object)) return object;
    raise_not_instance(object, "list");
    return note_argument(parameter);
}

bool check_optional_dict_argument(PyObject* object, const char* parameter) {
    if (object == nullptr || object == Py_None || PyDict_Check(object)) return true;
    raise_not_instance(object, "dict");
    note_argument(parameter);
    return false;
}

std::optional<core::ValueMap> optional_dict_argument(PyObject* object, const char* parameter) {
    if (!check_optional_dict_argument(object, parameter)) return std::nullopt;
    if (object == nullptr || object == Py_None) return core::ValueMap();
    return py_dict_to_value_map(object);
}

std::optional<std::uint64_t> u64_argument(PyObject* object, const char* parameter) {
    PyRef index = PyRef::steal(PyNumber_Index(object));
    if (!index) return note_argument(parameter), std::nullopt;
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    // The all-ones result is both the error marker and the valid input 18446744073709551615, so
    // only a pending exception tells them apart. Negative ints fail here with OverflowError.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
        return note_argument(parameter), std::nullopt;
    }
    return static_cast<std::uint64_t>(value);
}

std::optional<std::uint32_t> u32_argument(PyObject* object, const char* parameter) {
    std::optional<std::uint64_t> value = u64_argument(object, parameter);
    // u64_argument has already added the note, so adding it here would duplicate it.
    if (!value) return std::nullopt;
    // 4294967295 passes and 4294967296 is refused.
    if (*value > std::numeric_limits<std::uint32_t>::max()) {
        raise_error(PyExc_OverflowError, "Python int too large to convert to C unsigned int");
        return note_argument(parameter), std::nullopt;
    }
    return static_cast<std::uint32_t>(*value);
}

std::optional<std::int64_t> i64_argument(PyObject* object, const char* parameter) {
    PyRef index = PyRef::steal(PyNumber_Index(object));
    if (!index) return note_argument(parameter), std::nullopt;
    const long long value = PyLong_AsLongLong(index.get());
    // -1 is a legitimate argument too, so the error indicator decides.
    if (value == -1 && PyErr_Occurred() != nullptr) return note_argument(parameter), std::nullopt;
    return static_cast<std::int64_t>(value);
}

std::optional<std::int32_t> i32_argument(PyObject* object, const char* parameter) {
    std::optional<std::int64_t> value = i64_argument(object, parameter);
    if (!value) return std::nullopt;
    // Both ends are inclusive: -2147483648 passes, 2147483648 does not.
    if (*value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max()) {
        raise_error(PyExc_OverflowError, "Python int too large to convert to C int");
        return note_argument(parameter), std::nullopt;
    }
    return static_cast<std::int32_t>(*value);
}

}  // namespace vantiro::py
