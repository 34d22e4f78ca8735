#pragma once
// The node contract: every step of a workflow is a Node made by a
// NodeFactory registered under its type name.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "core/node_api/node_error.hpp"
#include "core/shared_text.hpp"
#include "core/value.hpp"

namespace vantiro::core {

class ExecutionContext;

enum class ParamKind : std::uint8_t { String, Integer, Float, Bool, Bytes, Array, Object, Any };

// The declared kind of a port; an Array carries the kind of its elements.
struct ParamType {
    ParamKind kind = ParamKind::Any;
    std::shared_ptr<const ParamType> element;  // Array only; null means Any

    static ParamType of(ParamKind k) { return ParamType{k, nullptr}; }
    static ParamType array_of(ParamKind element) {
        return ParamType{ParamKind::Array, std::make_shared<const ParamType>(ParamType{element, nullptr})};
    }
    ParamKind element_kind() const { return element ? element->kind : ParamKind::Any; }
    friend bool operator==(const ParamType& a, const ParamType& b) {
        return a.kind == b.kind && a.element_kind() == b.element_kind();
    }
};

// One input or output port.
struct ParamDef {
    SharedText name;
    ParamType param_type;
    std::optional<std::string> description;
    std::optional<Value> default_value;
    bool required = false;
};

struct NodeMetadata {
    std::string type_name;
    std::string description;
    std::string category;
    std::vector<ParamDef> inputs;
    std::vector<ParamDef> outputs;
    std::string version;
    std::string author;
    std::vector<std::string> tags;
};

using NodeResult = base::Result<ValueMap, NodeError>;
// The asynchronous operation of one execution. It starts when first awaited,
// owns what it captured (at least the inputs), and runs on whatever worker
// drives it.
using NodeTask = boost::asio::awaitable<NodeResult>;

class Node {
public:
    virtual ~Node() = default;
    virtual std::string_view type_name() const = 0;
    virtual const std::vector<ParamDef>& input_params() const = 0;
    virtual const std::vector<ParamDef>& output_params() const = 0;
    // The configuration keys the node's factory reads. A node's inputs start
    // from its configuration, so the strict input check knows these names
    // beside the input parameters; a key in neither list (a misspelt
    // setting) is still refused. The names live as long as the program.
    virtual std::span<const std::string_view> configuration_keys() const noexcept { return {}; }
    // Safe to call concurrently on one node: nodes keep no per-run state.
    // `ctx` is borrowed and outlives the returned operation.
    virtual NodeTask execute(ValueMap inputs, const ExecutionContext& ctx) const = 0;
    // False for a node whose operation never waits: it computes its result
    // and returns without suspending. A run may then await it in place, on
    // its own coroutine, since nothing can hold such a call up that a worker
    // would have to be left behind with.
    virtual bool may_wait() const noexcept { return true; }
};

using NodePtr = std::unique_ptr<Node>;
using CreateResult = base::Result<NodePtr, NodeError>;

class NodeFactory {
public:
    virtual ~NodeFactory() = default;
    virtual CreateResult create(ValueMap config) const = 0;
    virtual const NodeMetadata& metadata() const = 0;
};

}  // namespace vantiro::core
