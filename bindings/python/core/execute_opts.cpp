// ExecuteOpts: the soft and hard time limits of one
// Runtime.execute_with_opts call; and the check of float seconds the runtime
// classes share.
#include <Python.h>

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "base/text/number_text.hpp"
#include "python/core/arguments.hpp"
#include "python/core/classes.hpp"
#include "python/core/durations.hpp"
#include "python/plumbing/arguments.hpp"
#include "python/plumbing/errors.hpp"

namespace vantiro::py {

// --- durations -----------------------------------------------------------------

SecondsProblem seconds_problem(double seconds) noexcept {
    // 2^64 is exactly representable as a double, so the comparison below involves no rounding; the
    // largest double under it is 2^64 - 2048.
    constexpr double kTwoToThe64 = 18446744073709551616.0;
    // NaN needs its own test because every ordered comparison with it is false, so it would
    // otherwise slip through both range checks. Infinity is caught here too and therefore is never
    // reported as too big.
    if (std::isnan(seconds) || std::isinf(seconds) || seconds < 0.0) return SecondsProblem::not_finite_or_negative;
    // The bound itself is refused: whole seconds held in 64 unsigned bits end at 2^64 - 1.
    if (seconds >= kTwoToThe64) return SecondsProblem::too_big;
    return SecondsProblem::none;
}

// --- ExecuteOpts ---------------------------------------------------------------------

namespace {

// One limit: None or missing leaves it absent; anything else must be a
// number of seconds that fits a duration.
bool take_limit(PyObject* object, const char* parameter, std::optional<base::Duration>& out) {
    // Success without touching `out`, so the caller's optional stays empty. A null pointer stands
    // for an argument that was not passed, and an explicit None has the same effect.
    if (object == nullptr || object == Py_None) return true;
    const double seconds = PyFloat_AsDouble(object);
    // PyFloat_AsDouble returns -1.0 both for a failed conversion and for a real -1.0, and only the
    // pending error tells them apart. A caller who passes -1.0 therefore goes on to the range
    // check and gets the ValueError about a non-negative number, while a str keeps its conversion
    // error.
    if (seconds == -1.0 && PyErr_Occurred()) return note_argument(parameter), false;
    switch (seconds_problem(seconds)) {
    case SecondsProblem::not_finite_or_negative:
        raise_error(PyExc_ValueError,
                    fmt::format("ExecuteOpts.{} must be a non-negative finite number of seconds, got {}", parameter,
                                base::plain_float_text(seconds)));
        return false;
    case SecondsProblem::too_big:
        raise_error(PyExc_ValueError,
                    fmt::format("ExecuteOpts.{} could not be converted to a Duration (got {} seconds): cannot "
                                "convert float seconds to Duration: value is either too big or NaN",
                                parameter, base::plain_float_text(seconds)));
        return false;
    case SecondsProblem::none: break;
    }
    // Reached only with a finite value in [0, 2^64), which is what the conversion needs. A zero is
    // stored as a present limit of zero length, so 0.0 reads back as 0.0 and not as None.
    out = base::Duration::from_seconds(seconds);
    return true;
}

// The order of the parameters here fixes the slots that opts_new reads: args[0] is the soft limit
// and args[1] the hard one. The class spec below uses the same object, so the two cannot drift
// apart.
constexpr auto opts_arguments =
    arguments("ExecuteOpts", Parameter{"soft_time_limit", "None"}, Parameter{"time_limit", "None"});

// An empty result means that a Python error is already set; a half-filled value is simply
// discarded.
std::optional<ExecuteOptsValue> opts_new(const CallArgs& call) {
    PyObject* args[2];
    if (!extract_arguments(opts_arguments, call, args)) return std::nullopt;
    ExecuteOptsValue value;
    // The soft limit is checked first, so when both are bad the error names soft_time_limit.
    // Nothing here compares the two limits: a soft limit longer than the hard one is accepted.
    if (!take_limit(args[0], "soft_time_limit", value.soft_time_limit)) return std::nullopt;
    if (!take_limit(args[1], "time_limit", value.time_limit)) return std::nullopt;
    return value;
}

// Returns a new reference. The number is rebuilt from whole seconds and nanoseconds, so 1.5 comes
// back as 1.5, but any part finer than a nanosecond is lost.
PyObject* limit_object(const std::optional<base::Duration>& limit) {
    if (!limit) Py_RETURN_NONE;
    return PyFloat_FromDouble(limit->as_seconds());
}
// Text for the repr only. A present limit is wrapped in Some(...), which keeps a limit of zero
// distinct from an absent one.
std::string limit_repr(const std::optional<base::Duration>& limit) {
    if (!limit) return "None";
    return fmt::format("Some({})", base::debug_float_text(limit->as_seconds()));
}

PyObject* opts_soft_time_limit(const ExecuteOptsValue& v) { return limit_object(v.soft_time_limit); }
PyObject* opts_time_limit(const ExecuteOptsValue& v) { return limit_object(v.time_limit); }

// With no arguments given, the result is "ExecuteOpts(soft_time_limit=None, time_limit=None)".
PyObject* opts_repr(const ExecuteOptsValue& v) {
    const std::string text = fmt::format("ExecuteOpts(soft_time_limit={}, time_limit={})",
                                         limit_repr(v.soft_time_limit), limit_repr(v.time_limit));
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Both limits are exposed through getters alone, so an instance keeps the values its constructor
// accepted.
const ClassItem opts_items[] = {
    ExecuteOptsClass::getter<&opts_soft_time_limit>("soft_time_limit",
                                                    "Soft time limit in seconds, or None."),
    ExecuteOptsClass::getter<&opts_time_limit>("time_limit", "Hard time limit in seconds, or None."),
};
const PyType_Slot opts_slots[] = {
    ExecuteOptsClass::constructor<&opts_new>(),
    ExecuteOptsClass::unary_slot<Py_tp_repr, &opts_repr>(),
};

}  // namespace

const ClassSpec ExecuteOptsClass::spec = ExecuteOptsClass::make_spec({
    .name = "ExecuteOpts",
    .qualifier = "vantiro",
    .doc = "Per-invocation options for `Runtime.execute_with_opts()`.\n\n"
           "Args:\n"
           "    soft_time_limit: Seconds (optional). After this long a watchdog cancels an\n"
           "        internal token; callback bodies that poll `ctx.check_cancellation()`\n"
           "        receive `vantiro.SoftTimeLimitExceeded` and can flush state, write a\n"
           "        checkpoint or close handles before returning (cooperative cancellation).\n"
           "    time_limit: Seconds (optional). The whole run is wrapped in a hard timeout;\n"
           "        when it elapses the runtime raises `RuntimeError` \"workflow execution\n"
           "        timed out after ...\" with no chance to flush state.\n\n"
           "Setting only one is valid. With both, the soft limit fires first and the hard\n"
           "limit aborts what still runs. `soft_time_limit=0.0` is treated as `None`,\n"
           "matching the stored form of `WorkflowTask` and `WorkflowSchedule`.\n\n"
           "Example:\n"
           "    opts = vantiro.ExecuteOpts(soft_time_limit=300.0, time_limit=600.0)\n"
           "    try:\n"
           "        rt.execute_with_opts(workflow, inputs={}, opts=opts)\n"
           "    except vantiro.SoftTimeLimitExceeded:\n"
           "        save_checkpoint()",
    .constructor_arguments = opts_arguments,
    .immutable = true,
    .items = {opts_items, opts_slots},
});

}  // namespace vantiro::py
