// Python values <-> the MCP engine's JSON values, through the interpreter's
// json module: dumps and the engine's strict reader on the way in, compact
// text and loads on the way out.
#include <fmt/format.h>

#include "python/core/arguments.hpp"
#include "python/mcp/classes.hpp"
#include "python/core/arguments.hpp"
#include "python/plumbing/errors.hpp"
#include "python/plumbing/py_ref.hpp"

namespace vantiro::py {

// The two optionals tell failure from absence. A null or None argument gives an engaged outer
// value holding an empty inner one; a failed str_argument gives an empty outer value with the
// Python error already set. Test the outer one first and return on it.
std::optional<std::optional<std::string>> optional_str_argument(PyObject* value, const char* parameter) {
    if (value == nullptr || value == Py_None) return std::optional<std::string>{};
    auto s = str_argument(value, parameter);
    if (!s) return std::nullopt;
    return std::optional<std::string>(std::move(*s));
}

// Returns a new reference. The "replace" handler turns malformed UTF-8 into U+FFFD instead of
// raising, so bad bytes alone do not produce a null result.
PyObject* py_str(std::string_view text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// An empty result means a Python exception is pending: the one json.dumps raised, or a ValueError
// made of prefix and the reader's message. The rules of dumps apply on the way, so a tuple arrives
// as an array and {1: "a"} as {"1": "a"}.
std::optional<base::json::JsonValue> py_to_mcp_json(PyObject* value, std::string_view prefix) {
    PyRef json = PyRef::steal(PyImport_ImportModule("json"));
    if (!json) return std::nullopt;
    PyRef text = PyRef::steal(PyObject_CallMethod(json.get(), "dumps", "(O)", value));
    if (!text) return std::nullopt;
    Py_ssize_t size = 0;
    // The bytes belong to the str object in text, so the parse has to happen while text is still
    // held.
    const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (data == nullptr) return std::nullopt;
    auto parsed = mcp::parse_json(std::string_view(data, static_cast<std::size_t>(size)));
    if (!parsed) {
        raise_error(PyExc_ValueError, fmt::format("{}{}", prefix, parsed.error().to_string()));
        return std::nullopt;
    }
    return std::move(*parsed);
}

PyObject* mcp_json_to_py(const base::json::JsonValue& value) {
    const std::string text = mcp::json_text(value);
    PyRef json = PyRef::steal(PyImport_ImportModule("json"));
    if (!json) return nullptr;
    // The arguments are variadic and get no conversion, and "s#" reads a Py_ssize_t, hence the
    // explicit cast of the size.
    return PyObject_CallMethod(json.get(), "loads", "(s#)", text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Accepts an id object, an integer-like value or a str, in that order. Anything else, such as a
// float, which has no __index__, ends in a ValueError with the caller's message.
std::optional<mcp::JsonRpcId> json_rpc_id_from_py(PyObject* value, const char* message) {
    if (JsonRpcIdClass::is_instance(value)) return JsonRpcIdClass::copy_out(value);
    // This tests for __index__ rather than for int, so bool qualifies too and True becomes the
    // number 1.
    if (PyIndex_Check(value)) {
        PyRef index = PyRef::steal(PyNumber_Index(value));
        if (index) {
            int overflow = 0;
            const long long n = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
            // -1 is both a legal id and the error return, so it counts as a failure only with an
            // exception pending. 2**63 sets overflow to 1 and falls through to the caller's
            // message.
            if (overflow == 0 && !(n == -1 && PyErr_Occurred())) return mcp::JsonRpcId::number(n);
        }
        // Drops whatever __index__ raised, so that the caller's message is the one reported.
        PyErr_Clear();
    } else if (PyUnicode_Check(value)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(value, &size);
        if (data == nullptr) return std::nullopt;
        return mcp::JsonRpcId::text(std::string(data, static_cast<std::size_t>(size)));
    }
    raise_error(PyExc_ValueError, message);
    return std::nullopt;
}

std::optional<std::vector<std::string>> str_list_argument(PyObject* value, const char* parameter) {
    // A str is itself a sequence of str: without this test "ab" would be taken as the list ["a",
    // "b"].
    if (PyUnicode_Check(value)) {
        raise_error(PyExc_TypeError, "Can't extract `str` to `Vec`");
        note_argument(parameter);
        return std::nullopt;
    }
    if (!PySequence_Check(value)) {
        raise_error(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'Sequence'", Py_TYPE(value)->tp_name));
        note_argument(parameter);
        return std::nullopt;
    }
    PyRef items = PyRef::steal(PySequence_Fast(value, "expected a sequence"));
    if (!items) return note_argument(parameter), std::nullopt;
    std::vector<std::string> out;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        auto text = str_argument(PySequence_Fast_GET_ITEM(items.get(), i), parameter);
        if (!text) return std::nullopt;
        out.push_back(std::move(*text));
    }
    return out;
}

PyObject* raise_deserialization(const base::json::JsonError& e) {
    return raise_error(PyExc_ValueError, fmt::format("deserialization failed: {}", e.to_string()));
}

}  // namespace vantiro::py
