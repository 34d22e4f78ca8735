// VersionedWorkflowRegistry, VersionKey and VersionInfo: workflow
// definitions kept under a name and a version, with a content hash each.
#include <Python.h>

#include <fmt/format.h>

#include "core/workflow/versioned_registry.hpp"
#include "python/core/arguments.hpp"
#include "python/infra/support.hpp"
#include "python/plumbing/arguments.hpp"
#include "python/plumbing/class_def.hpp"
#include "python/plumbing/record_forms.hpp"
#include "python/plumbing/registration.hpp"

namespace vantiro::py {
namespace {

// Keeps workflow definitions for Python in a mutable registry, with two immutable record types for
// its answers. Python passes a name, a version and definition JSON to registry_register and gets
// back a content hash; registry_get and registry_latest_version hand a stored definition back as
// JSON, registry_lookup_hash leads from a hash to a VersionKey, and registry_list_versions gives
// VersionInfo records. The str arguments of the key constructor and the registry methods pass
// through text_arguments, which leaves a Python exception pending when it fails. A lookup that
// finds no definition or key answers None instead of raising.
struct VersionKeyClass : ClassDef<VersionKeyClass, core::VersionKey> {
    static const ClassSpec spec;
};
struct VersionInfoClass : ClassDef<VersionInfoClass, core::VersionInfo> {
    static const ClassSpec spec;
};
struct RegistryClass : ClassDef<RegistryClass, core::VersionedWorkflowRegistry> {
    static const ClassSpec spec;
};

// Binds N required str arguments.
template <std::size_t N>
bool text_arguments(const Arguments<N>& spec, const CallArgs& call, std::string (&out)[N]) {
    PyObject* args[N];
    if (!extract_arguments(spec, call, args)) return false;
    for (std::size_t i = 0; i < N; ++i) {
        // Taking the name from the spec makes the error name the argument that failed, at the same
        // index as its value.
        std::optional<std::string> text = str_argument(args[i], spec.parameters[i].name);
        if (!text) return false;
        out[i] = std::move(*text);
    }
    return true;
}

// Shared by registry_get and registry_latest_version. The pointer refers to a definition that this
// function does not own, so it is serialized at once and not kept; the Python str stays valid
// whatever happens to the registry afterwards. Null means not found and becomes None.
PyObject* definition_json(const core::WorkflowDefinition* definition) {
    if (definition == nullptr) Py_RETURN_NONE;
    return py_text(core::WorkflowDefinition::serialize(*definition));
}

// --- VersionKey -----------------------------------------------------------------------

constexpr auto key_new_arguments = arguments("VersionKey", "name", "version");

std::optional<core::VersionKey> key_new(const CallArgs& call) {
    std::string texts[2];
    if (!text_arguments(key_new_arguments, call, texts)) return std::nullopt;
    // The initializer is positional, so the order of the names in key_new_arguments has to match
    // the order of the fields in core::VersionKey.
    return core::VersionKey{std::move(texts[0]), std::move(texts[1])};
}
PyObject* key_name(const core::VersionKey& k) { return py_text(k.name); }
PyObject* key_version(const core::VersionKey& k) { return py_text(k.version); }
PyObject* key_str(const core::VersionKey& k) { return py_text(fmt::format("{}@{}", k.name, k.version)); }
PyObject* key_repr(const core::VersionKey& k) {
    // Unlike key_str, this quotes both parts, so that the border between name and version stays
    // visible.
    return py_text(fmt::format("VersionKey({}, {})", quoted(k.name), quoted(k.version)));
}

const ClassItem key_items[] = {
    VersionKeyClass::getter<&key_name>("name", "The workflow name."),
    VersionKeyClass::getter<&key_version>("version", "The version text."),
};
// Comparison goes through the shared value_richcompare on the wrapped record, so two keys made
// separately can be equal without being the same Python object.
const PyType_Slot key_slots[] = {
    VersionKeyClass::constructor<&key_new>(),
    VersionKeyClass::unary_slot<Py_tp_str, &key_str>(),
    VersionKeyClass::unary_slot<Py_tp_repr, &key_repr>(),
    VersionKeyClass::richcompare_slot<&value_richcompare<VersionKeyClass>>(),
};

// --- VersionInfo ----------------------------------------------------------------------

PyObject* info_name(const core::VersionInfo& i) { return py_text(i.name); }
PyObject* info_version(const core::VersionInfo& i) { return py_text(i.version); }
PyObject* info_hash(const core::VersionInfo& i) { return py_text(i.workflow_hash); }
PyObject* info_registered_at(const core::VersionInfo& i) { return py_text(i.registered_at); }
// The registration time is left out of the repr; it can be read only through its getter.
PyObject* info_repr(const core::VersionInfo& i) {
    return py_text(fmt::format("VersionInfo(name={}, version={}, hash={})", quoted(i.name), quoted(i.version),
                               quoted(i.workflow_hash)));
}

const ClassItem info_items[] = {
    VersionInfoClass::getter<&info_name>("name", "The workflow name."),
    VersionInfoClass::getter<&info_version>("version", "The version text."),
    VersionInfoClass::getter<&info_hash>("workflow_hash", "The content hash of the definition."),
    VersionInfoClass::getter<&info_registered_at>("registered_at", "Registration time (not recorded: empty)."),
};
// There is no constructor slot here, in contrast to VersionKey: instances come from
// registry_list_versions, which wraps the records that the registry returns.
const PyType_Slot info_slots[] = {
    VersionInfoClass::unary_slot<Py_tp_repr, &info_repr>(),
};

// --- VersionedWorkflowRegistry ------------------------------------------------------------

constexpr ArgumentSpec registry_new_arguments{"VersionedWorkflowRegistry"};

std::optional<core::VersionedWorkflowRegistry> registry_new(const CallArgs& call) {
    // The spec declares no parameters and the output is empty, so this call serves only to check
    // that the caller passed no arguments.
    if (!extract_arguments(registry_new_arguments, call, {})) return std::nullopt;
    return core::VersionedWorkflowRegistry();
}

constexpr auto registry_register_arguments = arguments("register", "name", "version", "definition_json");

// The one bound function that takes the registry by mutable reference; the others read it through
// a const one.
PyObject* registry_register(core::VersionedWorkflowRegistry& r, const CallArgs& call) {
    std::string texts[3];
    if (!text_arguments(registry_register_arguments, call, texts)) return nullptr;
    // Name and version are moved out of the array and must not be read after this line, which is
    // why the error text below uses only the returned error. The JSON is passed without a move.
    auto hash = r.register_json(std::move(texts[0]), std::move(texts[1]), texts[2]);
    if (!hash) {
        return raise_error(PyExc_ValueError, fmt::format("invalid workflow definition: {}", hash.error().to_string()));
    }
    return py_text(*hash);
}

constexpr auto registry_get_arguments = arguments("get", "name", "version");

PyObject* registry_get(const core::VersionedWorkflowRegistry& r, const CallArgs& call) {
    std::string texts[2];
    if (!text_arguments(registry_get_arguments, call, texts)) return nullptr;
    return definition_json(r.get(texts[0], texts[1]));
}

constexpr auto registry_list_versions_arguments = arguments("list_versions", "name");

PyObject* registry_list_versions(const core::VersionedWorkflowRegistry& r, const CallArgs& call) {
    std::string texts[1];
    if (!text_arguments(registry_list_versions_arguments, call, texts)) return nullptr;
    // The lambda takes each record by value so that it can move it into its new Python object. The
    // order of the list is the order in which the registry returns the versions.
    return py_list_of(r.list_versions(texts[0]),
                      [](core::VersionInfo info) { return VersionInfoClass::wrap(std::move(info)); });
}

constexpr auto registry_latest_version_arguments = arguments("latest_version", "name");

PyObject* registry_latest_version(const core::VersionedWorkflowRegistry& r, const CallArgs& call) {
    std::string texts[1];
    if (!text_arguments(registry_latest_version_arguments, call, texts)) return nullptr;
    // The registry decides which version is the latest; version texts are not compared here.
    return definition_json(r.latest_version(texts[0]));
}

constexpr auto registry_lookup_hash_arguments = arguments("lookup_hash", "hash");

PyObject* registry_lookup_hash(const core::VersionedWorkflowRegistry& r, const CallArgs& call) {
    std::string texts[1];
    if (!text_arguments(registry_lookup_hash_arguments, call, texts)) return nullptr;
    std::optional<core::VersionKey> key = r.lookup_hash(texts[0]);
    // Both branches must give the caller a new reference, so None is returned through Py_NewRef,
    // which also fits into a conditional expression where Py_RETURN_NONE would not.
    return key ? VersionKeyClass::wrap(std::move(*key)) : Py_NewRef(Py_None);
}

PyObject* registry_workflow_count(const core::VersionedWorkflowRegistry& r) {
    return PyLong_FromSize_t(r.workflow_count());
}
// Serves len() and, through Python's rule for objects with a length, truth tests as well: an empty
// registry counts as false, so Python code that means "is there a registry" should compare with
// None. The cast is needed because the slot works with a signed size.
Py_ssize_t registry_length(const core::VersionedWorkflowRegistry& r) {
    return static_cast<Py_ssize_t>(r.workflow_count());
}
PyObject* registry_repr(const core::VersionedWorkflowRegistry& r) {
    return py_text(fmt::format("VersionedWorkflowRegistry(workflows={})", r.workflow_count()));
}

const ClassItem registry_items[] = {
    RegistryClass::method<&registry_register>(registry_register_arguments,
                                              "Register a workflow definition. Returns the computed hash."),
    RegistryClass::method<&registry_get>(registry_get_arguments,
                                         "Get a workflow definition by name and version as JSON."),
    RegistryClass::method<&registry_list_versions>(registry_list_versions_arguments,
                                                   "List all versions of a workflow."),
    RegistryClass::method<&registry_latest_version>(registry_latest_version_arguments,
                                                    "Get the latest version of a workflow as JSON."),
    RegistryClass::method<&registry_lookup_hash>(registry_lookup_hash_arguments,
                                                 "Look up the workflow name and version for a hash."),
    RegistryClass::method<&registry_workflow_count>(
        "workflow_count",
        "Returns the total number of registered workflow definitions."),
};
const PyType_Slot registry_slots[] = {
    RegistryClass::constructor<&registry_new>(),
    RegistryClass::length_slot<&registry_length>(),
    RegistryClass::unary_slot<Py_tp_repr, &registry_repr>(),
};

}  // namespace

const ClassSpec VersionKeyClass::spec = VersionKeyClass::make_spec({
    .name = "VersionKey",
    .doc = "A composite key of workflow name and version.",
    .constructor_arguments = key_new_arguments,
    .immutable = true,
    .items = {key_items, key_slots},
});

const ClassSpec VersionInfoClass::spec = VersionInfoClass::make_spec({
    .name = "VersionInfo",
    .doc = "Metadata about a registered workflow version.",
    .immutable = true,
    .items = {info_items, info_slots},
});

// The immutable flag is set for the two record classes but not here, because registry_register
// changes the wrapped registry in place.
const ClassSpec RegistryClass::spec = RegistryClass::make_spec({
    .name = "VersionedWorkflowRegistry",
    .doc = "Registry for managing multiple versions of workflow definitions.",
    .constructor_arguments = registry_new_arguments,
    .items = {registry_items, registry_slots},
});

bool add_version_key_class(PyObject* module) { return add_class<VersionKeyClass>(module); }
bool add_version_info_class(PyObject* module) { return add_class<VersionInfoClass>(module); }
// Each add function reports failure as false, so that the code setting up the module can stop with
// the exception pending.
bool add_versioned_registry_class(PyObject* module) { return add_class<RegistryClass>(module); }

}  // namespace vantiro::py
