/*
 * Converts between JsonValue trees and Python objects, in both directions, by recursion over the
 * value. Toward Python one template builds the objects, with two settings for large unsigned
 * integers. Toward JSON there are three routes: a lenient one that tries number protocols before
 * falling back to str(), a stricter one for event payloads, and one that goes through Python's
 * json.dumps and the engine's parser. Failure is reported as nullptr or nullopt with a Python
 * exception set, so callers hold the interpreter lock and check the result before making further
 * Python calls.
 */
#include "python/convert/json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json/codec.hpp"
#include "python/convert/value.hpp"
#include "python/plumbing/errors.hpp"
#include "python/plumbing/py_ref.hpp"

namespace vantiro::py {
namespace {

using base::json::JsonValue;
using base::json::Number;

// Ends a Py_EnterRecursiveCall when it goes out of scope.
struct RecursionGuard {
    // False when Python refused the deeper level; RecursionError is then set, and the destructor
    // must not leave a level that was never entered.
    bool entered;
    explicit RecursionGuard(const char* where) : entered(Py_EnterRecursiveCall(where) == 0) {}
    ~RecursionGuard() {
        if (entered) Py_LeaveRecursiveCall();
    }
    // A copy would leave the same recursion level twice.
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// The members of an object in ascending key order; of a repeated key only the
// last one.
std::vector<const JsonValue::Member*> sorted_members(const JsonValue::Object& members) {
    // The pointers refer into `members`, which must stay alive and unchanged while the result is
    // in use.
    std::vector<const JsonValue::Member*> out;
    out.reserve(members.size());
    for (const auto& member : members) out.push_back(&member);
    std::stable_sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    // Among equal keys the stable sort keeps text order: keep the last.
    std::vector<const JsonValue::Member*> unique;
    unique.reserve(out.size());
    for (const auto* member : out) {
        if (!unique.empty() && unique.back()->first == member->first) {
            // For {"b":1,"a":2,"b":3} the sorted list is a:2, b:1, b:3; the third entry replaces
            // the second here, which gives a:2, b:3.
            unique.back() = member;
        } else {
            unique.push_back(member);
        }
    }
    return unique;
}

// Invalid UTF-8 becomes U+FFFD instead of raising, so bad bytes in a string do not fail the whole
// conversion. Returns a new reference.
PyObject* text(const std::string& s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// Returns a new reference, or nullptr with the exception set. A failure at any depth abandons the
// containers built so far, which their PyRef owners release.
template <bool ExactLargeIntegers>
PyObject* to_python(const JsonValue& value) {
    switch (value.kind()) {
        case JsonValue::Kind::Null: Py_RETURN_NONE;
        case JsonValue::Kind::Bool: return PyBool_FromLong(value.as_bool() ? 1 : 0);
        case JsonValue::Kind::Number: {
            const Number& n = value.as_number();
            switch (n.kind) {
                case Number::Kind::U64:
                    // Without exact integers 9223372036854775807 is still an int, while
                    // 9223372036854775808 becomes the float 9.223372036854775808e18, which loses
                    // low digits for most larger values.
                    if (!ExactLargeIntegers && n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                        return PyFloat_FromDouble(static_cast<double>(n.u));
                    }
                    return PyLong_FromUnsignedLongLong(n.u);
                case Number::Kind::I64: return PyLong_FromLongLong(n.i);
                case Number::Kind::F64: return PyFloat_FromDouble(n.f);
            }
            Py_RETURN_NONE;
        }
        case JsonValue::Kind::String: return text(value.as_string());
        case JsonValue::Kind::Array: {
            // Only containers count as a level, since scalars cannot nest. The text starts with a
            // space because Python appends it to its own recursion message.
            RecursionGuard guard(" while converting JSON to Python");
            if (!guard.entered) return nullptr;
            PyRef list = PyRef::steal(PyList_New(0));
            if (!list) return nullptr;
            for (const JsonValue& item : value.as_array()) {
                PyRef converted = PyRef::steal(to_python<ExactLargeIntegers>(item));
                // PyList_Append takes its own reference, so `converted` still gives up the one it
                // owns.
                if (!converted || PyList_Append(list.get(), converted.get()) != 0) return nullptr;
            }
            return list.release();
        }
        case JsonValue::Kind::Object: {
            RecursionGuard guard(" while converting JSON to Python");
            if (!guard.entered) return nullptr;
            PyRef dict = PyRef::steal(PyDict_New());
            if (!dict) return nullptr;
            // A Python dict iterates in insertion order, so inserting sorted members makes the key
            // order of the result predictable.
            for (const JsonValue::Member* member : sorted_members(value.as_object())) {
                PyRef converted = PyRef::steal(to_python<ExactLargeIntegers>(member->second));
                if (!converted) return nullptr;
                PyRef key = PyRef::steal(text(member->first));
                if (!key || PyDict_SetItem(dict.get(), key.get(), converted.get()) != 0) return nullptr;
            }
            return dict.release();
        }
    }
    Py_RETURN_NONE;
}

// Fails with the exception set when the str holds an unpaired surrogate, which UTF-8 cannot
// encode. The buffer belongs to the str, hence the copy; the explicit size keeps embedded NUL
// characters.
std::optional<std::string> utf8_of(PyObject* str) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size);
    if (utf8 == nullptr) return std::nullopt;
    return std::string(utf8, static_cast<std::size_t>(size));
}

// A list's items through `convert`, in order; the first failure ends it.
std::optional<JsonValue> list_to_array(PyObject* list, std::optional<JsonValue> (*convert)(PyObject*)) {
    RecursionGuard guard(" while converting Python to JSON");
    if (!guard.entered) return std::nullopt;
    JsonValue::Array items;
    // The size is read again on each pass because `convert` may run Python code, such as a
    // __str__, that changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
        std::optional<JsonValue> converted = convert(item.get());
        if (!converted) return std::nullopt;
        items.push_back(std::move(*converted));
    }
    return JsonValue::array(std::move(items));
}

// The order of the tests decides the result: an object that offers several protocols is taken by
// the first that succeeds. Errors of the number attempts are cleared so that the next test can
// run; from the str test onward an error ends the conversion.
std::optional<JsonValue> from_python(PyObject* object) {
    if (object == Py_None) return JsonValue::null();

    // Must come before the index test: bool is a subclass of int, so True would otherwise turn
    // into 1.
    if (PyBool_Check(object)) return JsonValue::boolean(object == Py_True);
    if (is_numpy_bool(object)) {
        const int truth = PyObject_IsTrue(object);
        if (truth >= 0) return JsonValue::boolean(truth == 1);
        PyErr_Clear();
    }

    // Accepts anything with __index__, not just int.
    if (PyIndex_Check(object)) {
        PyRef index = PyRef::steal(PyNumber_Index(object));
        if (index) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
            // -1 is both a valid value and the error mark, so only a pending exception tells them
            // apart. An int such as 2**63 sets `overflow` instead and goes on to the float test,
            // where it becomes 9223372036854775808.0.
            if (overflow == 0 && !(v == -1 && PyErr_Occurred() != nullptr)) {
                return JsonValue::number(v >= 0 ? Number::from_u64(static_cast<std::uint64_t>(v))
                                                : Number::from_i64(v));
            }
        }
        PyErr_Clear();
    }

    {
        // Also takes objects with __float__. An int too large for a double, such as 10**400, fails
        // here too and ends up as the string of its digits.
        const double d = PyFloat_AsDouble(object);
        if (!(d == -1.0 && PyErr_Occurred() != nullptr)) {
            // JSON has no form for NaN or infinity.
            if (std::isfinite(d)) return JsonValue::number(Number::from_f64(d));
            return JsonValue::null();
        }
        PyErr_Clear();
    }

    if (PyUnicode_Check(object)) {
        std::optional<std::string> s = utf8_of(object);
        if (!s) return std::nullopt;
        return JsonValue::string(std::move(*s));
    }

    if (PyDict_Check(object)) {
        RecursionGuard guard(" while converting Python to JSON");
        if (!guard.entered) return std::nullopt;
        std::vector<std::pair<std::string, JsonValue>> members;
        PyObject* key = nullptr;
        PyObject* item = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(object, &pos, &key, &item)) {
            if (!PyUnicode_Check(key)) {
                raise_error(PyExc_TypeError, "dict keys must be strings");
                return std::nullopt;
            }
            // PyDict_Next hands out borrowed references, while the nested conversion can run
            // Python code.
            PyRef held_key = PyRef::borrow(key);
            PyRef held_item = PyRef::borrow(item);
            std::optional<std::string> name = utf8_of(key);
            if (!name) return std::nullopt;
            std::optional<JsonValue> converted = from_python(held_item.get());
            if (!converted) return std::nullopt;
            members.emplace_back(std::move(*name), std::move(*converted));
        }
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        return JsonValue::object(std::move(members));
    }

    if (PyList_Check(object)) return list_to_array(object, &from_python);

    // The last resort for everything else: a tuple is not a list here, so (1, 2) becomes the
    // string "(1, 2)".
    PyRef str = PyRef::steal(PyObject_Str(object));
    if (!str) return std::nullopt;
    std::optional<std::string> s = utf8_of(str.get());
    if (!s) return std::nullopt;
    return JsonValue::string(std::move(*s));
}

// The payload conversion of domain events: only the exact bool type is a
// boolean, an int must fit 64 signed bits (OverflowError otherwise), a float
// that is not finite is null, other objects become their str() text; dict
// keys must be str (the type-mismatch TypeError).
std::optional<JsonValue> event_from_python(PyObject* object) {
    if (object == Py_None) return JsonValue::null();
    // A numpy bool is not matched here and ends as the text "True" or "False", unlike in
    // from_python.
    if (Py_IS_TYPE(object, &PyBool_Type)) return JsonValue::boolean(object == Py_True);
    if (PyLong_Check(object)) {
        const long long v = PyLong_AsLongLong(object);
        // The exception is left set on purpose of the contract above: 2**63 is an error here,
        // where from_python would give a float.
        if (v == -1 && PyErr_Occurred() != nullptr) return std::nullopt;
        return JsonValue::number(v >= 0 ? Number::from_u64(static_cast<std::uint64_t>(v)) : Number::from_i64(v));
    }
    if (PyFloat_Check(object)) {
        const double d = PyFloat_AS_DOUBLE(object);
        return std::isfinite(d) ? JsonValue::number(Number::from_f64(d)) : JsonValue::null();
    }
    if (PyUnicode_Check(object)) {
        std::optional<std::string> s = utf8_of(object);
        if (!s) return std::nullopt;
        return JsonValue::string(std::move(*s));
    }
    if (PyList_Check(object)) return list_to_array(object, &event_from_python);
    if (PyDict_Check(object)) {
        // The level is counted here because event_py_dict_to_json_object enters none itself.
        RecursionGuard guard(" while converting Python to JSON");
        if (!guard.entered) return std::nullopt;
        return event_py_dict_to_json_object(object);
    }
    PyRef str = PyRef::steal(PyObject_Str(object));
    if (!str) return std::nullopt;
    std::optional<std::string> s = utf8_of(str.get());
    if (!s) return std::nullopt;
    return JsonValue::string(std::move(*s));
}

// Objects in ascending key order, a repeated key keeping its last value.
void normalise_objects(JsonValue& value) {
    if (value.kind() == JsonValue::Kind::Array) {
        for (JsonValue& item : value.as_array()) normalise_objects(item);
    } else if (value.kind() == JsonValue::Kind::Object) {
        JsonValue::Object members;
        // Members are copied, since the pointers refer into `value`; it is overwritten only after
        // the last use of them.
        for (const JsonValue::Member* member : sorted_members(value.as_object())) members.push_back(*member);
        // Runs after repeated keys are dropped, so no work goes into discarded values.
        for (auto& member : members) normalise_objects(member.second);
        value.as_object() = std::move(members);
    }
}

}  // namespace

PyObject* json_value_to_py(const JsonValue& value) { return to_python<false>(value); }
// Keeps 18446744073709551615 an exact int, where json_value_to_py gives a float.
PyObject* json_to_py_object(const JsonValue& value) { return to_python<true>(value); }

std::optional<JsonValue> py_to_json_value(PyObject* object) { return from_python(object); }

std::optional<JsonValue> event_py_to_json_value(PyObject* object) { return event_from_python(object); }

// Expects a dict; event_from_python checks the type before it calls this, and the two recurse
// through each other for nested dicts.
std::optional<JsonValue> event_py_dict_to_json_object(PyObject* dict) {
    JsonValue::Object members;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &item)) {
        if (!PyUnicode_Check(key)) return raise_not_instance(key, "str"), std::nullopt;
        PyRef held_key = PyRef::borrow(key);
        PyRef held_item = PyRef::borrow(item);
        std::optional<std::string> name = utf8_of(key);
        if (!name) return std::nullopt;
        std::optional<JsonValue> converted = event_from_python(held_item.get());
        if (!converted) return std::nullopt;
        members.emplace_back(std::move(*name), std::move(*converted));
    }
    JsonValue object = JsonValue::object(std::move(members));
    // Nested dicts were already put in order by their own call, and a second pass leaves them as
    // they are.
    normalise_objects(object);
    return object;
}

// Follows the rules of json.dumps rather than those above: a tuple becomes an array, and an object
// dumps cannot serialise raises its TypeError.
std::optional<JsonValue> py_to_json_via_dumps(PyObject* object) {
    PyRef json = PyRef::steal(PyImport_ImportModule("json"));
    if (!json) return std::nullopt;
    // The parentheses in the format pass `object` as the single argument; with a bare "O" a tuple
    // would be spread into several.
    PyRef dumped = PyRef::steal(PyObject_CallMethod(json.get(), "dumps", "(O)", object));
    if (!dumped) return std::nullopt;
    if (!PyUnicode_Check(dumped.get())) {
        raise_error(PyExc_TypeError, "json.dumps did not return a str");
        return std::nullopt;
    }
    std::optional<std::string> text = utf8_of(dumped.get());
    if (!text) return std::nullopt;
    auto parsed = base::json::from_json<JsonValue>(*text);
    if (!parsed) {
        raise_error(PyExc_RuntimeError, fmt::format("json parse: {}", parsed.error().to_string()));
        return std::nullopt;
    }
    // dumps can write one key twice: {1: "a", "1": "b"} yields "1" for both. Where the parsed
    // object holds both, the later "b" is kept.
    normalise_objects(*parsed);
    return std::move(*parsed);
}

}  // namespace vantiro::py
