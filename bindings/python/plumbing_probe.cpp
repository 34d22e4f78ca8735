// Internal probe classes of the class plumbing, reachable only as
// `_vantiro._plumbing` (never in `__all__`): they let the plumbing's tests
// exercise type building, borrowing, release and registration through Python.
#include <Python.h>

#include <thread>

#include "arguments.hpp"
#include "class_def.hpp"
#include "errors.hpp"
#include "exceptions.hpp"
#include "gil_bridge.hpp"
#include "python_call.hpp"
#include "registration.hpp"

namespace vantiro::py {
namespace {

// --- A mutable class with a constructor, getter/setter and callbacks --------
struct ProbeValue {
    // The default is what a constructor call without an argument leaves in place.
    long long value = 0;
};
// Only declares the spec. Its definition follows the item and slot tables, which themselves need
// this class to be complete.
struct ProbeClass : ClassDef<ProbeClass, ProbeValue> {
    static const ClassSpec spec;
};

// An empty optional means failure with the Python exception set. No argument is required, so an
// omitted one arrives as nullptr: PlumbingProbe() stores 0 and PlumbingProbe(5) stores 5.
std::optional<ProbeValue> probe_new(const CallArgs& call) {
    static const char* const names[] = {"value"};
    PyObject* args[1];
    if (!extract_arguments({"PlumbingProbe", names, 0}, call, args)) return std::nullopt;
    ProbeValue v;
    if (args[0] != nullptr) {
        v.value = PyLong_AsLongLong(args[0]);
        // -1 is also a valid number, so only a pending exception marks a failed conversion.
        if (v.value == -1 && PyErr_Occurred()) return std::nullopt;
    }
    return v;
}
// Also serves as the getter of BoundClass, which holds the same value type.
PyObject* probe_get_value(const ProbeValue& v) { return PyLong_FromLongLong(v.value); }
// Takes the receiver instead of the value so that the body decides when the borrow begins.
// Converting can call the argument's `__index__`, and that Python code may use this same instance,
// which an exclusive borrow taken earlier would block.
int probe_set_value(Receiver<ProbeClass>& self, PyObject* new_value) {
    long long converted = PyLong_AsLongLong(new_value);  // convert first, then borrow
    if (converted == -1 && PyErr_Occurred()) return -1;
    ProbeValue* v = self.exclusive();
    // A refused borrow leaves the stored number as it was.
    if (v == nullptr) return -1;
    v->value = converted;
    return 0;
}
// The non-const parameter asks for an exclusive borrow; the const one of the getter asks for a
// shared one.
PyObject* probe_bump(ProbeValue& v) {
    ++v.value;
    Py_RETURN_NONE;
}
// Calls `callback()` while holding a shared / exclusive borrow.
PyObject* call_back(const CallArgs& call) {
    static const char* const names[] = {"callback"};
    PyObject* args[1];
    if (!extract_arguments({"hold", names, 1}, call, args)) return nullptr;
    // The callback's result is returned as it is, so an exception it raises reaches the caller of
    // the hold method.
    return PyObject_CallNoArgs(args[0]);
}
// The value is left unnamed because only its borrow matters: it lasts until the callback returns,
// so the callback can test what other accesses to the instance do meanwhile.
PyObject* probe_hold_shared(const ProbeValue&, const CallArgs& call) { return call_back(call); }
PyObject* probe_hold_exclusive(ProbeValue&, const CallArgs& call) { return call_back(call); }
// Nothing here catches the exception, so it leaves through the method wrapper, whose conversion to
// a Python error is what this exercises.
PyObject* probe_fail_cpp(const ProbeValue&) { throw std::runtime_error("probe failure"); }
PyObject* probe_repr(const ProbeValue& v) { return PyUnicode_FromFormat("PlumbingProbe(value=%lld)", v.value); }

const ClassItem probe_items[] = {
    ProbeClass::getter<&probe_get_value>("value", "The stored number."),
    ProbeClass::setter<&probe_set_value>("value", nullptr),
    ProbeClass::method<&probe_bump>("bump", "bump($self)\n--\n\nAdds one."),
    ProbeClass::method<&probe_hold_shared>("hold_shared", "hold_shared($self, callback)\n--\n\n"),
    ProbeClass::method<&probe_hold_exclusive>("hold_exclusive", "hold_exclusive($self, callback)\n--\n\n"),
    ProbeClass::method<&probe_fail_cpp>("fail_cpp", "fail_cpp($self)\n--\n\n"),
};
// The constructor entry makes the class callable from Python; without it build_class_type would
// forbid instantiation.
const PyType_Slot probe_slots[] = {
    ProbeClass::constructor<&probe_new>(),
    ProbeClass::unary_slot<Py_tp_repr, &probe_repr>(),
};
// The class is not marked subclassable, and BadBaseClass depends on that.
const ClassSpec ProbeClass::spec = ProbeClass::make_spec({
    .name = "PlumbingProbe",
    .qualifier = "vantiro._plumbing",
    .doc = "PlumbingProbe(value=0)\n--\n\nA mutable probe of the class plumbing.",
    .items = {probe_items, probe_slots},
});

// --- No constructor, no qualifier, subclassable --------------------------
struct SealedClass : ClassDef<SealedClass, ProbeValue> {
    static const ClassSpec spec;
};
// With no constructor slot, calling the class from Python is refused, and fn_make_sealed creates
// its instances.
const ClassSpec SealedClass::spec = SealedClass::make_spec({
    .name = "PlumbingSealed",
    .doc = "Made only by the module.",
});
struct OpenBaseClass : ClassDef<OpenBaseClass, ProbeValue> {
    static const ClassSpec spec;
};

// --- Derived native class sharing the base's flag ------------------------
struct DerivedValue {
    // A derived instance made from a default value therefore reports 7 as `extra`.
    long long extra = 7;
};
// DerivedValue does not inherit from ProbeValue. The two native parts are separate: `extra` reads
// the derived one, while `value` is found on the Python base class and reads the base one.
struct DerivedClass : ClassDef<DerivedClass, DerivedValue, OpenBaseClass> {
    static const ClassSpec spec;
};
PyObject* derived_extra(const DerivedValue& v) { return PyLong_FromLongLong(v.extra); }
PyObject* base_value(const ProbeValue& v) { return PyLong_FromLongLong(v.value); }
// Called on a derived instance, this holds the flag both parts share, so it also affects access to
// `extra`.
PyObject* base_hold_exclusive(ProbeValue&, const CallArgs& call) { return call_back(call); }
const ClassItem open_base_items[] = {
    OpenBaseClass::getter<&base_value>("value", nullptr),
    OpenBaseClass::method<&base_hold_exclusive>("hold_exclusive", "hold_exclusive($self, callback)\n--\n\n"),
};
// Being subclassable is what lets PlumbingDerived name this type as its base.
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
    // A handle instead of a PyRef, so the holder's value may be destroyed on a thread without the
    // interpreter lock.
    PyObjectHandle held;
    // Reports the held object to the collector, so that a cycle such as a holder whose object
    // refers back to it can be found.
    int traverse(visitproc visit, void* arg) const { return held.traverse(visit, arg); }
    // Breaks such a cycle by dropping the reference; the handle is empty afterwards.
    void clear() { held.reset(); }
};
struct HolderClass : ClassDef<HolderClass, HolderValue> {
    static const ClassSpec spec;
};
// The one argument is required, so after a successful extraction the entry is set. The handle
// takes its own reference because the argument is only borrowed.
std::optional<HolderValue> holder_new(const CallArgs& call) {
    static const char* const names[] = {"obj"};
    PyObject* args[1];
    if (!extract_arguments({"PlumbingHolder", names, 1}, call, args)) return std::nullopt;
    return HolderValue{PyObjectHandle::from_borrowed(args[0])};
}
// An empty handle, as clear() leaves it, reads as None. Either way the caller receives a new
// reference.
PyObject* holder_get(const HolderValue& v) { return Py_NewRef(v.held ? v.held.get() : Py_None); }
const ClassItem holder_items[] = {HolderClass::getter<&holder_get>("obj", nullptr)};
const PyType_Slot holder_slots[] = {HolderClass::constructor<&holder_new>()};
const ClassSpec HolderClass::spec = HolderClass::make_spec({
    .name = "PlumbingHolder",
    .qualifier = "vantiro._plumbing",
    .doc = "PlumbingHolder(obj)\n--\n\nHolds one Python object.",
    .items = {holder_items, holder_slots},
});

// --- Thread-bound class ----------------------------------------------------
struct BoundClass : ClassDef<BoundClass, ProbeValue> {
    static const ClassSpec spec;
};
// Takes no parameters, so the output span is empty. The array has one element only because C++
// allows no array of length zero, and that element is not read.
std::optional<ProbeValue> bound_new(const CallArgs& call) {
    PyObject* none[1];
    if (!extract_arguments({"PlumbingThreadBound", {}, 0}, call, std::span<PyObject*>(none, 0))) return std::nullopt;
    return ProbeValue{};
}
const ClassItem bound_items[] = {BoundClass::getter<&probe_get_value>("value", nullptr)};
const PyType_Slot bound_slots[] = {BoundClass::constructor<&bound_new>()};
const ClassSpec BoundClass::spec = BoundClass::make_spec({
    .name = "PlumbingThreadBound",
    .doc = "PlumbingThreadBound()\n--\n\nUsable on its creating thread only.",
    .thread_bound_path = "_vantiro::plumbing::PyPlumbingThreadBound",
    .items = {bound_items, bound_slots},
});

// --- Classes whose preparation fails ----------------------------------------
bool g_attribute_fails = true;
// Runs again on each request until the type is ready. While the flag is true, the request fails
// and the bare type is kept; once the flag is false, ANSWER becomes 42, the type is ready, and
// later changes of the flag have no effect.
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
// Stores only the address of the base's accessor, so no type is built during static
// initialisation. The accessor runs when the class is first asked for.
ClassSpec bad_base_spec() {
    ClassSpec spec = BadBaseClass::make_spec({.name = "PlumbingBadBase", .doc = "Derives from a final class."});
    spec.base = &ProbeClass::require_type_object;  // final: the build is refused
    return spec;
}
const ClassSpec BadBaseClass::spec = bad_base_spec();

// --- Module functions of the probe -------------------------------------------
PyObject* fn_probe_types(PyObject*, PyObject*) {
    PythonEntry entry;
    // The "O" format takes a new reference to each type, so the cells keep their own.
    return Py_BuildValue("(OOOOOO)", ProbeClass::type_object(), SealedClass::type_object(),
                         OpenBaseClass::type_object(), DerivedClass::type_object(), HolderClass::type_object(),
                         BoundClass::type_object());
}
// Reads the cell directly, since asking for the type object would build the very type whose
// absence is being tested.
PyObject* fn_probe_built(PyObject*, PyObject*) {
    return PyBool_FromLong(ProbeClass::cell.created.load() != nullptr);
}
PyObject* fn_make_sealed(PyObject*, PyObject*) {
    PythonEntry entry;
    // Wraps a value straight from C++, which works although the class has no constructor.
    return SealedClass::wrap(ProbeValue{5});
}
PyObject* fn_make_derived(PyObject*, PyObject*) {
    PythonEntry entry;
    return DerivedClass::wrap(DerivedValue{});
}
PyObject* fn_failing_type(PyObject*, PyObject* fail) {
    PythonEntry entry;
    g_attribute_fails = PyObject_IsTrue(fail) == 1;
    // The type pointer is borrowed, so a new reference is made for the caller; a nullptr passes
    // through and lets the pending exception surface.
    return Py_XNewRef(reinterpret_cast<PyObject*>(FailingClass::type_object()));
}
// The refused build stores nothing in the cell, so each call tries again and raises again.
PyObject* fn_bad_base_type(PyObject*, PyObject*) {
    PythonEntry entry;
    return Py_XNewRef(reinterpret_cast<PyObject*>(BadBaseClass::type_object()));
}
// Gives up a reference to `obj` on a fresh thread that holds no lock.
PyObject* fn_release_on_engine_thread(PyObject*, PyObject* obj) {
    PythonEntry entry;
    PyObjectHandle handle = PyObjectHandle::from_borrowed(obj);
    // Moving the handle gives the thread the only copy of this reference. The thread is detached,
    // so the function may return before the release has happened, and a test has to wait for its
    // effect.
    std::thread([h = std::move(handle)]() mutable { h.reset(); }).detach();
    Py_RETURN_NONE;
}
PyObject* fn_deferred_count(PyObject*, PyObject*) {
    // Deliberately no entry bookkeeping: reading must not drain.
    return PyLong_FromSize_t(deferred_release_count());
}
// The entry object is the whole point: opening one does the bookkeeping that fn_deferred_count
// avoids, so a test can trigger the draining of deferred releases.
PyObject* fn_touch(PyObject*, PyObject*) {
    PythonEntry entry;
    Py_RETURN_NONE;
}
// Calls obj.<name>() from an engine thread while this thread waits with the
// lock released; returns (ok, text) with text the typed form on failure.
PyObject* fn_call_from_engine_thread(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    PythonEntry entry;
    if (nargs != 2 || !PyUnicode_Check(args[1])) return raise_error(PyExc_TypeError, "expected (obj, name)");
    // Keeps the object alive while this thread gives up the lock.
    PyObjectHandle target = PyObjectHandle::from_borrowed(args[0]);
    std::string name = PyUnicode_AsUTF8(args[1]);
    bool ok = false;
    std::string text;
    // The lock must be released here: the new thread needs it, and this thread would otherwise
    // hold it while waiting in join(). The join also keeps the locals captured by reference alive
    // for as long as the thread uses them.
    run_with_lock_released([&] {
        std::thread([&] {
            PythonLock lock;
            if (!lock.held()) {
                text = kInterpreterShuttingDown;
                return;
            }
            // Declared after the lock, so the outcome and its Python references are destroyed
            // before the lock is given back.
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
    // "N" hands over the new bool reference, while "s" copies the text.
    return Py_BuildValue("(Ns)", PyBool_FromLong(ok), text.c_str());
}
PyObject* fn_render(PyObject*, PyObject* exception) {
    PythonEntry entry;
    // The temporary strings live until the end of the whole expression, so both pointers are valid
    // while the tuple is built.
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
// The caller chooses the module, so a test can pass one whose `__all__` is missing or is not a
// list.
PyObject* fn_module_add(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    PythonEntry entry;
    if (nargs != 3) return raise_error(PyExc_TypeError, "expected (module, name, value)");
    if (!module_add(args[0], args[1], args[2])) return nullptr;
    Py_RETURN_NONE;
}
// The first two parameters are required: bind(1, 2) gives (1, 2, None) and bind(1, 2, c=3) gives
// (1, 2, 3). An omitted `c` and an explicit None look the same in the result.
PyObject* fn_bind(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PythonEntry entry;
    static const char* const names[] = {"a", "b", "c"};
    PyObject* out[3];
    if (!extract_arguments({"bind", names, 2}, CallArgs{nullptr, args, nargs, kwnames}, out)) return nullptr;
    return Py_BuildValue("(OOO)", out[0], out[1], out[2] != nullptr ? out[2] : Py_None);
}

// The flags must match each function's real signature, because the interpreter chooses how to call
// by them. The table is static, as the function objects keep pointing into it.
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
    {"bind", as_cfunction(&fn_bind), METH_FASTCALL | METH_KEYWORDS,
     "bind(a, b, c=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// A size of -1 says that the module keeps its state in globals, as the type cells and the failure
// flag do, and so does not support sub-interpreters.
PyModuleDef probe_module_def = {PyModuleDef_HEAD_INIT, "_vantiro._plumbing", nullptr, -1, probe_functions,
                                nullptr, nullptr, nullptr, nullptr};

}  // namespace

bool add_plumbing_probe(PyObject* module) {
    PyRef probe = PyRef::steal(PyModule_Create(&probe_module_def));
    if (!probe) return false;
    // Bound directly, not through module_add: it is not part of `__all__`.
    return PyModule_AddObjectRef(module, "_plumbing", probe.get()) == 0;
}

}  // namespace vantiro::py
