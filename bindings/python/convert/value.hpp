#pragma once
// Conversion between Python objects and the engine's Value / ValueMap.
//
// Python to Value takes, in this order: None, bool (before int, since bool is
// an int), int within the signed 64-bit range (beyond it the interpreter's
// OverflowError), float, str, bytes, list, dict with str keys, date /
// datetime / time objects as their isoformat() text and uuid.UUID objects as
// str(); anything else (tuples included) is a TypeError "cannot convert
// Python type '{}' to Vantiro Value". Subclasses of int, float, str, bytes,
// list and dict come back as the base type, dates and UUIDs as str, and dict
// keys in ascending byte order.
//
// Every conversion copies: nothing keeps a reference to the object it came
// from. All four require the interpreter lock; they never block.
#include <Python.h>

#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "python/plumbing/py_ref.hpp"

namespace vantiro::py {

// nullopt with the Python exception set; nothing is partly converted.
std::optional<core::Value> py_to_value(PyObject* object);
// `dict` must be a dict (or subclass); callers check the type first.
std::optional<core::ValueMap> py_dict_to_value_map(PyObject* dict);

// New references; nullptr only on the interpreter's own failures (memory).
PyObject* value_to_py(const core::Value& value);
PyObject* value_map_to_py_dict(const core::ValueMap& map);

// Map keys that recur (the port names of a callable node type, the output
// names of a run's nodes): each text once as an engine text and once as a
// Python str, which the conversions below share instead of making a fresh one
// per key. Lookups compare texts, so any key equal to a cached one is served.
// Requires the interpreter lock throughout; a cache filled once (`remember`
// never called again) may then be read by any thread that holds the lock.
class KeyTexts {
public:
    // Caches `text` (up to `capacity` texts); false when it is full or the str
    // cannot be made (the Python error is then cleared).
    bool remember(const core::SharedText& text);
    // New reference to the cached str equal to `text`, else null.
    PyObject* str(std::string_view text) const;
    // The cached engine text equal to `text`, else null.
    const core::SharedText* text(std::string_view text) const;

    static constexpr std::size_t capacity = 16;

private:
    std::vector<std::pair<core::SharedText, PyObjectHandle>> entries_;
};

// The conversions of a map whose own keys take their strs (or texts) from
// `keys` where it has them (nested maps convert as above).
PyObject* value_map_to_py_dict(const core::ValueMap& map, const KeyTexts& keys);
std::optional<core::ValueMap> py_dict_to_value_map(PyObject* dict, const KeyTexts& keys);

// Nesting beyond this many levels of lists and dicts is refused with a
// ValueError, which also stops a list or dict that contains itself.
inline constexpr int kMaxConversionDepth = 256;

// Whether the object's type has `module` as __module__ and one of `names` as
// __name__; a type whose attributes cannot be read matches nothing.
bool type_named(PyObject* object, const char* module, std::initializer_list<const char*> names);
// A NumPy boolean scalar: a type named "bool_" or "bool" of module "numpy".
inline bool is_numpy_bool(PyObject* object) { return type_named(object, "numpy", {"bool_", "bool"}); }

}  // namespace vantiro::py
