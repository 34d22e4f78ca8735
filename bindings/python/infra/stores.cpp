// The in-memory store classes of the workflow infrastructure
// (InMemoryCheckpointStore, InMemoryExecutionStore, InMemoryDlq) and
// ResourceRegistry. Every method runs its engine operation on the shared
// "core" runtime with the interpreter lock released; each object holds one
// reference to its engine object, and each running operation another, so the
// engine object outlives a Python object dropped meanwhile.
#include <Python.h>

#include <memory>

#include <fmt/format.h>

#include "core/runtime/resource_registry.hpp"
#include "core/stores/dlq/in_memory_dlq.hpp"
#include "core/stores/in_memory_checkpoint_store.hpp"
#include "core/stores/in_memory_execution_store.hpp"
#include "python/core/arguments.hpp"
#include "python/engine/engine_calls.hpp"
#include "python/infra/records.hpp"
#include "python/infra/support.hpp"
#include "python/plumbing/arguments.hpp"
#include "python/plumbing/registration.hpp"

namespace vantiro::py {
namespace {

// The engine's result as a Python object: `convert(value)`, or RuntimeError
// with the error's text.
template <class T, class E, class Convert>
PyObject* store_result(std::optional<base::Result<T, E>> result, Convert&& convert) {
    if (!result) return nullptr;
    if (!*result) return raise_error(PyExc_RuntimeError, result->error().to_string());
    return convert(std::move(**result));
}

// One required argument.
PyObject* single_argument(const char* function, const char* const* name, const CallArgs& call) {
    PyObject* args[1];
    if (!extract_arguments({function, std::span<const char* const>(name, 1), 1}, call, args)) return nullptr;
    return args[0];
}

PyObject* none(base::Unit) { return Py_NewRef(Py_None); }
PyObject* checkpoint_object(core::WorkflowCheckpoint c) { return WorkflowCheckpointClass::wrap(std::move(c)); }
PyObject* record_object(core::ExecutionRecord r) { return ExecutionRecordClass::wrap(std::move(r)); }
PyObject* entry_object(core::DeadLetterEntry e) { return DeadLetterEntryClass::wrap(std::move(e)); }
template <auto Wrap>
struct OptionalOf {
    template <class O>
    PyObject* operator()(O value) const {
        return value ? Wrap(std::move(*value)) : Py_NewRef(Py_None);
    }
};
template <auto Wrap>
struct ListOf {
    template <class L>
    PyObject* operator()(L values) const {
        return py_list_of(std::move(values), [](auto&& v) { return Wrap(std::move(v)); });
    }
};

// --- InMemoryCheckpointStore -------------------------------------------------------

using core::stores::InMemoryCheckpointStore;

struct CheckpointStoreValue {
    std::shared_ptr<InMemoryCheckpointStore> store;
};
struct CheckpointStoreClass : ClassDef<CheckpointStoreClass, CheckpointStoreValue> {
    static const ClassSpec spec;
};

std::optional<CheckpointStoreValue> checkpoint_store_new(const CallArgs& call) {
    if (!extract_arguments({"InMemoryCheckpointStore", {}, 0}, call, {})) return std::nullopt;
    return CheckpointStoreValue{std::make_shared<InMemoryCheckpointStore>()};
}

PyObject* checkpoint_store_save(const CheckpointStoreValue& v, const CallArgs& call) {
    static const char* const name[] = {"checkpoint"};
    PyObject* arg = single_argument("save", name, call);
    if (arg == nullptr) return nullptr;
    std::optional<core::WorkflowCheckpoint> checkpoint = record_argument<WorkflowCheckpointClass>(arg, "checkpoint");
    if (!checkpoint) return nullptr;
    return store_result(run_on_core(v.store, v.store->save(std::move(*checkpoint))),
                        [](const std::string& id) { return py_text(id); });
}

PyObject* checkpoint_store_load(const CheckpointStoreValue& v, const CallArgs& call) {
    static const char* const name[] = {"checkpoint_id"};
    PyObject* arg = single_argument("load", name, call);
    if (arg == nullptr) return nullptr;
    std::optional<std::string> id = str_argument(arg, "checkpoint_id");
    if (!id) return nullptr;
    return store_result(run_on_core(v.store, v.store->load(std::move(*id))), OptionalOf<checkpoint_object>{});
}

PyObject* checkpoint_store_load_latest(const CheckpointStoreValue& v, const CallArgs& call) {
    static const char* const name[] = {"run_id"};
    PyObject* arg = single_argument("load_latest", name, call);
    if (arg == nullptr) return nullptr;
    std::optional<std::string> run_id = str_argument(arg, "run_id");
    if (!run_id) return nullptr;
    return store_result(run_on_core(v.store, v.store->load_latest(std::move(*run_id))),
                        OptionalOf<checkpoint_object>{});
}

PyObject* checkpoint_store_list_incomplete(const CheckpointStoreValue& v) {
    return store_result(run_on_core(v.store, v.store->list_incomplete()), ListOf<checkpoint_object>{});
}

PyObject* checkpoint_store_delete(const CheckpointStoreValue& v, const CallArgs& call) {
    static const char* const name[] = {"checkpoint_id"};
    PyObject* arg = single_argument("delete", name, call);
    if (arg == nullptr) return nullptr;
    std::optional<std::string> id = str_argument(arg, "checkpoint_id");
    if (!id) return nullptr;
    return store_result(run_on_core(v.store, v.store->remove(std::move(*id))), none);
}

PyObject* checkpoint_store_gc(const CheckpointStoreValue& v, const CallArgs& call) {
    static const char* const name[] = {"max_age_secs"};
    PyObject* arg = single_argument("gc", name, call);
    if (arg == nullptr) return nullptr;
    std::optional<std::uint64_t> age = u64_argument(arg, "max_age_secs");
    if (!age) return nullptr;
    return store_result(run_on_core(v.store, v.store->gc(*age)),
                        [](std::uint64_t n) { return PyLong_FromUnsignedLongLong(n); });
}

PyObject* checkpoint_store_repr(const CheckpointStoreValue&) { return py_text("InMemoryCheckpointStore()"); }

const ClassItem checkpoint_store_items[] = {
    CheckpointStoreClass::method<&checkpoint_store_save>("save",
                                                         "save($self, checkpoint)\n--\n\n"
                                                         "Persist a checkpoint and return its ID."),
    CheckpointStoreClass::method<&checkpoint_store_load>("load",
                                                         "load($self, checkpoint_id)\n--\n\n"
                                                         "Load a checkpoint by ID. Returns None if not found."),
    CheckpointStoreClass::method<&checkpoint_store_load_latest>("load_latest",
                                                                "load_latest($self, run_id)\n--\n\n"
                                                                "Load the most recent checkpoint for a run ID."),
    CheckpointStoreClass::method<&checkpoint_store_list_incomplete>("list_incomplete",
                                                                    "list_incomplete($self)\n--\n\n"
                                                                    "List all checkpoints with pending nodes."),
    CheckpointStoreClass::method<&checkpoint_store_delete>("delete",
                                                           "delete($self, checkpoint_id)\n--\n\n"
                                                           "Delete a checkpoint by ID."),
    CheckpointStoreClass::method<&checkpoint_store_gc>("gc",
                                                       "gc($self, max_age_secs)\n--\n\n"
                                                       "Garbage-collect checkpoints older than max_age_secs.\n"
                                                       "Returns the number of checkpoints deleted."),
};
const PyType_Slot checkpoint_store_slots[] = {
    CheckpointStoreClass::constructor<&checkpoint_store_new>(),
    CheckpointStoreClass::unary_slot<Py_tp_repr, &checkpoint_store_repr>(),
};

// --- InMemoryExecutionStore ----------------------------------------------------------

using core::stores::InMemoryExecutionStore;

struct ExecutionStoreValue {
    std::shared_ptr<InMemoryExecutionStore> store;
};
struct ExecutionStoreClass : ClassDef<ExecutionStoreClass, ExecutionStoreValue> {
    static const ClassSpec spec;
};

std::optional<ExecutionStoreValue> execution_store_new(const CallArgs& call) {
    if (!extract_arguments({"InMemoryExecutionStore", {}, 0}, call, {})) return std::nullopt;
    return ExecutionStoreValue{std::make_shared<InMemoryExecutionStore>()};
}

PyObject* execution_store_record(const ExecutionStoreValue& v, const CallArgs& call) {
    static const char* const name[] = {"record"};
    PyObject* arg = single_argument("record", name, call);
    if (arg == nullptr) return nullptr;
    std::optional<core::ExecutionRecord> record = record_argument<ExecutionRecordClass>(arg, "record");
    if (!record) return nullptr;
    return store_result(run_on_core(v.store, v.store->record(std::move(*record))), none);
}

PyObject* execution_store_get(const ExecutionStoreValue& v, const CallArgs& call) {
    static const char* const name[] = {"run_id"};
    PyObject* arg = single_argument("get", name, call);
    if (arg == nullptr) return nullptr;
    std::optional<std::string> run_id = str_argument(arg, "run_id");
    if (!run_id) return nullptr;
    return store_result(run_on_core(v.store, v.store->get(std::move(*run_id))), OptionalOf<record_object>{});
}

PyObject* execution_store_search(const ExecutionStoreValue& v, const CallArgs& call) {
    static const char* const name[] = {"query"};
    PyObject* arg = single_argument("search", name, call);
    if (arg == nullptr) return nullptr;
    std::optional<core::ExecutionQuery> query = record_argument<ExecutionQueryClass>(arg, "query");
    if (!query) return nullptr;
    return store_result(run_on_core(v.store, v.store->search(std::move(*query))), ListOf<record_object>{});
}

PyObject* execution_store_list_recent(const ExecutionStoreValue& v, const CallArgs& call) {
    static const char* const name[] = {"limit"};
    PyObject* arg = single_argument("list_recent", name, call);
    if (arg == nullptr) return nullptr;
    std::optional<std::uint64_t> limit = u64_argument(arg, "limit");
    if (!limit) return nullptr;
    return store_result(run_on_core(v.store, v.store->list_recent(*limit)), ListOf<record_object>{});
}

PyObject* execution_store_delete(const ExecutionStoreValue& v, const CallArgs& call) {
    static const char* const name[] = {"run_id"};
    PyObject* arg = single_argument("delete", name, call);
    if (arg == nullptr) return nullptr;
    std::optional<std::string> run_id = str_argument(arg, "run_id");
    if (!run_id) return nullptr;
    return store_result(run_on_core(v.store, v.store->remove(std::move(*run_id))),
                        [](bool removed) { return PyBool_FromLong(removed ? 1 : 0); });
}

PyObject* execution_store_repr(const ExecutionStoreValue&) { return py_text("InMemoryExecutionStore()"); }

const ClassItem execution_store_items[] = {
    ExecutionStoreClass::method<&execution_store_record>("record",
                                                         "record($self, record)\n--\n\n"
                                                         "Record a new execution or update an existing one."),
    ExecutionStoreClass::method<&execution_store_get>("get",
                                                      "get($self, run_id)\n--\n\n"
                                                      "Get an execution record by run ID. Returns None if not found."),
    ExecutionStoreClass::method<&execution_store_search>("search",
                                                         "search($self, query)\n--\n\n"
                                                         "Search execution records matching a query."),
    ExecutionStoreClass::method<&execution_store_list_recent>("list_recent",
                                                              "list_recent($self, limit)\n--\n\n"
                                                              "List the most recent execution records."),
    ExecutionStoreClass::method<&execution_store_delete>("delete",
                                                         "delete($self, run_id)\n--\n\n"
                                                         "Delete an execution record. Returns True if found."),
};
const PyType_Slot execution_store_slots[] = {
    ExecutionStoreClass::constructor<&execution_store_new>(),
    ExecutionStoreClass::unary_slot<Py_tp_repr, &execution_store_repr>(),
};

// --- InMemoryDlq -------------------------------------------------------------------------

using core::dlq::InMemoryDlq;

struct DlqValue {
    std::shared_ptr<InMemoryDlq> queue;
};
struct DlqClass : ClassDef<DlqClass, DlqValue> {
    static const ClassSpec spec;
};

constexpr std::size_t kDefaultDlqCapacity = 1000;

std::optional<DlqValue> dlq_new(const CallArgs& call) {
    static const char* const names[] = {"capacity"};
    PyObject* args[1];
    if (!extract_arguments({"InMemoryDlq", names, 0}, call, args)) return std::nullopt;
    std::uint64_t capacity = kDefaultDlqCapacity;
    if (args[0] != nullptr) {
        std::optional<std::uint64_t> given = u64_argument(args[0], "capacity");
        if (!given) return std::nullopt;
        capacity = *given;
    }
    return DlqValue{std::make_shared<InMemoryDlq>(static_cast<std::size_t>(capacity))};
}

PyObject* dlq_push(const DlqValue& v, const CallArgs& call) {
    static const char* const name[] = {"entry"};
    PyObject* arg = single_argument("push", name, call);
    if (arg == nullptr) return nullptr;
    std::optional<core::DeadLetterEntry> entry = record_argument<DeadLetterEntryClass>(arg, "entry");
    if (!entry) return nullptr;
    return store_result(run_on_core(v.queue, v.queue->push(std::move(*entry))), none);
}

PyObject* dlq_pop(const DlqValue& v) {
    return store_result(run_on_core(v.queue, v.queue->pop()), OptionalOf<entry_object>{});
}

PyObject* dlq_peek(const DlqValue& v, const CallArgs& call) {
    static const char* const name[] = {"limit"};
    PyObject* arg = single_argument("peek", name, call);
    if (arg == nullptr) return nullptr;
    std::optional<std::uint64_t> limit = u64_argument(arg, "limit");
    if (!limit) return nullptr;
    return store_result(run_on_core(v.queue, v.queue->peek(static_cast<std::size_t>(*limit))),
                        ListOf<entry_object>{});
}

PyObject* dlq_len_method(const DlqValue& v) {
    return store_result(run_on_core(v.queue, v.queue->len()), [](std::size_t n) { return PyLong_FromSize_t(n); });
}

PyObject* dlq_is_empty(const DlqValue& v) {
    return store_result(run_on_core(v.queue, v.queue->is_empty()),
                        [](bool empty) { return PyBool_FromLong(empty ? 1 : 0); });
}

PyObject* dlq_remove(const DlqValue& v, const CallArgs& call) {
    static const char* const name[] = {"id"};
    PyObject* arg = single_argument("remove", name, call);
    if (arg == nullptr) return nullptr;
    std::optional<std::string> id = str_argument(arg, "id");
    if (!id) return nullptr;
    return store_result(run_on_core(v.queue, v.queue->remove(std::move(*id))), OptionalOf<entry_object>{});
}

// The number of entries for len() and the repr: a failed queue operation
// counts as empty; only a missing runtime raises.
std::optional<std::size_t> dlq_count(const DlqValue& v) {
    auto result = run_on_core(v.queue, v.queue->len());
    if (!result) return std::nullopt;
    return *result ? **result : 0;
}

Py_ssize_t dlq_length(const DlqValue& v) {
    std::optional<std::size_t> n = dlq_count(v);
    return n ? static_cast<Py_ssize_t>(*n) : -1;
}

PyObject* dlq_repr(const DlqValue& v) {
    std::optional<std::size_t> n = dlq_count(v);
    return n ? py_text(fmt::format("InMemoryDlq(entries={})", *n)) : nullptr;
}

const ClassItem dlq_items[] = {
    DlqClass::method<&dlq_push>("push",
                                "push($self, entry)\n--\n\n"
                                "Push a failed execution entry onto the queue."),
    DlqClass::method<&dlq_pop>("pop",
                               "pop($self)\n--\n\n"
                               "Pop the oldest entry. Returns None if empty."),
    DlqClass::method<&dlq_peek>("peek",
                                "peek($self, limit)\n--\n\n"
                                "Peek at up to ``limit`` entries without removing them."),
    DlqClass::method<&dlq_len_method>("len",
                                      "len($self)\n--\n\n"
                                      "Returns the number of entries in the queue."),
    DlqClass::method<&dlq_is_empty>("is_empty",
                                    "is_empty($self)\n--\n\n"
                                    "Returns True if the queue is empty."),
    DlqClass::method<&dlq_remove>("remove",
                                  "remove($self, id)\n--\n\n"
                                  "Remove an entry by its ID. Returns None if not found."),
};
const PyType_Slot dlq_slots[] = {
    DlqClass::constructor<&dlq_new>(),
    DlqClass::length_slot<&dlq_length>(),
    DlqClass::unary_slot<Py_tp_repr, &dlq_repr>(),
};

// --- ResourceRegistry ------------------------------------------------------------------

struct ResourceRegistryValue {
    std::shared_ptr<core::ResourceRegistry> registry;
};
struct ResourceRegistryClass : ClassDef<ResourceRegistryClass, ResourceRegistryValue> {
    static const ClassSpec spec;
};

std::optional<ResourceRegistryValue> resource_registry_new(const CallArgs& call) {
    static const char* const names[] = {"max_entries"};
    PyObject* args[1];
    if (!extract_arguments({"ResourceRegistry", names, 0}, call, args)) return std::nullopt;
    std::uint64_t max_entries = core::ResourceRegistry::kDefaultMaxEntries;
    if (args[0] != nullptr && args[0] != Py_None) {
        std::optional<std::uint64_t> given = u64_argument(args[0], "max_entries");
        if (!given) return std::nullopt;
        max_entries = *given;
    }
    return ResourceRegistryValue{std::make_shared<core::ResourceRegistry>(static_cast<std::size_t>(max_entries))};
}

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
                                                            "count($self)\n--\n\n"
                                                            "Returns the number of registered resources."),
    ResourceRegistryClass::method<&resource_registry_shutdown_all>("shutdown_all",
                                                                   "shutdown_all($self)\n--\n\n"
                                                                   "Shut down all resources in LIFO order."),
};
const PyType_Slot resource_registry_slots[] = {
    ResourceRegistryClass::constructor<&resource_registry_new>(),
    ResourceRegistryClass::length_slot<&resource_registry_length>(),
    ResourceRegistryClass::unary_slot<Py_tp_repr, &resource_registry_repr>(),
};

}  // namespace

const ClassSpec CheckpointStoreClass::spec = CheckpointStoreClass::make_spec({
    .name = "InMemoryCheckpointStore",
    .doc = "InMemoryCheckpointStore()\n--\n\n"
           "In-memory checkpoint store backed by a concurrent hash map.\n\n"
           "Suitable for testing and development.\n\n"
           "Example:\n"
           "    store = InMemoryCheckpointStore()\n"
           "    checkpoint_id = store.save(WorkflowCheckpoint(\"run-1\", \"hash-1\"))\n"
           "    loaded = store.load(checkpoint_id)",
    .items = {checkpoint_store_items, checkpoint_store_slots},
});

const ClassSpec ExecutionStoreClass::spec = ExecutionStoreClass::make_spec({
    .name = "InMemoryExecutionStore",
    .doc = "InMemoryExecutionStore()\n--\n\n"
           "In-memory execution store backed by a concurrent hash map.\n\n"
           "Suitable for testing and development.\n\n"
           "Example:\n"
           "    store = InMemoryExecutionStore()\n"
           "    store.record(ExecutionRecord(\"run-1\", \"hash\", \"running\", 3))\n"
           "    record = store.get(\"run-1\")",
    .items = {execution_store_items, execution_store_slots},
});

const ClassSpec DlqClass::spec = DlqClass::make_spec({
    .name = "InMemoryDlq",
    .doc = "InMemoryDlq(capacity=1000)\n--\n\n"
           "In-memory, bounded dead letter queue.\n\n"
           "Args:\n"
           "    capacity: Maximum number of entries (default 1000).\n\n"
           "Example:\n"
           "    dlq = InMemoryDlq(100)\n"
           "    dlq.push(DeadLetterEntry(\"run-1\", \"hash\", \"boom\"))\n"
           "    assert dlq.len() == 1",
    .items = {dlq_items, dlq_slots},
});

const ClassSpec ResourceRegistryClass::spec = ResourceRegistryClass::make_spec({
    .name = "ResourceRegistry",
    .doc = "ResourceRegistry(max_entries=None)\n--\n\n"
           "Registry for managing the lifecycle of resources.\n\n"
           "Resources are shut down in reverse registration order (LIFO).",
    .items = {resource_registry_items, resource_registry_slots},
});

bool add_checkpoint_store_class(PyObject* module) { return add_class<CheckpointStoreClass>(module); }
bool add_execution_store_class(PyObject* module) { return add_class<ExecutionStoreClass>(module); }
bool add_dlq_class(PyObject* module) { return add_class<DlqClass>(module); }
bool add_resource_registry_class(PyObject* module) { return add_class<ResourceRegistryClass>(module); }

}  // namespace vantiro::py
