#include "python/bridge/python_call.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text/utf8.hpp"

#include "python/bridge/exit_drain.hpp"
#include "python/bridge/gil_bridge.hpp"
#include "python/bridge/python_entry.hpp"
#include "python/plumbing/py_compat.hpp"

namespace vantiro::py {
namespace {

PyRef capture_exception() {
    PyObject* raised = compat::fetch_raised_exception();
    if (raised != nullptr) return PyRef::steal(raised);
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    return PyRef::steal(compat::fetch_raised_exception());
}

CallOutcome outcome_of(PyObject* result) {
    CallOutcome outcome;
    if (result != nullptr) {
        outcome.result = PyRef::steal(result);
    } else {
        outcome.exception = capture_exception();
    }
    return outcome;
}

std::string text_of(PyObject* str) {
    std::string out;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(str);
    const int kind = PyUnicode_KIND(str);
    const void* data = PyUnicode_DATA(str);
    out.reserve(static_cast<std::size_t>(length));
    // Unpaired surrogates, which a str may hold, come out as U+FFFD.
    for (Py_ssize_t i = 0; i < length; ++i) base::append_utf8(out, PyUnicode_READ(kind, data, i));
    return out;
}

std::optional<std::string> type_name_of(PyObject* object) {
    PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
    if (!name) {
        PyErr_Clear();
        return std::nullopt;
    }
    return text_of(name.get());
}

}  // namespace

// The thread state PythonLock made for an engine thread, kept for the
// thread's life: its first PyGILState_Ensure stays outstanding (with the lock
// dropped), so later Ensure/Release pairs only take and drop the lock instead
// of creating and destroying a thread state each time.
struct KeptThreadState {
    PyThreadState* state = nullptr;
    int active = 0;  // PythonLocks currently held on it
    // The lock is held for a series of calls (interpreter_lock_hold): an
    // outermost PythonLock finds it taken on this state.
    bool series_held = false;
    // The empty context of the last outermost call, when that call left it
    // empty and nothing else holds it: the next call enters it instead of a
    // new one, which it cannot tell apart from a fresh context.
    PyObject* spare_context = nullptr;

    KeptThreadState() = default;
    KeptThreadState(const KeptThreadState&) = delete;
    KeptThreadState& operator=(const KeptThreadState&) = delete;

    // Whether the thread's current thread state is the kept one. A state kept
    // by an earlier interpreter (finalised, then initialised again) was freed
    // by that interpreter's finalisation and is forgotten here.
    bool valid() noexcept {
        if (state == nullptr) return false;
        if (PyGILState_GetThisThreadState() == state) return true;
        state = nullptr;
        active = 0;
        series_held = false;
        spare_context = nullptr;  // freed with the earlier interpreter
        return false;
    }

    // Requires the gate to be passed. Keeps a thread state for a thread that
    // has none; a thread with its own state (a Python thread) keeps using it.
    void keep_if_stateless() noexcept {
        if (valid() || PyGILState_GetThisThreadState() != nullptr) return;
        refusable([] { (void)PyGILState_Ensure(); });
        state = PyEval_SaveThread();
    }

    // Runs when the thread ends. Once the interpreter began to exit (or has
    // ended) Python is not touched: finalisation frees the state itself.
    ~KeptThreadState() {
        if (state == nullptr || !enter_python_gate()) return;
        if (valid()) {
            refusable([this] { PyEval_RestoreThread(state); });
            Py_CLEAR(spare_context);
            PyGILState_Release(PyGILState_UNLOCKED);  // the outstanding first Ensure: deletes the state
        }
        leave_python_gate();
    }
};

namespace {

thread_local KeptThreadState t_kept;

// Whether a context that has been exited holds no variable.
bool context_is_empty(PyObject* context) noexcept {
    const Py_ssize_t size = PyObject_Length(context);
    if (size < 0) PyErr_Clear();
    return size == 0;
}

}  // namespace

bool thread_state_kept() noexcept { return t_kept.state != nullptr; }

PythonLock::PythonLock() noexcept {
    if (!enter_python_gate()) return;
    // One look-up of the thread's kept state serves the whole lock.
    KeptThreadState& kept = t_kept;
    kept.keep_if_stateless();
    if (kept.series_held && kept.active == 0) {
        // Taken for the series of calls this one belongs to: held already.
        // The series passed the gate before it closed; a call that comes
        // after the close is refused, as it would be on its own.
        if (python_gate_closed()) {
            leave_python_gate();
            return;
        }
        borrowed_ = true;
    } else if (kept.state != nullptr && kept.active == 0 && compat::current_thread_state() == nullptr) {
        // The outermost lock on the kept state: the thread holds no lock, and
        // its state's first Ensure is outstanding, so taking the lock on that
        // state is all an Ensure would do (without its look-ups).
        refusable([&kept] { PyEval_RestoreThread(kept.state); });
        restored_ = true;
    } else {
        state_ = refusable([] { return PyGILState_Ensure(); });
    }
    held_ = true;
    enter_from_python();
    if (kept.state != nullptr) {
        kept_ = &kept;
        if (kept.active++ != 0) return;
        // What a new thread state would have given the call: an empty context.
        PyObject* context = std::exchange(kept.spare_context, nullptr);
        if (context == nullptr) context = PyContext_New();
        if (context != nullptr && PyContext_Enter(context) == 0) {
            context_ = context;
        } else {
            Py_XDECREF(context);
            PyErr_Clear();
        }
    }
}

PythonLock::~PythonLock() {
    if (!held_) return;
    // Reached by the unwinding of a thread the interpreter refused: nothing
    // below may run without the lock.
    park_if_refused();
    if (kept_ != nullptr) {
        KeptThreadState& kept = *kept_;
        --kept.active;
        if (context_ != nullptr) {
            // Preserves a pending exception across the exit (and its possible failure).
            PyObject* pending = compat::fetch_raised_exception();
            if (PyContext_Exit(context_) != 0) {
                PyErr_Clear();
                Py_DECREF(context_);
            } else if (kept.spare_context == nullptr && Py_REFCNT(context_) == 1 && context_is_empty(context_)) {
                kept.spare_context = context_;
            } else {
                Py_DECREF(context_);
            }
            compat::restore_raised_exception(pending);
        }
    }
    leave_to_python();
    if (borrowed_) {
        // The series' lock stays taken.
    } else if (restored_) {
        (void)PyEval_SaveThread();
    } else {
        PyGILState_Release(state_);
    }
    leave_python_gate();
}

namespace {

bool take_series_lock() noexcept {
    if (!enter_python_gate()) return false;
    KeptThreadState& kept = t_kept;
    kept.keep_if_stateless();
    // Only an engine thread's kept state, and only while the thread holds no
    // lock (nothing of Python's is under way on it).
    if (kept.state == nullptr || kept.active != 0 || kept.series_held || compat::current_thread_state() != nullptr) {
        leave_python_gate();
        return false;
    }
    refusable([&kept] { PyEval_RestoreThread(kept.state); });
    kept.series_held = true;
    return true;
}

void give_back_series_lock() noexcept {
    park_if_refused();
    KeptThreadState& kept = t_kept;
    kept.series_held = false;
    (void)PyEval_SaveThread();
    leave_python_gate();
}

constexpr async::BesideHold kInterpreterLockHold{&take_series_lock, &give_back_series_lock};

}  // namespace

const async::BesideHold& interpreter_lock_hold() noexcept { return kInterpreterLockHold; }

CallOutcome call_method(PyObject* object, const char* name, std::initializer_list<PyObject*> args) {
    PyRef method_name = PyRef::steal(PyUnicode_FromString(name));
    if (!method_name) return outcome_of(nullptr);
    std::vector<PyObject*> vector{object};
    vector.insert(vector.end(), args.begin(), args.end());
    return outcome_of(refusable([&] {
        return PyObject_VectorcallMethod(method_name.get(), vector.data(),
                                         vector.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }));
}

CallOutcome call_object(PyObject* callable, std::initializer_list<PyObject*> args) {
    // The arguments behind one free slot, which the callee may borrow
    // (PY_VECTORCALL_ARGUMENTS_OFFSET): a bound method then prepends its
    // object without copying them. No allocation for the usual few.
    constexpr std::size_t kInline = 4;
    std::array<PyObject*, kInline + 1> inline_slots{};
    std::vector<PyObject*> spilled;
    PyObject** slots = inline_slots.data();
    if (args.size() > kInline) {
        spilled.resize(args.size() + 1);
        slots = spilled.data();
    }
    std::copy(args.begin(), args.end(), slots + 1);
    const std::size_t count = args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET;
    return outcome_of(refusable([&] { return PyObject_Vectorcall(callable, slots + 1, count, nullptr); }));
}

AttributeTest has_attribute(PyObject* object, const char* name) {
    AttributeTest test;
    PyObject* value = refusable([&] { return PyObject_GetAttrString(object, name); });
    if (value != nullptr) {
        Py_DECREF(value);
        test.present = true;
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
    } else {
        test.exception = capture_exception();
    }
    return test;
}

std::string render_exception(PyObject* exception, ExceptionForm form) {
    std::optional<std::string> type_name = type_name_of(exception);
    PyRef str = PyRef::steal(refusable([exception] { return PyObject_Str(exception); }));
    std::optional<std::string> message;
    if (str) {
        message = text_of(str.get());
    } else {
        PyErr_WriteUnraisable(exception);
    }
    if (form == ExceptionForm::typed) {
        const std::string name = type_name.value_or("<unknown>");
        return fmt::format("{}: {}", name, message.value_or("<exception str() failed>"));
    }
    if (message) return *message;
    return type_name ? fmt::format("<unprintable {} object>", *type_name) : std::string("<unprintable object>");
}

}  // namespace vantiro::py
