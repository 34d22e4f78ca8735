#pragma once
// WorkflowBuilder: nodes and connections written down by one owner, checked
// and turned into an immutable Workflow by build.
//
// Adding nodes and connections checks nothing; every check happens in build,
// which reports the first problem found and keeps nothing of a failed build.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/workflow/workflow_build_error.hpp"
#include "core/node_api/node_registry.hpp"
#include "core/value.hpp"
#include "core/workflow/definition.hpp"
#include "core/workflow/workflow.hpp"

namespace vantiro::core {

struct BuilderNode {
    std::string type_name;
    std::string node_id;
    ValueMap config;
};

struct BuilderConnection {
    std::string source_node;
    std::string source_output;
    std::string target_node;
    std::string target_input;
};

using BuildResult = base::Result<std::shared_ptr<const Workflow>, WorkflowBuildError>;

class WorkflowBuilder {
public:
    WorkflowBuilder() = default;

    WorkflowBuilder& add_node(std::string type_name, std::string node_id, ValueMap config = {});
    // Adds the node under an id made from the type name in snake case followed
    // by "_" and the builder's running counter ("NoOpNode" -> "no_op_node_0"),
    // and returns that id. Uniqueness is left to build.
    std::string add_node_auto_id(std::string type_name, ValueMap config = {});
    // Connecting the same ports twice gives two connections.
    WorkflowBuilder& connect(std::string source_node, std::string source_output, std::string target_node,
                             std::string target_input);
    WorkflowBuilder& enable_cycles(bool flag);

    bool cycles_enabled() const noexcept { return enable_cycles_; }
    const std::vector<BuilderNode>& nodes() const noexcept { return nodes_; }
    const std::vector<BuilderConnection>& connections() const noexcept { return connections_; }

    // Checks the description against the registry (only borrowed), creates
    // every node through its factory and groups the nodes into execution
    // levels. Consumes the builder whether or not the build succeeds: its
    // entries are gone afterwards.
    //
    // Indices are 32-bit with the all-ones value reserved, so a workflow
    // holds at most kMaxWorkflowNodes nodes and kMaxWorkflowConnections
    // connections. A node beyond that fails with NodeCreationFailed whose
    // source is NodeError ResourceLimit ("workflow nodes", the limit), before
    // its factory runs; a connection beyond it with InvalidConnection whose
    // reason is "the workflow already holds the maximum of {} connections".
    BuildResult build(const NodeRegistry& registry) &&;

    // A builder holding the definition's nodes and connections in their order
    // and its cycles switch; the version is ignored and nothing is checked.
    static WorkflowBuilder from_definition(const WorkflowDefinition& definition);
    // Version "1.0", the entries in order of addition, the cycles switch.
    WorkflowDefinition to_definition() const;

private:
    std::vector<BuilderNode> nodes_;
    std::vector<BuilderConnection> connections_;
    std::uint64_t auto_id_counter_ = 0;
    bool enable_cycles_ = false;
};

// The snake-case form used for automatic ids: every character with the Unicode
// uppercase property becomes its full lowercase mapping, preceded by "_"
// unless it is the first character; everything else is copied.
std::string snake_case_type_name(std::string_view type_name);

}  // namespace vantiro::core
