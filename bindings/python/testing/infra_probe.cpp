// Internal probe for the tests, reachable only as `_vantiro._infra_probe`
// (never in `__all__`): the JSON conversions, with documents given and
// returned as JSON text.
#include <Python.h>

#include <optional>

#include "base/json/codec.hpp"
#include "base/json/json_value.hpp"
#include "python/areas.hpp"
#include "python/bridge/python_entry.hpp"
#include "python/convert/json.hpp"
#include "python/plumbing/errors.hpp"
#include "python/plumbing/py_ref.hpp"

namespace vantiro::py {

namespace {

// Shared front half of json_value_to_py and json_to_py_object: checks for a str, takes its UTF-8
// bytes and parses them. An empty optional means the step that failed has raised, with ValueError
// carrying the parser's text for malformed JSON, so the callers just return nullptr.
std::optional<base::json::JsonValue> parse_argument(PyObject* arg) {
    if (!PyUnicode_Check(arg)) return raise_not_instance(arg, "str"), std::nullopt;
    // The bytes are cached in and owned by the str object, so nothing is freed here and the
    // pointer is good while `arg` lives.
    const char* utf8 = PyUnicode_AsUTF8(arg);
    if (utf8 == nullptr) return std::nullopt;
    auto parsed = base::json::from_json<base::json::JsonValue>(utf8);
    if (!parsed) return raise_error(PyExc_ValueError, parsed.error().to_string()), std::nullopt;
    return std::move(*parsed);
}

// Shared back half of the two conversions from Python. An empty optional is a failed conversion
// whose exception is already pending, so nullptr passes it on to the interpreter.
PyObject* written(const std::optional<base::json::JsonValue>& value) {
    if (!value) return nullptr;
    std::string out;
    base::json::write_json_value(out, *value);
    // With "replace", bytes that are not valid UTF-8 show up as U+FFFD in the result instead of
    // raising a decode error.
    return PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "replace");
}

PyObject* fn_json_value_to_py(PyObject*, PyObject* arg) {
    PythonEntry entry;
    auto value = parse_argument(arg);
    return value ? json_value_to_py(*value) : nullptr;
}
PyObject* fn_json_to_py_object(PyObject*, PyObject* arg) {
    PythonEntry entry;
    auto value = parse_argument(arg);
    return value ? json_to_py_object(*value) : nullptr;
}
PyObject* fn_py_to_json_value(PyObject*, PyObject* arg) {
    PythonEntry entry;
    return written(py_to_json_value(arg));
}
PyObject* fn_py_to_json_via_dumps(PyObject*, PyObject* arg) {
    PythonEntry entry;
    return written(py_to_json_via_dumps(arg));
}

PyMethodDef probe_functions[] = {
    {"json_value_to_py", &fn_json_value_to_py, METH_O, nullptr},
    {"json_to_py_object", &fn_json_to_py_object, METH_O, nullptr},
    {"py_to_json_value", &fn_py_to_json_value, METH_O, nullptr},
    {"py_to_json_via_dumps", &fn_py_to_json_via_dumps, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef probe_module_def = {PyModuleDef_HEAD_INIT, "_vantiro._infra_probe", nullptr, -1, probe_functions,
                                nullptr, nullptr, nullptr, nullptr};

}  // namespace

bool add_infra_probe(PyObject* module) {
    PyRef probe = PyRef::steal(PyModule_Create(&probe_module_def));
    if (!probe) return false;
    // AddObjectRef takes its own reference, so `probe` still drops the one it owns on success and
    // on failure alike.
    return PyModule_AddObjectRef(module, "_infra_probe", probe.get()) == 0;
}


}  // namespace vantiro::py
