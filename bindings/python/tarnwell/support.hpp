#pragma once
// What the Python classes of the database framework share: the mapping of an
// engine error to a Python exception for a named operation (with the two
// typed exceptions that carry the model's name), the checks of identifier
// arguments, the PostgreSQL type mode, float seconds as a duration, the
// DeprecationWarning, and small text helpers. Free of Asio.
#include <Python.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "core/value.hpp"
#include "python/plumbing/arguments.hpp"
#include "python/plumbing/exceptions.hpp"
#include "python/plumbing/py_ref.hpp"
#include "tarnwell/error.hpp"

namespace vantiro::py::tarnwell_py {

// `_vantiro.TenantRequiredError` and `_vantiro.RowClassificationRequiredError`,
// both derived from Exception.
ExceptionType& tenant_required_error() noexcept;
ExceptionType& row_classification_required_error() noexcept;

// "{op} failed: {error}": TenantRequiredError / RowClassificationRequiredError
// (attribute `model`) for the two typed errors, RuntimeError otherwise.
// Returns nullptr with the exception set.
PyObject* raise_tarnwell_error(std::string_view op, const tarnwell::TarnWellError& error) noexcept;
// RuntimeError "{prefix}{error}" (the engine object's own messages).
PyObject* raise_prefixed(std::string_view prefix, const tarnwell::TarnWellError& error) noexcept;

// A new str from UTF-8 text (invalid bytes replaced); `None` or a str.
PyObject* text_to_py(std::string_view text) noexcept;
PyObject* optional_text_to_py(const std::optional<std::string>& text) noexcept;
// Sets `key` of `dict` to `value`, a new reference that it takes (null when
// making it failed); false with the error set.
bool set_item(PyObject* dict, const char* key, PyObject* value);
// Texts as a list of strs, in order; nullptr with the error set.
PyObject* texts_to_py(const std::vector<std::string>& texts);
// `text` between double quotes with backslash escapes (reprs and messages).
std::string quoted(std::string_view text);

// Rows (of a query, a stream batch or a record operation) as a list of
// dicts in order, the keys of each in the row's own order.
PyObject* records_to_py_list(const std::vector<core::ValueMap>& records);

// The items of a list (or subclass), converted one at a time in order; the
// first failure is raised unchanged and nothing is returned. A list that
// shrinks meanwhile ends the walk; items appended meanwhile are not visited.
std::optional<std::vector<core::Value>> list_to_values(PyObject* list);
// The same for bulk rows: each item a dict (or subclass) with str keys, else
// TypeError `not_dict_message` ("bulk_create items must be dicts").
std::optional<std::vector<core::ValueMap>> list_to_records(PyObject* list, const char* not_dict_message);

// The `sql` and optional `params` (a list, or None) arguments of the raw-SQL
// methods; `has_params`, when asked for, tells a list (an empty one
// included) from an omitted or None `params`. False with the error set.
bool raw_sql_arguments(const ArgumentSpec& spec, const CallArgs& call, std::string& sql,
                       std::vector<core::Value>& params, bool* has_params = nullptr);

// A flag argument: missing gives `missing`; a bool (or NumPy boolean)
// otherwise. False with the error set.
bool flag_argument(PyObject* object, const char* parameter, bool& out, bool missing = false);
// An optional str argument: nullptr, None or a str. False with the error set.
bool optional_str_argument(PyObject* object, const char* parameter, std::optional<std::string>& out);

// "{description} must be a valid SQL identifier of at most 63 bytes ({error})"
// as ValueError; false with the error set.
bool check_column_identifier(std::string_view column, std::string_view description);
// "native" / "any_compat", else ValueError "invalid pg_type_mode: ...".
std::optional<std::string> parse_pg_type_mode(std::string_view text);
// Whole seconds and nanoseconds, else ValueError
// "{name} must be a finite, non-negative duration value (got {value})".
std::optional<std::chrono::nanoseconds> secs_to_duration(double seconds, std::string_view name);
// Issues `message` as a DeprecationWarning; false with the warning machinery's
// exception set.
bool warn_deprecated(std::string_view message);

}  // namespace vantiro::py::tarnwell_py
