// ExecuteOpts: the soft and hard time limits of one
// Runtime.execute_with_opts call; and the seconds <-> duration conversions
// the runtime classes share.
#include <Python.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "python/core/arguments.hpp"
#include "python/core/classes.hpp"
#include "python/core/durations.hpp"
#include "python/plumbing/arguments.hpp"
#include "python/plumbing/errors.hpp"

namespace vantiro::py {

// --- durations -----------------------------------------------------------------

namespace {
constexpr double kTwoToThe64 = 18446744073709551616.0;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::string shortest(double value, std::chars_format format) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, format);
    if (ec != std::errc()) return fmt::format("{}", value);
    return std::string(buffer, end);
}
}  // namespace

SecondsProblem seconds_problem(double seconds) noexcept {
    if (std::isnan(seconds) || std::isinf(seconds) || seconds < 0.0) return SecondsProblem::not_finite_or_negative;
    if (seconds >= kTwoToThe64) return SecondsProblem::too_big;
    return SecondsProblem::none;
}

SecondsDuration duration_from_seconds(double seconds) noexcept {
    const double whole = std::floor(seconds);
    auto secs = static_cast<std::uint64_t>(whole);
    // nearbyint under the default rounding mode: nearest, ties to even.
    auto nanos = static_cast<std::uint64_t>(std::nearbyint((seconds - whole) * 1e9));
    if (nanos >= static_cast<std::uint64_t>(kNanosPerSecond)) {
        nanos = 0;
        ++secs;
    }
    return SecondsDuration{secs, static_cast<std::uint32_t>(nanos)};
}

double duration_to_seconds(SecondsDuration duration) noexcept {
    return static_cast<double>(duration.seconds) + static_cast<double>(duration.nanos) / 1e9;
}

std::chrono::nanoseconds to_engine_duration(SecondsDuration duration) noexcept {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    if (duration.seconds > static_cast<std::uint64_t>((max - duration.nanos) / kNanosPerSecond)) {
        return std::chrono::nanoseconds::max();
    }
    return std::chrono::nanoseconds(static_cast<std::int64_t>(duration.seconds) * kNanosPerSecond + duration.nanos);
}

SecondsDuration from_engine_duration(std::chrono::nanoseconds duration) noexcept {
    const auto count = std::max<std::int64_t>(duration.count(), 0);
    return SecondsDuration{static_cast<std::uint64_t>(count / kNanosPerSecond),
                           static_cast<std::uint32_t>(count % kNanosPerSecond)};
}

std::string float_plain_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    return shortest(value, std::chars_format::fixed);
}

std::string float_repr_text(double value) {
    if (std::isnan(value) || std::isinf(value)) return float_plain_text(value);
    const double magnitude = std::fabs(value);
    if (magnitude >= 1e16 || (magnitude != 0.0 && magnitude < 1e-4)) {
        // "1e+16" / "1.5e-05" -> "1e16" / "1.5e-5".
        std::string text = shortest(value, std::chars_format::scientific);
        const auto e = text.find('e');
        std::string mantissa = text.substr(0, e);
        std::string exponent = text.substr(e + 1);
        const bool negative = !exponent.empty() && exponent[0] == '-';
        if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.erase(0, 1);
        exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
        return fmt::format("{}e{}{}", mantissa, negative ? "-" : "", exponent);
    }
    std::string text = shortest(value, std::chars_format::fixed);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

// --- ExecuteOpts ---------------------------------------------------------------------

namespace {

// One limit: None or missing leaves it absent; anything else must be a
// number of seconds that fits a duration.
bool take_limit(PyObject* object, const char* parameter, std::optional<SecondsDuration>& out) {
    if (object == nullptr || object == Py_None) return true;
    const double seconds = PyFloat_AsDouble(object);
    if (seconds == -1.0 && PyErr_Occurred()) return note_argument(parameter), false;
    switch (seconds_problem(seconds)) {
    case SecondsProblem::not_finite_or_negative:
        raise_error(PyExc_ValueError,
                    fmt::format("ExecuteOpts.{} must be a non-negative finite number of seconds, got {}", parameter,
                                float_plain_text(seconds)));
        return false;
    case SecondsProblem::too_big:
        raise_error(PyExc_ValueError,
                    fmt::format("ExecuteOpts.{} could not be converted to a Duration (got {} seconds): cannot "
                                "convert float seconds to Duration: value is either too big or NaN",
                                parameter, float_plain_text(seconds)));
        return false;
    case SecondsProblem::none: break;
    }
    out = duration_from_seconds(seconds);
    return true;
}

std::optional<ExecuteOptsValue> opts_new(const CallArgs& call) {
    static const char* const names[] = {"soft_time_limit", "time_limit"};
    PyObject* args[2];
    if (!extract_arguments({"ExecuteOpts", names, 0}, call, args)) return std::nullopt;
    ExecuteOptsValue value;
    if (!take_limit(args[0], "soft_time_limit", value.soft_time_limit)) return std::nullopt;
    if (!take_limit(args[1], "time_limit", value.time_limit)) return std::nullopt;
    return value;
}

PyObject* limit_object(const std::optional<SecondsDuration>& limit) {
    if (!limit) Py_RETURN_NONE;
    return PyFloat_FromDouble(duration_to_seconds(*limit));
}
std::string limit_repr(const std::optional<SecondsDuration>& limit) {
    if (!limit) return "None";
    return fmt::format("Some({})", float_repr_text(duration_to_seconds(*limit)));
}

PyObject* opts_soft_time_limit(const ExecuteOptsValue& v) { return limit_object(v.soft_time_limit); }
PyObject* opts_time_limit(const ExecuteOptsValue& v) { return limit_object(v.time_limit); }

PyObject* opts_repr(const ExecuteOptsValue& v) {
    const std::string text = fmt::format("ExecuteOpts(soft_time_limit={}, time_limit={})",
                                         limit_repr(v.soft_time_limit), limit_repr(v.time_limit));
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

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
    .doc = "ExecuteOpts(soft_time_limit=None, time_limit=None)\n--\n\n"
           "Per-invocation options for `Runtime.execute_with_opts()`.\n\n"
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
    .immutable = true,
    .items = {opts_items, opts_slots},
});

}  // namespace vantiro::py
