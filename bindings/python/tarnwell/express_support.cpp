#include "python/tarnwell/express_support.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "python/convert/value.hpp"
#include "python/core/arguments.hpp"
#include "python/plumbing/errors.hpp"
#include "python/plumbing/py_ref.hpp"
#include "python/tarnwell/records.hpp"
#include "python/tarnwell/support.hpp"

namespace vantiro::py::tarnwell_py {

namespace {

// A sequence other than str, its items converted in order by `convert`
// (which raises for a wrong item); every failure carries the note.
template <class T, class Convert>
std::optional<std::vector<T>> sequence_argument(PyObject* object, const char* parameter, Convert convert) {
    if (PyUnicode_Check(object)) {
        raise_error(PyExc_TypeError, "Can't extract `str` to `Vec`");
        return note_argument(parameter), std::nullopt;
    }
    if (!PySequence_Check(object)) {
        raise_not_instance(object, "Sequence");
        return note_argument(parameter), std::nullopt;
    }
    PyRef items = PyRef::steal(PySequence_Fast(object, "expected a sequence"));
    if (!items) return note_argument(parameter), std::nullopt;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::optional<T> item = convert(PySequence_Fast_GET_ITEM(items.get(), i));
        if (!item) return note_argument(parameter), std::nullopt;
        out.push_back(std::move(*item));
    }
    return out;
}

}  // namespace

bool optional_filters_argument(PyObject* object, const char* parameter, Filters& out) {
    out.reset();
    if (object == nullptr || object == Py_None) return true;
    auto filters = filters_argument(object, parameter);
    if (!filters) return false;
    out = std::move(*filters);
    return true;
}

std::optional<std::vector<tarnwell::FilterCondition>> filters_argument(PyObject* object, const char* parameter) {
    return sequence_argument<tarnwell::FilterCondition>(
        object, parameter, [](PyObject* item) { return FilterConditionClass::copy_out(item); });
}

std::optional<std::vector<tarnwell::AggregateSpec>> specs_argument(PyObject* object, const char* parameter) {
    return sequence_argument<tarnwell::AggregateSpec>(
        object, parameter, [](PyObject* item) { return AggregateSpecClass::copy_out(item); });
}

std::optional<std::vector<std::string>> texts_argument(PyObject* object, const char* parameter) {
    return sequence_argument<std::string>(object, parameter, [](PyObject* item) -> std::optional<std::string> {
        if (!PyUnicode_Check(item)) return raise_not_instance(item, "PyString"), std::nullopt;
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(item, &size);
        if (text == nullptr) return std::nullopt;
        return std::string(text, static_cast<std::size_t>(size));
    });
}

PyObject* dict_argument(PyObject* object, const char* parameter) {
    if (PyDict_Check(object)) return object;
    raise_not_instance(object, "PyDict");
    return note_argument(parameter);
}

std::optional<core::ValueMap> dict_to_record(PyObject* dict, const KeyTexts* keys) {
    core::ValueMap record;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            raise_error(PyExc_TypeError,
                        fmt::format("'{}' object cannot be converted to 'PyString'", Py_TYPE(key)->tp_name));
            return std::nullopt;
        }
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key, &size);
        if (text == nullptr) return std::nullopt;
        // The value's conversion may run Python code (dates, UUIDs), which may
        // change the dict: both are held for it.
        PyRef held_key = PyRef::borrow(key);
        PyRef held_value = PyRef::borrow(value);
        const std::string_view name(text, static_cast<std::size_t>(size));
        auto converted = py_to_value(held_value.get());
        if (!converted) return std::nullopt;
        if (const core::SharedText* known = keys ? keys->text(name) : nullptr) {
            record.insert_or_assign(*known, std::move(*converted));
        } else {
            record.insert_or_assign(name, std::move(*converted));
        }
    }
    return record;
}

std::optional<std::vector<core::ValueMap>> items_to_records(PyObject* list, const char* not_dict_message) {
    std::vector<core::ValueMap> out;
    const Py_ssize_t initial = PyList_GET_SIZE(list);
    out.reserve(static_cast<std::size_t>(initial));
    for (Py_ssize_t i = 0; i < std::min(initial, PyList_GET_SIZE(list)); ++i) {
        PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
        if (!PyDict_Check(item.get())) return raise_error(PyExc_TypeError, not_dict_message), std::nullopt;
        auto record = dict_to_record(item.get());
        if (!record) return std::nullopt;
        out.push_back(std::move(*record));
    }
    return out;
}

bool optional_i64(PyObject* object, const char* parameter, std::optional<std::int64_t>& out) {
    out.reset();
    if (object == nullptr || object == Py_None) return true;
    auto number = i64_argument(object, parameter);
    if (!number) return false;
    out = *number;
    return true;
}

std::optional<tarnwell::WriteScope> scope_argument(PyObject* object, const char* parameter, BorrowGuard& guard) {
    const WriteScopeValue* scope = WriteScopeClass::shared_argument(object, guard);
    if (scope == nullptr) return note_argument(parameter), std::nullopt;
    return tarnwell::WriteScope{scope->tenant_id, scope->classification};
}

PyObject* record_to_py(const core::ValueMap& record) { return value_map_to_py_dict(record); }

PyObject* optional_record_to_py(const std::optional<core::ValueMap>& record) {
    if (!record) Py_RETURN_NONE;
    return value_map_to_py_dict(*record);
}

void RecordKeys::learn(const core::ValueMap& record) {
    for (const auto& entry : record) {
        if (full_) return;
        if (texts_.text(entry.first.view()) == nullptr) full_ = !texts_.remember(entry.first);
    }
}

PyObject* RecordKeys::to_py(const core::ValueMap& record) {
    learn(record);
    return value_map_to_py_dict(record, texts_);
}

PyObject* RecordKeys::to_py(const std::optional<core::ValueMap>& record) {
    if (!record) Py_RETURN_NONE;
    return to_py(*record);
}

PyObject* RecordKeys::to_py(const std::vector<core::ValueMap>& records) {
    return records_list(records, [this](const core::ValueMap& record) { return to_py(record); });
}

PyObject* bulk_result_to_py_dict(const tarnwell::BulkResult& result) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    const auto put = [&dict](const char* key, PyObject* made) {
        PyRef value = PyRef::steal(made);
        return value && PyDict_SetItemString(dict.get(), key, value.get()) == 0;
    };
    if (!put("operation", text_to_py(result.operation)) || !put("model", text_to_py(result.model)) ||
        !put("attempted", PyLong_FromLongLong(result.attempted)) ||
        !put("succeeded", PyLong_FromLongLong(result.succeeded)) || !put("failed", PyLong_FromLongLong(result.failed)) ||
        !put("first_error", optional_text_to_py(result.first_error))) {
        return nullptr;
    }
    return dict.release();
}

bool warn_tenant_method_deprecated(std::string_view old_name, std::string_view new_name) {
    return warn_deprecated(fmt::format(
        "TarnWellExpress.{} is deprecated \xe2\x80\x94 use {} with a WriteScope: replace the trailing `tenant_id` "
        "argument with `WriteScope(tenant_id=...)`. Warns now, removed in 5.0.0. The two are already ONE "
        "implementation, so the migration is a rename plus a scope object, never a behaviour change (issue #2575).",
        old_name, new_name));
}

}  // namespace vantiro::py::tarnwell_py
