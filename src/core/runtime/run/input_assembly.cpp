#include "core/runtime/run/input_assembly.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "core/runtime/run/run_context.hpp"

namespace vantiro::core {

namespace {

// An entry that replaces (or joins) the configuration's: its key and value.
struct Override {
    const SharedText* key;
    const Value* value;
};

// Adds `base` and `overrides` (in key order, keys unique) merged in key
// order, an override winning over the base entry of its key: the builder
// then never sorts.
void merge_into(ValueMap::Builder& map, const ValueMap& base, std::span<const Override> overrides) {
    auto b = base.begin();
    const auto b_end = base.end();
    for (const Override& o : overrides) {
        while (b != b_end && b->first < *o.key) {
            map.add(b->first, b->second);
            ++b;
        }
        if (b != b_end && b->first == *o.key) ++b;
        map.add(*o.key, *o.value);
    }
    for (; b != b_end; ++b) map.add(b->first, b->second);
}

// `produced(source)` is the output map of node `source` in the run, or null.
template <class Produced>
ValueMap assemble(const Workflow& workflow, NodeIndex node_index, const Produced& produced,
                  const ValueMap& workflow_inputs) {
    if (node_index >= workflow.node_count()) return {};
    const auto incoming = workflow.incoming(node_index);
    const ValueMap& config = workflow.node(node_index).config;
    // Nothing comes in: the configuration as it is, copied in one pass.
    if (incoming.empty() && workflow_inputs.empty()) return config;
    // The map is built in place, in key order, with room for all of it: one
    // allocation, and no search nor shift per entry that comes in.
    ValueMap::Builder map(config.size() + (incoming.empty() ? workflow_inputs.size() : incoming.size()));
    if (incoming.empty()) {
        // An entry node: the workflow inputs replace configuration entries.
        auto w = workflow_inputs.begin();
        auto c = config.begin();
        while (c != config.end() || w != workflow_inputs.end()) {
            if (w == workflow_inputs.end() || (c != config.end() && c->first < w->first)) {
                map.add(c->first, c->second);
                ++c;
            } else {
                if (c != config.end() && c->first == w->first) ++c;
                map.add(w->first, w->second);
                ++w;
            }
        }
        return map.finish();
    }
    // Handled in list order (most recently added first), so for two
    // connections into one input the one added first is applied last and wins.
    constexpr std::size_t kInPlace = 8;
    std::array<Override, kInPlace> in_place;
    std::vector<Override> spilled;
    std::size_t count = 0;
    Override* overrides = in_place.data();
    if (incoming.size() > kInPlace) {
        spilled.resize(incoming.size());
        overrides = spilled.data();
    }
    for (const auto& connection : incoming) {
        if (connection.source >= workflow.node_count()) continue;
        const ValueMap* outputs = produced(connection.source);
        if (outputs == nullptr) continue;
        const Value* value = outputs->find(connection.source_output.view());
        if (value == nullptr) continue;
        overrides[count++] = Override{&connection.target_input, value};
    }
    // In key order, stable: of the connections into one input the one applied
    // last stays, the others are dropped.
    auto key_less = [](const Override& a, const Override& b) { return *a.key < *b.key; };
    if (count > kInPlace) {
        std::stable_sort(overrides, overrides + count, key_less);
    } else {
        // Mostly one or two: an insertion sort, with no buffer.
        for (std::size_t i = 1; i < count; ++i) {
            const Override moving = overrides[i];
            std::size_t j = i;
            for (; j > 0 && key_less(moving, overrides[j - 1]); --j) overrides[j] = overrides[j - 1];
            overrides[j] = moving;
        }
    }
    std::size_t unique = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (unique > 0 && *overrides[unique - 1].key == *overrides[i].key) {
            overrides[unique - 1] = overrides[i];
        } else {
            overrides[unique++] = overrides[i];
        }
    }
    merge_into(map, config, std::span<const Override>(overrides, unique));
    return map.finish();
}

}  // namespace

ValueMap assemble_node_inputs(const Workflow& workflow, NodeIndex node_index, const NodeOutputs& outputs,
                              const ValueMap& workflow_inputs) {
    auto produced = [&](NodeIndex source) -> const ValueMap* {
        auto it = outputs.find(workflow.node(source).node_id);
        return it == outputs.end() ? nullptr : &it->second;
    };
    return assemble(workflow, node_index, produced, workflow_inputs);
}

std::vector<std::string> unknown_input_names(const Node& node, const ValueMap& inputs,
                                             std::span<const IncomingConnection> incoming) {
    std::vector<std::string> unknown;
    for (const auto& [key, value] : inputs) {
        if (!accepts_input_name(node, key.view(), incoming)) unknown.emplace_back(key.view());
    }
    return unknown;
}

ValueMap assemble_run_node_inputs(const RunContext& run, NodeIndex node_index) {
    auto produced = [&](NodeIndex source) -> const ValueMap* {
        return source < run.output_of.size() ? run.output_of[source] : nullptr;
    };
    return assemble(*run.workflow, node_index, produced, run.inputs);
}

}  // namespace vantiro::core
