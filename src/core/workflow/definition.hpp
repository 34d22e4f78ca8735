#pragma once
// WorkflowDefinition: the portable, serialised form of a workflow.
//
// The written text is canonical (members in declaration order, no white
// space, configuration keys in byte order, only the escapes JSON requires):
// the same definition always gives the same bytes, and the digests that
// identify a workflow are computed over them.
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/record.hpp"
#include "core/value.hpp"
#include "core/value_json.hpp"

namespace vantiro::core {

struct NodeDefinition {
    std::string type_name;
    std::string node_id;
    ValueMap config;

    static constexpr std::string_view json_name = "NodeDefinition";
    static constexpr auto json_fields() {
        using base::json::field;
        using S = NodeDefinition;
        return std::tuple{field("type_name", &S::type_name), field("node_id", &S::node_id),
                          field("config", &S::config)};
    }
    friend bool operator==(const NodeDefinition&, const NodeDefinition&) = default;
};

struct ConnectionDefinition {
    std::string source_node;
    std::string source_output;
    std::string target_node;
    std::string target_input;

    static constexpr std::string_view json_name = "ConnectionDefinition";
    static constexpr auto json_fields() {
        using base::json::field;
        using S = ConnectionDefinition;
        return std::tuple{field("source_node", &S::source_node), field("source_output", &S::source_output),
                          field("target_node", &S::target_node), field("target_input", &S::target_input)};
    }
    friend bool operator==(const ConnectionDefinition&, const ConnectionDefinition&) = default;
};

struct WorkflowDefinition {
    std::string version;
    std::vector<NodeDefinition> nodes;
    std::vector<ConnectionDefinition> connections;
    bool enable_cycles = false;

    static constexpr std::string_view json_name = "WorkflowDefinition";
    static constexpr auto json_fields() {
        using base::json::field;
        using S = WorkflowDefinition;
        return std::tuple{field("version", &S::version), field("nodes", &S::nodes),
                          field("connections", &S::connections), field("enable_cycles", &S::enable_cycles)};
    }
    friend bool operator==(const WorkflowDefinition&, const WorkflowDefinition&) = default;

    // The canonical text. Never fails.
    static std::string serialize(const WorkflowDefinition& definition);
    // Reads one definition from a whole text; the error carries the reader's
    // message and position.
    static base::json::JResult<WorkflowDefinition> deserialize(std::string_view text);
};

// Content hash of a definition: 64-bit FNV-1a over its canonical text, as 16
// lower-case hex digits. Independent of white space and member order of the
// text it was read from; the order of nodes and connections matters.
std::string definition_hash(const WorkflowDefinition& definition);

// The hash that identifies a workflow in run records: SipHash-1-3 with zero
// keys over the canonical text followed by the byte 0xFF, as 16 lower-case
// hex digits.
std::string workflow_hash_of_text(std::string_view canonical_text);
std::string workflow_hash(const WorkflowDefinition& definition);

}  // namespace vantiro::core
