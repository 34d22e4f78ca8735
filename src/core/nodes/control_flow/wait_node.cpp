// WaitNode: waits a number of milliseconds on the runtime's timer, then
// passes its data on. The wait holds no thread; it ends early only when the
// runtime stops awaiting the node (time-out, time limit, cancellation), which
// discards the pending timer and produces no outputs.
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/nodes/common/inputs.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "core/nodes/control_flow/control_flow_nodes.hpp"

namespace vantiro::core {
namespace nodes {

// Negative counts, configured or given, wait nothing (see clamp_delay_ms).
std::uint64_t read_wait_delay(const ValueMap& config, std::int64_t default_delay_ms) {
    return clamp_delay_ms(optional_integer(config, "duration_ms").value_or(default_delay_ms));
}

std::uint64_t wait_delay_ms(const ValueMap& inputs, std::uint64_t configured_ms) {
    if (auto given = optional_integer(inputs, "duration_ms")) return clamp_delay_ms(*given);
    return configured_ms;
}

namespace {

constexpr std::string_view kTypeName = "WaitNode";

std::vector<ParamDef> wait_inputs() {
    return {port("data", ParamType::of(ParamKind::Any), false, {}, "Data forwarded after the delay"),
            port("duration_ms", ParamType::of(ParamKind::Integer), false, {},
                 "Delay in milliseconds (overrides configured default)")};
}

std::vector<ParamDef> wait_outputs() {
    return {port("data", ParamType::of(ParamKind::Any), false, {}, "Forwarded input data")};
}

class WaitNode final : public PortedNode {
public:
    explicit WaitNode(std::uint64_t delay_ms) : PortedNode(wait_inputs(), wait_outputs()), delay_ms_(delay_ms) {}

    std::string_view type_name() const override { return kTypeName; }

    NodeTask execute(ValueMap inputs, const ExecutionContext&) const override {
        const std::uint64_t delay = wait_delay_ms(inputs, delay_ms_);
        // A zero delay finishes at once, without a round trip through the timer.
        if (delay > 0) {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                            std::chrono::milliseconds(static_cast<std::int64_t>(delay)));
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        ValueMap out;
        Value* data = inputs.find("data");
        out.insert_or_assign("data", data ? std::move(*data) : Value());
        co_return out;
    }

private:
    std::uint64_t delay_ms_;
};

class WaitNodeFactory final : public MetadataFactory {
public:
    explicit WaitNodeFactory(std::int64_t default_delay_ms)
        : MetadataFactory(make_metadata(kTypeName, "Delays execution for a specified duration", kControlFlowCategory,
                                        without_descriptions(wait_inputs()), without_descriptions(wait_outputs()),
                                        {"control_flow", "wait", "delay"})),
          default_delay_ms_(default_delay_ms) {}

    CreateResult create(ValueMap config) const override {
        return NodePtr(std::make_unique<WaitNode>(read_wait_delay(config, default_delay_ms_)));
    }

private:
    std::int64_t default_delay_ms_;
};

}  // namespace
}  // namespace nodes

std::unique_ptr<NodeFactory> make_wait_node_factory(std::int64_t default_delay_ms) {
    return std::make_unique<nodes::WaitNodeFactory>(default_delay_ms);
}

}  // namespace vantiro::core
