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

struct TemplateClass : ClassDef<TemplateClass, core::WorkflowTemplate> {
    static const ClassSpec spec;
};

// One required argument.
PyObject* single_argument(const char* function, const char* const* name, const CallArgs& call) {
    PyObject* args[1];
    if (!extract_arguments({function, std::span<const char* const>(name, 1), 1}, call, args)) return nullptr;
    return args[0];
}

std::optional<std::string> single_text(const char* function, const char* const* name, const CallArgs& call) {
    PyObject* arg = single_argument(function, name, call);
    if (arg == nullptr) return std::nullopt;
    return str_argument(arg, name[0]);
}

// A required dict argument converted to a value map.
std::optional<core::ValueMap> dict_argument(const char* function, const char* const* name, const CallArgs& call) {
    PyObject* arg = single_argument(function, name, call);
    if (arg == nullptr) return std::nullopt;
    if (!PyDict_Check(arg)) {
        raise_not_instance(arg, "dict");
        note_argument(name[0]);
        return std::nullopt;
    }
    std::optional<core::ValueMap> map = py_dict_to_value_map(arg);
    if (!map) note_argument(name[0]);
    return map;
}

std::optional<core::WorkflowTemplate> template_new(const CallArgs& call) {
    static const char* const name[] = {"definition_json"};
    std::optional<std::string> json = single_text("WorkflowTemplate", name, call);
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

PyObject* template_with_name(const core::WorkflowTemplate& t, const CallArgs& call) {
    static const char* const name[] = {"name"};
    std::optional<std::string> text = single_text("with_name", name, call);
    if (!text) return nullptr;
    core::WorkflowTemplate copy = t;
    copy.name = std::move(*text);
    return TemplateClass::wrap(std::move(copy));
}

PyObject* template_with_description(const core::WorkflowTemplate& t, const CallArgs& call) {
    static const char* const name[] = {"description"};
    std::optional<std::string> text = single_text("with_description", name, call);
    if (!text) return nullptr;
    core::WorkflowTemplate copy = t;
    copy.description = std::move(*text);
    return TemplateClass::wrap(std::move(copy));
}

PyObject* template_with_defaults(const core::WorkflowTemplate& t, const CallArgs& call) {
    static const char* const name[] = {"defaults"};
    std::optional<core::ValueMap> defaults = dict_argument("with_defaults", name, call);
    if (!defaults) return nullptr;
    core::WorkflowTemplate copy = t;
    copy.defaults = std::move(*defaults);
    return TemplateClass::wrap(std::move(copy));
}

PyObject* template_parameters(const core::WorkflowTemplate& t) { return py_text_list(t.parameters()); }

PyObject* template_instantiate(const core::WorkflowTemplate& t, const CallArgs& call) {
    static const char* const name[] = {"params"};
    std::optional<core::ValueMap> params = dict_argument("instantiate", name, call);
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

PyObject* template_from_json(const CallArgs& call) {
    static const char* const name[] = {"json_str"};
    std::optional<std::string> json = single_text("from_json", name, call);
    if (!json) return nullptr;
    auto made = core::WorkflowTemplate::from_json(*json);
    if (!made) return raise_error(PyExc_ValueError, fmt::format("deserialization failed: {}", made.error().to_string()));
    return TemplateClass::wrap(std::move(*made));
}

PyObject* template_repr(const core::WorkflowTemplate& t) {
    std::string params = "[";
    bool first = true;
    for (const std::string& p : t.parameters()) {
        if (!first) params += ", ";
        first = false;
        params += quoted(p);
    }
    params += ']';
    return py_text(fmt::format("WorkflowTemplate(name={}, params={})", quoted(t.name), params));
}

const ClassItem template_items[] = {
    TemplateClass::method<&template_with_name>("with_name",
                                               "with_name($self, name)\n--\n\n"
                                               "Set the template name."),
    TemplateClass::method<&template_with_description>("with_description",
                                                      "with_description($self, description)\n--\n\n"
                                                      "Set the template description."),
    TemplateClass::method<&template_with_defaults>("with_defaults",
                                                   "with_defaults($self, defaults)\n--\n\n"
                                                   "Set default parameter values."),
    TemplateClass::method<&template_parameters>(
        "parameters",
        "parameters($self)\n--\n\n"
        "Extract all parameter names found in ``{{...}}`` placeholders."),
    TemplateClass::method<&template_instantiate>("instantiate",
                                                 "instantiate($self, params)\n--\n\n"
                                                 "Instantiate the template with concrete parameter values."),
    TemplateClass::method<&template_to_json>("to_json",
                                             "to_json($self)\n--\n\n"
                                             "Serialize the template to JSON."),
    TemplateClass::static_method<&template_from_json>("from_json",
                                                      "from_json(json_str)\n--\n\n"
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
    .doc = "WorkflowTemplate(definition_json)\n--\n\n"
           "A parameterized workflow definition with ``{{variable}}`` placeholders.\n\n"
           "Placeholders in node configuration texts are replaced by `instantiate`; a\n"
           "text that is a single placeholder takes the parameter's value with its own\n"
           "type.",
    .immutable = true,
    .items = {template_items, template_slots},
});

bool add_workflow_template_class(PyObject* module) { return add_class<TemplateClass>(module); }

}  // namespace vantiro::py
