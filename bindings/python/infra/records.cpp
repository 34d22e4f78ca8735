// The enumeration and record classes of durable execution: CheckpointPolicy,
// ExecutionStatus, ExecutionRecord, WorkflowCheckpoint, DeadLetterEntry, and
// the ExecutionQuery value that searches take.
#include <Python.h>

#include <fmt/format.h>

#include "base/time/time_text.hpp"
#include "core/stores/dlq/dead_letter_queue.hpp"
#include "python/convert/value.hpp"
#include "python/infra/records.hpp"
#include "python/infra/support.hpp"
#include "python/plumbing/arguments.hpp"
#include "python/plumbing/record_forms.hpp"
#include "python/plumbing/registration.hpp"

namespace vantiro::py {
namespace {

// --- texts of the two enumerations ---------------------------------------------

std::optional<core::ExecutionStatus> status_from_text(std::string_view text) {
    // Each status has two accepted spellings, lowercase and capitalised, and the comparison is
    // otherwise exact, so "failed" and "Failed" both match while "FAILED" or " failed" do not. The
    // capitalised form is the one status_text produces, so a name read from a getter can be passed
    // back in.
    struct Name {
        std::string_view lower, upper;
        core::ExecutionStatus status;
    };
    // The views point at string literals, so the table is a compile-time constant and a lookup
    // allocates nothing.
    static constexpr Name names[] = {
        {"running", "Running", core::ExecutionStatus::Running},
        {"completed", "Completed", core::ExecutionStatus::Completed},
        {"failed", "Failed", core::ExecutionStatus::Failed},
        {"cancelled", "Cancelled", core::ExecutionStatus::Cancelled},
    };
    for (const Name& name : names) {
        if (text == name.lower || text == name.upper) return name.status;
    }
    // No Python exception is set on this path. The caller has to raise one itself, and each words
    // it differently: status_new lists the choices, while record_new and query_with_status say
    // "invalid status".
    return std::nullopt;
}

// The result is a view of a literal, so it stays valid for as long as the caller wants it. The
// names must stay equal to the capitalised column of status_from_text, or text shown to Python
// would no longer be accepted back.
std::string_view status_text(core::ExecutionStatus status) {
    switch (status) {
        case core::ExecutionStatus::Running: return "Running";
        case core::ExecutionStatus::Completed: return "Completed";
        case core::ExecutionStatus::Failed: return "Failed";
        case core::ExecutionStatus::Cancelled: return "Cancelled";
    }
    // Reached only by a value that matches none of the four cases. Without it such a value would
    // run off the end of a function that returns a value, which is undefined behaviour.
    return "Running";
}

// --- CheckpointPolicy ------------------------------------------------------------

enum class CheckpointPolicyKind : std::uint8_t { Never, PerLevel, PerNode };
// The position of each text is the numeric value of its enumerator: Never is 0, PerLevel 1 and
// PerNode 2. policy_new turns an index into an enumerator and policy_text does the reverse, so
// reordering one list without the other would swap policies silently.
constexpr std::string_view kPolicyTexts[] = {"never", "per_level", "per_node"};

// Gives the enumeration a value type of its own for ClassDef. The defaulted equality compares
// kind, the only field.
struct CheckpointPolicyValue {
    CheckpointPolicyKind kind = CheckpointPolicyKind::Never;
    friend bool operator==(const CheckpointPolicyValue&, const CheckpointPolicyValue&) = default;
};
// The spec is only declared here, because its definition near the end of the file names the
// argument list and slot table that come after this class.
struct CheckpointPolicyClass : ClassDef<CheckpointPolicyClass, CheckpointPolicyValue> {
    static const ClassSpec spec;
};

// The enumerator is used directly as an index with no range check, so kind must hold one of the
// three declared values.
std::string_view policy_text(const CheckpointPolicyValue& v) { return kPolicyTexts[static_cast<int>(v.kind)]; }

// The same constant serves policy_new when it parses a call and the class spec as
// constructor_arguments, so the parsed signature and the published one cannot drift apart.
constexpr auto policy_new_arguments = arguments("CheckpointPolicy", "kind");

// An empty result means that construction failed, and CPython expects an exception to be set by
// then. That is why the unknown-name path raises ValueError before it returns.
std::optional<CheckpointPolicyValue> policy_new(const CallArgs& call) {
    std::optional<std::string> kind = str_argument(policy_new_arguments, call);
    if (!kind) return std::nullopt;
    // The bound 3 is the length of kPolicyTexts, so a new policy needs the enumerator, the text
    // and this bound changed together. For "per_level" the match comes at i = 1, which casts to
    // PerLevel. Only the lowercase texts match here, unlike the status names, which have two
    // spellings.
    for (int i = 0; i < 3; ++i) {
        if (*kind == kPolicyTexts[i]) return CheckpointPolicyValue{static_cast<CheckpointPolicyKind>(i)};
    }
    // The rejected text is passed through quoted, so an empty or blank name is still visible in
    // the message.
    raise_error(PyExc_ValueError,
                fmt::format("checkpoint policy must be 'never', 'per_level', or 'per_node', got {}", quoted(*kind)));
    return std::nullopt;
}

PyObject* policy_str(const CheckpointPolicyValue& v) { return py_text(policy_text(v)); }
// Wraps the same text that str() gives in the class name, so the value shown inside the
// parentheses is one that policy_new accepts.
PyObject* policy_repr(const CheckpointPolicyValue& v) {
    return py_text(fmt::format("CheckpointPolicy({})", quoted(policy_text(v))));
}

// The policy has no getter; Python reads its name through str(), which is why the spec below
// passes an empty item list beside these slots.
const PyType_Slot policy_slots[] = {
    CheckpointPolicyClass::constructor<&policy_new>(),
    CheckpointPolicyClass::unary_slot<Py_tp_str, &policy_str>(),
    CheckpointPolicyClass::unary_slot<Py_tp_repr, &policy_repr>(),
    CheckpointPolicyClass::richcompare_slot<&value_richcompare<CheckpointPolicyClass>>(),
};

// --- ExecutionStatus -------------------------------------------------------------

struct ExecutionStatusValue {
    // The initialiser matters only for a default-constructed value; status_new fills the field
    // from the matched name.
    core::ExecutionStatus status = core::ExecutionStatus::Running;
    friend bool operator==(const ExecutionStatusValue&, const ExecutionStatusValue&) = default;
};
// Stays in the unnamed namespace, so other source files can reach it only through
// add_execution_status_class at the end of this file.
struct ExecutionStatusClass : ClassDef<ExecutionStatusClass, ExecutionStatusValue> {
    static const ClassSpec spec;
};

constexpr auto status_new_arguments = arguments("ExecutionStatus", "kind");

// Both spellings lead to the same enumerator, so ExecutionStatus("failed") and
// ExecutionStatus("Failed") hold equal values, and the spelling that was passed is not kept.
std::optional<ExecutionStatusValue> status_new(const CallArgs& call) {
    std::optional<std::string> kind = str_argument(status_new_arguments, call);
    if (!kind) return std::nullopt;
    if (auto status = status_from_text(*kind)) return ExecutionStatusValue{*status};
    // The message lists the lowercase names only; the capitalised ones pass status_from_text as
    // well and never get here.
    raise_error(PyExc_ValueError,
                fmt::format("execution status must be 'running', 'completed', 'failed', or 'cancelled', got {}",
                            quoted(*kind)));
    return std::nullopt;
}

// Also fills the Py_tp_str slot below, so str(status) and status.kind give the same capitalised
// name, for example "Failed" for a status made from "failed".
PyObject* status_kind(const ExecutionStatusValue& v) { return py_text(status_text(v.status)); }
// Shows the capitalised name, which the constructor accepts as well as the lowercase one.
PyObject* status_repr(const ExecutionStatusValue& v) {
    return py_text(fmt::format("ExecutionStatus({})", quoted(status_text(v.status))));
}

const ClassItem status_items[] = {
    ExecutionStatusClass::getter<&status_kind>("kind", "The status name: Running, Completed, Failed or Cancelled."),
};
const PyType_Slot status_slots[] = {
    ExecutionStatusClass::constructor<&status_new>(),
    ExecutionStatusClass::unary_slot<Py_tp_str, &status_kind>(),
    ExecutionStatusClass::unary_slot<Py_tp_repr, &status_repr>(),
    ExecutionStatusClass::richcompare_slot<&value_richcompare<ExecutionStatusClass>>(),
};

// --- ExecutionRecord -------------------------------------------------------------

constexpr auto record_new_arguments = arguments("ExecutionRecord", "run_id", "workflow_hash", "status", "node_count");

// Converts the arguments from left to right and stops at the first that fails, so one exception is
// reported per call. Only identity, status and node count come from Python; completed_at,
// duration_us, error and metadata keep the defaults of core::ExecutionRecord, even when the status
// passed is "completed".
std::optional<core::ExecutionRecord> record_new(const CallArgs& call) {
    // Left uninitialised and read only after extract_arguments has succeeded. Its length must
    // equal the number of names in record_new_arguments.
    PyObject* args[4];
    if (!extract_arguments(record_new_arguments, call, args)) return std::nullopt;
    std::optional<std::string> run_id = str_argument(args[0], "run_id");
    if (!run_id) return std::nullopt;
    std::optional<std::string> workflow_hash = str_argument(args[1], "workflow_hash");
    if (!workflow_hash) return std::nullopt;
    std::optional<std::string> status_name = str_argument(args[2], "status");
    if (!status_name) return std::nullopt;
    std::optional<std::uint64_t> node_count = u64_argument(args[3], "node_count");
    if (!node_count) return std::nullopt;
    // The status name is looked up only after all four conversions, so a node_count that fails to
    // convert is reported ahead of an unknown status name.
    std::optional<core::ExecutionStatus> status = status_from_text(*status_name);
    if (!status) {
        raise_error(PyExc_ValueError, fmt::format("invalid status: {}", quoted(*status_name)));
        return std::nullopt;
    }
    core::ExecutionRecord record;
    record.run_id = std::move(*run_id);
    record.workflow_hash = std::move(*workflow_hash);
    record.status = *status;
    // The start time is the moment of construction, taken from the clock in UTC. Python cannot
    // pass one, so a record built later for an older run carries the later time.
    record.started_at = base::utc_now_iso8601();
    record.node_count = *node_count;
    return record;
}

PyObject* record_run_id(const core::ExecutionRecord& r) { return py_text(r.run_id); }
PyObject* record_workflow_hash(const core::ExecutionRecord& r) { return py_text(r.workflow_hash); }
// Returns plain text and not an ExecutionStatus object, so Python code compares it with a string
// such as "Failed".
PyObject* record_status(const core::ExecutionRecord& r) { return py_text(status_text(r.status)); }
PyObject* record_started_at(const core::ExecutionRecord& r) { return py_text(r.started_at); }
PyObject* record_completed_at(const core::ExecutionRecord& r) { return py_optional_text(r.completed_at); }
// The test is for presence and not for the number, so a recorded duration of 0 comes back as the
// integer 0 and only a missing one as None. Py_NewRef is needed because the caller receives an
// owned reference in either case.
PyObject* record_duration_us(const core::ExecutionRecord& r) {
    return r.duration_us ? PyLong_FromUnsignedLongLong(*r.duration_us) : Py_NewRef(Py_None);
}
PyObject* record_node_count(const core::ExecutionRecord& r) { return PyLong_FromUnsignedLongLong(r.node_count); }
PyObject* record_error(const core::ExecutionRecord& r) { return py_optional_text(r.error); }
// Builds a new dict on each access, so changes that Python makes to it do not reach the record. A
// record without metadata gives an empty dict, not None.
PyObject* record_metadata(const core::ExecutionRecord& r) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [key, value] : r.metadata) {
        PyRef k = PyRef::steal(py_text(key));
        PyRef v = PyRef::steal(py_text(value));
        // The null checks must come first, since PyDict_SetItem may not be given a null key or
        // value. It takes references of its own, so k and v still release theirs at the end of
        // each pass. On failure the half-filled dict is dropped with its PyRef.
        if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) != 0) return nullptr;
    }
    // Gives up ownership so that the caller receives the one reference; returning dict.get() would
    // hand out an object that the destructor is about to release.
    return dict.release();
}
// Leaves out the hash, times, error and metadata, so two different records can print the same
// text.
PyObject* record_repr(const core::ExecutionRecord& r) {
    return py_text(fmt::format("ExecutionRecord(run_id={}, status={}, nodes={})", quoted(r.run_id),
                               quoted(status_text(r.status)), r.node_count));
}

const ClassItem record_items[] = {
    ExecutionRecordClass::getter<&record_run_id>("run_id", "The unique run ID."),
    ExecutionRecordClass::getter<&record_workflow_hash>("workflow_hash", "The workflow definition hash."),
    ExecutionRecordClass::getter<&record_status>("status", "The execution status name."),
    ExecutionRecordClass::getter<&record_started_at>("started_at", "ISO 8601 start time (UTC)."),
    ExecutionRecordClass::getter<&record_completed_at>("completed_at", "ISO 8601 completion time, or None."),
    ExecutionRecordClass::getter<&record_duration_us>("duration_us", "Duration in microseconds, or None."),
    ExecutionRecordClass::getter<&record_node_count>("node_count", "Number of nodes in the workflow."),
    ExecutionRecordClass::getter<&record_error>("error", "The error message, or None."),
    ExecutionRecordClass::getter<&record_metadata>("metadata", "Metadata as a dict of str to str."),
};
// No comparison slot is listed, in contrast to the two enumeration classes above.
const PyType_Slot record_slots[] = {
    ExecutionRecordClass::constructor<&record_new>(),
    ExecutionRecordClass::unary_slot<Py_tp_repr, &record_repr>(),
};

// --- WorkflowCheckpoint ------------------------------------------------------------

constexpr auto checkpoint_new_arguments = arguments("WorkflowCheckpoint", "run_id", "workflow_hash");

// Python supplies just the two identifying texts. The checkpoint ID, version, creation time and
// node lists are not parameters, so what a new object shows for them is decided by
// WorkflowCheckpoint::create.
std::optional<core::WorkflowCheckpoint> checkpoint_new(const CallArgs& call) {
    PyObject* args[2];
    if (!extract_arguments(checkpoint_new_arguments, call, args)) return std::nullopt;
    std::optional<std::string> run_id = str_argument(args[0], "run_id");
    if (!run_id) return std::nullopt;
    std::optional<std::string> workflow_hash = str_argument(args[1], "workflow_hash");
    if (!workflow_hash) return std::nullopt;
    // The two strings are locals that are not read again, so they are moved instead of copied.
    return core::WorkflowCheckpoint::create(std::move(*run_id), std::move(*workflow_hash));
}

PyObject* checkpoint_id(const core::WorkflowCheckpoint& c) { return py_text(c.checkpoint_id); }
PyObject* checkpoint_run_id(const core::WorkflowCheckpoint& c) { return py_text(c.run_id); }
PyObject* checkpoint_workflow_hash(const core::WorkflowCheckpoint& c) { return py_text(c.workflow_hash); }
PyObject* checkpoint_current_level(const core::WorkflowCheckpoint& c) {
    return PyLong_FromUnsignedLongLong(c.current_level);
}
PyObject* checkpoint_version(const core::WorkflowCheckpoint& c) { return PyLong_FromUnsignedLong(c.version); }
PyObject* checkpoint_created_at(const core::WorkflowCheckpoint& c) { return py_text(c.created_at); }
// Returns a list built from the stored IDs for this access, so editing it in Python leaves the
// checkpoint as it was.
PyObject* checkpoint_pending(const core::WorkflowCheckpoint& c) { return py_text_list(c.pending_node_ids); }
// Makes two levels of dict: the outer key is a node ID and its value is the dict of that node's
// outputs, as in {"load": {"rows": 3}}. Both levels are built again on each access.
PyObject* checkpoint_completed(const core::WorkflowCheckpoint& c) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [node_id, outputs] : c.completed_nodes) {
        PyRef k = PyRef::steal(py_text(node_id));
        PyRef v = PyRef::steal(value_map_to_py_dict(outputs));
        // A failed conversion of one node abandons the whole result, so Python sees an exception
        // and never a dict with some nodes left out.
        if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) != 0) return nullptr;
    }
    return dict.release();
}
// Prints how many nodes are completed and pending instead of their contents, which keeps the text
// short however large the outputs are.
PyObject* checkpoint_repr(const core::WorkflowCheckpoint& c) {
    return py_text(fmt::format("WorkflowCheckpoint(run_id={}, level={}, completed={}, pending={})",
                               quoted(c.run_id), c.current_level, c.completed_nodes.size(),
                               c.pending_node_ids.size()));
}

const ClassItem checkpoint_items[] = {
    WorkflowCheckpointClass::getter<&checkpoint_id>("checkpoint_id", "The checkpoint ID (UUID)."),
    WorkflowCheckpointClass::getter<&checkpoint_run_id>("run_id", "The workflow run ID."),
    WorkflowCheckpointClass::getter<&checkpoint_workflow_hash>("workflow_hash", "The workflow definition hash."),
    WorkflowCheckpointClass::getter<&checkpoint_current_level>("current_level", "The current execution level."),
    WorkflowCheckpointClass::getter<&checkpoint_version>("version", "The schema version."),
    WorkflowCheckpointClass::getter<&checkpoint_created_at>(
        "created_at", "ISO 8601 timestamp of when the checkpoint was created."),
    WorkflowCheckpointClass::getter<&checkpoint_pending>("pending_node_ids", "Node IDs that are still pending."),
    WorkflowCheckpointClass::getter<&checkpoint_completed>("completed_nodes",
                                                           "Completed node outputs as a dict of dicts."),
};
const PyType_Slot checkpoint_slots[] = {
    WorkflowCheckpointClass::constructor<&checkpoint_new>(),
    WorkflowCheckpointClass::unary_slot<Py_tp_repr, &checkpoint_repr>(),
};

// --- DeadLetterEntry ---------------------------------------------------------------

constexpr auto entry_new_arguments = arguments("DeadLetterEntry", "run_id", "workflow_hash", "error");

// Takes the three texts that describe the failure. The entry ID, failure time and retry count
// cannot be passed in; they come with the entry that make_dead_letter_entry returns.
std::optional<core::DeadLetterEntry> entry_new(const CallArgs& call) {
    PyObject* args[3];
    if (!extract_arguments(entry_new_arguments, call, args)) return std::nullopt;
    std::optional<std::string> run_id = str_argument(args[0], "run_id");
    if (!run_id) return std::nullopt;
    std::optional<std::string> workflow_hash = str_argument(args[1], "workflow_hash");
    if (!workflow_hash) return std::nullopt;
    std::optional<std::string> error = str_argument(args[2], "error");
    if (!error) return std::nullopt;
    return core::dlq::make_dead_letter_entry(std::move(*run_id), std::move(*workflow_hash), std::move(*error));
}

PyObject* entry_id(const core::DeadLetterEntry& e) { return py_text(e.id); }
PyObject* entry_run_id(const core::DeadLetterEntry& e) { return py_text(e.run_id); }
PyObject* entry_workflow_hash(const core::DeadLetterEntry& e) { return py_text(e.workflow_hash); }
PyObject* entry_error(const core::DeadLetterEntry& e) { return py_text(e.error); }
PyObject* entry_failed_at(const core::DeadLetterEntry& e) { return py_text(e.failed_at); }
PyObject* entry_retry_count(const core::DeadLetterEntry& e) { return PyLong_FromUnsignedLong(e.retry_count); }
// The error text is included whole, so the length of the repr follows the length of the message.
PyObject* entry_repr(const core::DeadLetterEntry& e) {
    return py_text(fmt::format("DeadLetterEntry(run_id={}, error={}, retries={})", quoted(e.run_id),
                               quoted(e.error), e.retry_count));
}

const ClassItem entry_items[] = {
    DeadLetterEntryClass::getter<&entry_id>("id", "The entry ID (empty until queued)."),
    DeadLetterEntryClass::getter<&entry_run_id>("run_id", "The run ID of the failed execution."),
    DeadLetterEntryClass::getter<&entry_workflow_hash>("workflow_hash", "The workflow definition hash."),
    DeadLetterEntryClass::getter<&entry_error>("error", "The error message."),
    DeadLetterEntryClass::getter<&entry_failed_at>("failed_at", "ISO 8601 time of the failure (UTC)."),
    DeadLetterEntryClass::getter<&entry_retry_count>("retry_count", "Number of retries so far."),
};
const PyType_Slot entry_slots[] = {
    DeadLetterEntryClass::constructor<&entry_new>(),
    DeadLetterEntryClass::unary_slot<Py_tp_repr, &entry_repr>(),
};

// --- ExecutionQuery ----------------------------------------------------------------

using core::ExecutionQuery;

// Built from the name alone, so the constructor has no parameters; filters are added afterwards
// through the with_ methods.
constexpr ArgumentSpec query_new_arguments{"ExecutionQuery"};

// There is nothing to store, hence the empty output list, but extract_arguments is still called
// because its result decides whether the call is accepted.
std::optional<ExecutionQuery> query_new(const CallArgs& call) {
    if (!extract_arguments(query_new_arguments, call, {})) return std::nullopt;
    return ExecutionQuery{};
}

// A copy of the query with one text field set by `set`.
template <class Set>
PyObject* query_with_text(const ExecutionQuery& q, const CallArgs& call, const ArgumentSpec& spec, Set set) {
    // Conversion happens before the copy is made, so an argument of the wrong type costs no copy
    // and leaves nothing to undo.
    std::optional<std::string> text = str_argument(spec, call);
    if (!text) return nullptr;
    // The source query is never written to. After base = ExecutionQuery() and a =
    // base.with_status("failed"), base still has no status filter and can be the start of another
    // chain.
    ExecutionQuery copy = q;
    // A setter that returns false must already have raised a Python exception, because the null
    // returned here adds none of its own.
    if (!set(copy, std::move(*text))) return nullptr;
    return ExecutionQueryClass::wrap(std::move(copy));
}

constexpr auto query_with_status_arguments = arguments("with_status", "status");

// The only text filter whose value is checked at this point: the name must be one that
// status_from_text knows, in either spelling.
PyObject* query_with_status(const ExecutionQuery& q, const CallArgs& call) {
    return query_with_text(q, call, query_with_status_arguments, [](ExecutionQuery& copy, std::string text) {
        std::optional<core::ExecutionStatus> status = status_from_text(text);
        // The comma operator raises the error first and then yields false, so both return
        // statements of the lambda have type bool, as its deduced return type requires.
        if (!status) return raise_error(PyExc_ValueError, fmt::format("invalid status: {}", text)), false;
        // Replaces any status set earlier in the chain, so
        // with_status("failed").with_status("running") filters on running alone.
        copy.status = *status;
        return true;
    });
}

constexpr auto query_with_since_arguments = arguments("with_since", "since");

// The bound is stored exactly as given; nothing in this function checks that the text is a
// timestamp.
PyObject* query_with_since(const ExecutionQuery& q, const CallArgs& call) {
    return query_with_text(q, call, query_with_since_arguments, [](ExecutionQuery& copy, std::string text) {
        copy.since = std::move(text);
        return true;
    });
}

constexpr auto query_with_until_arguments = arguments("with_until", "until");

// Sets only the upper bound, so it can come before or after with_since in a chain. The two bounds
// are not compared with each other here.
PyObject* query_with_until(const ExecutionQuery& q, const CallArgs& call) {
    return query_with_text(q, call, query_with_until_arguments, [](ExecutionQuery& copy, std::string text) {
        copy.until = std::move(text);
        return true;
    });
}

// The Python parameter is called hash, while the field it fills is workflow_hash.
constexpr auto query_with_workflow_hash_arguments = arguments("with_workflow_hash", "hash");

PyObject* query_with_workflow_hash(const ExecutionQuery& q, const CallArgs& call) {
    return query_with_text(q, call, query_with_workflow_hash_arguments, [](ExecutionQuery& copy, std::string text) {
        copy.workflow_hash = std::move(text);
        return true;
    });
}

constexpr auto query_with_limit_arguments = arguments("with_limit", "limit");

// Repeats the convert, copy, set and wrap steps of query_with_text, because that helper accepts
// only text and the limit is an unsigned 64-bit integer.
PyObject* query_with_limit(const ExecutionQuery& q, const CallArgs& call) {
    PyObject* arg = single_argument(query_with_limit_arguments, call);
    if (arg == nullptr) return nullptr;
    std::optional<std::uint64_t> limit = u64_argument(arg, "limit");
    if (!limit) return nullptr;
    ExecutionQuery copy = q;
    copy.limit = *limit;
    return ExecutionQueryClass::wrap(std::move(copy));
}
// Shows the limit and none of the filters, so ExecutionQuery() and
// ExecutionQuery().with_status("failed") have the same repr.
PyObject* query_repr(const ExecutionQuery& q) { return py_text(fmt::format("ExecutionQuery(limit={})", q.limit)); }

const ClassItem query_items[] = {
    ExecutionQueryClass::method<&query_with_status>(query_with_status_arguments,
                                                    "Filter by execution status."),
    ExecutionQueryClass::method<&query_with_since>(query_with_since_arguments,
                                                   "Filter by start time lower bound (ISO 8601 string)."),
    ExecutionQueryClass::method<&query_with_until>(query_with_until_arguments,
                                                   "Filter by start time upper bound (ISO 8601 string)."),
    ExecutionQueryClass::method<&query_with_limit>(query_with_limit_arguments,
                                                   "Set the maximum number of results."),
    ExecutionQueryClass::method<&query_with_workflow_hash>(query_with_workflow_hash_arguments,
                                                           "Filter by workflow hash."),
};
const PyType_Slot query_slots[] = {
    ExecutionQueryClass::constructor<&query_new>(),
    ExecutionQueryClass::unary_slot<Py_tp_repr, &query_repr>(),
};

}  // namespace

// The specs are defined after the unnamed namespace closes. A static member must be defined in a
// namespace that encloses its class, and vantiro::py encloses both the private classes and those
// declared in records.hpp.
const ClassSpec CheckpointPolicyClass::spec = CheckpointPolicyClass::make_spec({
    .name = "CheckpointPolicy",
    .doc = "Controls when the runtime persists workflow checkpoints.\n\n"
           "Variants: \"never\" (default), \"per_level\", \"per_node\".",
    .constructor_arguments = policy_new_arguments,
    .immutable = true,
    .items = {{}, policy_slots},
});

const ClassSpec ExecutionStatusClass::spec = ExecutionStatusClass::make_spec({
    .name = "ExecutionStatus",
    .doc = "Status of a workflow execution.\n\n"
           "Variants: \"running\", \"completed\", \"failed\", \"cancelled\".",
    .constructor_arguments = status_new_arguments,
    .immutable = true,
    .items = {status_items, status_slots},
});

const ClassSpec ExecutionRecordClass::spec = ExecutionRecordClass::make_spec({
    .name = "ExecutionRecord",
    .doc = "A record of a single workflow execution.\n\n"
           "Args:\n"
           "    run_id: Unique run ID.\n"
           "    workflow_hash: Hash of the workflow definition.\n"
           "    status: Execution status string.\n"
           "    node_count: Number of nodes in the workflow.",
    .constructor_arguments = record_new_arguments,
    .immutable = true,
    .items = {record_items, record_slots},
});

const ClassSpec WorkflowCheckpointClass::spec = WorkflowCheckpointClass::make_spec({
    .name = "WorkflowCheckpoint",
    .doc = "Captured state of a workflow execution at a point in time.\n\n"
           "A checkpoint contains enough information to resume execution from the\n"
           "exact point where it was taken.\n\n"
           "Args:\n"
           "    run_id: The workflow run ID.\n"
           "    workflow_hash: Hash of the workflow definition.",
    .constructor_arguments = checkpoint_new_arguments,
    .immutable = true,
    .items = {checkpoint_items, checkpoint_slots},
});

const ClassSpec DeadLetterEntryClass::spec = DeadLetterEntryClass::make_spec({
    .name = "DeadLetterEntry",
    .doc = "A single entry in the dead letter queue representing a failed execution.\n\n"
           "Args:\n"
           "    run_id: The run ID of the failed execution.\n"
           "    workflow_hash: The workflow definition hash.\n"
           "    error: The error message.",
    .constructor_arguments = entry_new_arguments,
    .immutable = true,
    .items = {entry_items, entry_slots},
});

// Python sees no getters for the filters: the item table holds only the with_ methods.
const ClassSpec ExecutionQueryClass::spec = ExecutionQueryClass::make_spec({
    .name = "ExecutionQuery",
    .doc = "Query parameters for searching execution records.\n\n"
           "All fields are optional filters (logical AND). An empty query matches all.\n\n"
           "Example:\n"
           "    query = ExecutionQuery().with_status(\"failed\").with_limit(10)",
    .constructor_arguments = query_new_arguments,
    .immutable = true,
    .items = {query_items, query_slots},
});

// Registration needs the two enumeration classes, which are private here.
bool add_checkpoint_policy_class(PyObject* module) { return add_class<CheckpointPolicyClass>(module); }
// Lies outside the unnamed namespace so that it has external linkage; registration.cpp declares
// the same signature and calls it.
bool add_execution_status_class(PyObject* module) { return add_class<ExecutionStatusClass>(module); }

}  // namespace vantiro::py
