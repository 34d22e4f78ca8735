/*
 * Defines an error value that holds one of seven cases, each a small struct with the data its
 * message needs. The structs come first, then the class hands them to the CaseError base, which
 * stores the current one. Callers normally create an error through a static factory and read it
 * back by case, through node_error, or as text. Errors can be compared, since every case struct
 * defines equality.
 */
#pragma once
// WorkflowBuildError: the error of building a workflow.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/case_error.hpp"
#include "core/node_api/node_error.hpp"

namespace vantiro::core {

// The enumerators stand in the same order as the case types given to CaseError below; put a new
// case at the same place in both lists.
enum class WorkflowBuildErrorKind : std::uint8_t {
    UnknownNodeType,
    DuplicateNodeId,
    InvalidConnection,
    CycleDetected,
    DisconnectedGraph,
    NodeCreationFailed,
    EmptyWorkflow,
};

namespace workflow_build_error {
// The case structs live outside the class because its base-class list names them, and nothing
// nested in the class could be named there.
struct UnknownNodeType {
    std::string type_name;
    friend bool operator==(const UnknownNodeType&, const UnknownNodeType&) = default;
};
struct DuplicateNodeId {
    std::string node_id;
    friend bool operator==(const DuplicateNodeId&, const DuplicateNodeId&) = default;
};
struct InvalidConnection {
    std::string source_node;
    std::string source_output;
    std::string target_node;
    std::string target_input;
    std::string reason;
    friend bool operator==(const InvalidConnection&, const InvalidConnection&) = default;
};
struct CycleDetected {
    // Equality compares this list in order, so {a, b} and {b, a} make two unequal errors.
    std::vector<std::string> nodes;
    friend bool operator==(const CycleDetected&, const CycleDetected&) = default;
};
struct DisconnectedGraph {
    std::uint64_t components;
    friend bool operator==(const DisconnectedGraph&, const DisconnectedGraph&) = default;
};
struct NodeCreationFailed {
    std::string node_id;
    std::string type_name;
    std::shared_ptr<const NodeError> source;  // never null
    // Written by hand because a defaulted comparison would compare the shared pointers, that is,
    // the addresses. Two errors built separately from equal causes must come out equal, so the
    // causes themselves are compared; both pointers must be non-null.
    friend bool operator==(const NodeCreationFailed& a, const NodeCreationFailed& b) {
        return a.node_id == b.node_id && a.type_name == b.type_name && *a.source == *b.source;
    }
};
struct EmptyWorkflow {
    friend bool operator==(const EmptyWorkflow&, const EmptyWorkflow&) = default;
};
}  // namespace workflow_build_error

// The inherited constructors let a bare case struct turn into the error, which the factories rely
// on in their return statements. The aliases let callers write WorkflowBuildError::CycleDetected
// without knowing the inner namespace.
class WorkflowBuildError
    : public base::CaseError<WorkflowBuildErrorKind, workflow_build_error::UnknownNodeType,
                             workflow_build_error::DuplicateNodeId, workflow_build_error::InvalidConnection,
                             workflow_build_error::CycleDetected, workflow_build_error::DisconnectedGraph,
                             workflow_build_error::NodeCreationFailed, workflow_build_error::EmptyWorkflow> {
public:
    using CaseError::CaseError;
    using UnknownNodeType = workflow_build_error::UnknownNodeType;
    using DuplicateNodeId = workflow_build_error::DuplicateNodeId;
    using InvalidConnection = workflow_build_error::InvalidConnection;
    using CycleDetected = workflow_build_error::CycleDetected;
    using DisconnectedGraph = workflow_build_error::DisconnectedGraph;
    using NodeCreationFailed = workflow_build_error::NodeCreationFailed;
    using EmptyWorkflow = workflow_build_error::EmptyWorkflow;

    // The factories take their arguments by value and move them on, so a caller passing a
    // temporary string or vector causes no copy of its contents.
    static WorkflowBuildError unknown_node_type(std::string type_name);
    static WorkflowBuildError duplicate_node_id(std::string node_id);
    static WorkflowBuildError invalid_connection(std::string source_node, std::string source_output,
                                                 std::string target_node, std::string target_input,
                                                 std::string reason);
    static WorkflowBuildError cycle_detected(std::vector<std::string> nodes);
    static WorkflowBuildError disconnected_graph(std::uint64_t components);
    static WorkflowBuildError node_creation_failed(std::string node_id, std::string type_name,
                                                   NodeError source);
    static WorkflowBuildError empty_workflow();

    // The node error of NodeCreationFailed; null for every other case.
    const NodeError* node_error() const noexcept;

    std::string to_string() const;
    std::string debug() const;
};

}  // namespace vantiro::core
