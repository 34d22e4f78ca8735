#include "python/infra/support.hpp"

#include <limits>

#include "base/debug/debug_text.hpp"
#include "python/core/arguments.hpp"
#include "python/plumbing/py_ref.hpp"

namespace vantiro::py {

std::optional<std::uint64_t> u64_argument(PyObject* object, const char* parameter) {
    PyRef index = PyRef::steal(PyNumber_Index(object));
    if (!index) return note_argument(parameter), std::nullopt;
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
        return note_argument(parameter), std::nullopt;
    }
    return static_cast<std::uint64_t>(value);
}

std::optional<std::uint32_t> u32_argument(PyObject* object, const char* parameter) {
    std::optional<std::uint64_t> value = u64_argument(object, parameter);
    if (!value) return std::nullopt;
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
    if (value == -1 && PyErr_Occurred() != nullptr) return note_argument(parameter), std::nullopt;
    return static_cast<std::int64_t>(value);
}

std::optional<std::int32_t> i32_argument(PyObject* object, const char* parameter) {
    std::optional<std::int64_t> value = i64_argument(object, parameter);
    if (!value) return std::nullopt;
    if (*value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max()) {
        raise_error(PyExc_OverflowError, "Python int too large to convert to C int");
        return note_argument(parameter), std::nullopt;
    }
    return static_cast<std::int32_t>(*value);
}

PyObject* py_text(std::string_view text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* py_optional_text(const std::optional<std::string>& text) {
    return text ? py_text(*text) : Py_NewRef(Py_None);
}

PyObject* py_text_list(const std::vector<std::string>& texts) {
    return py_list_of(texts, [](const std::string& text) { return py_text(text); });
}

std::string quoted(std::string_view text) {
    std::string out;
    debug::write_text(out, text);
    return out;
}

std::shared_ptr<async::Runtime> shared_runtime_or_raise(async::SharedRuntime which) {
    auto runtime = async::shared_runtime(which);
    if (!runtime) return raise_error(PyExc_RuntimeError, runtime.error().message), nullptr;
    return std::move(*runtime);
}

}  // namespace vantiro::py
