// RetryNode: decides from an attempt number and the error of the previous
// attempt whether another attempt is allowed, waits the exponential back-off
// on the runtime's timer and passes its data on. It repeats nothing itself:
// the attempt number and the previous error arrive as ordinary inputs.
#include <chrono>
#include <cmath>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "core/nodes/common/inputs.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "core/nodes/control_flow/control_flow_nodes.hpp"

namespace vantiro::core {
namespace nodes {

namespace {

// A negative maximum would read as a practically unlimited number of
// retries; it allows none instead, so the first error fails the node.
std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

}  // namespace

RetrySettings read_retry_settings(const ValueMap& config) {
    RetrySettings s;
    if (auto v = optional_integer(config, "max_retries")) s.max_retries = non_negative(*v);
    // Negative initial delays wait nothing (see clamp_delay_ms).
    if (auto v = optional_integer(config, "initial_delay_ms")) s.initial_delay_ms = clamp_delay_ms(*v);
    // Only a Float counts: an Integer such as 3 keeps the default.
    if (const Value* v = config.find("backoff_multiplier"); v && v->is_float()) s.backoff_multiplier = v->as_float();
    return s;
}

std::uint32_t retry_attempt(const ValueMap& inputs) {
    const std::int64_t given = optional_integer(inputs, "attempt").value_or(0);
    if (given <= 0) return 0;
    // Saturate rather than drop the high bits: a huge attempt number must not
    // wrap around to a small one that is allowed again.
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    return given > static_cast<std::int64_t>(kMax) ? kMax : static_cast<std::uint32_t>(given);
}

std::uint64_t retry_backoff_ms(const RetrySettings& settings, std::uint32_t attempt) {
    if (attempt == 0) return 0;
    // Infinite or NaN products (huge powers, 0 * inf, NaN multipliers) and
    // negative ones are saturated, never converted as they are.
    const double ms = static_cast<double>(settings.initial_delay_ms) *
                      std::pow(settings.backoff_multiplier, static_cast<double>(attempt - 1));
    return saturate_delay_ms(ms);
}

base::Result<RetryPlan, NodeError> plan_retry(const RetrySettings& settings, ValueMap inputs) {
    Value* data = inputs.find("data");
    if (data == nullptr) return base::unexpected(NodeError::missing_input("data"));
    RetryPlan plan;
    plan.attempt = retry_attempt(inputs);
    const Value* error = inputs.find("error");
    if (error != nullptr && !error->is_null()) {
        if (plan.attempt >= settings.max_retries) {
            return base::unexpected(
                NodeError::execution_failed(fmt::format("max retries exceeded ({} attempts)", settings.max_retries)));
        }
        plan.delay_ms = retry_backoff_ms(settings, plan.attempt);
    }
    plan.data = std::move(*data);
    return plan;
}

ValueMap retry_outputs(RetryPlan plan) {
    ValueMap out;
    // Counted in 64 bits: attempt + 1 does not wrap at the 32-bit limit.
    out.insert_or_assign("attempts", Value(static_cast<std::int64_t>(plan.attempt) + 1));
    out.insert_or_assign("delay_ms", Value(static_cast<std::int64_t>(plan.delay_ms)));  // <= kMaxDelayMs
    out.insert_or_assign("result", std::move(plan.data));
    out.insert_or_assign("retry", Value(plan.attempt != 0));
    return out;
}

namespace {

constexpr std::string_view kTypeName = "RetryNode";
constexpr std::string_view kRetryVersion = "0.2.0";

std::vector<ParamDef> retry_inputs() {
    return {port("data", ParamType::of(ParamKind::Any), true, {}, "Data to process"),
            port("attempt", ParamType::of(ParamKind::Integer), false, Value(0),
                 "Current attempt number (0-based, default 0)"),
            port("error", ParamType::of(ParamKind::Any), false, {},
                 "Error from a previous attempt; if absent the operation is treated as successful")};
}

std::vector<ParamDef> retry_outputs_ports() {
    return {port("result", ParamType::of(ParamKind::Any), false, {}, "Forwarded data"),
            port("attempts", ParamType::of(ParamKind::Integer), false, {}, "Number of attempts made"),
            port("retry", ParamType::of(ParamKind::Bool), false, {}, "Whether a retry was performed"),
            port("delay_ms", ParamType::of(ParamKind::Integer), false, {}, "Backoff delay applied in milliseconds")};
}

// The registry's declaration of `attempt` carries no default; only the
// instance's does.
std::vector<ParamDef> retry_metadata_inputs() {
    std::vector<ParamDef> ports = without_descriptions(retry_inputs());
    for (ParamDef& p : ports) {
        if (p.name.view() == "attempt") p.default_value.reset();
    }
    return ports;
}

class RetryNode final : public PortedNode {
public:
    explicit RetryNode(RetrySettings settings)
        : PortedNode(retry_inputs(), retry_outputs_ports()), settings_(settings) {}

    std::string_view type_name() const override { return kTypeName; }

    NodeTask execute(ValueMap inputs, const ExecutionContext&) const override {
        auto plan = plan_retry(settings_, std::move(inputs));
        if (!plan) co_return base::unexpected(std::move(plan.error()));
        // No timer at all for a zero back-off.
        if (plan->delay_ms > 0) {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                            std::chrono::milliseconds(static_cast<std::int64_t>(plan->delay_ms)));
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        co_return retry_outputs(std::move(*plan));
    }

private:
    RetrySettings settings_;
};

class RetryNodeFactory final : public MetadataFactory {
public:
    RetryNodeFactory()
        : MetadataFactory(make_metadata(kTypeName, "Retry with exponential backoff", kControlFlowCategory,
                                        retry_metadata_inputs(), without_descriptions(retry_outputs_ports()),
                                        {"control_flow", "retry", "backoff"}, kRetryVersion)) {}

    CreateResult create(ValueMap config) const override {
        return NodePtr(std::make_unique<RetryNode>(read_retry_settings(config)));
    }
};

}  // namespace
}  // namespace nodes

std::unique_ptr<NodeFactory> make_retry_node_factory() { return std::make_unique<nodes::RetryNodeFactory>(); }

}  // namespace vantiro::core
