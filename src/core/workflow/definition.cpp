/*
 * Writes and reads a definition's canonical text and derives two different 16-digit digests from
 * it.
 */
#include "core/workflow/definition.hpp"

#include "base/hash/hash.hpp"

namespace vantiro::core {

std::string WorkflowDefinition::serialize(const WorkflowDefinition& definition) {
    return base::json::to_json(definition);
}

base::json::JResult<WorkflowDefinition> WorkflowDefinition::deserialize(std::string_view text) {
    return base::json::from_json<WorkflowDefinition>(text);
}

std::string definition_hash(const WorkflowDefinition& definition) {
    return base::hex16(base::fnv1a64(WorkflowDefinition::serialize(definition)));
}

std::string workflow_hash_of_text(std::string_view canonical_text) {
    base::SipHasher13 h;
    h.write(canonical_text);
    // Part of the hashed input: without it every text would hash differently and no longer match
    // recorded hashes.
    const std::uint8_t terminator = 0xFF;
    h.write(std::span<const std::uint8_t>(&terminator, 1));
    return base::hex16(h.finish());
}

std::string workflow_hash(const WorkflowDefinition& definition) {
    return workflow_hash_of_text(WorkflowDefinition::serialize(definition));
}

}  // namespace vantiro::core
