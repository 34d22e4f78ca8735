// The module functions of the governance posture: read it, force it on or off
// for the whole process, and hand the decision back to the environment.
#include <Python.h>

#include "core/governance_posture.hpp"
#include "python/areas.hpp"
#include "python/bridge/python_entry.hpp"
#include "python/core/arguments.hpp"
#include "python/plumbing/arguments.hpp"
#include "python/plumbing/class_spec.hpp"
#include "python/plumbing/registration.hpp"

namespace vantiro::py {
namespace {

namespace posture = core::governance_posture;

// The two unnamed parameters are the module and the null argument that METH_NOARGS passes. The
// posture is asked for on each call and nothing is cached here, so a changed override shows at
// once.
PyObject* fn_is_governance_required(PyObject*, PyObject*) {
    PythonEntry entry;
    return PyBool_FromLong(posture::is_governance_required() ? 1 : 0);
}

// One spec serves both the parsing below and the row in the function table, so the name being
// registered and the one used for parsing stay the same.
constexpr auto set_required_arguments = arguments("set_governance_required", "value");

PyObject* fn_set_governance_required(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PythonEntry entry;
    // PyVectorcall_NARGS strips the flag bit that a vectorcall caller may set in the count; a
    // plain count passes through unchanged.
    PyObject* arg =
        single_argument(set_required_arguments, CallArgs{nullptr, args, PyVectorcall_NARGS(nargs), kwnames});
    if (arg == nullptr) return nullptr;
    std::optional<bool> value = bool_argument(arg, "value");
    // This tests whether a bool was obtained, not which one. Passing False yields an optional that
    // holds false and goes on; only a rejected argument is empty, with the error set. The override
    // is written after this point, so a failed call leaves it as it was.
    if (!value) return nullptr;
    posture::set_governance_required(*value);
    Py_RETURN_NONE;
}

// Distinct from setting False: the override has three states (on, off, unset), and this returns it
// to unset.
PyObject* fn_clear_governance_required_override(PyObject*, PyObject*) {
    PythonEntry entry;
    posture::clear_governance_required_override();
    Py_RETURN_NONE;
}

// The flags of each row must match the signature of its function: METH_NOARGS for the
// two-parameter form, METH_FASTCALL with METH_KEYWORDS for the four-parameter one. The cast in the
// second row hides a mismatch from the type checker.
const ModuleFunction governance_functions[] = {
    {{"is_governance_required"}, &fn_is_governance_required, METH_NOARGS,
     "Read whether the opt-in `governance_required` posture is currently ACTIVE\n"
     "for this process.\n\n"
     "The process-wide override set by `set_governance_required` decides first;\n"
     "while it is unset, the environment variable VANTIRO_GOVERNANCE_REQUIRED is\n"
     "read on every call (1/true/yes/on: active; 0/false/no/off, empty or unset:\n"
     "inactive; any other value: active, fail-closed, with a one-time warning).\n"
     "Never raises."},
    {set_required_arguments, as_cfunction(&fn_set_governance_required), METH_FASTCALL | METH_KEYWORDS,
     "Set the process-global `governance_required` posture override, superseding\n"
     "VANTIRO_GOVERNANCE_REQUIRED for every thread: True forces the posture on,\n"
     "False forces it off. `clear_governance_required_override()` hands the\n"
     "decision back to the environment.\n\n"
     "Raises:\n"
     "    TypeError: If `value` is not a bool."},
    {{"clear_governance_required_override"}, &fn_clear_governance_required_override, METH_NOARGS,
     "Clear the process-global override, restoring `VANTIRO_GOVERNANCE_REQUIRED`\n"
     "as the source of the posture. Note that `set_governance_required(False)` is\n"
     "no reset: it masks a variable that asks for the posture."},
};

}  // namespace

}  // namespace vantiro::py

bool vantiro::py::add_governance_required_functions(PyObject* module) {
    // Stops at the first function that cannot be added and reports false; those added before it
    // are not removed here.
    for (const ModuleFunction& function : governance_functions) {
        if (!add_function(module, function)) return false;
    }
    return true;
}
