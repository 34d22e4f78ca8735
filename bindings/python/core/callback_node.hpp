#pragma once
// Python callables registered as workflow node types.
//
// `PythonCallbackFactory` is what NodeRegistry.register_callback stores; each
// node of that type in a built workflow is a `PythonCallbackNode` holding its
// own reference to the callable. A node's execution runs on a runtime worker:
// it takes the interpreter lock for the whole call (conversions included) and
// for nothing else, and never enters the interpreter once it began to exit.
#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "base/async/cancellation_token.hpp"
#include "core/node_api/node.hpp"
#include "python/plumbing/py_ref.hpp"

namespace vantiro::py {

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
    PyObjectHandle callback_;
    bool takes_context_;
};

class PythonCallbackNode final : public core::Node {
public:
    PythonCallbackNode(std::string type_name, std::vector<core::ParamDef> inputs,
                       std::vector<core::ParamDef> outputs, PyObjectHandle callback, bool takes_context);

    std::string_view type_name() const override { return type_name_; }
    const std::vector<core::ParamDef>& input_params() const override { return inputs_; }
    const std::vector<core::ParamDef>& output_params() const override { return outputs_; }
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

    std::string type_name_;
    std::vector<core::ParamDef> inputs_;
    std::vector<core::ParamDef> outputs_;
    PyObjectHandle callback_;
    bool takes_context_;
};

// Whether the callable takes a second positional parameter (the context):
// its signature has at least two positional-only or positional-or-keyword
// parameters. Any failure of the inspection means no. Requires the lock.
bool callable_takes_context(PyObject* callback) noexcept;

}  // namespace vantiro::py
