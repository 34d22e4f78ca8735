// WorkflowBuilder: nodes and connections collected from Python, checked only
// when build() turns them into a Workflow. build() consumes the builder
// whether it succeeds or not.
#include <Python.h>

#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/workflow/definition.hpp"
#include "python/convert/value.hpp"
#include "python/core/arguments.hpp"
#include "python/core/classes.hpp"
#include "python/plumbing/arguments.hpp"
#include "python/plumbing/errors.hpp"

namespace vantiro::py {
namespace {

PyObject* raise_consumed() {
    return raise_error(PyExc_RuntimeError, "WorkflowBuilder has already been consumed by build()");
}

PyObject* text(std::string_view s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

constexpr ArgumentSpec builder_new_arguments{"WorkflowBuilder"};

std::optional<WorkflowBuilderValue> builder_new(const CallArgs& call) {
    if (!extract_arguments(builder_new_arguments, call, {})) return std::nullopt;
    return WorkflowBuilderValue{core::WorkflowBuilder()};
}

// The arguments of add_node / add_node_auto_id: types first, then the
// consumed test, then the configuration's conversion.
struct NodeArguments {
    std::string type_name;
    std::string node_id;
    core::ValueMap config;
};
constexpr auto add_node_arguments = arguments("add_node", "type_name", "node_id", Parameter{"config", "None"});
constexpr auto add_node_auto_id_arguments = arguments("add_node_auto_id", "type_name", Parameter{"config", "None"});

// The arguments of add_node (with a node id) or add_node_auto_id.
std::optional<NodeArguments> node_arguments(const WorkflowBuilderValue& v, const ArgumentSpec& spec,
                                            const CallArgs& call) {
    const bool with_id = spec.parameters.size() == 3;
    PyObject* args[3] = {nullptr, nullptr, nullptr};
    if (!extract_arguments(spec, call, std::span<PyObject*>(args, spec.parameters.size()))) return std::nullopt;
    NodeArguments out;
    std::optional<std::string> type_name = str_argument(args[0], "type_name");
    if (!type_name) return std::nullopt;
    out.type_name = std::move(*type_name);
    if (with_id) {
        std::optional<std::string> node_id = str_argument(args[1], "node_id");
        if (!node_id) return std::nullopt;
        out.node_id = std::move(*node_id);
    }
    PyObject* config = args[spec.parameters.size() - 1];
    if (!check_optional_dict_argument(config, "config")) return std::nullopt;
    if (!v.builder) return raise_consumed(), std::nullopt;
    if (config != nullptr && config != Py_None) {
        std::optional<core::ValueMap> map = py_dict_to_value_map(config);
        if (!map) return std::nullopt;
        out.config = std::move(*map);
    }
    return out;
}

PyObject* builder_add_node(WorkflowBuilderValue& v, const CallArgs& call) {
    std::optional<NodeArguments> node = node_arguments(v, add_node_arguments, call);
    if (!node) return nullptr;
    v.builder->add_node(std::move(node->type_name), std::move(node->node_id), std::move(node->config));
    Py_RETURN_NONE;
}

PyObject* builder_add_node_auto_id(WorkflowBuilderValue& v, const CallArgs& call) {
    std::optional<NodeArguments> node = node_arguments(v, add_node_auto_id_arguments, call);
    if (!node) return nullptr;
    return text(v.builder->add_node_auto_id(std::move(node->type_name), std::move(node->config)));
}

constexpr auto connect_arguments = arguments("connect", "source", "source_output", "target", "target_input");
constexpr auto add_connection_arguments =
    arguments("add_connection", "source", "source_output", "target", "target_input");

PyObject* connect_with(WorkflowBuilderValue& v, const ArgumentSpec& spec, const CallArgs& call) {
    PyObject* args[4];
    if (!extract_arguments(spec, call, args)) return nullptr;
    std::string texts[4];
    for (int i = 0; i < 4; ++i) {
        std::optional<std::string> argument = str_argument(args[i], spec.parameters[i].name);
        if (!argument) return nullptr;
        texts[i] = std::move(*argument);
    }
    if (!v.builder) return raise_consumed();
    v.builder->connect(std::move(texts[0]), std::move(texts[1]), std::move(texts[2]), std::move(texts[3]));
    Py_RETURN_NONE;
}
PyObject* builder_connect(WorkflowBuilderValue& v, const CallArgs& call) {
    return connect_with(v, connect_arguments, call);
}
PyObject* builder_add_connection(WorkflowBuilderValue& v, const CallArgs& call) {
    return connect_with(v, add_connection_arguments, call);
}

constexpr auto builder_enable_cycles_arguments = arguments("enable_cycles", "enabled");

PyObject* builder_enable_cycles(WorkflowBuilderValue& v, const CallArgs& call) {
    PyObject* arg = single_argument(builder_enable_cycles_arguments, call);
    if (arg == nullptr) return nullptr;
    std::optional<bool> enabled = bool_argument(arg, "enabled");
    if (!enabled) return nullptr;
    if (!v.builder) return raise_consumed();
    v.builder->enable_cycles(*enabled);
    Py_RETURN_NONE;
}

constexpr auto builder_build_arguments = arguments("build", "registry");

PyObject* builder_build(WorkflowBuilderValue& v, const CallArgs& call) {
    PyObject* arg = single_argument(builder_build_arguments, call);
    if (arg == nullptr) return nullptr;
    BorrowGuard registry_borrow;
    const NodeRegistryValue* registry = NodeRegistryClass::shared_argument(arg, registry_borrow);
    if (registry == nullptr) return note_argument("registry");
    if (!v.builder) return raise_consumed();
    // Consumed before anything is checked: a failed build loses the entries.
    core::WorkflowBuilder builder = std::move(*v.builder);
    v.builder.reset();
    core::BuildResult built = std::move(builder).build(*registry->registry);
    if (!built) return raise_error(PyExc_RuntimeError, fmt::format("workflow build failed: {}", built.error()));
    return WorkflowClass::wrap(WorkflowValue{std::move(*built), nullptr});
}

PyObject* builder_get_node_ids(const WorkflowBuilderValue& v) {
    if (!v.builder) return raise_consumed();
    const auto& nodes = v.builder->nodes();
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(nodes.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        PyObject* id = text(nodes[i].node_id);
        if (id == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), id);
    }
    return list.release();
}

PyObject* builder_get_connections(const WorkflowBuilderValue& v) {
    if (!v.builder) return raise_consumed();
    const auto& connections = v.builder->connections();
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(connections.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < connections.size(); ++i) {
        const core::BuilderConnection& c = connections[i];
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict) return nullptr;
        const std::pair<const char*, const std::string*> entries[] = {
            {"source", &c.source_node},
            {"source_output", &c.source_output},
            {"target", &c.target_node},
            {"target_input", &c.target_input},
        };
        for (const auto& [key, value] : entries) {
            PyRef item = PyRef::steal(text(*value));
            if (!item || PyDict_SetItemString(dict.get(), key, item.get()) != 0) return nullptr;
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict.release());
    }
    return list.release();
}

PyObject* builder_to_json(const WorkflowBuilderValue& v) {
    if (!v.builder) return raise_consumed();
    return text(core::WorkflowDefinition::serialize(v.builder->to_definition()));
}

constexpr auto builder_from_json_arguments = arguments("from_json", "json_str");

PyObject* builder_from_json(const CallArgs& call) {
    std::optional<std::string> json = str_argument(builder_from_json_arguments, call);
    if (!json) return nullptr;
    auto definition = core::WorkflowDefinition::deserialize(*json);
    if (!definition) {
        return raise_error(PyExc_RuntimeError, fmt::format("deserialization failed: {}", definition.error()));
    }
    return WorkflowBuilderClass::wrap(WorkflowBuilderValue{core::WorkflowBuilder::from_definition(*definition)});
}

PyObject* builder_repr(const WorkflowBuilderValue& v) {
    return PyUnicode_FromString(v.builder ? "WorkflowBuilder(active)" : "WorkflowBuilder(consumed)");
}

const ClassItem builder_items[] = {
    WorkflowBuilderClass::method<&builder_add_node>(add_node_arguments,
                                                    "Add a node to the workflow.\n\n"
                                                    "Args:\n"
                                                    "    type_name: The registered node type.\n"
                                                    "    node_id: A unique id for the node in this workflow.\n"
                                                    "    config: Optional dict of configuration values."),
    WorkflowBuilderClass::method<&builder_add_node_auto_id>(
        add_node_auto_id_arguments,
        "Add a node with an auto-generated ID.\n\n"
        "The id is the type name in snake case, \"_\" and a counter shared by all\n"
        "automatic ids of this builder (\"NoOpNode\" gives \"no_op_node_0\").\n\n"
        "Returns:\n"
        "    The generated node id."),
    WorkflowBuilderClass::method<&builder_connect>(
        connect_arguments,
        "Connect an output port of one node to an input port of another."),
    WorkflowBuilderClass::method<&builder_add_connection>(add_connection_arguments, "Alias for `connect()`."),
    WorkflowBuilderClass::method<&builder_enable_cycles>(
        builder_enable_cycles_arguments,
        "Enable or disable cycle support for this workflow.\n\n"
        "A cyclic workflow must also be run with cycles enabled in `RuntimeConfig`."),
    WorkflowBuilderClass::method<&builder_build>(
        builder_build_arguments,
        "Build and validate the workflow.\n\n"
        "Resolves every node type in `registry`, creates the nodes, checks the\n"
        "connections and computes the execution levels. The builder is consumed,\n"
        "whether the build succeeds or not.\n\n"
        "Raises:\n"
        "    RuntimeError: If validation fails, or the builder was already consumed."),
    WorkflowBuilderClass::method<&builder_get_node_ids>("get_node_ids",
                                                        "Returns the node ids in the order they were added."),
    WorkflowBuilderClass::method<&builder_get_connections>(
        "get_connections",
        "Returns the connections in the order they were added, each as a dict with\n"
        "the keys \"source\", \"source_output\", \"target\" and \"target_input\"."),
    WorkflowBuilderClass::method<&builder_to_json>("to_json",
                                                   "Serialize the workflow builder state to a JSON string."),
    WorkflowBuilderClass::static_method<&builder_from_json>(builder_from_json_arguments,
                                                            "Create a `WorkflowBuilder` from a JSON string."),
};
const PyType_Slot builder_slots[] = {
    WorkflowBuilderClass::constructor<&builder_new>(),
    WorkflowBuilderClass::unary_slot<Py_tp_repr, &builder_repr>(),
};

}  // namespace

const ClassSpec WorkflowBuilderClass::spec = WorkflowBuilderClass::make_spec({
    .name = "WorkflowBuilder",
    .doc = "Builder for constructing validated workflow DAGs.\n\n"
           "Nodes are added by type name and unique id, then connected from an output\n"
           "port of one node to an input port of another. `build()` validates\n"
           "everything and produces an immutable `Workflow`.",
    .constructor_arguments = builder_new_arguments,
    .items = {builder_items, builder_slots},
});

}  // namespace vantiro::py
