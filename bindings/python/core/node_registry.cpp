// NodeRegistry: the node types workflows may use, the built-in ones and
// Python callables registered as nodes.
#include <Python.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/nodes/builtin_registry.hpp"
#include "python/core/arguments.hpp"
#include "python/core/callback_node.hpp"
#include "python/core/classes.hpp"
#include "python/plumbing/arguments.hpp"
#include "python/plumbing/errors.hpp"

namespace vantiro::py {

// Only while this object is the sole holder does it own the callables for the
// collector's purposes: once a Runtime shares the registry, the references
// belong to the shared registry, not to this object.
int NodeRegistryValue::traverse(visitproc visit, void* arg) const {
    // Reporting callables while a Runtime also holds the registry would let the collector discount
    // references that are still in use and take live callables for garbage. Returning 0 just means
    // that there is nothing to report and the traversal goes on.
    if (!registry || registry.use_count() != 1) return 0;
    // A callable registered under two names is listed twice and visited twice, which matches the
    // two references its two factories hold. Py_VISIT leaves the function at once when the visitor
    // returns non-zero.
    for (PyObject* callback : callbacks) Py_VISIT(callback);
    return 0;
}

void NodeRegistryValue::clear() {
    // The list holds plain pointers without references of its own, so emptying it releases
    // nothing. It goes first because replacing the registry may destroy the factories that keep
    // those callables alive, and the pointers must not outlast them.
    callbacks.clear();
    // A fresh registry instead of a null one, because the methods below dereference it without a
    // check. It has no node types, not even the built-in ones. A Runtime that shares the old
    // registry keeps it.
    registry = std::make_shared<core::NodeRegistry>();
}

namespace {

constexpr ArgumentSpec registry_new_arguments{"NodeRegistry"};

std::optional<NodeRegistryValue> registry_new(const CallArgs& call) {
    if (!extract_arguments(registry_new_arguments, call, {})) return std::nullopt;
    // Each object gets a registry of its own, so a callback registered on one does not appear in
    // another.
    return NodeRegistryValue{std::make_shared<core::NodeRegistry>(core::make_builtin_registry()), {}};
}

constexpr auto registry_has_type_arguments = arguments("has_type", "type_name");

PyObject* registry_has_type(const NodeRegistryValue& v, const CallArgs& call) {
    std::optional<std::string> type_name = str_argument(registry_has_type_arguments, call);
    if (!type_name) return nullptr;
    // A type counts as registered when its metadata can be found; the metadata itself is not used.
    return PyBool_FromLong(v.registry->metadata(*type_name) != nullptr ? 1 : 0);
}

PyObject* registry_list_types(const NodeRegistryValue& v) {
    // The views borrow their text and do not own it, so they serve only within this call.
    std::vector<std::string_view> names = v.registry->type_names();
    std::sort(names.begin(), names.end());  // char_traits<char> compares bytes unsigned
    // The new list starts with null slots. If a later str cannot be made, the owning reference
    // frees the list together with the strs already placed in it.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < names.size(); ++i) {
        PyObject* name = PyUnicode_DecodeUTF8(names[i].data(), static_cast<Py_ssize_t>(names[i].size()), "replace");
        if (name == nullptr) return nullptr;
        // PyList_SET_ITEM takes over the reference to the str, so it must not be released here as
        // well.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), name);
    }
    return list.release();
}

// The elements of a list of port names; an element that is not a str is a
// TypeError of its own (the list itself was the right type).
std::optional<std::vector<std::string>> port_names(PyObject* list) {
    std::vector<std::string> names;
    // The size is read again on each pass rather than once, since the list belongs to the caller.
    // Order and duplicates are kept, and an empty list gives an empty vector.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
        if (!PyUnicode_Check(item.get())) {
            raise_not_instance(item.get(), "str");
            return std::nullopt;
        }
        // The length is taken explicitly so that a name with an embedded NUL is not cut short. The
        // bytes belong to the str, hence the copy into `names` while `item` is held. A str with a
        // lone surrogate has no UTF-8 form and fails with the error set.
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(item.get(), &size);
        if (utf8 == nullptr) return std::nullopt;
        names.emplace_back(utf8, static_cast<std::size_t>(size));
    }
    return names;
}

constexpr auto registry_register_callback_arguments =
    arguments("register_callback", "name", "callback", "inputs", "outputs");

// Every argument is converted before the registry is touched, so a failed call registers nothing.
// The callable is added to `callbacks` only if its factory was accepted: a refused factory drops
// its reference, and a pointer kept to it could dangle.
PyObject* registry_register_callback(NodeRegistryValue& v, const CallArgs& call) {
    PyObject* args[4];
    if (!extract_arguments(registry_register_callback_arguments, call, args)) return nullptr;
    std::optional<std::string> name = str_argument(args[0], "name");
    if (!name) return nullptr;
    PyObject* callback = args[1];  // any object; a non-callable fails each run
    // Both containers are checked before the elements of either. With inputs=[1] and outputs=None
    // the error is therefore about outputs, not about the element 1.
    if (list_argument(args[2], "inputs") == nullptr || list_argument(args[3], "outputs") == nullptr) return nullptr;
    std::optional<std::vector<std::string>> inputs = port_names(args[2]);
    if (!inputs) return nullptr;
    std::optional<std::vector<std::string>> outputs = port_names(args[3]);
    if (!outputs) return nullptr;

    // The signature is inspected once, at registration, and the answer is handed to the factory,
    // so building a node needs no further inspection.
    const bool takes_context = callable_takes_context(callback);
    auto factory = std::make_unique<PythonCallbackFactory>(*name, std::move(*inputs), std::move(*outputs), callback,
                                                           takes_context);
    // Sharing is checked directly before the change, after the argument handling and the
    // inspection of the callable, so a holder that appeared in the meantime still counts. On this
    // path the unused factory is freed, along with its reference to the callable.
    if (v.registry.use_count() != 1) {
        return raise_error(PyExc_RuntimeError,
                           "cannot register callback: registry is already shared with a Runtime. Register "
                           "callbacks before creating a Runtime.");
    }
    // A name already taken (a built-in type or an earlier callback) keeps its
    // first registration; the new factory is simply dropped.
    if (v.registry->register_factory(std::move(factory))) v.callbacks.push_back(callback);
    // None is returned whether or not the name was free, so a caller who needs to know must ask
    // has_type beforehand.
    Py_RETURN_NONE;
}

// Counts built-in types and callbacks alike, so a new registry already has the length of the
// built-in set.
Py_ssize_t registry_len(const NodeRegistryValue& v) { return static_cast<Py_ssize_t>(v.registry->size()); }

PyObject* registry_repr(const NodeRegistryValue& v) {
    // The temporary string lives until the end of the full expression, long enough for Python to
    // copy its text.
    return PyUnicode_FromString(fmt::format("NodeRegistry(types={})", v.registry->size()).c_str());
}

const ClassItem registry_items[] = {
    NodeRegistryClass::method<&registry_has_type>(registry_has_type_arguments,
                                                  "Check if a node type is registered."),
    NodeRegistryClass::method<&registry_list_types>("list_types",
                                                    "Returns a list of all registered node type names."),
    NodeRegistryClass::method<&registry_register_callback>(
        registry_register_callback_arguments,
        "Register a Python callable as a workflow node type.\n\n"
        "The callable takes a single dict (the node's inputs) and returns a dict (its\n"
        "outputs); a callable that declares a second positional parameter also receives\n"
        "an `ExecutionContext`. Exceptions raised by the callable are caught and turned\n"
        "into workflow errors.\n\n"
        "Register callbacks before a `Runtime` is created from this registry: afterwards\n"
        "further registration raises `RuntimeError`. A name that is already registered\n"
        "keeps its first registration.\n\n"
        "Args:\n"
        "    name: The node type name.\n"
        "    callback: The callable.\n"
        "    inputs: List of input parameter names.\n"
        "    outputs: List of output parameter names.\n\n"
        "Raises:\n"
        "    TypeError: If `inputs` or `outputs` is not a list of strings."),
};
// The constructor slot parses with the same empty argument spec that the class spec below
// publishes, so any argument to NodeRegistry() is refused.
const PyType_Slot registry_slots[] = {
    NodeRegistryClass::constructor<&registry_new>(),
    NodeRegistryClass::length_slot<&registry_len>(),
    NodeRegistryClass::unary_slot<Py_tp_repr, &registry_repr>(),
};

}  // namespace

const ClassSpec NodeRegistryClass::spec = NodeRegistryClass::make_spec({
    .name = "NodeRegistry",
    .doc = "A registry of available node types.\n\n"
           "All built-in nodes are registered on construction: the core nodes (system,\n"
           "control flow, transform) and the extended nodes (HTTP, SQL, File, AI, Auth,\n"
           "Security, Monitoring, Admin, Edge, Transaction, Enterprise, Code).",
    // Registry arguments accept subclasses, so Python code may derive from it.
    .constructor_arguments = registry_new_arguments,
    .subclassable = true,
    .items = {registry_items, registry_slots},
});

}  // namespace vantiro::py
