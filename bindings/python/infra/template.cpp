// WorkflowTemplate: a workflow definition with `{{name}}` placeholders in its
// node configurations, a name, a description and default parameters.
// Objects never change: every with_* method returns a new template.
#include <Python.h>

#include <fmt/format.h>

#include "core/workflow/template.hpp"
#include "python/convert/value.hpp"
#include "python/core/arguments.hpp"
#include "python/infra/support.hpp"
#include "python/plumbing/arguments.hpp"
#include "python/plumbing/class_def.hpp"
#include "python/plumbing/registration.hpp"

namespace vantiro::py {
namespace {

// Wraps core::WorkflowTemplate for Python. The constructor parses a workflow definition from JSON,
// the with_* functions derive new templates from an existing one, and template_instantiate turns a
// template and a parameter dict into the JSON of a finished definition. Functions with arguments
// convert them first, and an empty optional means that a Python exception is pending, so they
// return at once without touching the template. Core failures arrive as result values and become
// ValueError. The item and slot tables bind the functions to the class, and
// add_workflow_template_class puts that class into the module.
struct TemplateClass : ClassDef<TemplateClass, core::WorkflowTemplate> {
    static const ClassSpec spec;
};

// A required dict argument converted to a value map.
std::optional<core::ValueMap> dict_argument(const ArgumentSpec& spec, const CallArgs& call) {
    PyObject* arg = single_argument(spec, call);
    if (arg == nullptr) return std::nullopt;
    const char* name = spec.parameters[0].name;
    // PyDict_Check accepts dict and its subclasses; another mapping type is refused here and never
    // reaches the conversion.
    if (!PyDict_Check(arg)) {
        raise_not_instance(arg, "dict");
        // The argument name is noted after the error is raised, because the note belongs to an
        // error that already exists.
        note_argument(name);
        return std::nullopt;
    }
    std::optional<core::ValueMap> map = py_dict_to_value_map(arg);
    // This tests whether a map is present, not whether it has entries. A value that cannot be
    // converted also gets the argument name noted.
    if (!map) note_argument(name);
    return map;
}

constexpr auto template_new_arguments = arguments("WorkflowTemplate", "definition_json");

// Takes the JSON of a bare workflow definition, whereas template_from_json takes the JSON of a
// whole template. Name, description and defaults keep the values a new core::WorkflowTemplate
// starts with until a with_* call sets them.
std::optional<core::WorkflowTemplate> template_new(const CallArgs& call) {
    std::optional<std::string> json = str_argument(template_new_arguments, call);
    if (!json) return std::nullopt;
    auto definition = core::WorkflowDefinition::deserialize(*json);
    if (!definition) {
        raise_error(PyExc_ValueError, fmt::format("invalid workflow definition: {}", definition.error().to_string()));
        return std::nullopt;
    }
    core::WorkflowTemplate made;
    made.definition = std::move(*definition);
    return made;
}

constexpr auto template_with_name_arguments = arguments("with_name", "name");

PyObject* template_with_name(const core::WorkflowTemplate& t, const CallArgs& call) {
    std::optional<std::string> text = str_argument(template_with_name_arguments, call);
    if (!text) return nullptr;
    // The receiver is const and may be shared by other Python references, so the change is made on
    // a full copy, which is then moved into a new Python object.
    core::WorkflowTemplate copy = t;
    copy.name = std::move(*text);
    return TemplateClass::wrap(std::move(copy));
}

constexpr auto template_with_description_arguments = arguments("with_description", "description");

PyObject* template_with_description(const core::WorkflowTemplate& t, const CallArgs& call) {
    std::optional<std::string> text = str_argument(template_with_description_arguments, call);
    if (!text) return nullptr;
    core::WorkflowTemplate copy = t;
    copy.description = std::move(*text);
    return TemplateClass::wrap(std::move(copy));
}

constexpr auto template_with_defaults_arguments = arguments("with_defaults", "defaults");

PyObject* template_with_defaults(const core::WorkflowTemplate& t, const CallArgs& call) {
    std::optional<core::ValueMap> defaults = dict_argument(template_with_defaults_arguments, call);
    if (!defaults) return nullptr;
    core::WorkflowTemplate copy = t;
    // The new map replaces the old defaults as a whole and is not merged with them:
    // with_defaults({"a": 1}) followed by with_defaults({"b": 2}) leaves only b.
    copy.defaults = std::move(*defaults);
    return TemplateClass::wrap(std::move(copy));
}

PyObject* template_parameters(const core::WorkflowTemplate& t) { return py_text_list(t.parameters()); }

constexpr auto template_instantiate_arguments = arguments("instantiate", "params");

// The params dict is required, so a caller who relies on the defaults alone still passes an empty
// dict. The result is definition JSON as a str, not a template, and the template itself stays as
// it was.
PyObject* template_instantiate(const core::WorkflowTemplate& t, const CallArgs& call) {
    std::optional<core::ValueMap> params = dict_argument(template_instantiate_arguments, call);
    if (!params) return nullptr;
    auto definition = t.instantiate(*params);
    if (!definition) {
        return raise_error(PyExc_ValueError,
                           fmt::format("template instantiation failed: {}", definition.error().to_string()));
    }
    return py_text(core::WorkflowDefinition::serialize(*definition));
}

PyObject* template_name(const core::WorkflowTemplate& t) { return py_text(t.name); }
PyObject* template_description(const core::WorkflowTemplate& t) { return py_text(t.description); }
PyObject* template_to_json(const core::WorkflowTemplate& t) { return py_text(t.to_json()); }

constexpr auto template_from_json_arguments = arguments("from_json", "json_str");

// The counterpart of template_to_json. It is bound as a static method and therefore gets no
// template; text that core cannot read raises ValueError.
PyObject* template_from_json(const CallArgs& call) {
    std::optional<std::string> json = str_argument(template_from_json_arguments, call);
    if (!json) return nullptr;
    auto made = core::WorkflowTemplate::from_json(*json);
    if (!made)
        return raise_error(PyExc_ValueError, fmt::format("deserialization failed: {}", made.error().to_string()));
    return TemplateClass::wrap(std::move(*made));
}

PyObject* template_repr(const core::WorkflowTemplate& t) {
    std::string params = "[";
    bool first = true;
    for (const std::string& p : t.parameters()) {
        // The separator goes before each name but the first: no parameters give [], and two names
        // a and b give both in quoted form with one comma and space between them.
        if (!first) params += ", ";
        first = false;
        params += quoted(p);
    }
    params += ']';
    return py_text(fmt::format("WorkflowTemplate(name={}, params={})", quoted(t.name), params));
}

// These tables stand above the spec that refers to them, since objects in one source file are
// initialized in the order of their definitions.
const ClassItem template_items[] = {
    TemplateClass::method<&template_with_name>(template_with_name_arguments,
                                               "Set the template name."),
    TemplateClass::method<&template_with_description>(template_with_description_arguments,
                                                      "Set the template description."),
    TemplateClass::method<&template_with_defaults>(template_with_defaults_arguments,
                                                   "Set default parameter values."),
    TemplateClass::method<&template_parameters>(
        "parameters",
        "Extract all parameter names found in ``{{...}}`` placeholders."),
    TemplateClass::method<&template_instantiate>(template_instantiate_arguments,
                                                 "Instantiate the template with concrete parameter values."),
    TemplateClass::method<&template_to_json>("to_json",
                                             "Serialize the template to JSON."),
    TemplateClass::static_method<&template_from_json>(template_from_json_arguments,
                                                      "Deserialize a template from JSON."),
    TemplateClass::getter<&template_name>("name", "The template name."),
    TemplateClass::getter<&template_description>("description", "The template description."),
};
const PyType_Slot template_slots[] = {
    TemplateClass::constructor<&template_new>(),
    TemplateClass::unary_slot<Py_tp_repr, &template_repr>(),
};

}  // namespace

const ClassSpec TemplateClass::spec = TemplateClass::make_spec({
    .name = "WorkflowTemplate",
    .doc = "A parameterized workflow definition with ``{{variable}}`` placeholders.\n\n"
           "Placeholders in node configuration texts are replaced by `instantiate`; a\n"
           "text that is a single placeholder takes the parameter's value with its own\n"
           "type.",
    .constructor_arguments = template_new_arguments,
    .immutable = true,
    .items = {template_items, template_slots},
});

bool add_workflow_template_class(PyObject* module) { return add_class<TemplateClass>(module); }

}  // namespace vantiro::py
