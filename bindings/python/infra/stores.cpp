// The in-memory store classes of the workflow infrastructure
// (InMemoryCheckpointStore, InMemoryExecutionStore, InMemoryDlq) and
// ResourceRegistry. Every method runs its engine operation on the shared
// "core" runtime with the interpreter lock released (store_methods.hpp).
#include <Python.h>

#include <memory>

#include <fmt/format.h>

#include "core/runtime/resource_registry.hpp"
#include "core/stores/dlq/in_memory_dlq.hpp"
#include "core/stores/in_memory_checkpoint_store.hpp"
#include "core/stores/in_memory_execution_store.hpp"
#include "python/engine/engine_calls.hpp"
#include "python/infra/store_methods.hpp"

namespace vantiro::py {
namespace {

using namespace store_methods;

// --- InMemoryCheckpointStore -------------------------------------------------------

struct CheckpointStoreClass : ClassDef<CheckpointStoreClass, CheckpointStoreValue> {
    static const ClassSpec spec;
};

constexpr ArgumentSpec checkpoint_store_new_arguments{"InMemoryCheckpointStore"};

// The spec names no parameters, so `{}` is passed for the slots; the call is there to refuse
// arguments, and nullopt hands its error on. The value pairs the new store with the runtime its
// methods run on.
std::optional<CheckpointStoreValue> checkpoint_store_new(const CallArgs& call) {
    if (!extract_arguments(checkpoint_store_new_arguments, call, {})) return std::nullopt;
    return CheckpointStoreValue{std::make_shared<core::stores::InMemoryCheckpointStore>(), async::SharedRuntime::Core};
}

PyObject* checkpoint_store_repr(const CheckpointStoreValue&) { return py_text("InMemoryCheckpointStore()"); }

// Has no `{0, nullptr}` end marker, which CPython needs at the end of a slot list, so this array
// cannot go into a PyType_Spec by itself; it reaches the type through the spec at the end of the
// file.
const PyType_Slot checkpoint_store_slots[] = {
    CheckpointStoreClass::constructor<&checkpoint_store_new>(),
    CheckpointStoreClass::unary_slot<Py_tp_repr, &checkpoint_store_repr>(),
};

// --- InMemoryExecutionStore ----------------------------------------------------------

struct ExecutionStoreClass : ClassDef<ExecutionStoreClass, ExecutionStoreValue> {
    static const ClassSpec spec;
};

constexpr ArgumentSpec execution_store_new_arguments{"InMemoryExecutionStore"};

std::optional<ExecutionStoreValue> execution_store_new(const CallArgs& call) {
    if (!extract_arguments(execution_store_new_arguments, call, {})) return std::nullopt;
    return ExecutionStoreValue{std::make_shared<core::stores::InMemoryExecutionStore>(), async::SharedRuntime::Core};
}

PyObject* execution_store_repr(const ExecutionStoreValue&) { return py_text("InMemoryExecutionStore()"); }

const PyType_Slot execution_store_slots[] = {
    ExecutionStoreClass::constructor<&execution_store_new>(),
    ExecutionStoreClass::unary_slot<Py_tp_repr, &execution_store_repr>(),
};

// --- InMemoryDlq -------------------------------------------------------------------------

struct DlqClass : ClassDef<DlqClass, DlqValue> {
    static const ClassSpec spec;
};

// Used when `capacity` is left out. The "1000" in the argument spec and in the class doc are
// separate texts, so all three change together.
constexpr std::size_t kDefaultDlqCapacity = 1000;

constexpr auto dlq_new_arguments = arguments("InMemoryDlq", Parameter{"capacity", "1000"});

// An omitted capacity is a null slot and keeps the default. None does not count as omitted, unlike
// max_entries of ResourceRegistry, and goes to u64_argument. No range is checked here:
// InMemoryDlq(0) passes 0 on to the queue.
std::optional<DlqValue> dlq_new(const CallArgs& call) {
    PyObject* args[1];
    if (!extract_arguments(dlq_new_arguments, call, args)) return std::nullopt;
    std::uint64_t capacity = kDefaultDlqCapacity;
    if (args[0] != nullptr) {
        std::optional<std::uint64_t> given = u64_argument(args[0], "capacity");
        if (!given) return std::nullopt;
        capacity = *given;
    }
    return DlqValue{std::make_shared<core::dlq::InMemoryDlq>(static_cast<std::size_t>(capacity)),
                    async::SharedRuntime::Core};
}

// The number of entries for len() and the repr: a failed queue operation
// counts as empty; only a missing runtime raises.
std::optional<std::size_t> dlq_count(const DlqValue& v) {
    // The outer optional is empty when the runtime is missing or the blocking call fails, with the
    // Python exception already set; the inner result carries an error of the queue itself. Passing
    // `v.queue` as the owner keeps the queue alive until the operation ends, even if the Python
    // object goes away meanwhile.
    auto result = run_on_core(v.queue, v.queue->len());
    if (!result) return std::nullopt;
    // The first `*` opens the optional, the second the queue's result: three entries give 3, a
    // queue error gives 0 without raising.
    return *result ? **result : 0;
}

// CPython reads -1 from a length slot as an error, so it may be returned only with an exception
// set; dlq_count returns nullopt just in that case. An empty queue gives 0.
Py_ssize_t dlq_length(const DlqValue& v) {
    std::optional<std::size_t> n = dlq_count(v);
    return n ? static_cast<Py_ssize_t>(*n) : -1;
}

// Asks the queue for its size, so a repr blocks on the Core runtime and can raise. With 3 entries
// the text is `InMemoryDlq(entries=3)`; nullptr hands on the exception dlq_count left.
PyObject* dlq_repr(const DlqValue& v) {
    std::optional<std::size_t> n = dlq_count(v);
    return n ? py_text(fmt::format("InMemoryDlq(entries={})", *n)) : nullptr;
}

const ClassItem dlq_items[] = {
    dlq_push_item<DlqClass>, dlq_pop_item<DlqClass>,      dlq_peek_item<DlqClass>,
    dlq_len_item<DlqClass>,  dlq_is_empty_item<DlqClass>, dlq_remove_item<DlqClass>,
};
const PyType_Slot dlq_slots[] = {
    DlqClass::constructor<&dlq_new>(),
    DlqClass::length_slot<&dlq_length>(),
    DlqClass::unary_slot<Py_tp_repr, &dlq_repr>(),
};

// --- ResourceRegistry ------------------------------------------------------------------

struct ResourceRegistryValue {
    // Shared so that an engine call can hold the registry while the interpreter lock is released.
    // No runtime is stored beside it, unlike the store values: the methods below choose Core
    // through run_call_on_core.
    std::shared_ptr<core::ResourceRegistry> registry;
};
struct ResourceRegistryClass : ClassDef<ResourceRegistryClass, ResourceRegistryValue> {
    static const ClassSpec spec;
};

constexpr auto resource_registry_new_arguments = arguments("ResourceRegistry", Parameter{"max_entries", "None"});

// None and an omitted argument mean the same here, so ResourceRegistry() and
// ResourceRegistry(None) both get the engine's kDefaultMaxEntries. A given number must pass
// u64_argument, and its failure ends the construction before a registry is made.
std::optional<ResourceRegistryValue> resource_registry_new(const CallArgs& call) {
    PyObject* args[1];
    if (!extract_arguments(resource_registry_new_arguments, call, args)) return std::nullopt;
    std::uint64_t max_entries = core::ResourceRegistry::kDefaultMaxEntries;
    if (args[0] != nullptr && args[0] != Py_None) {
        std::optional<std::uint64_t> given = u64_argument(args[0], "max_entries");
        if (!given) return std::nullopt;
        max_entries = *given;
    }
    return ResourceRegistryValue{std::make_shared<core::ResourceRegistry>(static_cast<std::size_t>(max_entries))};
}

// The one source of the number for count(), len() and the repr. The call yields a plain count, so
// nullopt means a Python exception is set and there is no engine error to turn into 0 as in
// dlq_count.
std::optional<std::size_t> resource_count(const ResourceRegistryValue& v) {
    return run_call_on_core(resource_count_call(v.registry));
}

PyObject* resource_registry_count(const ResourceRegistryValue& v) {
    std::optional<std::size_t> n = resource_count(v);
    return n ? PyLong_FromSize_t(*n) : nullptr;
}
Py_ssize_t resource_registry_length(const ResourceRegistryValue& v) {
    std::optional<std::size_t> n = resource_count(v);
    return n ? static_cast<Py_ssize_t>(*n) : -1;
}
// Blocks until the shutdown operation has ended. Only whether the call ran is tested; its output
// is dropped and Python gets None. The LIFO order comes from the engine, not from this method.
PyObject* resource_registry_shutdown_all(const ResourceRegistryValue& v) {
    if (!run_call_on_core(resource_shutdown_call(v.registry))) return nullptr;
    Py_RETURN_NONE;
}
PyObject* resource_registry_repr(const ResourceRegistryValue& v) {
    std::optional<std::size_t> n = resource_count(v);
    return n ? py_text(fmt::format("ResourceRegistry(count={})", *n)) : nullptr;
}

const ClassItem resource_registry_items[] = {
    ResourceRegistryClass::method<&resource_registry_count>("count",
                                                            "Returns the number of registered resources."),
    ResourceRegistryClass::method<&resource_registry_shutdown_all>("shutdown_all",
                                                                   "Shut down all resources in LIFO order."),
};
const PyType_Slot resource_registry_slots[] = {
    ResourceRegistryClass::constructor<&resource_registry_new>(),
    ResourceRegistryClass::length_slot<&resource_registry_length>(),
    ResourceRegistryClass::unary_slot<Py_tp_repr, &resource_registry_repr>(),
};

}  // namespace

// Namespace-scope objects that need run-time initialisation are set up in order of definition
// within a file, so a spec moved above its slot array could read the array before it is filled.
const ClassSpec CheckpointStoreClass::spec = CheckpointStoreClass::make_spec({
    .name = "InMemoryCheckpointStore",
    .doc = "In-memory checkpoint store backed by a concurrent hash map.\n\n"
           "Suitable for testing and development.\n\n"
           "Example:\n"
           "    store = InMemoryCheckpointStore()\n"
           "    checkpoint_id = store.save(WorkflowCheckpoint(\"run-1\", \"hash-1\"))\n"
           "    loaded = store.load(checkpoint_id)",
    .constructor_arguments = checkpoint_store_new_arguments,
    .items = {checkpoint_items<CheckpointStoreClass>, checkpoint_store_slots},
});

const ClassSpec ExecutionStoreClass::spec = ExecutionStoreClass::make_spec({
    .name = "InMemoryExecutionStore",
    .doc = "In-memory execution store backed by a concurrent hash map.\n\n"
           "Suitable for testing and development.\n\n"
           "Example:\n"
           "    store = InMemoryExecutionStore()\n"
           "    store.record(ExecutionRecord(\"run-1\", \"hash\", \"running\", 3))\n"
           "    record = store.get(\"run-1\")",
    .constructor_arguments = execution_store_new_arguments,
    .items = {execution_items<ExecutionStoreClass>, execution_store_slots},
});

const ClassSpec DlqClass::spec = DlqClass::make_spec({
    .name = "InMemoryDlq",
    .doc = "In-memory, bounded dead letter queue.\n\n"
           "Args:\n"
           "    capacity: Maximum number of entries (default 1000).\n\n"
           "Example:\n"
           "    dlq = InMemoryDlq(100)\n"
           "    dlq.push(DeadLetterEntry(\"run-1\", \"hash\", \"boom\"))\n"
           "    assert dlq.len() == 1",
    .constructor_arguments = dlq_new_arguments,
    .items = {dlq_items, dlq_slots},
});

const ClassSpec ResourceRegistryClass::spec = ResourceRegistryClass::make_spec({
    .name = "ResourceRegistry",
    .doc = "Registry for managing the lifecycle of resources.\n\n"
           "Resources are shut down in reverse registration order (LIFO).",
    .constructor_arguments = resource_registry_new_arguments,
    .items = {resource_registry_items, resource_registry_slots},
});

// The classes live in the unnamed namespace, so other files can register them only through these
// four functions.
bool add_checkpoint_store_class(PyObject* module) { return add_class<CheckpointStoreClass>(module); }
bool add_execution_store_class(PyObject* module) { return add_class<ExecutionStoreClass>(module); }
bool add_dlq_class(PyObject* module) { return add_class<DlqClass>(module); }
bool add_resource_registry_class(PyObject* module) { return add_class<ResourceRegistryClass>(module); }

}  // namespace vantiro::py
