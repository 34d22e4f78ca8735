// Internal probe classes of the class plumbing, reachable only as
// `_vantiro._plumbing` (never in `__all__`): they let the plumbing's tests
// exercise type building, borrowing, release, registration and the blocking
// bridge through Python.
#include <Python.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/async/shared_runtime.hpp"
#include "base/async/sleep.hpp"
#include "base/async/spawn.hpp"
#include "python/areas.hpp"
#include "python/bridge/blocking_bridge.hpp"
#include "python/bridge/gil_bridge.hpp"
#include "python/bridge/python_call.hpp"
#include "python/engine/engine_operation.hpp"
#include "python/plumbing/arguments.hpp"
#include "python/plumbing/class_def.hpp"
#include "python/plumbing/errors.hpp"
#include "python/plumbing/exceptions.hpp"
#include "python/plumbing/py_compat.hpp"
#include "python/plumbing/record_forms.hpp"
#include "python/plumbing/registration.hpp"

namespace vantiro::py {
namespace {

// --- A mutable class with a constructor, getter/setter and callbacks --------
struct ProbeValue {
    // Also the value when the constructor argument is left out; it has to agree with the "0"
    // default shown in probe_new_arguments.
    long long value = 0;
};
struct ProbeClass : ClassDef<ProbeClass, ProbeValue> {
    static const ClassSpec spec;
};

constexpr auto probe_new_arguments = arguments("PlumbingProbe", Parameter{"value", "0"});

// Builds the value for `PlumbingProbe(value=0)`. An omitted argument leaves args[0] null and the
// member default stands; an empty optional tells the constructor wrapper that a Python exception
// is set.
std::optional<ProbeValue> probe_new(const CallArgs& call) {
    PyObject* args[1];
    if (!extract_arguments(probe_new_arguments, call, args)) return std::nullopt;
    ProbeValue v;
    if (args[0] != nullptr) {
        v.value = PyLong_AsLongLong(args[0]);
        // -1 is both a legal number and the error result of PyLong_AsLongLong, so only a pending
        // exception tells them apart: PlumbingProbe(-1) succeeds, while PlumbingProbe(2**63) fails
        // with OverflowError.
        if (v.value == -1 && PyErr_Occurred()) return std::nullopt;
    }
    return v;
}
PyObject* probe_get_value(const ProbeValue& v) { return PyLong_FromLongLong(v.value); }
// Takes the Receiver instead of a ProbeValue reference so that it can choose the moment of
// borrowing. The conversion may run a Python `__index__`, and that code may use this same object;
// with the exclusive borrow already taken, such a nested access would conflict with it.
int probe_set_value(Receiver<ProbeClass>& self, PyObject* new_value) {
    long long converted = PyLong_AsLongLong(new_value);  // convert first, then borrow
    if (converted == -1 && PyErr_Occurred()) return -1;
    ProbeValue* v = self.exclusive();
    // The borrow was refused because another one is active, for example when a hold_shared
    // callback assigns to `value`. The stored number is then left untouched.
    if (v == nullptr) return -1;
    v->value = converted;
    return 0;
}
PyObject* probe_bump(ProbeValue& v) {
    ++v.value;
    Py_RETURN_NONE;
}
// Calls `callback()` while holding a shared / exclusive borrow.
constexpr auto hold_shared_arguments = arguments("hold_shared", "callback");
constexpr auto hold_exclusive_arguments = arguments("hold_exclusive", "callback");
// Common body of the hold methods. The callback runs inside the method, so the borrow that the
// wrapper took for the value parameter lasts until the callback returns. Its result, or its
// exception as nullptr, goes back unchanged.
PyObject* call_back(const ArgumentSpec& spec, const CallArgs& call) {
    PyObject* callback = single_argument(spec, call);
    if (callback == nullptr) return nullptr;
    return PyObject_CallNoArgs(callback);
}
PyObject* probe_hold_shared(const ProbeValue&, const CallArgs& call) { return call_back(hold_shared_arguments, call); }
// Differs from probe_hold_shared only in the non-const reference, and that parameter type is what
// selects an exclusive borrow over a shared one.
PyObject* probe_hold_exclusive(ProbeValue&, const CallArgs& call) { return call_back(hold_exclusive_arguments, call); }
// The throw has to be dealt with by the wrapper that ProbeClass::method builds, since a C++
// exception must not unwind through the interpreter's C frames.
PyObject* probe_fail_cpp(const ProbeValue&) { throw std::runtime_error("probe failure"); }
PyObject* probe_repr(const ProbeValue& v) { return PyUnicode_FromFormat("PlumbingProbe(value=%lld)", v.value); }

// The getter and the setter are separate entries joined by the name "value"; the doc text sits on
// the getter alone.
const ClassItem probe_items[] = {
    ProbeClass::getter<&probe_get_value>("value", "The stored number."),
    ProbeClass::setter<&probe_set_value>("value", nullptr),
    ProbeClass::method<&probe_bump>("bump", "Adds one."),
    ProbeClass::method<&probe_hold_shared>(hold_shared_arguments, ""),
    ProbeClass::method<&probe_hold_exclusive>(hold_exclusive_arguments, ""),
    ProbeClass::method<&probe_fail_cpp>("fail_cpp", ""),
};
const PyType_Slot probe_slots[] = {
    ProbeClass::constructor<&probe_new>(),
    ProbeClass::unary_slot<Py_tp_repr, &probe_repr>(),
};
const ClassSpec ProbeClass::spec = ProbeClass::make_spec({
    .name = "PlumbingProbe",
    .qualifier = "vantiro._plumbing",
    .doc = "A mutable probe of the class plumbing.",
    .constructor_arguments = probe_new_arguments,
    .items = {probe_items, probe_slots},
});

// --- No constructor, no qualifier, subclassable --------------------------
struct SealedClass : ClassDef<SealedClass, ProbeValue> {
    static const ClassSpec spec;
};
// With no constructor slot, instances come from C++ through wrap(), as fn_make_sealed does.
const ClassSpec SealedClass::spec = SealedClass::make_spec({
    .name = "PlumbingSealed",
    .doc = "Made only by the module.",
});
struct OpenBaseClass : ClassDef<OpenBaseClass, ProbeValue> {
    static const ClassSpec spec;
};

// --- Derived native class sharing the base's flag ------------------------
struct DerivedValue {
    long long extra = 7;
};
// The third template argument names the native base, so methods of OpenBaseClass such as
// hold_exclusive also work on these instances while `extra` comes from DerivedValue.
struct DerivedClass : ClassDef<DerivedClass, DerivedValue, OpenBaseClass> {
    static const ClassSpec spec;
};
PyObject* derived_extra(const DerivedValue& v) { return PyLong_FromLongLong(v.extra); }
PyObject* base_value(const ProbeValue& v) { return PyLong_FromLongLong(v.value); }
// Called on a derived instance, this borrows through the base class; because base and derived
// share one flag, reading `extra` from the callback meets the same exclusive borrow.
PyObject* base_hold_exclusive(ProbeValue&, const CallArgs& call) { return call_back(hold_exclusive_arguments, call); }
const ClassItem open_base_items[] = {
    OpenBaseClass::getter<&base_value>("value", nullptr),
    OpenBaseClass::method<&base_hold_exclusive>(hold_exclusive_arguments, ""),
};
const ClassSpec OpenBaseClass::spec = OpenBaseClass::make_spec({
    .name = "PlumbingOpenBase",
    .doc = "Subclassable although it has no constructor.",
    .subclassable = true,
    .items = {open_base_items, {}},
});
const ClassItem derived_items[] = {
    DerivedClass::getter<&derived_extra>("extra", nullptr),
};
const ClassSpec DerivedClass::spec = DerivedClass::make_spec({
    .name = "PlumbingDerived",
    .doc = "Derived from PlumbingOpenBase.",
    .items = {derived_items, {}},
});

// --- Garbage-collected holder of a Python object ------------------------
struct HolderValue {
    // An owned reference that may close a cycle, such as a holder of a list that contains the
    // holder. The collector can only find and break such a cycle through traverse() and clear()
    // below.
    PyObjectHandle held;
    int traverse(visitproc visit, void* arg) const { return held.traverse(visit, arg); }
    // Leaves the handle empty while the object itself may still be reachable, which is why
    // holder_get has a case for no held object.
    void clear() { held.reset(); }
};
struct HolderClass : ClassDef<HolderClass, HolderValue> {
    static const ClassSpec spec;
};
constexpr auto holder_new_arguments = arguments("PlumbingHolder", "obj");

// single_argument lends a borrowed pointer that is good for the call only, so the handle takes a
// reference of its own.
std::optional<HolderValue> holder_new(const CallArgs& call) {
    PyObject* arg = single_argument(holder_new_arguments, call);
    if (arg == nullptr) return std::nullopt;
    return HolderValue{PyObjectHandle::from_borrowed(arg)};
}
// A getter must return a new reference. After clear() there is nothing to return, and None stands
// in.
PyObject* holder_get(const HolderValue& v) { return Py_NewRef(v.held ? v.held.get() : Py_None); }
const ClassItem holder_items[] = {HolderClass::getter<&holder_get>("obj", nullptr)};
const PyType_Slot holder_slots[] = {HolderClass::constructor<&holder_new>()};
const ClassSpec HolderClass::spec = HolderClass::make_spec({
    .name = "PlumbingHolder",
    .qualifier = "vantiro._plumbing",
    .doc = "Holds one Python object.",
    .constructor_arguments = holder_new_arguments,
    .items = {holder_items, holder_slots},
});

// --- Thread-bound class ----------------------------------------------------
struct BoundClass : ClassDef<BoundClass, ProbeValue> {
    static const ClassSpec spec;
};
constexpr ArgumentSpec bound_new_arguments{"PlumbingThreadBound"};

// Takes no arguments, yet still runs the extraction so that `PlumbingThreadBound(1)` is rejected.
// C++ has no zero-length arrays, hence one unused element behind a span of length 0.
std::optional<ProbeValue> bound_new(const CallArgs& call) {
    PyObject* none[1];
    if (!extract_arguments(bound_new_arguments, call, std::span<PyObject*>(none, 0))) return std::nullopt;
    return ProbeValue{};
}
const ClassItem bound_items[] = {BoundClass::getter<&probe_get_value>("value", nullptr)};
const PyType_Slot bound_slots[] = {BoundClass::constructor<&bound_new>()};
// Setting thread_bound_path is what sets this class apart: it shares ProbeValue and
// probe_get_value with classes that carry no thread restriction.
const ClassSpec BoundClass::spec = BoundClass::make_spec({
    .name = "PlumbingThreadBound",
    .doc = "Usable on its creating thread only.",
    .constructor_arguments = bound_new_arguments,
    .thread_bound_path = "_vantiro::plumbing::PyPlumbingThreadBound",
    .items = {bound_items, bound_slots},
});

// --- Classes whose preparation fails ----------------------------------------
bool g_attribute_fails = true;
// Runs during the preparation of PlumbingFailing, not at attribute access. nullptr with ValueError
// set makes that preparation fail; otherwise `ANSWER` becomes 42.
PyObject* make_failing_attribute() {
    if (g_attribute_fails) return raise_error(PyExc_ValueError, "attribute refused");
    return PyLong_FromLong(42);
}
struct FailingClass : ClassDef<FailingClass, ProbeValue> {
    static const ClassSpec spec;
};
const ClassItem failing_items[] = {FailingClass::class_attribute("ANSWER", &make_failing_attribute)};
const ClassSpec FailingClass::spec = FailingClass::make_spec({
    .name = "PlumbingFailing",
    .doc = "Its class attribute fails while asked to.",
    .items = {failing_items, {}},
});
struct BadBaseClass : ClassDef<BadBaseClass, ProbeValue> {
    static const ClassSpec spec;
};
// Written as a function because the base is patched in after make_spec. It stores the address of
// require_type_object, not a type object, so nothing is built during static initialisation and the
// refusal comes when fn_bad_base_type asks for the type.
ClassSpec bad_base_spec() {
    ClassSpec spec = BadBaseClass::make_spec({.name = "PlumbingBadBase", .doc = "Derives from a final class."});
    spec.base = &ProbeClass::require_type_object;  // final: the build is refused
    return spec;
}
const ClassSpec BadBaseClass::spec = bad_base_spec();

// --- A record with a debug form and value equality --------------------------
struct RecordValue {
    std::string name;
    std::vector<std::string> tags;
    std::optional<double> score;
    // Compares member by member in declaration order. An absent score equals another absent score,
    // but a NaN score makes a record unequal even to its own copy.
    friend bool operator==(const RecordValue&, const RecordValue&) = default;
};
// Supplies the text behind debug_repr<RecordClass>. The shown name is "ProbeRecord", not the
// Python class name, and the order of the field() calls is the order in the output.
void append_debug_text(std::string& out, const RecordValue& v) {
    debug::RecordWriter(out, "ProbeRecord").field("name", v.name).field("tags", v.tags).field("score", v.score);
}
struct RecordClass : ClassDef<RecordClass, RecordValue> {
    static const ClassSpec spec;
};

// Copies the text out, since the buffer belongs to the str object. Passing the size keeps embedded
// NUL characters. An argument that is not a str, or one with lone surrogates, gives an empty
// optional with the Python error set.
std::optional<std::string> utf8_of(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) return std::nullopt;
    return std::string(data, static_cast<std::size_t>(size));
}

constexpr auto record_new_arguments =
    arguments("PlumbingRecord", "name", Parameter{"tags", "()"}, Parameter{"score", "None"});

// Converts the three arguments in order and stops at the first failure with its exception pending.
// `name` is required, so args[0] is used without a null check; the other two slots stay null when
// omitted.
std::optional<RecordValue> record_new(const CallArgs& call) {
    PyObject* args[3];
    if (!extract_arguments(record_new_arguments, call, args)) return std::nullopt;
    RecordValue v;
    auto name = utf8_of(args[0]);
    if (!name) return std::nullopt;
    v.name = std::move(*name);
    if (args[1] != nullptr) {
        // PySequence_Fast accepts any iterable and yields a list or tuple whose items are borrowed
        // from it, so `items` must outlive the loop. A plain str is iterable too: tags="ab" gives
        // the tags "a" and "b".
        PyRef items = PyRef::steal(PySequence_Fast(args[1], "tags must be a sequence"));
        if (!items) return std::nullopt;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
            auto tag = utf8_of(PySequence_Fast_GET_ITEM(items.get(), i));
            if (!tag) return std::nullopt;
            v.tags.push_back(std::move(*tag));
        }
    }
    // An omitted score and an explicit None both leave the optional empty. As with integers, -1.0
    // counts as an error only when an exception is pending.
    if (args[2] != nullptr && args[2] != Py_None) {
        const double score = PyFloat_AsDouble(args[2]);
        if (score == -1.0 && PyErr_Occurred()) return std::nullopt;
        v.score = score;
    }
    return v;
}
PyObject* record_hold_exclusive(RecordValue&, const CallArgs& call) {
    return call_back(hold_exclusive_arguments, call);
}
const ClassItem record_items[] = {
    RecordClass::method<&record_hold_exclusive>(hold_exclusive_arguments, ""),
};
const PyType_Slot record_slots[] = {
    RecordClass::constructor<&record_new>(),
    RecordClass::unary_slot<Py_tp_repr, &debug_repr<RecordClass>>(),
    RecordClass::richcompare_slot<&value_richcompare<RecordClass>>(),
};
const ClassSpec RecordClass::spec = RecordClass::make_spec({
    .name = "PlumbingRecord",
    .qualifier = "vantiro._plumbing",
    .doc = "A record shown by its debug form.",
    .constructor_arguments = record_new_arguments,
    .items = {record_items, record_slots},
});

// --- A runtime owner whose methods run engine operations through the bridge --
struct RuntimeValue {
    async::GuardedRuntime runtime;
    long long label = 0;
};
struct RuntimeClass : ClassDef<RuntimeClass, RuntimeValue> {
    static const ClassSpec spec;
};

constexpr auto runtime_new_arguments = arguments("PlumbingRuntime", Parameter{"workers", "2"});

// The worker count picks the runtime's flavour: 0 gives a current-thread runtime, 2 (the default)
// a multi-thread runtime with two workers. A failure to create it surfaces as RuntimeError.
std::optional<RuntimeValue> runtime_new(const CallArgs& call) {
    PyObject* args[1];
    if (!extract_arguments(runtime_new_arguments, call, args)) return std::nullopt;
    long long workers = 2;
    if (args[0] != nullptr) {
        workers = PyLong_AsLongLong(args[0]);
        if (workers == -1 && PyErr_Occurred()) return std::nullopt;
        // Must come before the cast to size_t below, where -1 would wrap to the largest possible
        // worker count.
        if (workers < 0) return raise_error(PyExc_ValueError, "workers must not be negative"), std::nullopt;
    }
    async::RuntimeOptions options;
    options.flavor = workers == 0 ? async::RuntimeFlavor::CurrentThread : async::RuntimeFlavor::MultiThread;
    options.worker_threads = static_cast<std::size_t>(workers);
    auto built = async::Runtime::create(options);
    if (!built) return raise_error(PyExc_RuntimeError, built.error().message), std::nullopt;
    return RuntimeValue{async::GuardedRuntime(std::move(*built))};
}

// The runtime for one call, or nullptr with RuntimeError.
std::shared_ptr<async::Runtime> target_runtime(const RuntimeValue& v) {
    // The caller receives shared ownership, so the runtime object outlives the whole blocking call
    // whatever happens to the guarded one meanwhile.
    auto handle = v.runtime.handle();
    if (!handle) return raise_error(PyExc_RuntimeError, handle.error().message), nullptr;
    return std::move(*handle);
}

// Output of a call into Python made by an engine operation.
struct PythonCallOutput {
    // At most one of the two handles is set after a call. Both stay empty when the interpreter
    // lock could not be had, and the converters that check for this report a shutdown.
    PyObjectHandle result;
    PyObjectHandle exception;
    std::uint64_t depth = 0;  // the worker's entry depth during the call
};

// `callable` is taken by value because a coroutine keeps its parameters in its own frame; a
// reference could dangle once the starting expression has ended or the operation has been
// suspended.
boost::asio::awaitable<PythonCallOutput> call_python_on_runtime(PyObjectHandle callable, bool resume_later = false) {
    // A wait on a timer: the operation then needs a runner of the runtime to
    // resume it, instead of running straight through on the thread that
    // starts it.
    if (resume_later) co_await async::sleep_for(std::chrono::milliseconds(1));
    PythonCallOutput out;
    {
        // The inner block ends the lock's life before co_return, and the timer wait above comes
        // before the lock, so the operation never suspends while holding the interpreter lock.
        PythonLock lock;
        if (lock.held()) {
            out.depth = static_cast<std::uint64_t>(entry_depth());
            CallOutcome outcome = call_object(callable.get(), {});
            // release() followed by steal() moves the one reference from the call outcome into the
            // handle, with no change to the reference count.
            out.result = PyObjectHandle::steal(outcome.result.release());
            out.exception = PyObjectHandle::steal(outcome.exception.release());
            // Dropped here, with the lock held, so the release happens at once. Left to the
            // destruction of the coroutine frame, it would occur without the lock and be deferred.
            callable.reset();
        }
    }
    co_return out;
}

// Hands a reference owned by engine code back to the interpreter.
PyObject* take_reference(PyObjectHandle& handle) {
    // The new reference is taken before the handle lets go, so the object cannot die in between;
    // the net count is unchanged. The handle must not be empty and the caller must hold the
    // interpreter lock.
    PyObject* object = Py_NewRef(handle.get());
    handle.reset();
    return object;
}

constexpr auto runtime_call_arguments =
    arguments("call", "callable", Parameter{"outside_runtime", "False"}, Parameter{"resume_later", "False"});

// call(callable, outside_runtime=False, resume_later=False): calls `callable()` from an engine
// operation on the runtime and returns its result (or raises its exception).
PyObject* runtime_call(const RuntimeValue& v, const CallArgs& call) {
    PyObject* args[3];
    if (!extract_arguments(runtime_call_arguments, call, args)) return nullptr;
    const int outside = args[1] != nullptr ? PyObject_IsTrue(args[1]) : 0;
    const int resume_later = args[2] != nullptr ? PyObject_IsTrue(args[2]) : 0;
    // PyObject_IsTrue gives -1 when an argument's truth test raises, so a negative value means an
    // exception is already pending.
    if (outside < 0 || resume_later < 0) return nullptr;
    // The form selects how the bridge waits: outside_runtime=True asks for the form for callers
    // outside a runtime, and the default allows blocking in place.
    const BridgeForm form = outside == 1 ? BridgeForm::outside_runtime : BridgeForm::may_block_in_place;
    std::shared_ptr<async::Runtime> runtime = target_runtime(v);
    if (!runtime) return nullptr;
    // The operation yields plain handles, and the lambda turns them into a return value or a
    // raised exception. It uses the Python API, so it depends on running with the interpreter lock
    // held again.
    return block_on_and_convert(
        *runtime, engine_call(call_python_on_runtime(PyObjectHandle::from_borrowed(args[0]), resume_later == 1)),
        [](PythonCallOutput out) -> PyObject* {
            // The exception is looked at first, because `result` is empty in that case too and
            // would otherwise be mistaken for a shutdown.
            if (out.exception) {
                compat::restore_raised_exception(take_reference(out.exception));
                return nullptr;
            }
            if (!out.result) return raise_error(PyExc_RuntimeError, kInterpreterShuttingDown);
            return take_reference(out.result);
        },
        form);
}

constexpr auto call_with_depth_arguments = arguments("call_with_depth", "callable");
constexpr auto drop_on_worker_arguments = arguments("drop_on_worker", "obj");

// call_with_depth(callable): like call, returning (result, the worker's entry depth).
PyObject* runtime_call_with_depth(const RuntimeValue& v, const CallArgs& call) {
    PyObject* callable = single_argument(call_with_depth_arguments, call);
    if (callable == nullptr) return nullptr;
    std::shared_ptr<async::Runtime> runtime = target_runtime(v);
    if (!runtime) return nullptr;
    return block_on_and_convert(*runtime, engine_call(call_python_on_runtime(PyObjectHandle::from_borrowed(callable))),
                                [](PythonCallOutput out) -> PyObject* {
                                    if (out.exception) {
                                        compat::restore_raised_exception(take_reference(out.exception));
                                        return nullptr;
                                    }
                                    PyRef result = PyRef::steal(take_reference(out.result));
                                    // "O" adds a reference of its own, which is why `result` keeps
                                    // and later drops the one it took over. "K" reads an unsigned
                                    // 64-bit number, matching the type of `depth`.
                                    return Py_BuildValue("(OK)", result.get(), out.depth);
                                });
}

// A gate that an engine operation waits on with a plain C++ wait (no Python
// involved); opened from Python by `open_gate()`.
struct ProbeGate {
    std::mutex mutex;
    std::condition_variable opened_cv;
    bool opened = false;
};
ProbeGate& probe_gate() {
    // Allocated once and never deleted, so a worker still waiting at process exit does not find a
    // destroyed mutex or condition variable.
    static auto* gate = new ProbeGate;
    return *gate;
}

// Blocks the thread that runs it instead of suspending, so that worker is occupied until the gate
// opens. An open_gate() that came earlier also counts, since the predicate is tested before the
// first sleep.
boost::asio::awaitable<bool> wait_for_gate() {
    ProbeGate& gate = probe_gate();
    std::unique_lock lock(gate.mutex);
    // Bounded: a bridge that kept the interpreter lock would otherwise hang
    // the test instead of failing it.
    const bool opened = gate.opened_cv.wait_for(lock, std::chrono::seconds(60), [&] { return gate.opened; });
    // Closes the gate again under the same mutex, so each opening serves a single wait: two
    // open_gate() calls before one wait_gate() leave nothing for the next. After a timeout the
    // result is false.
    gate.opened = false;
    co_return opened;
}

PyObject* runtime_wait_gate(const RuntimeValue& v) {
    std::shared_ptr<async::Runtime> runtime = target_runtime(v);
    if (!runtime) return nullptr;
    return block_on_and_convert(*runtime, engine_call(wait_for_gate()),
                                [](bool opened) { return PyBool_FromLong(opened); });
}

// Drops the only engine-held reference to `obj` on a runtime worker (no
// lock there, so it is deferred); returns how many releases were waiting
// right after the drop.
boost::asio::awaitable<std::size_t> drop_reference(PyObjectHandle held) {
    // The count is read in the same coroutine straight after the drop, before control goes back to
    // Python, where the next entry could drain the queue.
    held.reset();
    co_return deferred_release_count();
}

PyObject* runtime_drop_on_worker(const RuntimeValue& v, const CallArgs& call) {
    PyObject* obj = single_argument(drop_on_worker_arguments, call);
    if (obj == nullptr) return nullptr;
    std::shared_ptr<async::Runtime> runtime = target_runtime(v);
    if (!runtime) return nullptr;
    // The argument's own reference in the calling frame keeps `obj` alive throughout, so the
    // deferred release cannot be its last one here.
    return block_on_and_convert(*runtime, engine_call(drop_reference(PyObjectHandle::from_borrowed(obj))),
                                [](std::size_t waiting) { return PyLong_FromSize_t(waiting); });
}

boost::asio::awaitable<void> broken_operation() {
    throw std::logic_error("probe operation broke");
    // Never reached, but its presence makes this function a coroutine. Without it the throw would
    // happen in the caller while the argument of engine_call is evaluated, not inside the running
    // operation.
    co_return;
}

PyObject* runtime_fail_on_worker(const RuntimeValue& v) {
    std::shared_ptr<async::Runtime> runtime = target_runtime(v);
    if (!runtime) return nullptr;
    // The operation has no result, so the converter takes no parameter; it would matter only if
    // the operation ended normally.
    return block_on_and_convert(*runtime, engine_call(broken_operation()), [] { return Py_NewRef(Py_None); });
}

// Shuts the runtime down from a thread that holds the interpreter lock.
PyObject* runtime_shutdown(const RuntimeValue& v) {
    std::shared_ptr<async::Runtime> runtime = target_runtime(v);
    if (!runtime) return nullptr;
    runtime->shutdown();
    Py_RETURN_NONE;
}

PyObject* runtime_get_label(const RuntimeValue& v) { return PyLong_FromLongLong(v.label); }
// Takes the value by reference, so the exclusive borrow is already in place when the conversion
// runs, unlike in probe_set_value. A failed conversion leaves the label as it was.
int runtime_set_label(RuntimeValue& v, PyObject* value) {
    long long converted = PyLong_AsLongLong(value);
    if (converted == -1 && PyErr_Occurred()) return -1;
    v.label = converted;
    return 0;
}

const ClassItem runtime_items[] = {
    RuntimeClass::method<&runtime_call>(runtime_call_arguments, ""),
    RuntimeClass::method<&runtime_call_with_depth>(call_with_depth_arguments, ""),
    RuntimeClass::method<&runtime_wait_gate>("wait_gate", ""),
    RuntimeClass::method<&runtime_drop_on_worker>(drop_on_worker_arguments, ""),
    RuntimeClass::method<&runtime_fail_on_worker>("fail_on_worker", ""),
    RuntimeClass::method<&runtime_shutdown>("shutdown", ""),
    RuntimeClass::getter<&runtime_get_label>("label", nullptr),
    RuntimeClass::setter<&runtime_set_label>("label", nullptr),
};
const PyType_Slot runtime_slots[] = {RuntimeClass::constructor<&runtime_new>()};
// `release_lock_released` concerns the end of an instance's life: destroying a runtime can mean
// waiting for workers, and a worker may itself need the interpreter lock to finish.
const ClassSpec RuntimeClass::spec = RuntimeClass::make_spec({
    .name = "PlumbingRuntime",
    .qualifier = "vantiro._plumbing",
    .doc = "Owns an engine runtime (0 workers: a current-thread runtime).",
    .constructor_arguments = runtime_new_arguments,
    .release_lock_released = true,
    .items = {runtime_items, runtime_slots},
});

PyObject* fn_record_type(PyObject*, PyObject*) {
    PythonEntry entry;
    // type_object() lends its reference, so a new one is made for the caller. The X variant lets a
    // null from a failed build through, with its exception still set.
    return Py_XNewRef(reinterpret_cast<PyObject*>(RecordClass::type_object()));
}
PyObject* fn_runtime_type(PyObject*, PyObject*) {
    PythonEntry entry;
    return Py_XNewRef(reinterpret_cast<PyObject*>(RuntimeClass::type_object()));
}
PyObject* fn_open_gate(PyObject*, PyObject*) {
    PythonEntry entry;
    ProbeGate& gate = probe_gate();
    {
        // The flag changes under the mutex so that a waiter between its predicate test and its
        // sleep cannot miss the change. Notifying after the unlock spares the woken thread an
        // immediate wait for the mutex.
        std::lock_guard lock(gate.mutex);
        gate.opened = true;
    }
    gate.opened_cv.notify_all();
    Py_RETURN_NONE;
}
PyObject* fn_entry_depth(PyObject*, PyObject*) {
    PythonEntry entry;
    return PyLong_FromLongLong(entry_depth() - 1);  // without this call's own entry
}
// Runs `callable()` through the bridge on the process-wide "core" runtime.
PyObject* fn_call_on_shared_runtime(PyObject*, PyObject* callable) {
    PythonEntry entry;
    auto runtime = async::core_shared_runtime();
    if (!runtime) return raise_error(PyExc_RuntimeError, runtime.error().message);
    // The first star unwraps the result, the second the pointer it holds; `runtime` stays in scope
    // and so keeps its ownership for the whole blocking call.
    return block_on_and_convert(**runtime, engine_call(call_python_on_runtime(PyObjectHandle::from_borrowed(callable))),
                                [](PythonCallOutput out) -> PyObject* {
                                    if (out.exception) {
                                        compat::restore_raised_exception(take_reference(out.exception));
                                        return nullptr;
                                    }
                                    return take_reference(out.result);
                                });
}
// Whether the shared "core" runtime has been drained (its getter then fails).
PyObject* fn_shared_runtimes_drained(PyObject*, PyObject*) {
    PythonEntry entry;
    auto runtime = async::core_shared_runtime();
    // True for the ShutDown error alone. A usable runtime gives False, and so does a getter that
    // fails for some other reason.
    return PyBool_FromLong(!runtime && runtime.error().code == async::RuntimeErrc::ShutDown);
}

// --- Module functions of the probe -------------------------------------------
PyObject* fn_probe_types(PyObject*, PyObject*) {
    PythonEntry entry;
    // "O" takes its own reference to each borrowed type. If a build failed and gave null,
    // Py_BuildValue fails as well and the pending exception is kept.
    return Py_BuildValue("(OOOOOO)", ProbeClass::type_object(), SealedClass::type_object(),
                         OpenBaseClass::type_object(), DerivedClass::type_object(), HolderClass::type_object(),
                         BoundClass::type_object());
}
PyObject* fn_probe_built(PyObject*, PyObject*) {
    // Reads the cell directly, because calling type_object() would build the type and make the
    // answer true by asking.
    return PyBool_FromLong(ProbeClass::cell.created.load() != nullptr);
}
PyObject* fn_make_sealed(PyObject*, PyObject*) {
    PythonEntry entry;
    return SealedClass::wrap(ProbeValue{5});
}
PyObject* fn_make_derived(PyObject*, PyObject*) {
    PythonEntry entry;
    return DerivedClass::wrap(DerivedValue{});
}
PyObject* fn_failing_type(PyObject*, PyObject* fail) {
    PythonEntry entry;
    // Has to be set before type_object(), since make_failing_attribute reads it during the build
    // that the next line may start.
    g_attribute_fails = PyObject_IsTrue(fail) == 1;
    return Py_XNewRef(reinterpret_cast<PyObject*>(FailingClass::type_object()));
}
PyObject* fn_bad_base_type(PyObject*, PyObject*) {
    PythonEntry entry;
    return Py_XNewRef(reinterpret_cast<PyObject*>(BadBaseClass::type_object()));
}
// Gives up a reference to `obj` on a fresh thread that holds no lock.
PyObject* fn_release_on_engine_thread(PyObject*, PyObject* obj) {
    PythonEntry entry;
    PyObjectHandle handle = PyObjectHandle::from_borrowed(obj);
    // Moving the handle into the lambda leaves this frame without a reference, so the release
    // really takes place on the new thread. The thread is detached, so the release may not have
    // been recorded yet when this function returns.
    std::thread([h = std::move(handle)]() mutable { h.reset(); }).detach();
    Py_RETURN_NONE;
}
PyObject* fn_deferred_count(PyObject*, PyObject*) {
    // Deliberately no entry bookkeeping: reading must not drain.
    return PyLong_FromSize_t(deferred_release_count());
}
PyObject* fn_touch(PyObject*, PyObject*) {
    // The entry object is the whole effect: entering and leaving gives the bookkeeping its chance
    // to drain deferred releases, which deferred_count avoids.
    PythonEntry entry;
    Py_RETURN_NONE;
}
// Calls obj.<name>() from an engine thread while this thread waits with the
// lock released; returns (ok, text) with text the typed form on failure.
PyObject* fn_call_from_engine_thread(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    PythonEntry entry;
    if (nargs != 2 || !PyUnicode_Check(args[1])) return raise_error(PyExc_TypeError, "expected (obj, name)");
    // Owned by this frame and declared before the lock is given up, so the object stays alive
    // while the other thread calls its method.
    PyObjectHandle target = PyObjectHandle::from_borrowed(args[0]);
    std::string name = PyUnicode_AsUTF8(args[1]);
    bool ok = false;
    std::string text;
    // The lock must be free here: the new thread waits for it in PythonLock while this one waits
    // in join(), and keeping it would deadlock. The join also makes the captures by reference
    // valid, since no local dies before the thread ends.
    run_with_lock_released([&] {
        std::thread([&] {
            PythonLock lock;
            if (!lock.held()) {
                text = kInterpreterShuttingDown;
                return;
            }
            CallOutcome outcome = call_method(target.get(), name.c_str(), {});
            ok = outcome.ok();
            if (ok) {
                PyRef str = PyRef::steal(PyObject_Str(outcome.result.get()));
                text = str ? PyUnicode_AsUTF8(str.get()) : "";
            } else {
                text = render_exception(outcome.exception.get(), ExceptionForm::typed);
            }
        }).join();
    });
    // "N" hands over the new reference from PyBool_FromLong, whereas "O" would add another and
    // leak one; "s" copies the text into a new str.
    return Py_BuildValue("(Ns)", PyBool_FromLong(ok), text.c_str());
}
PyObject* fn_render(PyObject*, PyObject* exception) {
    // The temporary strings live until the end of the full expression, so both c_str() pointers
    // are still good while Py_BuildValue copies them.
    PythonEntry entry;
    return Py_BuildValue("(ss)", render_exception(exception, ExceptionForm::message).c_str(),
                         render_exception(exception, ExceptionForm::typed).c_str());
}
PyObject* fn_internal_fault(PyObject*, PyObject*) {
    PythonEntry entry;
    return raise_internal_fault("probe fault");
}
PyObject* fn_overflow_without_argument(PyObject*, PyObject*) {
    PythonEntry entry;
    return PendingException::without_argument(&PyExc_OverflowError).raise();
}
PyObject* fn_module_add(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    PythonEntry entry;
    if (nargs != 3) return raise_error(PyExc_TypeError, "expected (module, name, value)");
    if (!module_add(args[0], args[1], args[2])) return nullptr;
    Py_RETURN_NONE;
}
constexpr auto bind_arguments = arguments("bind", "a", "b", Parameter{"c", "None"});

// Shows how arguments are matched to parameters. For bind(1, b=2), `nargs` is 1, `kwnames` is
// ("b",) and the value 2 follows the positional one in `args`; the result is (1, 2, None), because
// the omitted `c` leaves a null slot.
PyObject* fn_bind(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PythonEntry entry;
    PyObject* out[3];
    if (!extract_arguments(bind_arguments, CallArgs{nullptr, args, nargs, kwnames}, out)) return nullptr;
    return Py_BuildValue("(OOO)", out[0], out[1], out[2] != nullptr ? out[2] : Py_None);
}

// "bind" is not listed because add_plumbing_probe adds it from its argument spec. The all-null
// entry ends the table, and the flags must match each function's real signature, since
// as_cfunction hides the type.
PyMethodDef probe_functions[] = {
    {"probe_types", &fn_probe_types, METH_NOARGS, nullptr},
    {"probe_built", &fn_probe_built, METH_NOARGS, nullptr},
    {"make_sealed", &fn_make_sealed, METH_NOARGS, nullptr},
    {"make_derived", &fn_make_derived, METH_NOARGS, nullptr},
    {"failing_type", &fn_failing_type, METH_O, nullptr},
    {"bad_base_type", &fn_bad_base_type, METH_NOARGS, nullptr},
    {"release_on_engine_thread", &fn_release_on_engine_thread, METH_O, nullptr},
    {"deferred_count", &fn_deferred_count, METH_NOARGS, nullptr},
    {"touch", &fn_touch, METH_NOARGS, nullptr},
    {"call_from_engine_thread", as_cfunction(&fn_call_from_engine_thread), METH_FASTCALL, nullptr},
    {"render", &fn_render, METH_O, nullptr},
    {"internal_fault", &fn_internal_fault, METH_NOARGS, nullptr},
    {"overflow_without_argument", &fn_overflow_without_argument, METH_NOARGS, nullptr},
    {"module_add", as_cfunction(&fn_module_add), METH_FASTCALL, nullptr},
    {"record_type", &fn_record_type, METH_NOARGS, nullptr},
    {"runtime_type", &fn_runtime_type, METH_NOARGS, nullptr},
    {"open_gate", &fn_open_gate, METH_NOARGS, nullptr},
    {"entry_depth", &fn_entry_depth, METH_NOARGS, nullptr},
    {"call_on_shared_runtime", &fn_call_on_shared_runtime, METH_O, nullptr},
    {"shared_runtimes_drained", &fn_shared_runtimes_drained, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 declares that the module keeps its state in globals, as g_attribute_fails and the
// gate do, so it does not support separate copies per interpreter.
PyModuleDef probe_module_def = {PyModuleDef_HEAD_INIT, "_vantiro._plumbing", nullptr, -1, probe_functions,
                                nullptr, nullptr, nullptr, nullptr};

}  // namespace

}  // namespace vantiro::py

// Builds the module completely, including `bind`, before attaching it, so a failure part-way
// leaves nothing visible on the parent. False means a Python exception is pending, and `probe`
// drops its reference on every path.
bool vantiro::py::add_plumbing_probe(PyObject* module) {
    PyRef probe = PyRef::steal(PyModule_Create(&probe_module_def));
    if (!probe) return false;
    if (!add_function(probe.get(),
                      ModuleFunction{bind_arguments, as_cfunction(&fn_bind), METH_FASTCALL | METH_KEYWORDS})) {
        return false;
    }
    // Bound directly, not through module_add: it is not part of `__all__`.
    return PyModule_AddObjectRef(module, "_plumbing", probe.get()) == 0;
}
