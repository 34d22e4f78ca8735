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

inline constexpr auto checkpoint_save_arguments = arguments("save", "checkpoint");

inline PyObject* checkpoint_save(const CheckpointStoreValue& v, const CallArgs& call) {
    PyObject* arg = single_argument(checkpoint_save_arguments, call);
    if (arg == nullptr) return nullptr;
    std::optional<core::WorkflowCheckpoint> checkpoint = record_argument<WorkflowCheckpointClass>(arg, "checkpoint");
    if (!checkpoint) return nullptr;
    return store_result(run_on(v.runtime, v.store, v.store->save(std::move(*checkpoint))),
                        [](const std::string& id) { return py_text(id); });
}

inline constexpr auto checkpoint_load_arguments = arguments("load", "checkpoint_id");

inline PyObject* checkpoint_load(const CheckpointStoreValue& v, const CallArgs& call) {
    std::optional<std::string> id = str_argument(checkpoint_load_arguments, call);
    if (!id) return nullptr;
    return store_result(run_on(v.runtime, v.store, v.store->load(std::move(*id))), OptionalOf<checkpoint_object>{});
}

inline constexpr auto checkpoint_load_latest_arguments = arguments("load_latest", "run_id");

inline PyObject* checkpoint_load_latest(const CheckpointStoreValue& v, const CallArgs& call) {
    std::optional<std::string> run_id = str_argument(checkpoint_load_latest_arguments, call);
    if (!run_id) return nullptr;
    return store_result(run_on(v.runtime, v.store, v.store->load_latest(std::move(*run_id))),
                        OptionalOf<checkpoint_object>{});
}

inline PyObject* checkpoint_list_incomplete(const CheckpointStoreValue& v) {
    return store_result(run_on(v.runtime, v.store, v.store->list_incomplete()), ListOf<checkpoint_object>{});
}

inline constexpr auto checkpoint_delete_arguments = arguments("delete", "checkpoint_id");

inline PyObject* checkpoint_delete(const CheckpointStoreValue& v, const CallArgs& call) {
    std::optional<std::string> id = str_argument(checkpoint_delete_arguments, call);
    if (!id) return nullptr;
    return store_result(run_on(v.runtime, v.store, v.store->remove(std::move(*id))), none);
}

inline constexpr auto checkpoint_gc_arguments = arguments("gc", "max_age_secs");

inline PyObject* checkpoint_gc(const CheckpointStoreValue& v, const CallArgs& call) {
    PyObject* arg = single_argument(checkpoint_gc_arguments, call);
    if (arg == nullptr) return nullptr;
    std::optional<std::uint64_t> age = u64_argument(arg, "max_age_secs");
    if (!age) return nullptr;
    return store_result(run_on(v.runtime, v.store, v.store->gc(*age)),
                        [](std::uint64_t n) { return PyLong_FromUnsignedLongLong(n); });
}

template <class C>
inline const ClassItem checkpoint_items[] = {
    C::template method<&checkpoint_save>(checkpoint_save_arguments,
                                         "Persist a checkpoint and return its ID."),
    C::template method<&checkpoint_load>(checkpoint_load_arguments,
                                         "Load a checkpoint by ID. Returns None if not found."),
    C::template method<&checkpoint_load_latest>(checkpoint_load_latest_arguments,
                                                "Load the most recent checkpoint for a run ID."),
    C::template method<&checkpoint_list_incomplete>("list_incomplete",
                                                    "List all checkpoints with pending nodes."),
    C::template method<&checkpoint_delete>(checkpoint_delete_arguments,
                                           "Delete a checkpoint by ID."),
    C::template method<&checkpoint_gc>(checkpoint_gc_arguments,
                                       "Garbage-collect checkpoints older than `max_age_secs`.\n"
                                       "Returns the number of checkpoints deleted."),
};

// --- execution stores ---------------------------------------------------------------

struct ExecutionStoreValue {
    std::shared_ptr<core::ExecutionStore> store;
    async::SharedRuntime runtime;
};

inline constexpr auto execution_record_arguments = arguments("record", "record");

inline PyObject* execution_record(const ExecutionStoreValue& v, const CallArgs& call) {
    PyObject* arg = single_argument(execution_record_arguments, call);
    if (arg == nullptr) return nullptr;
    std::optional<core::ExecutionRecord> record = record_argument<ExecutionRecordClass>(arg, "record");
    if (!record) return nullptr;
    return store_result(run_on(v.runtime, v.store, v.store->record(std::move(*record))), none);
}

inline constexpr auto execution_get_arguments = arguments("get", "run_id");

inline PyObject* execution_get(const ExecutionStoreValue& v, const CallArgs& call) {
    std::optional<std::string> run_id = str_argument(execution_get_arguments, call);
    if (!run_id) return nullptr;
    return store_result(run_on(v.runtime, v.store, v.store->get(std::move(*run_id))), OptionalOf<record_object>{});
}

inline constexpr auto execution_search_arguments = arguments("search", "query");

inline PyObject* execution_search(const ExecutionStoreValue& v, const CallArgs& call) {
    PyObject* arg = single_argument(execution_search_arguments, call);
    if (arg == nullptr) return nullptr;
    std::optional<core::ExecutionQuery> query = record_argument<ExecutionQueryClass>(arg, "query");
    if (!query) return nullptr;
    return store_result(run_on(v.runtime, v.store, v.store->search(std::move(*query))), ListOf<record_object>{});
}

inline constexpr auto execution_list_recent_arguments = arguments("list_recent", "limit");

inline PyObject* execution_list_recent(const ExecutionStoreValue& v, const CallArgs& call) {
    PyObject* arg = single_argument(execution_list_recent_arguments, call);
    if (arg == nullptr) return nullptr;
    std::optional<std::uint64_t> limit = u64_argument(arg, "limit");
    if (!limit) return nullptr;
    return store_result(run_on(v.runtime, v.store, v.store->list_recent(*limit)), ListOf<record_object>{});
}

inline constexpr auto execution_delete_arguments = arguments("delete", "run_id");

inline PyObject* execution_delete(const ExecutionStoreValue& v, const CallArgs& call) {
    std::optional<std::string> run_id = str_argument(execution_delete_arguments, call);
    if (!run_id) return nullptr;
    return store_result(run_on(v.runtime, v.store, v.store->remove(std::move(*run_id))),
                        [](bool removed) { return PyBool_FromLong(removed ? 1 : 0); });
}

template <class C>
inline const ClassItem execution_items[] = {
    C::template method<&execution_record>(execution_record_arguments,
                                          "Record a new execution or update an existing one."),
    C::template method<&execution_get>(execution_get_arguments,
                                       "Get an execution record by run ID. Returns None if not found."),
    C::template method<&execution_search>(execution_search_arguments,
                                          "Search execution records matching a query."),
    C::template method<&execution_list_recent>(execution_list_recent_arguments,
                                               "List the most recent execution records."),
    C::template method<&execution_delete>(execution_delete_arguments,
                                          "Delete an execution record. Returns True if found."),
};

// --- dead-letter queues --------------------------------------------------------------

struct DlqValue {
    std::shared_ptr<core::dlq::DeadLetterQueue> queue;
    async::SharedRuntime runtime;
};

inline constexpr auto dlq_push_arguments = arguments("push", "entry");
inline constexpr auto dlq_peek_arguments = arguments("peek", "limit");
inline constexpr auto dlq_list_arguments = arguments("list", "limit");
inline constexpr auto dlq_remove_arguments = arguments("remove", "id");

inline PyObject* dlq_push(const DlqValue& v, const CallArgs& call) {
    PyObject* arg = single_argument(dlq_push_arguments, call);
    if (arg == nullptr) return nullptr;
    std::optional<core::DeadLetterEntry> entry = record_argument<DeadLetterEntryClass>(arg, "entry");
    if (!entry) return nullptr;
    return store_result(run_on(v.runtime, v.queue, v.queue->push(std::move(*entry))), none);
}

inline PyObject* dlq_pop(const DlqValue& v) {
    return store_result(run_on(v.runtime, v.queue, v.queue->pop()), OptionalOf<entry_object>{});
}

inline PyObject* dlq_peek_named(const DlqValue& v, const CallArgs& call, const ArgumentSpec& spec) {
    PyObject* arg = single_argument(spec, call);
    if (arg == nullptr) return nullptr;
    std::optional<std::uint64_t> limit = u64_argument(arg, "limit");
    if (!limit) return nullptr;
    return store_result(run_on(v.runtime, v.queue, v.queue->peek(static_cast<std::size_t>(*limit))),
                        ListOf<entry_object>{});
}
inline PyObject* dlq_peek(const DlqValue& v, const CallArgs& call) {
    return dlq_peek_named(v, call, dlq_peek_arguments);
}
inline PyObject* dlq_list(const DlqValue& v, const CallArgs& call) {
    return dlq_peek_named(v, call, dlq_list_arguments);
}

inline PyObject* dlq_len(const DlqValue& v) {
    return store_result(run_on(v.runtime, v.queue, v.queue->len()), [](std::size_t n) { return PyLong_FromSize_t(n); });
}

inline PyObject* dlq_is_empty(const DlqValue& v) {
    return store_result(run_on(v.runtime, v.queue, v.queue->is_empty()),
                        [](bool empty) { return PyBool_FromLong(empty ? 1 : 0); });
}

inline PyObject* dlq_remove(const DlqValue& v, const CallArgs& call) {
    std::optional<std::string> id = str_argument(dlq_remove_arguments, call);
    if (!id) return nullptr;
    return store_result(run_on(v.runtime, v.queue, v.queue->remove(std::move(*id))), OptionalOf<entry_object>{});
}

template <class C>
inline const ClassItem dlq_push_item =
    C::template method<&dlq_push>(dlq_push_arguments, "Push a failed execution entry onto the queue.");
template <class C>
inline const ClassItem dlq_pop_item =
    C::template method<&dlq_pop>("pop", "Pop the oldest entry. Returns None if empty.");
template <class C>
inline const ClassItem dlq_peek_item =
    C::template method<&dlq_peek>(dlq_peek_arguments, "Peek at up to ``limit`` entries without removing them.");
template <class C>
inline const ClassItem dlq_len_item =
    C::template method<&dlq_len>("len", "Returns the number of entries in the queue.");
template <class C>
inline const ClassItem dlq_is_empty_item =
    C::template method<&dlq_is_empty>("is_empty", "Returns True if the queue is empty.");
template <class C>
inline const ClassItem dlq_remove_item =
    C::template method<&dlq_remove>(dlq_remove_arguments, "Remove an entry by its ID. Returns None if not found.");

}  // namespace vantiro::py::store_methods
