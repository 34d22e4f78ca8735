#include "python/convert/value.hpp"

#include <datetime.h>

#include <array>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "python/plumbing/errors.hpp"
#include "python/plumbing/py_ref.hpp"

namespace vantiro::py {
namespace {

using core::Value;
using core::ValueMap;

// The datetime C API, imported on first need (the capsule pointer is per
// translation unit). Requires the interpreter lock, which also serialises
// the first import.
bool datetime_api_ready() {
    if (PyDateTimeAPI != nullptr) return true;
    PyDateTime_IMPORT;
    return PyDateTimeAPI != nullptr;
}

PyObject* raise_unsupported(PyObject* object) {
    PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(object)));
    if (!name) return nullptr;
    return raise_error(PyExc_TypeError, fmt::format("cannot convert Python type '{}' to Vantiro Value",
                                                    PyUnicode_AsUTF8(name.get())));
}

std::optional<Value> text_value(PyObject* str) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size);
    if (utf8 == nullptr) return std::nullopt;
    return Value(std::string_view(utf8, static_cast<std::size_t>(size)));
}

// The str result of a method that must give text (isoformat(), str()).
std::optional<Value> text_result(PyRef result) {
    if (!result) return std::nullopt;
    if (!PyUnicode_Check(result.get())) {
        raise_not_instance(result.get(), "str");
        return std::nullopt;
    }
    return text_value(result.get());
}

std::optional<Value> convert(PyObject* object, int depth);

// Whether converting `value` runs no Python code (no isoformat(), str() or
// nested container): a dict of such values cannot change while it is read.
bool converts_without_python(PyObject* value) {
    return value == Py_None || PyBool_Check(value) || PyLong_CheckExact(value) || PyFloat_CheckExact(value) ||
           PyUnicode_CheckExact(value) || PyBytes_CheckExact(value);
}

core::SharedText key_text_of(std::string_view text, const KeyTexts* keys) {
    const core::SharedText* known = keys != nullptr ? keys->text(text) : nullptr;
    return known != nullptr ? *known : core::SharedText(text);
}

// Most dicts a callable returns are a few plain entries.
constexpr Py_ssize_t kStackEntries = 8;

// A dict of up to kStackEntries entries read in place (no iterator object,
// no second look-up per key, the entries gathered on the stack) when all its
// keys are strs and all its values convert without running Python code;
// nothing for any other dict, which the general walk below then converts
// (with the same outcome, errors included).

std::optional<std::optional<ValueMap>> convert_plain_dict(PyObject* dict, const KeyTexts* keys) {
    const Py_ssize_t count = PyDict_GET_SIZE(dict);
    if (count > kStackEntries) return std::nullopt;
    std::array<core::SharedText, kStackEntries> names;
    std::array<Value, kStackEntries> values;
    std::size_t filled = 0;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    // What was converted before a value that needs the general walk had no
    // effect: the walk starts over.
    while (PyDict_Next(dict, &position, &key, &item)) {
        if (!PyUnicode_Check(key) || !converts_without_python(item)) return std::nullopt;
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
        if (utf8 == nullptr) {
            PyErr_Clear();
            raise_error(PyExc_TypeError, "dict keys must be strings");
            return std::optional<ValueMap>();
        }
        std::optional<Value> value = convert(item, 1);
        if (!value) return std::optional<ValueMap>();
        // A dict holds no more entries than its size says while nothing runs.
        names[filled] = key_text_of(std::string_view(utf8, static_cast<std::size_t>(size)), keys);
        values[filled] = std::move(*value);
        ++filled;
    }
    // The bulk build sorts once; of two keys with the same text the later wins.
    return std::optional<ValueMap>(
        ValueMap::from_columns(std::span(names.data(), filled), std::span(values.data(), filled)));
}

std::optional<ValueMap> convert_dict(PyObject* dict, int depth, const KeyTexts* keys = nullptr) {
    if (auto plain = convert_plain_dict(dict, keys)) return std::move(*plain);
    // The dict's own iterator (not an overridden __iter__) detects a dict that
    // changes while an isoformat() or str() called on the way mutates it.
    PyRef iterator = PyRef::steal(PyDict_Type.tp_iter(dict));
    if (!iterator) return std::nullopt;
    std::vector<ValueMap::Entry> entries;
    entries.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict)));
    while (true) {
        PyRef key = PyRef::steal(PyIter_Next(iterator.get()));
        if (!key) {
            if (PyErr_Occurred()) return std::nullopt;
            break;
        }
        const char* utf8 = nullptr;
        Py_ssize_t size = 0;
        if (PyUnicode_Check(key.get())) utf8 = PyUnicode_AsUTF8AndSize(key.get(), &size);
        if (utf8 == nullptr) {
            PyErr_Clear();
            raise_error(PyExc_TypeError, "dict keys must be strings");
            return std::nullopt;
        }
        core::SharedText text = key_text_of(std::string_view(utf8, static_cast<std::size_t>(size)), keys);
        PyRef item = PyRef::borrow(PyDict_GetItemWithError(dict, key.get()));
        if (!item) {
            if (!PyErr_Occurred()) raise_error(PyExc_RuntimeError, "dictionary keys changed during iteration");
            return std::nullopt;
        }
        std::optional<Value> value = convert(item.get(), depth + 1);
        if (!value) return std::nullopt;
        entries.emplace_back(std::move(text), std::move(*value));
    }
    // The bulk constructor sorts once; of two keys with the same text (str
    // subclasses that hash differently) the one met later wins.
    return ValueMap(std::move(entries));
}

std::optional<Value> convert(PyObject* object, int depth) {
    if (object == Py_None) return Value();
    if (PyBool_Check(object)) return Value(object == Py_True);
    if (PyLong_Check(object)) {
        const long long i = PyLong_AsLongLong(object);
        if (i == -1 && PyErr_Occurred()) return std::nullopt;
        return Value(static_cast<std::int64_t>(i));
    }
    if (PyFloat_Check(object)) {
        const double f = PyFloat_CheckExact(object) ? PyFloat_AS_DOUBLE(object) : PyFloat_AsDouble(object);
        if (f == -1.0 && PyErr_Occurred()) return std::nullopt;
        return Value(f);
    }
    if (PyUnicode_Check(object)) return text_value(object);
    if (PyBytes_Check(object)) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object));
        return Value::from_bytes({data, static_cast<std::size_t>(PyBytes_GET_SIZE(object))});
    }
    const bool is_list = PyList_Check(object);
    const bool is_dict = !is_list && PyDict_Check(object);
    if (is_list || is_dict) {
        if (depth >= kMaxConversionDepth) {
            raise_error(PyExc_ValueError,
                        fmt::format("value nested deeper than {} levels cannot be converted to a Vantiro Value",
                                    kMaxConversionDepth));
            return std::nullopt;
        }
        if (is_dict) {
            std::optional<ValueMap> map = convert_dict(object, depth);
            if (!map) return std::nullopt;
            return Value(std::move(*map));
        }
        core::ValueArray array;
        array.reserve(4);
        const Py_ssize_t initial_length = PyList_GET_SIZE(object);
        // The list may shrink while an element's isoformat() or str() runs.
        for (Py_ssize_t i = 0; i < initial_length && i < PyList_GET_SIZE(object); ++i) {
            PyRef item = PyRef::borrow(PyList_GET_ITEM(object, i));
            std::optional<Value> value = convert(item.get(), depth + 1);
            if (!value) return std::nullopt;
            array.push_back(std::move(*value));
        }
        return Value(std::move(array));
    }
    if (!datetime_api_ready()) return std::nullopt;
    if (PyDate_Check(object) || PyTime_Check(object)) {  // datetime is a date
        return text_result(PyRef::steal(PyObject_CallMethod(object, "isoformat", nullptr)));
    }
    if (type_named(object, "uuid", {"UUID"})) return text_result(PyRef::steal(PyObject_Str(object)));
    raise_unsupported(object);
    return std::nullopt;
}

PyObject* text_to_py(std::string_view text) {
    // Engine texts are UTF-8; a stray invalid byte is replaced rather than
    // failing the whole result.
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

}  // namespace

std::optional<core::Value> py_to_value(PyObject* object) {
    return convert(object, 0);
}

std::optional<core::ValueMap> py_dict_to_value_map(PyObject* dict) {
    return convert_dict(dict, 0);
}

PyObject* value_to_py(const core::Value& value) {
    switch (value.kind()) {
    case core::ValueKind::Null: Py_RETURN_NONE;
    case core::ValueKind::Bool: return PyBool_FromLong(value.as_bool() ? 1 : 0);
    case core::ValueKind::Integer: return PyLong_FromLongLong(value.as_int());
    case core::ValueKind::Float: return PyFloat_FromDouble(value.as_float());
    case core::ValueKind::String: return text_to_py(value.as_string());
    case core::ValueKind::Bytes: {
        const auto bytes = value.as_bytes();
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                         static_cast<Py_ssize_t>(bytes.size()));
    }
    case core::ValueKind::Array: {
        const core::ValueArray& array = value.as_array();
        PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(array.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < array.size(); ++i) {
            PyObject* item = value_to_py(array[i]);
            if (item == nullptr) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
        }
        return list.release();
    }
    case core::ValueKind::Object: return value_map_to_py_dict(value.as_object());
    }
    Py_RETURN_NONE;
}

PyObject* value_map_to_py_dict(const core::ValueMap& map) { return value_map_to_py_dict(map, KeyTexts()); }

PyObject* value_map_to_py_dict(const core::ValueMap& map, const KeyTexts& keys) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [key, item] : map) {
        PyRef value = PyRef::steal(value_to_py(item));
        if (!value) return nullptr;
        PyRef text = PyRef::steal(keys.str(key.view()));
        if (!text) text = PyRef::steal(text_to_py(key.view()));
        if (!text || PyDict_SetItem(dict.get(), text.get(), value.get()) != 0) return nullptr;
    }
    return dict.release();
}

std::optional<core::ValueMap> py_dict_to_value_map(PyObject* dict, const KeyTexts& keys) {
    return convert_dict(dict, 0, &keys);
}

bool KeyTexts::remember(const core::SharedText& text) {
    if (entries_.size() >= capacity) return false;
    PyObject* str = text_to_py(text.view());
    if (str == nullptr) {
        PyErr_Clear();
        return false;
    }
    entries_.emplace_back(text, PyObjectHandle::steal(str));
    return true;
}

PyObject* KeyTexts::str(std::string_view text) const {
    for (const auto& [cached, str] : entries_) {
        if (cached.view() == text) return Py_NewRef(str.get());
    }
    return nullptr;
}

const core::SharedText* KeyTexts::text(std::string_view text) const {
    for (const auto& entry : entries_) {
        if (entry.first.view() == text) return &entry.first;
    }
    return nullptr;
}

bool type_named(PyObject* object, const char* module, std::initializer_list<const char*> names) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
    PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__name__"));
    PyRef type_module = name ? PyRef::steal(PyObject_GetAttrString(type, "__module__")) : PyRef();
    if (!name || !type_module) {
        PyErr_Clear();
        return false;
    }
    if (!PyUnicode_Check(name.get()) || !PyUnicode_Check(type_module.get())) return false;
    if (PyUnicode_CompareWithASCIIString(type_module.get(), module) != 0) return false;
    for (const char* candidate : names) {
        if (PyUnicode_CompareWithASCIIString(name.get(), candidate) == 0) return true;
    }
    return false;
}

}  // namespace vantiro::py
