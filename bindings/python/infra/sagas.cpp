// The saga classes: SagaStepDef, SagaDefinition, SagaStepStatus,
// SagaStepState, SagaStatus, SagaState (value copies of the engine records)
// and InMemorySagaStore, whose methods run on the shared "infra" runtime with
// the interpreter lock released.
#include <Python.h>

#include <memory>

#include <fmt/format.h>

#include "core/stores/in_memory_saga_store.hpp"
#include "python/infra/store_methods.hpp"
#include "python/plumbing/record_forms.hpp"

namespace vantiro::py {
namespace {

using store_methods::none;
using store_methods::store_result;

// The two levels of optional keep failure apart from absence. An empty outer value means the
// conversion failed; a filled outer value with an empty inner one means that None or no argument
// was given. So None gives a present but empty text, "refund" gives a present text, and a failed
// conversion gives nothing at all.
std::optional<std::optional<std::string>> optional_str_argument(PyObject* object, const char* parameter) {
    // The inner type is spelled out on purpose. Returning std::nullopt here would empty the outer
    // optional, and the caller would take a plain None for a failed conversion.
    if (object == nullptr || object == Py_None) return std::optional<std::string>();
    auto text = str_argument(object, parameter);
    if (!text) return std::nullopt;
    return std::optional<std::string>(std::move(*text));
}

// "Some(\"x\")" or "None", as reprs show optional texts.
std::string optional_quoted(const std::optional<std::string>& text) {
    // An empty but present text prints as Some with empty quotes, so it can be told apart from
    // None.
    return text ? fmt::format("Some({})", quoted(*text)) : std::string("None");
}

// --- SagaStepDef ------------------------------------------------------------------

struct SagaStepDefClass : ClassDef<SagaStepDefClass, core::SagaStepDef> {
    // Declared here and defined after the unnamed namespace, once the argument list and the tables
    // that it names exist.
    static const ClassSpec spec;
};

// The second parameter has a default, so SagaStepDef("charge_card") is a complete call.
// optional_str_argument treats a null pointer and None alike, which covers both an omitted action
// and an explicit None.
constexpr auto step_def_arguments = arguments("SagaStepDef", "step_name", Parameter{"compensation_action", "None"});

// An empty result means that construction failed. The name is converted before the action, so when
// both are bad the name is the one reported.
std::optional<core::SagaStepDef> step_def_new(const CallArgs& call) {
    PyObject* args[2];
    if (!extract_arguments(step_def_arguments, call, args)) return std::nullopt;
    auto name = str_argument(args[0], "step_name");
    if (!name) return std::nullopt;
    auto action = optional_str_argument(args[1], "compensation_action");
    // Tests only the outer optional. An action of None has a filled outer value and passes,
    // leaving the step without a compensation.
    if (!action) return std::nullopt;
    // Aggregate initialisation follows the declaration order of the members, so the name must come
    // first and the action second.
    return core::SagaStepDef{std::move(*name), std::move(*action)};
}
PyObject* step_def_name(const core::SagaStepDef& v) { return py_text(v.step_name); }
// A step without an action gives None here, the same value that the constructor accepts for it.
PyObject* step_def_action(const core::SagaStepDef& v) { return py_optional_text(v.compensation_action); }
PyObject* step_def_repr(const core::SagaStepDef& v) {
    return py_text(fmt::format("SagaStepDef(step_name={}, compensation_action={})", quoted(v.step_name),
                               optional_quoted(v.compensation_action)));
}

const ClassItem step_def_items[] = {
    SagaStepDefClass::getter<&step_def_name>("step_name", "The step name."),
    SagaStepDefClass::getter<&step_def_action>("compensation_action", "The optional compensation action name."),
};
const PyType_Slot step_def_slots[] = {
    SagaStepDefClass::constructor<&step_def_new>(),
    SagaStepDefClass::unary_slot<Py_tp_repr, &step_def_repr>(),
    SagaStepDefClass::unary_slot<Py_tp_str, &step_def_repr>(),
};

// --- SagaDefinition -----------------------------------------------------------------

struct SagaDefinitionClass : ClassDef<SagaDefinitionClass, core::SagaDefinition> {
    static const ClassSpec spec;
};

// Takes a Python sequence of SagaStepDef objects and copies each element, so changing the list
// afterwards does not affect the definition. Text is refused first because a str is a sequence
// too: "ab" would fail only at its first character, and an empty str would pass as a list of no
// steps.
std::optional<std::vector<core::SagaStepDef>> steps_argument(PyObject* object) {
    if (PyUnicode_Check(object)) {
        raise_error(PyExc_TypeError, "Can't extract `str` to `Vec`");
        // The comma operator runs note_argument for its effect on the exception already raised,
        // then returns the empty result. The same form is used on the other failure paths of this
        // function.
        return note_argument("steps"), std::nullopt;
    }
    // PySequence_Check is false for dicts, sets and generators, so these are refused although they
    // can be iterated. Lists and tuples pass.
    if (!PySequence_Check(object)) {
        raise_not_instance(object, "Sequence");
        return note_argument("steps"), std::nullopt;
    }
    std::vector<core::SagaStepDef> steps;
    // The length is only a hint for reserving memory; the iteration below decides how many steps
    // there are.
    const Py_ssize_t n = PySequence_Size(object);
    if (n < 0) {
        // A sequence whose length cannot be read is still accepted. Its exception must be cleared,
        // because the PyErr_Occurred test after the loop would otherwise report a good iteration
        // as failed.
        PyErr_Clear();
    } else {
        steps.reserve(static_cast<std::size_t>(n));
    }
    PyRef iterator = PyRef::steal(PyObject_GetIter(object));
    if (!iterator) return note_argument("steps"), std::nullopt;
    // PyIter_Next returns a new reference, which PyRef releases at the end of each pass, so the
    // element has to be copied out before then. Null ends the loop both when the items run out and
    // when the iterator raises.
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        // An element that is not a SagaStepDef ends the whole conversion; the steps collected so
        // far are discarded with the vector.
        auto step = SagaStepDefClass::copy_out(item.get());
        if (!step) return note_argument("steps"), std::nullopt;
        steps.push_back(std::move(*step));
    }
    // Separates the two meanings of the null that ended the loop: a pending exception means that
    // the iterator failed, and without this test a truncated list of steps would be accepted as
    // complete.
    if (PyErr_Occurred()) return note_argument("steps"), std::nullopt;
    return steps;
}

constexpr auto definition_arguments = arguments("SagaDefinition", "saga_id", "workflow_run_id", "steps");

// Converts saga_id, workflow_run_id and steps in that order and stops at the first failure. An
// empty list of steps gets through, as steps_argument returns an empty vector for it, and no check
// for repeated step names is made here.
std::optional<core::SagaDefinition> definition_new(const CallArgs& call) {
    PyObject* args[3];
    if (!extract_arguments(definition_arguments, call, args)) return std::nullopt;
    auto saga_id = str_argument(args[0], "saga_id");
    if (!saga_id) return std::nullopt;
    auto run_id = str_argument(args[1], "workflow_run_id");
    if (!run_id) return std::nullopt;
    auto steps = steps_argument(args[2]);
    if (!steps) return std::nullopt;
    // The order of the initialisers must follow the member order of core::SagaDefinition. The
    // first two are both strings, so exchanging them would still compile.
    return core::SagaDefinition{std::move(*saga_id), std::move(*run_id), std::move(*steps)};
}
PyObject* definition_saga_id(const core::SagaDefinition& v) { return py_text(v.saga_id); }
PyObject* definition_run_id(const core::SagaDefinition& v) { return py_text(v.workflow_run_id); }
// Builds a new list with a copy of each step on every access, so appending to definition.steps in
// Python does not change the definition.
PyObject* definition_steps(const core::SagaDefinition& v) {
    return py_list_of(v.steps, [](const core::SagaStepDef& s) { return SagaStepDefClass::wrap(s); });
}
// Shows the number of steps and not the steps themselves.
PyObject* definition_repr(const core::SagaDefinition& v) {
    return py_text(fmt::format("SagaDefinition(saga_id={}, workflow_run_id={}, steps={})", quoted(v.saga_id),
                               quoted(v.workflow_run_id), v.steps.size()));
}

const ClassItem definition_items[] = {
    SagaDefinitionClass::getter<&definition_saga_id>("saga_id", "The saga ID."),
    SagaDefinitionClass::getter<&definition_run_id>("workflow_run_id", "The workflow run ID."),
    SagaDefinitionClass::getter<&definition_steps>("steps", "The ordered list of step definitions."),
};
const PyType_Slot definition_slots[] = {
    SagaDefinitionClass::constructor<&definition_new>(),
    SagaDefinitionClass::unary_slot<Py_tp_repr, &definition_repr>(),
    SagaDefinitionClass::unary_slot<Py_tp_str, &definition_repr>(),
};

// --- SagaStepStatus -------------------------------------------------------------------

struct SagaStepStatusClass : ClassDef<SagaStepStatusClass, core::SagaStepStatus> {
    static const ClassSpec spec;
};

// Takes the status by value: the factories below pass temporaries that are moved along, while
// step_state_status passes a field that is copied, so the saga step keeps its own.
PyObject* step_status_of(core::SagaStepStatus status) { return SagaStepStatusClass::wrap(std::move(status)); }
constexpr auto pending_arguments = arguments("pending");
// Shared with SagaStatus.completed further down, because neither factory takes a parameter;
// compensated_arguments is shared in the same way.
constexpr auto completed_arguments = arguments("completed");
// Used for steps only. The factory of the same name on SagaStatus takes no error text and
// therefore has its own list, saga_failed_arguments.
constexpr auto failed_arguments = arguments("failed", "error");
constexpr auto compensated_arguments = arguments("compensated");

// The status takes no data, but extract_arguments still runs with an empty output list, because
// its result decides whether the call is accepted.
PyObject* step_status_pending(const CallArgs& call) {
    if (!extract_arguments(pending_arguments, call, {})) return nullptr;
    return step_status_of(core::SagaStepStatus::pending());
}
PyObject* step_status_completed(const CallArgs& call) {
    if (!extract_arguments(completed_arguments, call, {})) return nullptr;
    return step_status_of(core::SagaStepStatus::completed());
}
// The one step factory with a parameter: a failed step carries its message, which the error getter
// and the repr read back.
PyObject* step_status_failed(const CallArgs& call) {
    PyObject* arg = single_argument(failed_arguments, call);
    if (arg == nullptr) return nullptr;
    auto error = str_argument(arg, "error");
    if (!error) return nullptr;
    return step_status_of(core::SagaStepStatus::failed(std::move(*error)));
}
PyObject* step_status_compensated(const CallArgs& call) {
    if (!extract_arguments(compensated_arguments, call, {})) return nullptr;
    return step_status_of(core::SagaStepStatus::compensated());
}
PyObject* step_status_kind(const core::SagaStepStatus& v) { return py_text(v.kind_name()); }
// Decides by kind and not by whether the text is empty, so a step failed with an empty message
// gives an empty str, while the other kinds give None.
PyObject* step_status_error(const core::SagaStepStatus& v) {
    return v.kind == core::SagaStepStatus::Kind::Failed ? py_text(v.error) : Py_NewRef(Py_None);
}
// Prints the factory call that makes an equal status, such as SagaStepStatus.pending(). Failed is
// handled apart because its factory needs the message inside the parentheses.
PyObject* step_status_repr(const core::SagaStepStatus& v) {
    if (v.kind == core::SagaStepStatus::Kind::Failed) {
        return py_text(fmt::format("SagaStepStatus.failed({})", quoted(v.error)));
    }
    return py_text(fmt::format("SagaStepStatus.{}()", v.kind_name()));
}

// Includes no constructor counterpart: Python obtains a status from one of the four static methods
// or by reading it from a step state.
const ClassItem step_status_items[] = {
    SagaStepStatusClass::static_method<&step_status_pending>(pending_arguments, "Creates a `Pending` status."),
    SagaStepStatusClass::static_method<&step_status_completed>(completed_arguments, "Creates a `Completed` status."),
    SagaStepStatusClass::static_method<&step_status_failed>(failed_arguments,
                                                            "Creates a `Failed` status with the given error message."),
    SagaStepStatusClass::static_method<&step_status_compensated>(compensated_arguments,
                                                                 "Creates a `Compensated` status."),
    SagaStepStatusClass::getter<&step_status_kind>(
        "kind", "Returns the variant kind as a lowercase string.\n\n"
                "One of \"pending\", \"completed\", \"failed\", \"compensated\"."),
    SagaStepStatusClass::getter<&step_status_error>("error",
                                                    "The error message of a failed step; None for the other kinds."),
};
// str() gives only the kind, while repr() also shows the error of a failed step. The hash slot
// holds PyObject_HashNotImplemented, so hash(status) raises TypeError and a status cannot be a
// dict key or a set member. The cast is needed because PyType_Slot stores a void pointer.
const PyType_Slot step_status_slots[] = {
    SagaStepStatusClass::unary_slot<Py_tp_repr, &step_status_repr>(),
    SagaStepStatusClass::unary_slot<Py_tp_str, &step_status_kind>(),
    SagaStepStatusClass::richcompare_slot<&value_richcompare<SagaStepStatusClass>>(),
    {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
};

// --- SagaStatus ---------------------------------------------------------------------------

struct SagaStatusValue {
    // Holds the bare enumerator. Unlike a step status, the overall status has no place for an
    // error message.
    core::SagaStatus status = core::SagaStatus::Running;
    friend bool operator==(const SagaStatusValue&, const SagaStatusValue&) = default;
};
// A wrapper separate from SagaStepStatusClass, so the two statuses are different Python types even
// where their kind texts are the same.
struct SagaStatusClass : ClassDef<SagaStatusClass, SagaStatusValue> {
    static const ClassSpec spec;
};

constexpr auto running_arguments = arguments("running");
constexpr auto saga_failed_arguments = arguments("failed");

// The common body of the four factories below, which differ only in the argument list and the
// enumerator they pass.
PyObject* saga_status_of(const ArgumentSpec& spec, const CallArgs& call, core::SagaStatus status) {
    if (!extract_arguments(spec, call, {})) return nullptr;
    return SagaStatusClass::wrap(SagaStatusValue{status});
}
PyObject* saga_running(const CallArgs& call) { return saga_status_of(running_arguments, call, core::SagaStatus::Running); }
// Uses the argument list declared with the step statuses, since the name and the empty parameter
// list are the same. Changing that list for one class would change the other too.
PyObject* saga_completed(const CallArgs& call) {
    return saga_status_of(completed_arguments, call, core::SagaStatus::Completed);
}
// Takes no message, in contrast to SagaStepStatus.failed; the reason for a failure is found on the
// step that failed.
PyObject* saga_failed(const CallArgs& call) {
    return saga_status_of(saga_failed_arguments, call, core::SagaStatus::Failed);
}
PyObject* saga_compensated(const CallArgs& call) {
    return saga_status_of(compensated_arguments, call, core::SagaStatus::Compensated);
}
// The text comes from core::saga_status_text, which both reprs that show a saga status use as
// well, so they always name it alike.
PyObject* saga_status_kind(const SagaStatusValue& v) { return py_text(core::saga_status_text(v.status)); }
PyObject* saga_status_repr(const SagaStatusValue& v) {
    return py_text(fmt::format("SagaStatus.{}()", core::saga_status_text(v.status)));
}

const ClassItem saga_status_items[] = {
    SagaStatusClass::static_method<&saga_running>(running_arguments, "Creates a `Running` status."),
    SagaStatusClass::static_method<&saga_completed>(completed_arguments, "Creates a `Completed` status."),
    SagaStatusClass::static_method<&saga_failed>(saga_failed_arguments, "Creates a `Failed` status."),
    SagaStatusClass::static_method<&saga_compensated>(compensated_arguments, "Creates a `Compensated` status."),
    SagaStatusClass::getter<&saga_status_kind>("kind", "Returns the variant kind as a lowercase string."),
};
// Unhashable for the same reason as SagaStepStatus: the values can be compared, but hash() raises
// TypeError.
const PyType_Slot saga_status_slots[] = {
    SagaStatusClass::unary_slot<Py_tp_repr, &saga_status_repr>(),
    SagaStatusClass::unary_slot<Py_tp_str, &saga_status_kind>(),
    SagaStatusClass::richcompare_slot<&value_richcompare<SagaStatusClass>>(),
    {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
};

// --- SagaStepState -----------------------------------------------------------------------

struct SagaStepStateClass : ClassDef<SagaStepStateClass, core::SagaStepState> {
    static const ClassSpec spec;
};

PyObject* step_state_name(const core::SagaStepState& v) { return py_text(v.step_name); }
PyObject* step_state_action(const core::SagaStepState& v) { return py_optional_text(v.compensation_action); }
// Returns a SagaStepStatus object and not just its name, so that Python can also reach the error
// text of a failed step.
PyObject* step_state_status(const core::SagaStepState& v) { return step_status_of(v.status); }
// Prints only the kind of the status; to see the message of a failed step, read status.error.
PyObject* step_state_repr(const core::SagaStepState& v) {
    return py_text(fmt::format("SagaStepState(step_name={}, status={})", quoted(v.step_name),
                               quoted(v.status.kind_name())));
}

const ClassItem step_state_items[] = {
    SagaStepStateClass::getter<&step_state_name>("step_name", "The step name."),
    SagaStepStateClass::getter<&step_state_action>("compensation_action", "The optional compensation action name."),
    SagaStepStateClass::getter<&step_state_status>("status", "The current status of this step."),
};
// No constructor is listed. Python receives these objects from SagaState.steps and from the plan
// that steps_to_compensate returns.
const PyType_Slot step_state_slots[] = {
    SagaStepStateClass::unary_slot<Py_tp_repr, &step_state_repr>(),
    SagaStepStateClass::unary_slot<Py_tp_str, &step_state_repr>(),
};

// --- SagaState ---------------------------------------------------------------------------------

struct SagaStateClass : ClassDef<SagaStateClass, core::SagaState> {
    static const ClassSpec spec;
};

PyObject* state_saga_id(const core::SagaState& v) { return py_text(v.saga_id); }
PyObject* state_run_id(const core::SagaState& v) { return py_text(v.workflow_run_id); }
// Puts the enumerator into a SagaStatusValue first, because that is the type SagaStatusClass
// wraps.
PyObject* state_status(const core::SagaState& v) { return SagaStatusClass::wrap(SagaStatusValue{v.status}); }
// Each access copies the steps into a new list. A SagaState is a snapshot: a later step_completed
// on the store does not show up in it, and get has to be called again.
PyObject* state_steps(const core::SagaState& v) {
    return py_list_of(v.steps, [](const core::SagaStepState& s) { return SagaStepStateClass::wrap(s); });
}
PyObject* state_created_at(const core::SagaState& v) { return py_text(v.created_at); }
PyObject* state_updated_at(const core::SagaState& v) { return py_text(v.updated_at); }
// Gives the overall status and the number of steps, leaving out the run ID and both timestamps.
PyObject* state_repr(const core::SagaState& v) {
    return py_text(fmt::format("SagaState(saga_id={}, status={}, steps={})", quoted(v.saga_id),
                               quoted(core::saga_status_text(v.status)), v.steps.size()));
}

const ClassItem state_items[] = {
    SagaStateClass::getter<&state_saga_id>("saga_id", "The saga ID."),
    SagaStateClass::getter<&state_run_id>("workflow_run_id", "The workflow run ID."),
    SagaStateClass::getter<&state_status>("status", "The overall saga status."),
    SagaStateClass::getter<&state_steps>("steps", "The list of step states."),
    SagaStateClass::getter<&state_created_at>("created_at", "ISO 8601 timestamp of saga creation."),
    SagaStateClass::getter<&state_updated_at>("updated_at", "ISO 8601 timestamp of last update."),
};
const PyType_Slot state_slots[] = {
    SagaStateClass::unary_slot<Py_tp_repr, &state_repr>(),
    SagaStateClass::unary_slot<Py_tp_str, &state_repr>(),
};

// --- InMemorySagaStore ----------------------------------------------------------------------------

struct SagaStoreValue {
    // Shared ownership, so copying this value refers to the same store and does not duplicate the
    // sagas. The pointer has the interface type; only saga_store_new names the in-memory
    // implementation.
    std::shared_ptr<core::SagaStore> store;
};
struct SagaStoreClass : ClassDef<SagaStoreClass, SagaStoreValue> {
    static const ClassSpec spec;
};

// Each store method passes through here. The operation arrives as an awaitable, and an Asio
// coroutine starts suspended, so its body runs only once run_on drives it. The result is optional
// because a run can fail, which also means that T cannot be void.
template <class T>
std::optional<T> run_on_infra(const SagaStoreValue& v, boost::asio::awaitable<T> operation) {
    return run_on(async::SharedRuntime::Infra, v.store, std::move(operation));
}

constexpr auto saga_store_arguments = arguments("InMemorySagaStore");
constexpr auto create_arguments = arguments("create", "definition");
constexpr auto get_arguments = arguments("get", "saga_id");
// The number of names in this list and in the other two step lists is significant: step_arguments
// expects an error text exactly when there are three.
constexpr auto step_completed_arguments = arguments("step_completed", "saga_id", "step_index");
constexpr auto step_failed_arguments = arguments("step_failed", "saga_id", "step_index", "error");
constexpr auto step_compensated_arguments = arguments("step_compensated", "saga_id", "step_index");
constexpr auto steps_to_compensate_arguments = arguments("steps_to_compensate", "saga_id");
constexpr auto mark_compensated_arguments = arguments("mark_compensated", "saga_id");

// Each construction makes its own store, so a saga created in one InMemorySagaStore object is
// unknown to another.
std::optional<SagaStoreValue> saga_store_new(const CallArgs& call) {
    if (!extract_arguments(saga_store_arguments, call, {})) return std::nullopt;
    return SagaStoreValue{std::make_shared<core::stores::InMemorySagaStore>()};
}
// A fixed text that ignores the store, so printing the object starts no operation on the runtime.
PyObject* saga_store_repr(const SagaStoreValue&) { return py_text("InMemorySagaStore()"); }

// The definition is copied out of its Python object before the operation is built, so the store
// works on plain C++ data and needs no Python object while the interpreter lock is released.
PyObject* saga_store_create(const SagaStoreValue& v, const CallArgs& call) {
    PyObject* arg = single_argument(create_arguments, call);
    if (arg == nullptr) return nullptr;
    auto definition = record_argument<SagaDefinitionClass>(arg, "definition");
    if (!definition) return nullptr;
    return store_result(run_on_infra(v, v.store->create(std::move(*definition))), none);
}

// An unknown ID is not an error: an empty optional from the store becomes None, and a found state
// is wrapped as a copy that belongs to Python.
PyObject* saga_store_get(const SagaStoreValue& v, const CallArgs& call) {
    PyObject* arg = single_argument(get_arguments, call);
    if (arg == nullptr) return nullptr;
    auto id = str_argument(arg, "saga_id");
    if (!id) return nullptr;
    return store_result(run_on_infra(v, v.store->get(std::move(*id))), [](std::optional<core::SagaState> s) {
        return s ? SagaStateClass::wrap(std::move(*s)) : Py_NewRef(Py_None);
    });
}

// Has no CallArgs because the method takes no arguments. The states are moved into their Python
// objects, as the vector is not used afterwards.
PyObject* saga_store_list_active(const SagaStoreValue& v) {
    return store_result(run_on_infra(v, v.store->list_active()), [](std::vector<core::SagaState> states) {
        return py_list_of(std::move(states), [](core::SagaState s) { return SagaStateClass::wrap(std::move(s)); });
    });
}

// saga_id and step_index (and error) in the order of the signature.
struct StepCall {
    // The text is owned and not borrowed from the Python argument, so it can be moved into the
    // store operation.
    std::string saga_id;
    std::uint64_t step_index = 0;
    // Stays empty for step_completed and step_compensated, which never read it.
    std::string error;
};
// Parses the arguments of the three step methods. The passed list decides the shape: two names
// give an ID and an index, three give an error text as well. An empty result makes the calling
// method return null before any store operation is built.
std::optional<StepCall> step_arguments(const ArgumentSpec& spec, const CallArgs& call) {
    // For step_failed_arguments the size is 3 and this is true; for step_completed_arguments it is
    // 2 and the error is skipped.
    const bool with_error = spec.parameters.size() == 3;
    // Sized for the longest list. With two names the span below covers only the first two slots,
    // and args[2] stays uninitialised, which is why it may be read only under with_error.
    PyObject* args[3];
    if (!extract_arguments(spec, call, std::span(args, spec.parameters.size()))) return std::nullopt;
    StepCall out;
    auto id = str_argument(args[0], "saga_id");
    if (!id) return std::nullopt;
    out.saga_id = std::move(*id);
    // Converted to an unsigned 64-bit integer. It is not compared with the number of steps here,
    // since this layer does not know the saga.
    auto index = u64_argument(args[1], "step_index");
    if (!index) return std::nullopt;
    out.step_index = *index;
    if (with_error) {
        auto error = str_argument(args[2], "error");
        if (!error) return std::nullopt;
        out.error = std::move(*error);
    }
    return out;
}

// The ID is moved and the index copied from different members of the same struct, so the order in
// which the arguments are evaluated does not matter.
PyObject* saga_store_step_completed(const SagaStoreValue& v, const CallArgs& call) {
    auto a = step_arguments(step_completed_arguments, call);
    if (!a) return nullptr;
    return store_result(run_on_infra(v, v.store->step_completed(std::move(a->saga_id), a->step_index)), none);
}
// The only step method that uses the third argument; the message is moved on to the store together
// with the ID.
PyObject* saga_store_step_failed(const SagaStoreValue& v, const CallArgs& call) {
    auto a = step_arguments(step_failed_arguments, call);
    if (!a) return nullptr;
    return store_result(
        run_on_infra(v, v.store->step_failed(std::move(a->saga_id), a->step_index, std::move(a->error))), none);
}
PyObject* saga_store_step_compensated(const SagaStoreValue& v, const CallArgs& call) {
    auto a = step_arguments(step_compensated_arguments, call);
    if (!a) return nullptr;
    return store_result(run_on_infra(v, v.store->step_compensated(std::move(a->saga_id), a->step_index)), none);
}

// Turns the plan into a list of (index, state) tuples, so the caller can compensate a step and
// report it with step_compensated under the same index. The order of the plan is kept as the store
// returned it.
PyObject* saga_store_steps_to_compensate(const SagaStoreValue& v, const CallArgs& call) {
    PyObject* arg = single_argument(steps_to_compensate_arguments, call);
    if (arg == nullptr) return nullptr;
    auto id = str_argument(arg, "saga_id");
    if (!id) return nullptr;
    return store_result(run_on_infra(v, v.store->steps_to_compensate(std::move(*id))), [](auto plan) {
        // The return type is written out because one path returns nullptr and the other a PyObject
        // pointer; without it the deduced types would conflict.
        return py_list_of(std::move(plan), [](std::pair<std::uint64_t, core::SagaStepState> entry) -> PyObject* {
            PyRef index = PyRef::steal(PyLong_FromUnsignedLongLong(entry.first));
            PyRef state = PyRef::steal(SagaStepStateClass::wrap(std::move(entry.second)));
            // Both objects are built before the test, so if one failed the other is released by
            // its PyRef. PyTuple_Pack must not receive a null item.
            if (!index || !state) return nullptr;
            // PyTuple_Pack takes new references to its items, so index and state can release
            // theirs when the lambda returns.
            return PyTuple_Pack(2, index.get(), state.get());
        });
    });
}

// Acts on the saga as a whole and takes no step index; reporting single steps is the work of
// step_compensated.
PyObject* saga_store_mark_compensated(const SagaStoreValue& v, const CallArgs& call) {
    PyObject* arg = single_argument(mark_compensated_arguments, call);
    if (arg == nullptr) return nullptr;
    auto id = str_argument(arg, "saga_id");
    if (!id) return nullptr;
    return store_result(run_on_infra(v, v.store->mark_compensated(std::move(*id))), none);
}

const ClassItem saga_store_items[] = {
    SagaStoreClass::method<&saga_store_create>(create_arguments,
                                               "Creates a new saga from a definition; every step starts pending."),
    SagaStoreClass::method<&saga_store_get>(get_arguments,
                                            "Returns the current state of a saga, or None if not found."),
    SagaStoreClass::method<&saga_store_step_completed>(step_completed_arguments, "Marks a step as completed."),
    SagaStoreClass::method<&saga_store_step_failed>(
        step_failed_arguments, "Marks a step as failed, transitioning the saga to `Failed` status."),
    SagaStoreClass::method<&saga_store_steps_to_compensate>(
        steps_to_compensate_arguments, "Returns the list of steps that need compensation.\n\n"
                               "Returns a list of `(step_index, SagaStepState)` tuples for completed\n"
                               "steps with compensation actions, in reverse order."),
    SagaStoreClass::method<&saga_store_step_compensated>(step_compensated_arguments, "Marks a step as compensated."),
    SagaStoreClass::method<&saga_store_mark_compensated>(mark_compensated_arguments,
                                                         "Marks the entire saga as compensated."),
    SagaStoreClass::method<&saga_store_list_active>("list_active", "Returns all sagas that are running or failed."),
};
// repr and str share one function here, as they do for the definition and state classes above.
const PyType_Slot saga_store_slots[] = {
    SagaStoreClass::constructor<&saga_store_new>(),
    SagaStoreClass::unary_slot<Py_tp_repr, &saga_store_repr>(),
    SagaStoreClass::unary_slot<Py_tp_str, &saga_store_repr>(),
};

}  // namespace

const ClassSpec SagaStepDefClass::spec = SagaStepDefClass::make_spec({
    .name = "SagaStepDef",
    .doc = "Definition of a single saga step.\n\n"
           "Each step has a name and an optional compensation action that is executed\n"
           "if the saga needs to roll back.\n\n"
           "Args:\n"
           "    step_name: Human-readable name for the step (e.g., \"charge_card\").\n"
           "    compensation_action: Optional compensation action name (e.g., \"refund_card\").\n\n"
           "Example:\n"
           "    >>> from vantiro._vantiro import SagaStepDef\n"
           "    >>> step = SagaStepDef(\"charge_card\", \"refund_card\")\n"
           "    >>> assert step.compensation_action == \"refund_card\"",
    .constructor_arguments = step_def_arguments,
    .immutable = true,
    .items = {step_def_items, step_def_slots},
});

const ClassSpec SagaDefinitionClass::spec = SagaDefinitionClass::make_spec({
    .name = "SagaDefinition",
    .doc = "Initial definition of a saga, provided at creation time.\n\n"
           "Contains the saga ID, the owning workflow run ID, and the ordered list\n"
           "of steps.\n\n"
           "Args:\n"
           "    saga_id: Unique identifier for this saga instance.\n"
           "    workflow_run_id: The workflow run that owns this saga.\n"
           "    steps: List of `SagaStepDef` objects.\n\n"
           "Example:\n"
           "    >>> from vantiro._vantiro import SagaDefinition, SagaStepDef\n"
           "    >>> saga = SagaDefinition(\"saga-001\", \"run-1\", [SagaStepDef(\"charge\", \"refund\")])\n"
           "    >>> assert len(saga.steps) == 1",
    .constructor_arguments = definition_arguments,
    .immutable = true,
    .items = {definition_items, definition_slots},
});

// No constructor_arguments are given, in keeping with the slot table, which has no constructor.
// The same holds for SagaStatus, SagaStepState and SagaState below.
const ClassSpec SagaStepStatusClass::spec = SagaStepStatusClass::make_spec({
    .name = "SagaStepStatus",
    .doc = "Status of an individual saga step.\n\n"
           "The `kind` property tells which variant is active; the `error` property\n"
           "gives the error message of a failed step.\n\n"
           "Example:\n"
           "    >>> from vantiro._vantiro import SagaStepStatus\n"
           "    >>> status = SagaStepStatus.failed(\"out of stock\")\n"
           "    >>> assert status.kind == \"failed\" and status.error == \"out of stock\"",
    .immutable = true,
    .items = {step_status_items, step_status_slots},
});

const ClassSpec SagaStatusClass::spec = SagaStatusClass::make_spec({
    .name = "SagaStatus",
    .doc = "Overall status of a saga.\n\n"
           "Kinds: \"running\", \"completed\", \"failed\", \"compensated\".\n\n"
           "Example:\n"
           "    >>> from vantiro._vantiro import SagaStatus\n"
           "    >>> assert SagaStatus.running().kind == \"running\"",
    .immutable = true,
    .items = {saga_status_items, saga_status_slots},
});

const ClassSpec SagaStepStateClass::spec = SagaStepStateClass::make_spec({
    .name = "SagaStepState",
    .doc = "A saga step with its current status.\n\n"
           "Combines the step definition (name + compensation action) with the\n"
           "current execution status.",
    .immutable = true,
    .items = {step_state_items, step_state_slots},
});

const ClassSpec SagaStateClass::spec = SagaStateClass::make_spec({
    .name = "SagaState",
    .doc = "Full state of a saga, including step-level status.\n\n"
           "This is the primary read model returned by `InMemorySagaStore.get()`.",
    .immutable = true,
    .items = {state_items, state_slots},
});

// The store object itself is declared immutable although its sagas change: the methods take the
// value as const and alter only what its shared pointer refers to.
const ClassSpec SagaStoreClass::spec = SagaStoreClass::make_spec({
    .name = "InMemorySagaStore",
    .doc = "In-memory saga store: the steps of each saga with their statuses and the\n"
           "compensation plan of a failed saga. The store runs nothing; the caller\n"
           "performs steps and compensations and reports each outcome.",
    .constructor_arguments = saga_store_arguments,
    .immutable = true,
    .items = {saga_store_items, saga_store_slots},
});

// The && chain stops at the first class that cannot be added and returns false; classes added
// before it are not removed. It stands outside the unnamed namespace so that code in other source
// files can call it, while the class types remain private.
bool add_saga_classes(PyObject* module) {
    return add_class<SagaStepDefClass>(module) && add_class<SagaDefinitionClass>(module) &&
           add_class<SagaStepStatusClass>(module) && add_class<SagaStepStateClass>(module) &&
           add_class<SagaStatusClass>(module) && add_class<SagaStateClass>(module) &&
           add_class<SagaStoreClass>(module);
}

}  // namespace vantiro::py
