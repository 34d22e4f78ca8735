// The shared conversions of the database framework's Python classes.
#include "python/tarnwell/support.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/text/number_text.hpp"
#include "base/text/quote.hpp"
#include "python/convert/value.hpp"
#include "python/core/arguments.hpp"
#include "python/plumbing/errors.hpp"
#include "python/plumbing/py_ref.hpp"
#include "python/tarnwell/list_to_py.hpp"
#include "tarnwell/sql_text.hpp"

namespace vantiro::py::tarnwell_py {

// Converts values between C++ and Python and turns engine failures into Python exceptions for the
// classes that wrap the database engine. Helpers returning an object pointer, an optional or a
// bool signal failure as nullptr, nullopt or false with a Python exception already set, so a
// caller only has to return. Text goes out through text_to_py, vectors go out through list_to_py
// and lists come in through convert_items; raw_sql_arguments joins the argument checks to that
// inbound path. Functions that touch Python objects need the interpreter lock held.
ExceptionType& tenant_required_error() noexcept {
    // Built on the first call and shared by every later one, so the type raised is the same one
    // callers compare against.
    static ExceptionType type("_vantiro.TenantRequiredError",
                              "Raised when a multi-tenant TarnWell model is accessed without a tenant_id.\n\n"
                              "The attribute `model` holds the name of the model concerned.",
                              &PyExc_Exception);
    return type;
}

ExceptionType& row_classification_required_error() noexcept {
    static ExceptionType type("_vantiro.RowClassificationRequiredError",
                              "Raised when a row-classified TarnWell model is written without a declared classification.\n\n"
                              "The attribute `model` holds the name of the model concerned.",
                              &PyExc_Exception);
    return type;
}

PyObject* raise_tarnwell_error(std::string_view op, const tarnwell::TarnWellError& error) noexcept {
    using tarnwell::TarnWellErrorKind;
    try {
        const std::string message = fmt::format("{} failed: {}", op, error.to_string());
        // Stays null for every other error kind, which then leaves as a plain RuntimeError.
        ExceptionType* typed = nullptr;
        if (error.kind() == TarnWellErrorKind::TenantRequired) typed = &tenant_required_error();
        if (error.kind() == TarnWellErrorKind::RowClassificationRequired) typed = &row_classification_required_error();
        if (typed == nullptr) return raise_error(PyExc_RuntimeError, message);
        PyObject* type = typed->type_object();
        if (type == nullptr) return nullptr;
        PyRef text = PyRef::steal(text_to_py(message));
        if (!text) return nullptr;
        // The instance is made by hand, before raising, because the model attribute has to be
        // attached to it first.
        PyRef instance = PyRef::steal(PyObject_CallOneArg(type, text.get()));
        if (!instance) return nullptr;
        PyRef model = PyRef::steal(text_to_py(error.text()));
        // Failing to attach the attribute is not fatal: the secondary error is reported as
        // unraisable, which clears it, and the typed exception is still raised, only without
        // model.
        if (!model || PyObject_SetAttrString(instance.get(), "model", model.get()) != 0) {
            PyErr_WriteUnraisable(instance.get());
        }
        PyErr_SetObject(type, instance.get());
        return nullptr;
    } catch (...) {
        // Formatting can throw, for example when memory runs out, and this function is noexcept;
        // the catch turns that into a Python exception instead of terminating.
        return raise_from_current_cpp_exception();
    }
}

PyObject* raise_prefixed(std::string_view prefix, const tarnwell::TarnWellError& error) noexcept {
    try {
        // The prefix is used verbatim, so it must bring its own separator, as in "transaction
        // commit failed: ".
        std::string message(prefix);
        message += error.to_string();
        return raise_error(PyExc_RuntimeError, message);
    } catch (...) {
        return raise_from_current_cpp_exception();
    }
}

PyObject* text_to_py(std::string_view text) noexcept {
    // With "replace", a bad byte in an engine message cannot raise a decoding error that hides the
    // failure being reported.
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* optional_text_to_py(const std::optional<std::string>& text) noexcept {
    if (!text) Py_RETURN_NONE;
    return text_to_py(*text);
}

std::string quoted(std::string_view text) { return base::debug_quoted(text); }

namespace {
// Walks the list by index up to the smaller of its length at the start and
// its length now, each item held for its conversion.
template <class T, class Convert>
std::optional<std::vector<T>> convert_items(PyObject* list, Convert convert) {
    std::vector<T> out;
    const Py_ssize_t initial = PyList_GET_SIZE(list);
    out.reserve(static_cast<std::size_t>(initial));
    // The size is read again on each pass because a conversion may run Python code that changes
    // the list, and PyList_GET_ITEM checks no bounds. With 5 items at the start, a shrink to 2
    // during item 0 stops after index 1, and growth to 8 still stops after index 4.
    for (Py_ssize_t i = 0; i < std::min(initial, PyList_GET_SIZE(list)); ++i) {
        PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
        std::optional<T> converted = convert(item.get());
        if (!converted) return std::nullopt;
        out.push_back(std::move(*converted));
    }
    return out;
}
}  // namespace

PyObject* records_to_py_list(const std::vector<core::ValueMap>& records) {
    return list_to_py(records, [](const core::ValueMap& record) { return value_map_to_py_dict(record); });
}

bool set_item(PyObject* dict, const char* key, PyObject* value) {
    // Ownership is taken before any check, so the reference is released on every path; the dict
    // adds its own. A call that makes the value can therefore be nested without testing its
    // result.
    PyRef held = PyRef::steal(value);
    return held && PyDict_SetItemString(dict, key, held.get()) == 0;
}

PyObject* texts_to_py(const std::vector<std::string>& texts) {
    return list_to_py(texts, [](const std::string& text) { return text_to_py(text); });
}

std::optional<std::vector<core::Value>> list_to_values(PyObject* list) {
    return convert_items<core::Value>(list, [](PyObject* item) { return py_to_value(item); });
}

std::optional<std::vector<core::ValueMap>> list_to_records(PyObject* list, const char* not_dict_message) {
    return convert_items<core::ValueMap>(list, [not_dict_message](PyObject* item) -> std::optional<core::ValueMap> {
        // The comma expression sets the TypeError first and then yields nullopt.
        if (!PyDict_Check(item)) return raise_error(PyExc_TypeError, not_dict_message), std::nullopt;
        return py_dict_to_value_map(item);
    });
}

bool raw_sql_arguments(const ArgumentSpec& spec, const CallArgs& call, std::string& sql,
                       std::vector<core::Value>& params, bool* has_params) {
    PyObject* a[2] = {};
    if (!extract_arguments(spec, call, a)) return false;
    auto text = str_argument(a[0], "sql");
    if (!text) return false;
    sql = std::move(*text);
    if (has_params != nullptr) *has_params = given(a[1]);
    // params is left as it came in here, so the caller should pass an empty vector.
    if (!given(a[1])) return true;
    PyObject* list = list_argument(a[1], "params");
    if (list == nullptr) return false;
    auto values = list_to_values(list);
    if (!values) return false;
    params = std::move(*values);
    return true;
}

bool flag_argument(PyObject* object, const char* parameter, bool& out, bool missing) {
    // The default is stored first, so out holds it even when the conversion fails. None does not
    // count as missing and goes on to bool_argument.
    out = missing;
    if (object == nullptr) return true;
    auto flag = bool_argument(object, parameter);
    if (!flag) return false;
    out = *flag;
    return true;
}

bool optional_str_argument(PyObject* object, const char* parameter, std::optional<std::string>& out) {
    out.reset();
    if (object == nullptr || object == Py_None) return true;
    auto text = str_argument(object, parameter);
    if (!text) return false;
    out = std::move(*text);
    return true;
}

bool check_column_identifier(std::string_view column, std::string_view description) {
    // The length counts bytes: 63 passes, 64 is refused even if each character is valid.
    if (column.size() <= 63 && tarnwell::is_valid_sql_identifier(column)) return true;
    const auto error = tarnwell::TarnWellError::make(
        tarnwell::TarnWellErrorKind::InvalidIdentifier,
        fmt::format("field name must be a valid SQL identifier ({}, must match [a-zA-Z_][a-zA-Z0-9_]* and be <= 63 chars)",
                    tarnwell::identifier_fingerprint(column)));
    raise_error(PyExc_ValueError,
                fmt::format("{} must be a valid SQL identifier of at most 63 bytes ({})", description, error.to_string()));
    return false;
}

std::optional<std::string> parse_pg_type_mode(std::string_view text) {
    if (text == "native" || text == "any_compat") return std::string(text);
    raise_error(PyExc_ValueError,
                fmt::format("invalid pg_type_mode: {} (expected \"any_compat\" or \"native\")", quoted(text)));
    return std::nullopt;
}

// The test is written as a negated >= because NaN fails every comparison and so lands in the error
// branch.
std::optional<std::chrono::nanoseconds> secs_to_duration(double seconds, std::string_view name) {
    // 2^64 seconds and more, negatives, NaN and infinities are refused.
    if (!(seconds >= 0.0) || !std::isfinite(seconds) || seconds >= 18446744073709551616.0) {
        raise_error(PyExc_ValueError, fmt::format("{} must be a finite, non-negative duration value (got {})", name,
                                                  base::plain_float_text(seconds)));
        return std::nullopt;
    }
    const double whole = std::floor(seconds);
    // Rounding can reach a full second: 0.9999999999 gives 1000000000 nanoseconds, and the
    // addition below carries it.
    const double nanos = std::nearbyint((seconds - whole) * 1e9);
    // A duration beyond the nanosecond counter's range saturates.
    constexpr double kMaxSecs = 9.2e9;
    // This must come before the casts, since whole may exceed a signed 64-bit integer. The counter
    // ends near 9.223e9 seconds, so the cap also leaves room for the nanoseconds; 1e10 returns the
    // maximum.
    if (whole >= kMaxSecs) return std::chrono::nanoseconds::max();
    return std::chrono::seconds(static_cast<std::int64_t>(whole)) +
           std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

bool warn_deprecated(std::string_view message) {
    PyRef warnings = PyRef::steal(PyImport_ImportModule("warnings"));
    if (!warnings) return false;
    PyRef text = PyRef::steal(text_to_py(message));
    if (!text) return false;
    PyRef result = PyRef::steal(
        PyObject_CallMethod(warnings.get(), "warn", "(OO)", text.get(), PyExc_DeprecationWarning));
    // Null here includes a warning filter that turns the warning into an exception, so the caller
    // must stop on false.
    return static_cast<bool>(result);
}

}  // namespace vantiro::py::tarnwell_py
