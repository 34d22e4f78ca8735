#include "python/core/callback_node.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/result.hpp"
#include "core/node_api/execution_context.hpp"
#include "python/bridge/python_call.hpp"
#include "python/convert/value.hpp"
#include "python/core/classes.hpp"
#include "python/engine/call_beside.hpp"
#include "python/plumbing/errors.hpp"
#include "python/plumbing/exceptions.hpp"
#include "python/plumbing/py_compat.hpp"

namespace vantiro::py {
namespace {

using core::NodeError;

// How long a run waits in place for a callable on the blocking pool to
// return (see run() below).
constexpr std::chrono::microseconds kQuickCallWait{50};

std::vector<core::ParamDef> untyped_ports(const std::vector<std::string>& names) {
    std::vector<core::ParamDef> ports;
    ports.reserve(names.size());
    for (const std::string& name : names) {
        ports.push_back(core::ParamDef{core::SharedText(name), core::ParamType::of(core::ParamKind::Any),
                                       std::nullopt, std::nullopt, false});
    }
    return ports;
}

// The pending exception, taken out of the error indicator.
PyRef take_exception() {
    if (PyObject* raised = compat::fetch_raised_exception()) return PyRef::steal(raised);
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    return PyRef::steal(compat::fetch_raised_exception());
}

std::string typed_text_of_pending() {
    PyRef exception = take_exception();
    return render_exception(exception.get(), ExceptionForm::typed);
}

bool is_soft_time_limit(PyObject* exception) {
    PyObject* type = soft_time_limit_exceeded().type_object();
    if (type == nullptr) {
        PyErr_Clear();
        return false;
    }
    const int match = PyObject_IsInstance(exception, type);
    if (match < 0) PyErr_Clear();
    return match == 1;
}

std::string type_name_of(PyObject* object) {
    PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(object)));
    Py_ssize_t size = 0;
    const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "<unknown>";
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

NodeError failure_of_raised(PyObject* exception) {
    if (is_internal_fault(exception)) {
        // A fatal engine failure reported to Python further down keeps its
        // weight: it is not a failure of the user's callable.
        return NodeError::internal(render_exception(exception, ExceptionForm::typed));
    }
    if (is_soft_time_limit(exception)) return NodeError::soft_time_limit_exceeded();
    // The message form only: the exception's class name is not added.
    return NodeError::execution_failed(
        fmt::format("Python callback raised: {}", render_exception(exception, ExceptionForm::message)));
}

}  // namespace

// --- factory ---------------------------------------------------------------------

PythonCallbackFactory::PythonCallbackFactory(std::string name, std::vector<std::string> inputs,
                                             std::vector<std::string> outputs, PyObject* callback,
                                             bool takes_context)
    : callback_(PyObjectHandle::from_borrowed(callback)), takes_context_(takes_context) {
    metadata_.type_name = name;
    metadata_.description = fmt::format("Python callback node: {}", name);
    metadata_.category = "callback";
    metadata_.inputs = untyped_ports(inputs);
    metadata_.outputs = untyped_ports(outputs);
    metadata_.version = "0.1.0";
    metadata_.author = "user";
    metadata_.tags = {"python", "callback"};
    auto ports = std::make_shared<CallbackPorts>();
    ports->type_name = metadata_.type_name;
    ports->inputs = metadata_.inputs;
    ports->outputs = metadata_.outputs;
    for (const auto* list : {&ports->inputs, &ports->outputs}) {
        for (const core::ParamDef& port : *list) {
            // A name that cannot be cached is simply made per call.
            if (ports->names.text(port.name.view()) == nullptr) (void)ports->names.remember(port.name);
        }
    }
    ports_ = std::move(ports);
}

core::CreateResult PythonCallbackFactory::create(core::ValueMap config) const {
    // Workflows may be built on engine threads too: the new reference needs
    // the lock, which is not taken once the interpreter began to exit.
    PythonLock lock;
    if (!lock.held()) return base::unexpected(NodeError::execution_failed(kInterpreterShuttingDown));
    return core::NodePtr(
        std::make_unique<PythonCallbackNode>(ports_, callback_.clone(), takes_context_, std::move(config)));
}

// --- node --------------------------------------------------------------------------

PythonCallbackNode::PythonCallbackNode(std::shared_ptr<const CallbackPorts> ports, PyObjectHandle callback,
                                       bool takes_context, core::ValueMap config)
    : ports_(std::move(ports)),
      callback_(std::move(callback)),
      takes_context_(takes_context),
      config_(std::move(config)) {}

namespace {

// Whether `value` becomes an immutable Python object.
bool is_scalar(const core::Value& value) {
    switch (value.kind()) {
    case core::ValueKind::Null:
    case core::ValueKind::Bool:
    case core::ValueKind::Integer:
    case core::ValueKind::Float:
    case core::ValueKind::String:
    case core::ValueKind::Bytes: return true;
    case core::ValueKind::Array:
    case core::ValueKind::Object: return false;
    }
    return false;
}

// Whether two texts are equal; a text shared by a map and its copy (as a
// node's inputs share its configuration's) is known equal by its address
// alone.
bool same_text(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && (a.data() == b.data() || a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// Whether two scalars become the same Python object: of one kind and, for
// floats, of one bit pattern (0.0 and -0.0 are equal values, not the same
// object; a NaN is the same as itself).
bool same_scalar(const core::Value& a, const core::Value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case core::ValueKind::Null: return true;
    case core::ValueKind::Bool: return a.as_bool() == b.as_bool();
    case core::ValueKind::Integer: return a.as_int() == b.as_int();
    case core::ValueKind::Float: {
        const double x = a.as_float();
        const double y = b.as_float();
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case core::ValueKind::String: return same_text(a.as_string(), b.as_string());
    case core::ValueKind::Bytes: {
        const auto x = a.as_bytes();
        const auto y = b.as_bytes();
        return std::equal(x.begin(), x.end(), y.begin(), y.end());
    }
    case core::ValueKind::Array:
    case core::ValueKind::Object: return false;
    }
    return false;
}

// Whether `inputs` is `config` entry for entry, all scalars.
bool is_configuration(const core::ValueMap& inputs, const core::ValueMap& config) {
    if (inputs.size() != config.size()) return false;
    auto c = config.begin();
    for (const auto& [key, value] : inputs) {
        if (!same_text(key.view(), c->first.view()) || !same_scalar(value, c->second)) return false;
        ++c;
    }
    return true;
}

}  // namespace

PyObject* PythonCallbackNode::inputs_dict(const core::ValueMap& inputs) const {
    if (!config_dict_made_) {
        config_dict_made_ = true;
        if (!config_.empty() && std::all_of(config_.begin(), config_.end(),
                                            [](const auto& entry) { return is_scalar(entry.second); })) {
            PyObject* made = value_map_to_py_dict(config_, ports_->names);
            if (made == nullptr) PyErr_Clear();  // each call then makes its own
            config_dict_ = PyObjectHandle::steal(made);
        }
    }
    if (config_dict_ && is_configuration(inputs, config_)) return PyDict_Copy(config_dict_.get());
    return value_map_to_py_dict(inputs, ports_->names);
}

core::NodeTask PythonCallbackNode::execute(core::ValueMap inputs, const core::ExecutionContext& ctx) const {
    std::optional<ContextSnapshot> snapshot;
    if (takes_context_) snapshot = ContextSnapshot{ctx.run_id, ctx.node_id, ctx.cancellation, ctx.soft_time_limit};
    return run(this, std::move(inputs), std::move(snapshot));
}

// The call never runs on the run's strand: a callable that does not return
// for a long time (or at all) then holds one thread, not the run, so the
// run's hard time limit and its cancellation still end it, and what the
// callable yields afterwards is discarded. Nothing interrupts the callable
// itself; it cooperates through check_cancellation(). The node stays valid
// meanwhile: the engine keeps the workflow alive until this operation ends,
// and a runtime shutdown joins its threads before it destroys pending
// operations.
//
// Most callables return within microseconds, far sooner than another thread
// could be woken to make the call: it runs on the runtime thread that runs
// the node, once the run's strand is let go (async::run_beside), as long as
// another runtime thread stays free for the run's timers and cancellation;
// otherwise on a blocking-pool thread, for which the run waits in place for
// `kQuickCallWait` first (engine/call_beside.hpp) (a call that takes longer hands its result back
// through the run's executor). A run whose first steps the thread awaiting it
// runs itself (block_on from a thread of no runtime) makes its first callable
// call from there through the blocking pool, and goes on on the runtime's
// threads from its second one on. Calls that queue on one runner behind each
// other (the nodes of a level) share one taking of the interpreter lock
// (interpreter_lock_hold).
core::NodeTask PythonCallbackNode::run(const PythonCallbackNode* node, core::ValueMap inputs,
                                       std::optional<ContextSnapshot> snapshot) {
    return run_call_beside(
        [node, inputs = std::move(inputs), snapshot = std::move(snapshot)]() mutable {
            return node->call(std::move(inputs), snapshot);
        },
        kQuickCallWait, &interpreter_lock_hold());
}

core::NodeResult PythonCallbackNode::call(core::ValueMap inputs, const std::optional<ContextSnapshot>& snapshot) const {
    PythonLock lock;
    if (!lock.held()) return base::unexpected(NodeError::execution_failed(kInterpreterShuttingDown));

    PyRef inputs_dict = PyRef::steal(this->inputs_dict(inputs));
    if (!inputs_dict) {
        return base::unexpected(NodeError::execution_failed(
            fmt::format("failed to convert inputs to Python dict: {}", typed_text_of_pending())));
    }

    CallOutcome outcome;
    if (snapshot) {
        PyRef context = PyRef::steal(ExecutionContextClass::wrap(ExecutionContextValue{
            snapshot->run_id, snapshot->node_id, snapshot->cancellation, snapshot->soft_time_limit}));
        if (!context) {
            return base::unexpected(NodeError::execution_failed(
                fmt::format("failed to allocate PyExecutionContext: {}", typed_text_of_pending())));
        }
        outcome = call_object(callback_.get(), {inputs_dict.get(), context.get()});
    } else {
        outcome = call_object(callback_.get(), {inputs_dict.get()});
    }
    if (!outcome.ok()) return base::unexpected(failure_of_raised(outcome.exception.get()));

    PyObject* result = outcome.result.get();
    if (!PyDict_Check(result)) {
        return base::unexpected(NodeError::execution_failed(
            fmt::format("Python callback must return a dict, got {}", type_name_of(result))));
    }
    std::optional<core::ValueMap> outputs = py_dict_to_value_map(result, ports_->names);
    if (!outputs) {
        return base::unexpected(NodeError::execution_failed(
            fmt::format("failed to convert Python result to ValueMap: {}", typed_text_of_pending())));
    }
    return std::move(*outputs);
}

// --- signature inspection -------------------------------------------------------

bool callable_takes_context(PyObject* callback) noexcept {
    auto inspect_positional = [callback]() -> std::optional<bool> {
        PyRef inspect = PyRef::steal(PyImport_ImportModule("inspect"));
        if (!inspect) return std::nullopt;
        PyRef signature = PyRef::steal(PyObject_CallMethod(inspect.get(), "signature", "(O)", callback));
        if (!signature) return std::nullopt;
        PyRef parameters = PyRef::steal(PyObject_GetAttrString(signature.get(), "parameters"));
        if (!parameters) return std::nullopt;
        PyRef parameter_class = PyRef::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
        if (!parameter_class) return std::nullopt;
        PyRef positional_only = PyRef::steal(PyObject_GetAttrString(parameter_class.get(), "POSITIONAL_ONLY"));
        if (!positional_only) return std::nullopt;
        PyRef positional_or_keyword =
            PyRef::steal(PyObject_GetAttrString(parameter_class.get(), "POSITIONAL_OR_KEYWORD"));
        if (!positional_or_keyword) return std::nullopt;
        PyRef values = PyRef::steal(PyObject_CallMethod(parameters.get(), "values", nullptr));
        if (!values) return std::nullopt;
        PyRef iterator = PyRef::steal(PyObject_GetIter(values.get()));
        if (!iterator) return std::nullopt;

        auto equals = [](PyObject* a, PyObject* b) {
            const int equal = PyObject_RichCompareBool(a, b, Py_EQ);
            if (equal < 0) PyErr_Clear();  // a failing comparison counts as not equal
            return equal == 1;
        };
        int positional = 0;
        while (PyRef parameter = PyRef::steal(PyIter_Next(iterator.get()))) {
            PyRef kind = PyRef::steal(PyObject_GetAttrString(parameter.get(), "kind"));
            if (!kind) return std::nullopt;
            if (equals(kind.get(), positional_only.get()) || equals(kind.get(), positional_or_keyword.get())) {
                if (++positional == 2) return true;
            }
        }
        if (PyErr_Occurred()) return std::nullopt;
        return false;
    };
    std::optional<bool> answer = inspect_positional();
    if (!answer) {
        PyErr_Clear();
        return false;
    }
    return *answer;
}

}  // namespace vantiro::py
