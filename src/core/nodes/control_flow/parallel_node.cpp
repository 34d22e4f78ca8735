// ParallelNode: copies one value under several branch names. It runs
// nothing itself; the connections reading `results` do the fanning out.
#include <fmt/core.h>

#include "core/nodes/common/inputs.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "core/nodes/control_flow/control_flow_nodes.hpp"

namespace vantiro::core {
namespace nodes {

// The defaults apply only when the key is absent. A value of another kind, null included, is an
// error, and an empty array is accepted as an empty list, which later gives an empty results
// object. The defaults are returned as a copy, so the caller may move from the result.
base::Result<std::vector<std::string>, NodeError> read_parallel_branches(const ValueMap& config,
                                                                          const std::vector<std::string>& defaults) {
    const Value* branches = config.find("branches");
    if (branches == nullptr) return defaults;
    if (!branches->is_array()) return base::unexpected(NodeError::invalid_input("branches", "array", "non-array"));
    std::vector<std::string> names;
    names.reserve(branches->as_array().size());
    for (const Value& name : branches->as_array()) {
        // One element of another kind rejects the whole list; the names gathered so far are
        // dropped, so no node is built with part of its branches. For ["a", 3] the loop accepts
        // "a" and then fails on 3, quoting that element's text in the error.
        if (!name.is_string()) {
            return base::unexpected(NodeError::invalid_input("branches", "array of strings",
                                                             fmt::format("array containing {}", name.to_text())));
        }
        names.emplace_back(name.as_string());
    }
    return names;
}

// Branches a, b, a with data 5 give an object with two entries, a and b, both 5. Downstream code
// therefore can't take the number of configured names as the number of results.
ValueMap fork_to_branches(const Value& data, const std::vector<std::string>& branches) {
    // A repeated name replaces its earlier, equal copy.
    ValueMap results;
    // The value is inserted by copy on each pass; moving it would leave nothing for the names that
    // follow.
    for (const std::string& name : branches) results.insert_or_assign(std::string_view(name), data);
    return results;
}

namespace {

constexpr std::string_view kTypeName = "ParallelNode";

std::vector<ParamDef> parallel_inputs() {
    return {port("data", ParamType::of(ParamKind::Any), true, {}, "Data to fork to all branches")};
}

std::vector<ParamDef> parallel_outputs() {
    return {port("results", ParamType::of(ParamKind::Object), false, {},
                 "Keys are branch names, values are copies of data")};
}

class ParallelNode final : public PortedNode {
public:
    explicit ParallelNode(std::vector<std::string> branches)
        : PortedNode(parallel_inputs(), parallel_outputs()), branches_(std::move(branches)) {}

    std::string_view type_name() const override { return kTypeName; }

    NodeTask execute(ValueMap inputs, const ExecutionContext&) const override {
        // On success this holds a pointer to the value, hence the double dereference below: once
        // for the result wrapper, once for the pointer. The value is read before the coroutine
        // ends, while its frame still holds the inputs.
        auto data = require(inputs, "data");
        if (!data) co_return base::unexpected(std::move(data.error()));
        ValueMap out;
        out.insert_or_assign("results", Value(fork_to_branches(**data, branches_)));
        co_return out;
    }

private:
    std::vector<std::string> branches_;  // configured order, duplicates kept
};

class ParallelNodeFactory final : public MetadataFactory {
public:
    explicit ParallelNodeFactory(std::vector<std::string> default_branches)
        : MetadataFactory(make_metadata(kTypeName, "Forks input data to multiple named branches",
                                        kControlFlowCategory, without_descriptions(parallel_inputs()),
                                        without_descriptions(parallel_outputs()),
                                        {"control_flow", "parallel", "fork"})),
          default_branches_(std::move(default_branches)) {}

    // The branch list is checked here, so a bad configuration fails node creation and execute can
    // use the stored names without testing them again. The factory keeps its own defaults
    // unchanged for later calls.
    CreateResult create(ValueMap config) const override {
        auto branches = read_parallel_branches(config, default_branches_);
        if (!branches) return base::unexpected(std::move(branches.error()));
        return NodePtr(std::make_unique<ParallelNode>(std::move(*branches)));
    }

private:
    std::vector<std::string> default_branches_;
};

}  // namespace
}  // namespace nodes

std::unique_ptr<NodeFactory> make_parallel_node_factory(std::vector<std::string> default_branches) {
    return std::make_unique<nodes::ParallelNodeFactory>(std::move(default_branches));
}

}  // namespace vantiro::core
