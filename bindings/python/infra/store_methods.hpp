#pragma once
// The methods shared by the Python classes of one store contract: the
// in-memory stores (on the shared "core" runtime) and the durable SQL and
// SQLite stores (on the shared "durability" runtime) expose the same methods
// with the same texts. Each class binds them through the item tables below;
// an instance holds one reference to its engine store and the runtime its
// operations run on, and each running operation holds another reference, so
// the store outlives a Python object dropped meanwhile.
#include <Python.h>

#include <memory>
#include <optional>
#include <string>

#include "base/async/shared_runtime.hpp"
#include "core/stores/checkpoint_store.hpp"
#include "core/stores/dlq/dead_letter_queue.hpp"
#include "core/stores/execution_store.hpp"
#include "python/core/arguments.hpp"
#include "python/infra/records.hpp"
#include "python/infra/support.hpp"
#include "python/plumbing/arguments.hpp"
#include "python/plumbing/registration.hpp"

namespace vantiro::py::store_methods {

// The engine's result as a Python object: `convert(value)`, or RuntimeError
// with the error's text.
template <class T, class E, class Convert>
PyObject* store_result(std::optional<base::Result<T, E>> result, Convert&& convert) {
    if (!result) return nullptr;
    if (!*result) return raise_error(PyExc_RuntimeError, result->error().to_string());
    return convert(std::move(**result));
}

// One required argument.
inline PyObject* single_argument(const char* function, const char* const* name, const CallArgs& call) {
    PyObject* args[1];
    if (!extract_arguments({function, std::span<const char* const>(name, 1), 1}, call, args)) return nullptr;
    return args[0];
}

inline PyObject* none(base::Unit) { return Py_NewRef(Py_None); }
inline PyObject* checkpoint_object(core::WorkflowCheckpoint c) { return WorkflowCheckpointClass::wrap(std::move(c)); }
inline PyObject* record_object(core::ExecutionRecord r) { return ExecutionRecordClass::wrap(std::move(r)); }
inline PyObject* entry_object(core::DeadLetterEntry e) { return DeadLetterEntryClass::wrap(std::move(e)); }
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

// --- checkpoint stores --------------------------------------------------------------

struct CheckpointStoreValue {
    std::shared_ptr<core::CheckpointStore> store;
    async::SharedRuntime runtime;
};

inline PyObject* checkpoint_save(const CheckpointStoreValue& v, const CallArgs& call) {
    static const char* const name[] = {"checkpoint"};
    PyObject* arg = single_argument("save", name, call);
    if (arg == nullptr) return nullptr;
    std::optional<core::WorkflowCheckpoint> checkpoint = record_argument<WorkflowCheckpointClass>(arg, "checkpoint");
    if (!checkpoint) return nullptr;
    return store_result(run_on(v.runtime, v.store, v.store->save(std::move(*checkpoint))),
                        [](const std::string& id) { return py_text(id); });
}

inline PyObject* checkpoint_load(const CheckpointStoreValue& v, const CallArgs& call) {
    static const char* const name[] = {"checkpoint_id"};
    PyObject* arg = single_argument("load", name, call);
    if (arg == nullptr) return nullptr;
    std::optional<std::string> id = str_argument(arg, "checkpoint_id");
    if (!id) return nullptr;
    return store_result(run_on(v.runtime, v.store, v.store->load(std::move(*id))), OptionalOf<checkpoint_object>{});
}

inline PyObject* checkpoint_load_latest(const CheckpointStoreValue& v, const CallArgs& call) {
    static const char* const name[] = {"run_id"};
    PyObject* arg = single_argument("load_latest", name, call);
    if (arg == nullptr) return nullptr;
    std::optional<std::string> run_id = str_argument(arg, "run_id");
    if (!run_id) return nullptr;
    return store_result(run_on(v.runtime, v.store, v.store->load_latest(std::move(*run_id))),
                        OptionalOf<checkpoint_object>{});
}

inline PyObject* checkpoint_list_incomplete(const CheckpointStoreValue& v) {
    return store_result(run_on(v.runtime, v.store, v.store->list_incomplete()), ListOf<checkpoint_object>{});
}

inline PyObject* checkpoint_delete(const CheckpointStoreValue& v, const CallArgs& call) {
    static const char* const name[] = {"checkpoint_id"};
    PyObject* arg = single_argument("delete", name, call);
    if (arg == nullptr) return nullptr;
    std::optional<std::string> id = str_argument(arg, "checkpoint_id");
    if (!id) return nullptr;
    return store_result(run_on(v.runtime, v.store, v.store->remove(std::move(*id))), none);
}

inline PyObject* checkpoint_gc(const CheckpointStoreValue& v, const CallArgs& call) {
    static const char* const name[] = {"max_age_secs"};
    PyObject* arg = single_argument("gc", name, call);
    if (arg == nullptr) return nullptr;
    std::optional<std::uint64_t> age = u64_argument(arg, "max_age_secs");
    if (!age) return nullptr;
    return store_result(run_on(v.runtime, v.store, v.store->gc(*age)),
                        [](std::uint64_t n) { return PyLong_FromUnsignedLongLong(n); });
}

template <class C>
inline const ClassItem checkpoint_items[] = {
    C::template method<&checkpoint_save>("save",
                                         "save($self, checkpoint)\n--\n\n"
                                         "Persist a checkpoint and return its ID."),
    C::template method<&checkpoint_load>("load",
                                         "load($self, checkpoint_id)\n--\n\n"
                                         "Load a checkpoint by ID. Returns None if not found."),
    C::template method<&checkpoint_load_latest>("load_latest",
                                                "load_latest($self, run_id)\n--\n\n"
                                                "Load the most recent checkpoint for a run ID."),
    C::template method<&checkpoint_list_incomplete>("list_incomplete",
                                                    "list_incomplete($self)\n--\n\n"
                                                    "List all checkpoints with pending nodes."),
    C::template method<&checkpoint_delete>("delete",
                                           "delete($self, checkpoint_id)\n--\n\n"
                                           "Delete a checkpoint by ID."),
    C::template method<&checkpoint_gc>("gc",
                                       "gc($self, max_age_secs)\n--\n\n"
                                       "Garbage-collect checkpoints older than `max_age_secs`.\n"
                                       "Returns the number of checkpoints deleted."),
};

// --- execution stores ---------------------------------------------------------------

struct ExecutionStoreValue {
    std::shared_ptr<core::ExecutionStore> store;
    async::SharedRuntime runtime;
};

inline PyObject* execution_record(const ExecutionStoreValue& v, const CallArgs& call) {
    static const char* const name[] = {"record"};
    PyObject* arg = single_argument("record", name, call);
    if (arg == nullptr) return nullptr;
    std::optional<core::ExecutionRecord> record = record_argument<ExecutionRecordClass>(arg, "record");
    if (!record) return nullptr;
    return store_result(run_on(v.runtime, v.store, v.store->record(std::move(*record))), none);
}

inline PyObject* execution_get(const ExecutionStoreValue& v, const CallArgs& call) {
    static const char* const name[] = {"run_id"};
    PyObject* arg = single_argument("get", name, call);
    if (arg == nullptr) return nullptr;
    std::optional<std::string> run_id = str_argument(arg, "run_id");
    if (!run_id) return nullptr;
    return store_result(run_on(v.runtime, v.store, v.store->get(std::move(*run_id))), OptionalOf<record_object>{});
}

inline PyObject* execution_search(const ExecutionStoreValue& v, const CallArgs& call) {
    static const char* const name[] = {"query"};
    PyObject* arg = single_argument("search", name, call);
    if (arg == nullptr) return nullptr;
    std::optional<core::ExecutionQuery> query = record_argument<ExecutionQueryClass>(arg, "query");
    if (!query) return nullptr;
    return store_result(run_on(v.runtime, v.store, v.store->search(std::move(*query))), ListOf<record_object>{});
}

inline PyObject* execution_list_recent(const ExecutionStoreValue& v, const CallArgs& call) {
    static const char* const name[] = {"limit"};
    PyObject* arg = single_argument("list_recent", name, call);
    if (arg == nullptr) return nullptr;
    std::optional<std::uint64_t> limit = u64_argument(arg, "limit");
    if (!limit) return nullptr;
    return store_result(run_on(v.runtime, v.store, v.store->list_recent(*limit)), ListOf<record_object>{});
}

inline PyObject* execution_delete(const ExecutionStoreValue& v, const CallArgs& call) {
    static const char* const name[] = {"run_id"};
    PyObject* arg = single_argument("delete", name, call);
    if (arg == nullptr) return nullptr;
    std::optional<std::string> run_id = str_argument(arg, "run_id");
    if (!run_id) return nullptr;
    return store_result(run_on(v.runtime, v.store, v.store->remove(std::move(*run_id))),
                        [](bool removed) { return PyBool_FromLong(removed ? 1 : 0); });
}

template <class C>
inline const ClassItem execution_items[] = {
    C::template method<&execution_record>("record",
                                          "record($self, record)\n--\n\n"
                                          "Record a new execution or update an existing one."),
    C::template method<&execution_get>("get",
                                       "get($self, run_id)\n--\n\n"
                                       "Get an execution record by run ID. Returns None if not found."),
    C::template method<&execution_search>("search",
                                          "search($self, query)\n--\n\n"
                                          "Search execution records matching a query."),
    C::template method<&execution_list_recent>("list_recent",
                                               "list_recent($self, limit)\n--\n\n"
                                               "List the most recent execution records."),
    C::template method<&execution_delete>("delete",
                                          "delete($self, run_id)\n--\n\n"
                                          "Delete an execution record. Returns True if found."),
};

// --- dead-letter queues --------------------------------------------------------------

struct DlqValue {
    std::shared_ptr<core::dlq::DeadLetterQueue> queue;
    async::SharedRuntime runtime;
};

inline PyObject* dlq_push(const DlqValue& v, const CallArgs& call) {
    static const char* const name[] = {"entry"};
    PyObject* arg = single_argument("push", name, call);
    if (arg == nullptr) return nullptr;
    std::optional<core::DeadLetterEntry> entry = record_argument<DeadLetterEntryClass>(arg, "entry");
    if (!entry) return nullptr;
    return store_result(run_on(v.runtime, v.queue, v.queue->push(std::move(*entry))), none);
}

inline PyObject* dlq_pop(const DlqValue& v) {
    return store_result(run_on(v.runtime, v.queue, v.queue->pop()), OptionalOf<entry_object>{});
}

inline PyObject* dlq_peek_named(const DlqValue& v, const CallArgs& call, const char* function) {
    static const char* const name[] = {"limit"};
    PyObject* arg = single_argument(function, name, call);
    if (arg == nullptr) return nullptr;
    std::optional<std::uint64_t> limit = u64_argument(arg, "limit");
    if (!limit) return nullptr;
    return store_result(run_on(v.runtime, v.queue, v.queue->peek(static_cast<std::size_t>(*limit))),
                        ListOf<entry_object>{});
}
inline PyObject* dlq_peek(const DlqValue& v, const CallArgs& call) { return dlq_peek_named(v, call, "peek"); }
inline PyObject* dlq_list(const DlqValue& v, const CallArgs& call) { return dlq_peek_named(v, call, "list"); }

inline PyObject* dlq_len(const DlqValue& v) {
    return store_result(run_on(v.runtime, v.queue, v.queue->len()), [](std::size_t n) { return PyLong_FromSize_t(n); });
}

inline PyObject* dlq_is_empty(const DlqValue& v) {
    return store_result(run_on(v.runtime, v.queue, v.queue->is_empty()),
                        [](bool empty) { return PyBool_FromLong(empty ? 1 : 0); });
}

inline PyObject* dlq_remove(const DlqValue& v, const CallArgs& call) {
    static const char* const name[] = {"id"};
    PyObject* arg = single_argument("remove", name, call);
    if (arg == nullptr) return nullptr;
    std::optional<std::string> id = str_argument(arg, "id");
    if (!id) return nullptr;
    return store_result(run_on(v.runtime, v.queue, v.queue->remove(std::move(*id))), OptionalOf<entry_object>{});
}

template <class C>
inline const ClassItem dlq_push_item =
    C::template method<&dlq_push>("push", "push($self, entry)\n--\n\nPush a failed execution entry onto the queue.");
template <class C>
inline const ClassItem dlq_pop_item =
    C::template method<&dlq_pop>("pop", "pop($self)\n--\n\nPop the oldest entry. Returns None if empty.");
template <class C>
inline const ClassItem dlq_peek_item = C::template method<&dlq_peek>(
    "peek", "peek($self, limit)\n--\n\nPeek at up to ``limit`` entries without removing them.");
template <class C>
inline const ClassItem dlq_len_item =
    C::template method<&dlq_len>("len", "len($self)\n--\n\nReturns the number of entries in the queue.");
template <class C>
inline const ClassItem dlq_is_empty_item =
    C::template method<&dlq_is_empty>("is_empty", "is_empty($self)\n--\n\nReturns True if the queue is empty.");
template <class C>
inline const ClassItem dlq_remove_item = C::template method<&dlq_remove>(
    "remove", "remove($self, id)\n--\n\nRemove an entry by its ID. Returns None if not found.");

}  // namespace vantiro::py::store_methods
