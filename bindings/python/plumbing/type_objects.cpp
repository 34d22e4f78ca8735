// Building the type objects of the module's classes from their ClassSpec.
#include <algorithm>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "python/bridge/python_entry.hpp"
#include "python/plumbing/class_spec.hpp"
#include "python/plumbing/errors.hpp"
#include "python/plumbing/py_ref.hpp"

namespace vantiro::py {
namespace {

// Generated items are visited before declared ones, so for a class attribute present in both, the
// declared value is set last and stays.
template <class F>
void for_each_item(const ClassSpec& spec, F&& f) {
    for (const ClassItem& item : spec.generated.items) f(item);
    for (const ClassItem& item : spec.items.items) f(item);
}

// How the text signature names the bound first parameter of a method.
const char* method_receiver(int flags) {
    // A static method has no bound first parameter, so its signature gets no receiver.
    if ((flags & METH_STATIC) != 0) return nullptr;
    return (flags & METH_CLASS) != 0 ? "$cls" : "$self";
}

// PyType_FromSpec takes `__module__` from the part before the last dot. A qualifier of
// "vantiro._plumbing" and the name "PlumbingProbe" give "vantiro._plumbing.PlumbingProbe"; a null
// qualifier places the class in builtins.
std::string full_name(const ClassSpec& spec) {
    return fmt::format("{}.{}", spec.qualifier != nullptr ? spec.qualifier : "builtins", spec.name);
}

void remove_initialising(TypeObjectCell& cell, std::uint64_t thread) {
    std::lock_guard lock(cell.initialising_mutex);
    auto& list = cell.initialising_threads;
    list.erase(std::remove(list.begin(), list.end(), thread), list.end());
}

// Steps of making a created type ready; nullptr with the error on failure.
PyTypeObject* make_ready(const ClassSpec& spec, TypeObjectCell& cell, PyTypeObject* created) {
    if (cell.ready.load(std::memory_order_acquire) != nullptr) return created;

    // Several threads may compute the attributes at the same time, so the list holds one entry for
    // each of them. It serves only to recognise re-entry on the same thread; it does not make
    // other threads wait.
    const std::uint64_t thread = current_thread_id();
    {
        std::lock_guard lock(cell.initialising_mutex);
        auto& list = cell.initialising_threads;
        // A re-entrant request while this thread computes the attributes (an
        // enumeration member creating an instance of its own class).
        if (std::find(list.begin(), list.end(), thread) != list.end()) return created;
        list.push_back(thread);
    }

    // All values are computed before the first one is set, so a failing factory leaves the type
    // without a partial set of attributes from this attempt.
    std::vector<std::pair<const char*, PyRef>> values;
    bool failed = false;
    for_each_item(spec, [&](const ClassItem& item) {
        if (failed || item.kind != ClassItem::Kind::class_attribute) return;
        PyRef value = PyRef::steal(item.make_attribute());
        if (!value) {
            failed = true;
            raise_with_cause(PyExc_RuntimeError,
                             fmt::format("An error occurred while initializing `{}.{}`", spec.name, item.name));
            return;
        }
        values.emplace_back(item.name, std::move(value));
    });
    if (failed) {
        remove_initialising(cell, thread);
        return nullptr;
    }

    // A factory can run Python code and so let another thread finish the type meanwhile. That
    // thread's attributes then stand, and the values computed here are dropped.
    if (cell.ready.load(std::memory_order_acquire) != nullptr) {
        remove_initialising(cell, thread);
        return created;
    }
    for (auto& [name, value] : values) {
        // After a failure `ready` stays null, so the next request computes and sets all the
        // attributes again on the same type object.
        if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(created), name, value.get()) < 0) {
            remove_initialising(cell, thread);
            raise_with_cause(PyExc_RuntimeError,
                             fmt::format("An error occurred while initializing `{}.__dict__`", spec.name));
            return nullptr;
        }
    }
    {
        std::lock_guard lock(cell.initialising_mutex);
        // Threads still computing are dropped from the list as well. They will find `ready` set,
        // and removing their missing entry does nothing.
        cell.initialising_threads.clear();
    }
    // `ready` owns a reference of its own besides the one in `created`. The release store comes
    // last, so a thread that loads the pointer also sees the attributes in place.
    Py_INCREF(created);
    cell.ready.store(created, std::memory_order_release);
    return created;
}

}  // namespace

// Gathers slots, methods and properties into the tables PyType_FromSpec reads. It returns a new
// type without its class attributes, or nullptr with the exception set.
PyTypeObject* build_class_type(const ClassSpec& spec) {
    std::vector<PyType_Slot> slots;
    unsigned int flags = Py_TPFLAGS_DEFAULT;
    // Never freed: the type refers to these arrays and texts for its whole life.
    auto* methods = new std::vector<PyMethodDef>;
    auto* getsets = new std::vector<PyGetSetDef>;
    // A deque keeps its strings in place as more are appended. In a vector, growth would move them
    // and could invalidate the c_str() pointers already stored in the tables.
    auto* docs = new std::deque<std::string>;
    // The doc string with the text signature written from the declaration.
    auto signed_doc = [&](const ArgumentSpec& arguments, const char* receiver, const char* description) {
        return docs->emplace_back(fmt::format("{}\n--\n\n{}", text_signature(arguments, receiver),
                                              description != nullptr ? description : ""))
            .c_str();
    };
    if (spec.constructor_arguments.function != nullptr) {
        slots.push_back({Py_tp_doc, const_cast<char*>(signed_doc(spec.constructor_arguments, nullptr, spec.doc))});
    } else if (spec.doc != nullptr && spec.doc[0] != '\0') {
        slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
    }
    if (spec.subclassable) flags |= Py_TPFLAGS_BASETYPE;

    bool has_new = false;
    auto add_slots = [&](const ClassItems& items) {
        for (const PyType_Slot& slot : items.slots) {
            if (slot.slot == Py_tp_new) has_new = true;
            slots.push_back(slot);
        }
    };
    add_slots(spec.generated);
    add_slots(spec.items);
    for_each_item(spec, [&](const ClassItem& item) {
        switch (item.kind) {
            case ClassItem::Kind::method:
                methods->push_back({item.name, item.method, item.flags,
                                    signed_doc(item.arguments, method_receiver(item.flags), item.doc)});
                break;
            case ClassItem::Kind::getter:
            case ClassItem::Kind::setter: {
                // A getter and a setter of the same name share one entry. For "value" in the probe
                // class, the getter creates the entry with its doc, and the setter then fills in
                // only `set`.
                auto found = std::find_if(getsets->begin(), getsets->end(), [&](const PyGetSetDef& def) {
                    return std::string_view(def.name) == item.name;
                });
                if (found == getsets->end()) {
                    getsets->push_back({item.name, nullptr, nullptr, nullptr, nullptr});
                    found = getsets->end() - 1;
                }
                if (item.get != nullptr) found->get = item.get;
                if (item.set != nullptr) found->set = item.set;
                // The first non-empty description wins.
                if (found->doc == nullptr && item.doc != nullptr && item.doc[0] != '\0') found->doc = item.doc;
                break;
            }
            // Class attributes need the finished type object, so make_ready sets them.
            case ClassItem::Kind::class_attribute:
                break;
        }
    });
    if (!methods->empty()) {
        // The table ends with an empty entry, and its address is taken only now because each push
        // may have moved the vector.
        methods->push_back({nullptr, nullptr, 0, nullptr});
        slots.push_back({Py_tp_methods, methods->data()});
    }
    if (!getsets->empty()) {
        getsets->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
        slots.push_back({Py_tp_getset, getsets->data()});
    }
    PyTypeObject* base = spec.base != nullptr ? spec.base() : &PyBaseObject_Type;
    slots.push_back({Py_tp_base, base});
    // Without this flag a class that has no constructor would inherit object's `__new__`, and
    // Python code could create instances whose native value was not set up.
    if (!has_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
    // The collector needs both functions; with only one of them the class stays outside garbage
    // collection.
    if (spec.traverse != nullptr && spec.clear != nullptr) {
        flags |= Py_TPFLAGS_HAVE_GC;
        slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(spec.traverse)});
        slots.push_back({Py_tp_clear, reinterpret_cast<void*>(spec.clear)});
    }
    slots.push_back({0, nullptr});

    const std::string name = full_name(spec);
    PyType_Spec type_spec{name.c_str(), static_cast<int>(spec.basic_size), 0, flags, slots.data()};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
}

// Works in two stages: `created` holds the bare type as soon as it is built, and `ready` follows
// once its attributes are set. A factory that asks for its own class therefore gets the bare type
// back instead of building a second one.
PyTypeObject* type_object(const ClassSpec& spec, TypeObjectCell& cell) noexcept {
    if (PyTypeObject* ready = cell.ready.load(std::memory_order_acquire)) return ready;

    PyTypeObject* created = cell.created.load(std::memory_order_acquire);
    if (created == nullptr) {
        PyTypeObject* built = build_class_type(spec);
        if (built == nullptr) {
            return reinterpret_cast<PyTypeObject*>(raise_with_cause(
                PyExc_RuntimeError, fmt::format("An error occurred while initializing class {}", spec.name)));
        }
        PyTypeObject* expected = nullptr;
        // Building can let other threads run, so two types may exist here. The exchange keeps the
        // first one stored, and on failure `expected` holds that winner.
        if (cell.created.compare_exchange_strong(expected, built, std::memory_order_acq_rel)) {
            created = built;
        } else {
            Py_DECREF(built);  // another thread won meanwhile
            created = expected;
        }
    }
    if (make_ready(spec, cell, created) == nullptr) {
        return reinterpret_cast<PyTypeObject*>(raise_with_cause(
            PyExc_RuntimeError, fmt::format("An error occurred while initializing class {}", spec.name)));
    }
    return created;
}

// For callers that cannot handle a failure: the pending exception is written out first, because
// the fatal error's own text names only the class.
PyTypeObject* require_type_object_slow(const ClassSpec& spec, TypeObjectCell& cell) noexcept {
    if (PyTypeObject* type = type_object(spec, cell)) return type;
    PyErr_WriteUnraisable(nullptr);
    fatal_error(fmt::format("failed to create type object for `{}`", spec.name));
}

}  // namespace vantiro::py
