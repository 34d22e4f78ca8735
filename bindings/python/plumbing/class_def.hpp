#pragma once
// `ClassDef`: what an area writes to define one Python class.
//
//   struct LeaseClass : py::ClassDef<LeaseClass, LeaseValue> {
//       static const py::ClassSpec spec;
//   };
//   PyObject* lease_token(const LeaseValue& v);          // shared borrow
//   PyObject* lease_extend(LeaseValue& v, const py::CallArgs& call);  // exclusive
//   const py::ClassItem lease_items[] = {
//       LeaseClass::getter<&lease_token>("token", nullptr),
//       LeaseClass::method<&lease_extend>(extend_arguments, "Extends the lease."),
//   };
//   const py::ClassSpec LeaseClass::spec = LeaseClass::make_spec({
//       .name = "Lease", .doc = "...", .items = {lease_items, {}}});
//
// where `constexpr auto extend_arguments = py::arguments("extend", "secs");`
// is also what lease_extend binds its call by: the doc string
// "extend($self, secs)\n--\n\nExtends the lease." is written from it.
//
// The generated entry points bracket every call with the entry bookkeeping,
// refuse foreign threads for thread-bound classes, take the borrow the body's
// first parameter asks for (`const Value&` shared, `Value&` exclusive,
// `Receiver<Def>&` none: the body borrows itself, e.g. after parsing its
// arguments), and turn an escaping C++ exception into the internal-failure
// exception. A value type with `int traverse(visitproc, void*) const` and
// `void clear()` makes the class support the cyclic garbage collector.
#include <Python.h>

#include <concepts>
#include <new>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "python/bridge/gil_bridge.hpp"
#include "python/bridge/python_entry.hpp"
#include "python/plumbing/arguments.hpp"
#include "python/plumbing/class_spec.hpp"
#include "python/plumbing/errors.hpp"
#include "python/plumbing/instance.hpp"
#include "python/plumbing/py_compat.hpp"
#include "python/plumbing/py_ref.hpp"

namespace vantiro::py {

namespace detail {

template <class F>
struct FunctionTraits;
template <class R, class... A>
struct FunctionTraits<R (*)(A...)> {
    using Result = R;
    using Args = std::tuple<A...>;
    static constexpr std::size_t arity = sizeof...(A);
};
template <auto Fn>
using FirstArg = std::tuple_element_t<0, typename FunctionTraits<decltype(Fn)>::Args>;
template <auto Fn>
using ResultOf = typename FunctionTraits<decltype(Fn)>::Result;

// The value an entry point returns to the interpreter on failure.
template <class R>
R failure_value() {
    if constexpr (std::is_pointer_v<R>) {
        return nullptr;
    } else {
        return static_cast<R>(-1);
    }
}

template <class BaseDef>
struct ParentRecordOf {
    using type = typename BaseDef::type_record;
};
template <>
struct ParentRecordOf<void> {
    using type = InstanceHeader;
};

template <class V>
concept CollectableValue = requires(const V& cv, V& v, visitproc visit, void* arg) {
    { cv.traverse(visit, arg) } -> std::same_as<int>;
    v.clear();
};

}  // namespace detail

template <class Def>
class Receiver;

template <class Self, class Value, class BaseDef = void>
struct ClassDef {
    using value_type = Value;
    using ParentRecord = typename detail::ParentRecordOf<BaseDef>::type;
    using Record = Instance<Value, ParentRecord>;
    using type_record = Record;  // what a derived class builds on

    static inline TypeObjectCell cell;

    // --- type access --------------------------------------------------------
    static PyTypeObject* type_object() noexcept { return py::type_object(Self::spec, cell); }
    static PyTypeObject* require_type_object() noexcept { return py::require_type_object(Self::spec, cell); }
    static bool is_instance(PyObject* object) noexcept { return PyObject_TypeCheck(object, require_type_object()); }
    static Record& record(PyObject* object) noexcept { return *reinterpret_cast<Record*>(object); }
    static Value& value(PyObject* object) noexcept { return record(object).value(); }

    // Completes a spec with what follows from the class's layout.
    static ClassSpec make_spec(ClassSpec spec) {
        spec.basic_size = static_cast<Py_ssize_t>(sizeof(Record));
        spec.dealloc = &release_instance;
        if constexpr (!std::is_void_v<BaseDef>) spec.base = &BaseDef::require_type_object;
        if constexpr (detail::CollectableValue<Value>) {
            spec.traverse = &gc_traverse;
            spec.clear = &gc_clear;
        }
        return spec;
    }

    // --- instances ------------------------------------------------------------
    // A new instance of the class holding `v` (new reference).
    static PyObject* wrap(Value v) noexcept { return wrap_as(require_type_object(), std::move(v)); }
    // The same for `type` (the class or a Python subclass of it). A failed
    // allocation destroys `v` and returns nullptr with the error set.
    static PyObject* wrap_as(PyTypeObject* type, Value v) noexcept {
        PyRef empty = PyRef::steal(PyTuple_New(0));
        if (!empty) return nullptr;
        PyObject* object = PyBaseObject_Type.tp_new(type, empty.get(), nullptr);
        if (object == nullptr) return nullptr;
        construct_parents(object);
        new (record(object).storage) Value(std::move(v));
        InstanceHeader& header = header_of(object);
        header.borrow_flag = 0;
        header.owner_thread = current_thread_id();
        header.value_alive = 1;
        return object;
    }

    // An independent copy of the value of `object`, which must be an instance
    // of the class (TypeError otherwise); nullopt with the error set.
    static std::optional<Value> copy_out(PyObject* object) {
        BorrowGuard guard;
        const Value* v = shared_argument(object, guard);
        if (v == nullptr) return std::nullopt;
        return Value(*v);
    }

    // An argument declared as an instance of this class: type check, owner
    // thread, shared borrow (held by `guard`). nullptr with the error set.
    static const Value* shared_argument(PyObject* object, BorrowGuard& guard) noexcept {
        if (!is_instance(object)) return raise_not_instance(object, Self::spec.name), nullptr;
        if (!usable_here(object)) return nullptr;
        if (!Self::spec.immutable && !guard.acquire_shared(header_of(object))) return nullptr;
        return &value(object);
    }
    static Value* exclusive_argument(PyObject* object, BorrowGuard& guard) noexcept {
        if (!is_instance(object)) return raise_not_instance(object, Self::spec.name), nullptr;
        if (!usable_here(object)) return nullptr;
        if (!Self::spec.immutable && !guard.acquire_exclusive(header_of(object))) return nullptr;
        return &value(object);
    }

    // --- items ------------------------------------------------------------------
    // `doc` is the description; the text signature in front of it is written
    // from the method's ArgumentSpec, which its body binds the call by.
    //
    // Fn: PyObject*(const Value&) / (Value&) / (Receiver&): no arguments.
    template <auto Fn>
    static ClassItem method(const char* name, const char* doc) {
        static_assert(detail::FunctionTraits<decltype(Fn)>::arity == 1,
                      "a method with arguments is declared with its ArgumentSpec");
        return ClassItem::make_method(ArgumentSpec{name, {}}, &noargs_entry<Fn>, METH_NOARGS, doc);
    }
    // Fn: PyObject*(Value-ish, const CallArgs&), binding `call` by `arguments`.
    template <auto Fn>
    static ClassItem method(const ArgumentSpec& arguments, const char* doc) {
        return ClassItem::make_method(arguments, as_cfunction(&fastcall_entry<Fn>), METH_FASTCALL | METH_KEYWORDS,
                                      doc);
    }
    // Fn: PyObject*(const CallArgs&); `call.self` is nullptr (static) or the
    // class (class method).
    template <auto Fn>
    static ClassItem static_method(const ArgumentSpec& arguments, const char* doc) {
        return ClassItem::make_method(arguments, as_cfunction(&unbound_entry<Fn>),
                                      METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc);
    }
    template <auto Fn>
    static ClassItem class_method(const ArgumentSpec& arguments, const char* doc) {
        return ClassItem::make_method(arguments, as_cfunction(&unbound_entry<Fn>),
                                      METH_FASTCALL | METH_KEYWORDS | METH_CLASS, doc);
    }
    // Fn: PyObject*(const Value&) or PyObject*(Receiver<Self>&).
    template <auto Fn>
    static ClassItem getter(const char* name, const char* doc) {
        return ClassItem::make_getter(name, &getter_entry<Fn>, doc);
    }
    // Fn: int(Value&, PyObject*) (borrow first, then convert) or
    // int(Receiver<Self>&, PyObject*) (convert, then borrow).
    template <auto Fn>
    static ClassItem setter(const char* name, const char* doc) {
        return ClassItem::make_setter(name, &setter_entry<Fn>, doc);
    }
    static ClassItem class_attribute(const char* name, PyObject* (*make)()) {
        return ClassItem::make_class_attribute(name, make);
    }

    // --- slots ------------------------------------------------------------------
    // Fn: std::optional<Value>(const CallArgs&) (nullopt with the error set).
    template <auto Fn>
    static PyType_Slot constructor() {
        return {Py_tp_new, reinterpret_cast<void*>(&new_entry<Fn>)};
    }
    // Py_tp_repr, Py_tp_str, Py_tp_iter, Py_tp_iternext, Py_nb_int,
    // Py_nb_float: Fn is PyObject*(const Value&) / (Value&) / (Receiver&).
    template <int Slot, auto Fn>
    static PyType_Slot unary_slot() {
        return {Slot, reinterpret_cast<void*>(&unary_entry<Fn>)};
    }
    template <auto Fn>  // Py_hash_t(const Value&)
    static PyType_Slot hash_slot() {
        return {Py_tp_hash, reinterpret_cast<void*>(&unary_entry<Fn>)};
    }
    template <auto Fn>  // Py_ssize_t(const Value&)
    static PyType_Slot length_slot() {
        return {Py_mp_length, reinterpret_cast<void*>(&unary_entry<Fn>)};
    }
    template <auto Fn>  // int(const Value&)
    static PyType_Slot bool_slot() {
        return {Py_nb_bool, reinterpret_cast<void*>(&unary_entry<Fn>)};
    }
    template <auto Fn>  // PyObject*(const Value&, PyObject* other, int op)
    static PyType_Slot richcompare_slot() {
        return {Py_tp_richcompare, reinterpret_cast<void*>(&binary_entry<Fn, int>)};
    }
    template <auto Fn>  // int(const Value&, PyObject* item)
    static PyType_Slot contains_slot() {
        return {Py_sq_contains, reinterpret_cast<void*>(&binary_entry<Fn>)};
    }
    // Number slots whose left operand may be of another type (Py_nb_add):
    // Fn is PyObject*(PyObject*, PyObject*) and borrows itself.
    template <int Slot, auto Fn>
    static PyType_Slot raw_binary_slot() {
        return {Slot, reinterpret_cast<void*>(&raw_binary_entry<Fn>)};
    }

private:
    friend class Receiver<Self>;
    template <class, class, class>
    friend struct ClassDef;

    static bool usable_here(PyObject* self) noexcept {
        if (Self::spec.thread_bound_path == nullptr || check_owner_thread(header_of(self))) return true;
        raise_foreign_thread_use(Self::spec.thread_bound_path);
        return false;
    }

    static void construct_parents(PyObject* object) {
        if constexpr (!std::is_void_v<BaseDef>) {
            BaseDef::construct_parents(object);
            new (BaseDef::record(object).storage) typename BaseDef::value_type();
        }
    }
    static void destroy_values(PyObject* object) noexcept {
        value(object).~Value();
        if constexpr (!std::is_void_v<BaseDef>) BaseDef::destroy_values(object);
    }

    // Runs Fn on `self` with the borrow its first parameter asks for.
    template <auto Fn, class... Rest>
    static detail::ResultOf<Fn> call_on(PyObject* self, Rest... rest) {
        using R = detail::ResultOf<Fn>;
        using P = detail::FirstArg<Fn>;
        if (!usable_here(self)) return detail::failure_value<R>();
        try {
            if constexpr (std::is_same_v<P, Receiver<Self>&>) {
                Receiver<Self> receiver(self);
                return Fn(receiver, rest...);
            } else {
                constexpr bool exclusive = !std::is_const_v<std::remove_reference_t<P>>;
                BorrowGuard guard;
                if (!Self::spec.immutable) {
                    bool ok = exclusive ? guard.acquire_exclusive(header_of(self))
                                        : guard.acquire_shared(header_of(self));
                    if (!ok) return detail::failure_value<R>();
                }
                return Fn(value(self), rest...);
            }
        } catch (...) {
            raise_from_current_cpp_exception();
            return detail::failure_value<R>();
        }
    }

    template <auto Fn>
    static PyObject* noargs_entry(PyObject* self, PyObject*) {
        PythonEntry entry;
        return call_on<Fn>(self);
    }
    template <auto Fn>
    static PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        PythonEntry entry;
        const CallArgs call{self, args, PyVectorcall_NARGS(nargs), kwnames};
        return call_on<Fn, const CallArgs&>(self, call);
    }
    template <auto Fn>
    static PyObject* unbound_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        PythonEntry entry;
        try {
            return Fn(CallArgs{self, args, PyVectorcall_NARGS(nargs), kwnames});
        } catch (...) {
            return raise_from_current_cpp_exception();
        }
    }
    template <auto Fn>
    static PyObject* getter_entry(PyObject* self, void*) {
        PythonEntry entry;
        return call_on<Fn>(self);
    }
    template <auto Fn>
    static int setter_entry(PyObject* self, PyObject* new_value, void*) {
        PythonEntry entry;
        if (new_value == nullptr) {
            PyErr_SetString(PyExc_AttributeError, "property has no deleter");
            return -1;
        }
        return call_on<Fn, PyObject*>(self, new_value);
    }
    template <auto Fn>
    static PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
        PythonEntry entry;
        try {
            TupleDictArgs call;
            if (!call.init(reinterpret_cast<PyObject*>(type), args, kwargs)) return nullptr;
            std::optional<Value> made = Fn(call.call_args());
            if (!made) return nullptr;
            return wrap_as(type, std::move(*made));
        } catch (...) {
            return raise_from_current_cpp_exception();
        }
    }
    template <auto Fn>
    static detail::ResultOf<Fn> unary_entry(PyObject* self) {
        PythonEntry entry;
        return call_on<Fn>(self);
    }
    template <auto Fn, class... Extra>
    static detail::ResultOf<Fn> binary_entry(PyObject* self, PyObject* other, Extra... extra) {
        PythonEntry entry;
        return call_on<Fn, PyObject*, Extra...>(self, other, extra...);
    }
    template <auto Fn>
    static PyObject* raw_binary_entry(PyObject* left, PyObject* right) {
        PythonEntry entry;
        try {
            return Fn(left, right);
        } catch (...) {
            return raise_from_current_cpp_exception();
        }
    }

    static void release_instance(PyObject* self) {
        PythonEntry entry;
        PyTypeObject* type = Py_TYPE(self);
        if (PyType_IS_GC(type)) PyObject_GC_UnTrack(self);
        InstanceHeader& header = header_of(self);
        if (header.value_alive != 0) {
            header.value_alive = 0;
            if (Self::spec.thread_bound_path != nullptr && !check_owner_thread(header)) {
                // The value stays allocated for the rest of the process.
                report_foreign_thread_release(Self::spec.thread_bound_path);
            } else if (Self::spec.release_lock_released && !compat::interpreter_finalizing()) {
                run_with_lock_released([self] { destroy_values(self); });
            } else {
                destroy_values(self);
            }
        }
        type->tp_free(self);
        Py_DECREF(type);
    }

    static int gc_traverse(PyObject* self, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(self));
        if (header_of(self).value_alive == 0) return 0;
        if constexpr (detail::CollectableValue<Value>) return value(self).traverse(visit, arg);
        return 0;
    }
    static int gc_clear(PyObject* self) {
        PythonEntry entry;  // releases happen at once, not deferred
        if (header_of(self).value_alive == 0) return 0;
        if constexpr (detail::CollectableValue<Value>) value(self).clear();
        return 0;
    }
};

// Access to an instance for bodies that take the borrow themselves.
template <class Def>
class Receiver {
public:
    using Value = typename Def::value_type;
    explicit Receiver(PyObject* self) noexcept : self_(self) {}
    PyObject* object() const noexcept { return self_; }
    // The value under a shared / exclusive borrow held until the receiver
    // goes (or `release`); nullptr with the borrow error set.
    const Value* shared() noexcept {
        if (!Def::spec.immutable && !guard_.acquire_shared(header_of(self_))) return nullptr;
        return &Def::value(self_);
    }
    Value* exclusive() noexcept {
        if (!Def::spec.immutable && !guard_.acquire_exclusive(header_of(self_))) return nullptr;
        return &Def::value(self_);
    }
    void release() noexcept { guard_.release(); }

private:
    PyObject* self_;
    BorrowGuard guard_;
};

}  // namespace vantiro::py
