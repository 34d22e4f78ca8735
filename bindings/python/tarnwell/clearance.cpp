// The caller clearance from Python and the masking functions that read it:
// set_caller_clearance, with_caller_clearance (with its guard class
// _CallerClearanceGuard), current_caller_clearance, reset_caller_clearance,
// mask_value, apply_read_classification, apply_classification_to_record and
// format_record_id_for_event. The clearance is per OS thread; every function
// reads it on the calling thread at call time and none releases the
// interpreter lock.
#include <Python.h>

#include <memory>

#include <fmt/format.h>

#include "python/bridge/python_entry.hpp"
#include "python/convert/value.hpp"
#include "python/core/arguments.hpp"
#include "python/plumbing/registration.hpp"
#include "python/tarnwell/classification.hpp"
#include "python/tarnwell/models.hpp"
#include "python/tarnwell/support.hpp"
#include "python/tarnwell/tarnwell_areas.hpp"
#include "tarnwell/classification/masking.hpp"
#include "tarnwell/diagnostics/event_text.hpp"

namespace vantiro::py::tarnwell_py {
namespace {

using tarnwell::DataClassification;
using tarnwell::MaskingStrategy;

// The guard restores the clearance it replaced when it is exited, or when
// its last reference goes, on the thread that entered it; elsewhere it only
// warns.
struct GuardValue {
    // The guard sits behind a pointer, so a GuardValue can be moved into its Python object by
    // wrap() while the guard itself keeps its address. new_guard fills the pointer, which is why
    // guard_enter and guard_exit dereference it without a null check.
    std::unique_ptr<tarnwell::CallerClearanceGuard> guard;
};
struct CallerClearanceGuardClass : ClassDef<CallerClearanceGuardClass, GuardValue> {
    static const ClassSpec spec;
};

// The clearance changes here, at the start of the `with` block, and not when
// with_caller_clearance() builds the guard. The return value is a new reference to the guard
// itself, the object that `with ... as name` binds. When exclusive() gives nullptr the clearance
// has not been touched.
PyObject* guard_enter(Receiver<CallerClearanceGuardClass>& self) {
    GuardValue* v = self.exclusive();
    if (v == nullptr) return nullptr;
    v->guard->enter();
    return Py_NewRef(self.object());
}

// These are the three values Python passes to __exit__ for the exception that ended the block.
// Each has a default, so a direct `guard.__exit__()` call without arguments is accepted as well.
constexpr auto guard_exit_arguments = arguments("__exit__", Parameter{"_exc_type", "None"}, Parameter{"_exc_val", "None"},
                                                Parameter{"_exc_tb", "None"});
// The arguments are extracted so that a call of the wrong shape fails before the clearance is
// restored; their values are not looked at.
PyObject* guard_exit(Receiver<CallerClearanceGuardClass>& self, const CallArgs& call) {
    PyObject* args[3] = {};
    if (!extract_arguments(guard_exit_arguments, call, args)) return nullptr;
    GuardValue* v = self.exclusive();
    if (v == nullptr) return nullptr;
    v->guard->exit();
    // A false result tells Python not to swallow an exception raised in the `with` block, so it
    // goes on to the caller after the clearance is restored.
    Py_RETURN_FALSE;
}

const ClassItem guard_items[] = {
    CallerClearanceGuardClass::method<&guard_enter>("__enter__", ""),
    CallerClearanceGuardClass::method<&guard_exit>(guard_exit_arguments, ""),
};

// Builds the guard without entering it. A guard that is created and never used in a `with`
// statement goes through neither guard_enter nor guard_exit.
PyObject* new_guard(DataClassification clearance) {
    return CallerClearanceGuardClass::wrap(GuardValue{std::make_unique<tarnwell::CallerClearanceGuard>(clearance)});
}

// --- functions ------------------------------------------------------------------------

CallArgs call_of(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // PyVectorcall_NARGS masks off the flag bit that the vectorcall protocol may set in the count;
    // a plain count passes through unchanged, so 2 stays 2. Keyword values follow the positional
    // ones in `args`, and `kwnames` holds their names or is null when there are none.
    return CallArgs{nullptr, args, PyVectorcall_NARGS(nargs), kwnames};
}

constexpr auto set_clearance_arguments = arguments("set_caller_clearance", "clearance");
// The level is converted before the thread's clearance is set, so a failing argument leaves the
// earlier clearance in force. Nothing remembers the replaced level; with_caller_clearance is the
// form that puts it back.
PyObject* fn_set_caller_clearance(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PythonEntry entry;
    PyObject* arg = single_argument(set_clearance_arguments, call_of(args, nargs, kwnames));
    if (arg == nullptr) return nullptr;
    auto level = classification_argument(arg, "clearance");
    if (!level) return nullptr;
    tarnwell::set_caller_clearance(*level);
    Py_RETURN_NONE;
}

constexpr auto with_clearance_arguments = arguments("with_caller_clearance", "clearance");
// Takes the same argument as set_caller_clearance but only wraps the level in a guard. The
// installing is left to guard_enter, so the thread that enters the guard is the one affected,
// whichever thread made this call.
PyObject* fn_with_caller_clearance(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PythonEntry entry;
    PyObject* arg = single_argument(with_clearance_arguments, call_of(args, nargs, kwnames));
    if (arg == nullptr) return nullptr;
    auto level = classification_argument(arg, "clearance");
    if (!level) return nullptr;
    return new_guard(*level);
}

PyObject* fn_current_caller_clearance(PyObject*, PyObject*) {
    PythonEntry entry;
    return DataClassificationClass::wrap(tarnwell::current_caller_clearance());
}

PyObject* fn_reset_caller_clearance(PyObject*, PyObject*) {
    PythonEntry entry;
    tarnwell::reset_caller_clearance();
    Py_RETURN_NONE;
}

constexpr auto mask_value_arguments = arguments("mask_value", "value", "classification", Parameter{"strategy", "None"});
// All three arguments are converted before the clearance is compared, so a value that cannot be
// converted fails even where no masking would be needed. The result is built afresh from the
// converted value in both branches; the caller's own object is not handed back.
PyObject* fn_mask_value(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PythonEntry entry;
    PyObject* given[3] = {};
    if (!extract_arguments(mask_value_arguments, call_of(args, nargs, kwnames), given)) return nullptr;
    auto level = classification_argument(given[1], "classification");
    if (!level) return nullptr;
    std::optional<MaskingStrategy> strategy;
    if (!optional_masking_argument(given[2], "strategy", strategy)) return nullptr;
    auto value = py_to_value(given[0]);
    if (!value) return nullptr;
    // The comparison is strict: a classification equal to the clearance leaves the value readable.
    // With both at Public, Public > Public is false and the value comes back unmasked. Where
    // masking applies and no strategy was given, Redact is used.
    if (*level > tarnwell::current_caller_clearance()) {
        return value_to_py(tarnwell::apply_masking(*value, strategy.value_or(MaskingStrategy::Redact)));
    }
    return value_to_py(*value);
}

constexpr auto read_classification_arguments = arguments("apply_read_classification", "model", "record");
PyObject* fn_apply_read_classification(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PythonEntry entry;
    PyObject* given[2] = {};
    if (!extract_arguments(read_classification_arguments, call_of(args, nargs, kwnames), given)) return nullptr;
    // The model pointer refers into the Python object, so the borrow has to last until
    // apply_read_classification has used the name and fields. Declaring the guard at function
    // scope does that.
    BorrowGuard borrow;
    const tarnwell::ModelDefinition* model = ModelDefinitionClass::shared_argument(given[0], borrow);
    if (model == nullptr) return note_argument("model");
    // The comma expression raises first and then lets note_argument add the parameter name to the
    // error; its null result is what the function returns.
    if (!PyDict_Check(given[1])) return raise_not_instance(given[1], "dict"), note_argument("record");
    auto record = py_dict_to_value_map(given[1]);
    if (!record) return nullptr;
    return value_map_to_py_dict(tarnwell::apply_read_classification(model->name, model->fields, std::move(*record)));
}

// One entry of `field_classifications`: (DataClassification, MaskingStrategy or None).
bool classification_pair(PyObject* key, PyObject* item, tarnwell::FieldClassifications& out) {
    // The key test comes first because the later error texts quote the field name. On each false
    // return a Python error is set, and `out` has not received this entry.
    if (!PyUnicode_Check(key)) return raise_error(PyExc_TypeError, "dict keys must be strings"), false;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (text == nullptr) return false;
    // The UTF-8 text belongs to the key object, so it is copied into a string that can serve as
    // the map key. Passing the size keeps the whole name, even one with a null character inside.
    const std::string name(text, static_cast<std::size_t>(size));
    if (!PyTuple_Check(item)) {
        raise_error(PyExc_TypeError,
                    fmt::format("field_classifications['{}'] must be a (DataClassification, MaskingStrategy) tuple", name));
        return false;
    }
    if (PyTuple_GET_SIZE(item) != 2) {
        raise_error(PyExc_TypeError,
                    fmt::format("field_classifications['{}'] must be a 2-tuple of (DataClassification, MaskingStrategy); "
                                "got a {}-tuple",
                                name, PyTuple_GET_SIZE(item)));
        return false;
    }
    auto level = DataClassificationClass::copy_out(PyTuple_GET_ITEM(item, 0));
    if (!level) return false;
    // None in the second place means Redact, the same default mask_value uses. A pair of Public
    // and None is therefore stored as (Public, Redact).
    MaskingStrategy strategy = MaskingStrategy::Redact;
    PyObject* second = PyTuple_GET_ITEM(item, 1);
    if (second != Py_None) {
        auto given = MaskingStrategyClass::copy_out(second);
        if (!given) return false;
        strategy = *given;
    }
    out.insert_or_assign(name, std::make_pair(*level, strategy));
    return true;
}

constexpr auto classification_to_record_arguments =
    arguments("apply_classification_to_record", "record", "field_classifications");
// Both containers are checked to be dicts before either is converted. One bad classification entry
// ends the call with an error, so a record is never returned with only part of the classifications
// applied.
PyObject* fn_apply_classification_to_record(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PythonEntry entry;
    PyObject* given[2] = {};
    if (!extract_arguments(classification_to_record_arguments, call_of(args, nargs, kwnames), given)) return nullptr;
    if (!PyDict_Check(given[0])) return raise_not_instance(given[0], "dict"), note_argument("record");
    if (!PyDict_Check(given[1])) {
        return raise_not_instance(given[1], "dict"), note_argument("field_classifications");
    }
    auto record = py_dict_to_value_map(given[0]);
    if (!record) return nullptr;
    tarnwell::FieldClassifications classifications;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    Py_ssize_t pos = 0;
    // PyDict_Next hands out borrowed references and needs the dict to keep its size during the
    // walk. classification_pair only reads the key and the tuple, so keep code that could change
    // the dict out of this loop.
    while (PyDict_Next(given[1], &pos, &key, &item)) {
        if (!classification_pair(key, item, classifications)) return nullptr;
    }
    return value_map_to_py_dict(tarnwell::apply_classification_to_record(std::move(*record), classifications));
}

constexpr auto record_id_arguments = arguments("format_record_id_for_event", "model", Parameter{"record_id", "None"});
PyObject* fn_format_record_id_for_event(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PythonEntry entry;
    PyObject* given[2] = {};
    if (!extract_arguments(record_id_arguments, call_of(args, nargs, kwnames), given)) return nullptr;
    BorrowGuard borrow;
    const tarnwell::ModelDefinition* model = ModelDefinitionClass::shared_argument(given[0], borrow);
    if (model == nullptr) return note_argument("model");
    // An omitted record_id and an explicit None both leave `id` empty, and
    // format_record_id_for_event receives that empty optional. A value that fails conversion ends
    // the call instead of being treated as missing.
    std::optional<core::Value> id;
    if (given[1] != nullptr && given[1] != Py_None) {
        id = py_to_value(given[1]);
        if (!id) return nullptr;
    }
    return text_to_py(tarnwell::format_record_id_for_event(*model, id));
}

// This flag pair promises the (self, args, nargs, kwnames) signature. Table entries using it go
// through as_cfunction, while the METH_NOARGS functions already have the plain two-argument form
// and are passed directly.
constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;
const ModuleFunction clearance_functions[] = {
    {read_classification_arguments, as_cfunction(&fn_apply_read_classification), kFastcall,
     "Apply classification-based redaction to a read row."},
    {mask_value_arguments, as_cfunction(&fn_mask_value), kFastcall,
     "Mask a single value according to a classification, without a `ModelDefinition`."},
    {classification_to_record_arguments, as_cfunction(&fn_apply_classification_to_record), kFastcall,
     "Apply classification-based masking to an arbitrary record, without a `ModelDefinition`."},
    {record_id_arguments, as_cfunction(&fn_format_record_id_for_event), kFastcall,
     "Format a record's primary-key value for inclusion in any diagnostic surface (event payload, error message, "
     "cache key)."},

    {{"current_caller_clearance"}, &fn_current_caller_clearance, METH_NOARGS,
     "Returns the caller clearance currently in force on this thread.\n\nPublic on a thread that never installed one."},
    {set_clearance_arguments, as_cfunction(&fn_set_caller_clearance), kFastcall,
     "Unconditionally set the caller clearance on this thread, with no restoration."},
    {{"reset_caller_clearance"}, &fn_reset_caller_clearance, METH_NOARGS,
     "Set the calling thread's caller clearance back to Public."},
    {with_clearance_arguments, as_cfunction(&fn_with_caller_clearance), kFastcall,
     "Construct a caller-clearance context-manager guard.\n\n"
     "Entering it installs `clearance` on the calling thread; leaving it restores\n"
     "the clearance that was in force before."},
};

}  // namespace

// The class lives in the unnamed namespace, but its static member may be defined here in the
// enclosing one. It stands after guard_items because it refers to that table. No constructor is
// listed; guards come from with_caller_clearance.
const ClassSpec CallerClearanceGuardClass::spec = CallerClearanceGuardClass::make_spec({
    .name = "_CallerClearanceGuard",
    .doc = "Context manager that installs a caller clearance on the entering thread and restores the previous one "
           "on exit.",
    .items = {guard_items, {}},
});

const NamedClass kClearanceClasses[] = {
    {"_CallerClearanceGuard", &add_class<CallerClearanceGuardClass>},
};
std::span<const NamedClass> clearance_classes() { return kClearanceClasses; }

// Stops at the first function that cannot be added and reports false. Functions added before the
// failure stay in the module, so the caller has to treat false as a failed module setup.
bool add_clearance_functions(PyObject* module) {
    for (const ModuleFunction& function : clearance_functions) {
        if (!add_function(module, function)) return false;
    }
    return true;
}

}  // namespace vantiro::py::tarnwell_py
