#pragma once
// Python callables registered as workflow node types.
//
// `PythonCallbackFactory` is what NodeRegistry.register_callback stores; each
// node of that type in a built workflow is a `PythonCallbackNode` holding its
// own reference to the callable and sharing the type's ports with the
// factory and every other node of the type. A node's execution runs on a runtime worker:
// it takes the interpreter lock for the whole call (conversions included) and
// for nothing else, and never enters the interpreter once it began to exit.
#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/cancellation_token.hpp"
#include "core/node_api/node.hpp"
#include "python/convert/value.hpp"
#include "python/plumbing/py_ref.hpp"

namespace vantiro::py {

// What all the nodes of one callable type share: the type's name, its ports,
// and the port names as Python strs (made once, with the lock, when the type
// is registered). One copy for every node keeps what a node execution reads
// of its type in a few cache lines however many nodes a workflow has, and the
// dicts a call builds and reads take their keys from the shared strs instead
// of making (and hashing) fresh ones per call. Immutable once made.
struct CallbackPorts {
    std::string type_name;
    std::vector<core::ParamDef> inputs;
    std::vector<core::ParamDef> outputs;
    KeyTexts names;
};

class PythonCallbackFactory final : public core::NodeFactory {
public:
    // Requires the interpreter lock (takes a reference to `callback`).
    PythonCallbackFactory(std::string name, std::vector<std::string> inputs, std::vector<std::string> outputs,
                          PyObject* callback, bool takes_context);

    core::CreateResult create(core::ValueMap config) const override;
    const core::NodeMetadata& metadata() const override { return metadata_; }

    PyObject* callable() const noexcept { return callback_.get(); }
    bool takes_context() const noexcept { return takes_context_; }

private:
    core::NodeMetadata metadata_;
    std::shared_ptr<const CallbackPorts> ports_;
    PyObjectHandle callback_;
    bool takes_context_;
};

class PythonCallbackNode final : public core::Node {
public:
    PythonCallbackNode(std::shared_ptr<const CallbackPorts> ports, PyObjectHandle callback, bool takes_context,
                       core::ValueMap config);

    std::string_view type_name() const override { return ports_->type_name; }
    const std::vector<core::ParamDef>& input_params() const override { return ports_->inputs; }
    const std::vector<core::ParamDef>& output_params() const override { return ports_->outputs; }
    core::NodeTask execute(core::ValueMap inputs, const core::ExecutionContext& ctx) const override;

    PyObject* callable() const noexcept { return callback_.get(); }

private:
    // What a node that takes the context copies from it when execute is
    // called.
    struct ContextSnapshot {
        std::string run_id;
        std::string node_id;
        async::CancellationToken cancellation;
        std::optional<async::CancellationToken> soft_time_limit;
    };
    static core::NodeTask run(const PythonCallbackNode* node, core::ValueMap inputs,
                              std::optional<ContextSnapshot> snapshot);
    core::NodeResult call(core::ValueMap inputs, const std::optional<ContextSnapshot>& snapshot) const;

    // The inputs dict of a call, new reference (null with the error set).
    PyObject* inputs_dict(const core::ValueMap& inputs) const;

    std::shared_ptr<const CallbackPorts> ports_;
    PyObjectHandle callback_;
    bool takes_context_;
    // A node whose inputs are mostly its configuration as it is (nothing
    // connected, no workflow inputs) gets each call's dict as a copy of one
    // made from the configuration once, with the lock held, by its first
    // call: only for a configuration of immutable values (no list or dict a
    // callable could change for the calls after it).
    core::ValueMap config_;
    mutable PyObjectHandle config_dict_;
    mutable bool config_dict_made_ = false;
};

// Whether the callable takes a second positional parameter (the context):
// its signature has at least two positional-only or positional-or-keyword
// parameters. Any failure of the inspection means no. Requires the lock.
bool callable_takes_context(PyObject* callback) noexcept;

}  // namespace vantiro::py
