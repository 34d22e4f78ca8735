// Internal probe of the core classes, reachable only as `_vantiro._core_probe`
// (never in `__all__`): it runs one node of a built workflow the way a
// runtime worker does (on an engine thread, while the calling thread waits
// with the interpreter lock released), so the Python callable nodes can be
// tested on their own.
#include <Python.h>

#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "arguments.hpp"
#include "class_spec.hpp"
#include "convert_value.hpp"
#include "core/runtime/execution_context.hpp"
#include "core_arguments.hpp"
#include "core_classes.hpp"
#include "errors.hpp"
#include "gil_bridge.hpp"

namespace vantiro::py {
namespace {

const char* kind_name(core::NodeError::Kind kind) {
    switch (kind) {
    case core::NodeError::Kind::MissingInput: return "MissingInput";
    case core::NodeError::Kind::InvalidInput: return "InvalidInput";
    case core::NodeError::Kind::ExecutionFailed: return "ExecutionFailed";
    case core::NodeError::Kind::Timeout: return "Timeout";
    case core::NodeError::Kind::ResourceLimit: return "ResourceLimit";
    case core::NodeError::Kind::UnknownParameters: return "UnknownParameters";
    case core::NodeError::Kind::Cancelled: return "Cancelled";
    case core::NodeError::Kind::SoftTimeLimitExceeded: return "SoftTimeLimitExceeded";
    case core::NodeError::Kind::Internal: return "Internal";
    }
    return "?";
}

// run_node(workflow, node_id, inputs, run_id="run-0", soft_time_limit=None,
//          cancelled=False)
// soft_time_limit: None (the run has none), False (not fired) or True (fired).
// Returns the output dict, or (error kind, message) for a failed node, the
// message being the ExecutionFailed text or the error's display text.
PyObject* fn_run_node(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PythonEntry entry;
    static const char* const names[] = {"workflow", "node_id", "inputs", "run_id", "soft_time_limit", "cancelled"};
    PyObject* out[6];
    if (!extract_arguments({"run_node", names, 3}, CallArgs{nullptr, args, PyVectorcall_NARGS(nargs), kwnames}, out)) {
        return nullptr;
    }
    std::shared_ptr<const core::Workflow> workflow;
    {
        BorrowGuard guard;
        const WorkflowValue* value = WorkflowClass::shared_argument(out[0], guard);
        if (value == nullptr) return note_argument("workflow");
        workflow = value->workflow;
    }
    std::optional<std::string> node_id = str_argument(out[1], "node_id");
    if (!node_id) return nullptr;
    std::optional<core::ValueMap> inputs = optional_dict_argument(out[2], "inputs");
    if (!inputs) return nullptr;
    core::ExecutionContext ctx;
    ctx.run_id = "run-0";
    ctx.node_id = *node_id;
    if (out[3] != nullptr) {
        std::optional<std::string> run_id = str_argument(out[3], "run_id");
        if (!run_id) return nullptr;
        ctx.run_id = std::move(*run_id);
    }
    if (out[4] != nullptr && out[4] != Py_None) {
        std::optional<bool> fired = bool_argument(out[4], "soft_time_limit");
        if (!fired) return nullptr;
        ctx.soft_time_limit = async::CancellationToken();
        if (*fired) ctx.soft_time_limit->cancel();
    }
    if (out[5] != nullptr) {
        std::optional<bool> cancelled = bool_argument(out[5], "cancelled");
        if (!cancelled) return nullptr;
        if (*cancelled) ctx.cancellation.cancel();
    }
    std::optional<core::NodeIndex> index = workflow->index_of(*node_id);
    if (!index) return raise_error(PyExc_KeyError, *node_id);
    const core::Node& node = *workflow->node(*index).node;

    std::optional<core::NodeResult> result;
    run_with_lock_released([&] {
        std::thread worker([&] {
            boost::asio::io_context io;
            boost::asio::co_spawn(io, node.execute(std::move(*inputs), ctx),
                                  [&](std::exception_ptr error, core::NodeResult r) {
                                      if (!error) result = std::move(r);
                                  });
            io.run();
        });
        worker.join();
    });
    if (!result) return raise_internal_fault("the node's operation did not complete");
    if (*result) return value_map_to_py_dict(**result);
    const core::NodeError& error = result->error();
    const auto* failed = error.get_if<core::NodeError::ExecutionFailed>();
    const std::string message = failed != nullptr ? failed->message : error.to_string();
    return Py_BuildValue("(sN)", kind_name(error.kind()),
                         PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
}

PyMethodDef probe_functions[] = {
    {"run_node", as_cfunction(&fn_run_node), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef probe_module_def = {PyModuleDef_HEAD_INIT, "_vantiro._core_probe", nullptr, -1, probe_functions,
                                nullptr, nullptr, nullptr, nullptr};

}  // namespace

bool add_core_probe(PyObject* module) {
    PyRef probe = PyRef::steal(PyModule_Create(&probe_module_def));
    if (!probe) return false;
    // Bound directly, not through module_add: it is not part of `__all__`.
    return PyModule_AddObjectRef(module, "_core_probe", probe.get()) == 0;
}

}  // namespace vantiro::py
