// The resource judgements of the edge family: ResourceScalerNode (scaling
// decisions), ResourceOptimizerNode (right-sizing advice) and
// ResourceAnalyzerNode (statistics and trends of samples). None reaches a
// platform or keeps state.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/common/node_helpers.hpp"
#include "nodes/edge/edge_nodes.hpp"
#include "nodes/edge/edge_support.hpp"

namespace vantiro::nodes {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;
using edge::fixed;
using edge::float_or;
using edge::int_or;
using edge::saturating_count;

using edge::put;

// Keeps NaN and infinities out of reported figures: 42.5 passes through as a number, while a NaN
// reading becomes a default-built Value.
Value finite_or_null(double x) { return std::isfinite(x) ? Value(x) : Value(); }

// Takes the vector by value so that callers can move their list in and each string is then moved,
// not copied, into the array. Order is kept, and an empty list gives an empty array.
ValueArray texts(std::vector<std::string> items) {
    ValueArray a;
    for (auto& s : items) a.emplace_back(std::move(s));
    return a;
}

// --- ResourceScalerNode -----------------------------------------------------

struct ScalerConfig {
    // These initialisers are also the fallbacks the factory uses for absent settings, so a default
    // is changed here and nowhere else.
    std::int64_t min_instances = 1;
    std::int64_t max_instances = 100;
    double target_cpu_percent = 60.0;
    // Only reported in the plan output; the node does not wait or compare times, so honouring the
    // pause is up to whoever reads the plan.
    std::int64_t cooldown_seconds = 300;
};

// Applies the lower bound first and the upper bound last, so the upper one wins if the configured
// bounds cross: with min 10 and max 5 the result is 5. With the defaults, 0 becomes 1 and 500
// becomes 100. std::clamp would be undefined for crossed bounds, and create() does not compare
// them.
std::int64_t bounded(std::int64_t count, const ScalerConfig& c) {
    return std::min(std::max(count, c.min_instances), c.max_instances);
}

// Callers pass the target after bounding, so the word describes the change that is really
// proposed. A request for 500 with 100 running and a maximum of 100 gives "none". The result
// points to a literal and needs no owner.
const char* direction(std::int64_t current, std::int64_t target) {
    return target > current ? "up" : target < current ? "down" : "none";
}

// Turns utilisation readings or an explicit request into a proposed instance count. The operation
// input picks the branch in run(), and each branch fills its own subset of the declared outputs,
// so a consumer must not expect every port to be set.
class ResourceScalerNode final : public core::nodes::PortedNode {
public:
    // Static because the constructor calls it to build the base class, before any member of this
    // class exists.
    static std::vector<core::ParamDef> inputs() {
        return {port("operation", ParamType::of(ParamKind::String), true, {},
                     "Operation: scale_horizontal, scale_vertical, auto_scale, plan"),
                port("current_instances", ParamType::of(ParamKind::Integer), false, {}, "Current instance count"),
                port("target_instances", ParamType::of(ParamKind::Integer), false, {},
                     "Target instance count for horizontal scaling"),
                port("cpu_percent", ParamType::of(ParamKind::Float), false, {}, "Current CPU utilization"),
                port("memory_percent", ParamType::of(ParamKind::Float), false, {}, "Current memory utilization"),
                port("cpu_cores", ParamType::of(ParamKind::Integer), false, {}, "Target CPU cores for vertical scaling"),
                port("memory_gb", ParamType::of(ParamKind::Integer), false, {}, "Target memory GB for vertical scaling")};
    }
    static std::vector<core::ParamDef> outputs() {
        return {port("action", ParamType::of(ParamKind::String), false, {}, "Scaling action taken"),
                port("current_instances", ParamType::of(ParamKind::Integer), false, {}, "Current instance count"),
                port("target_instances", ParamType::of(ParamKind::Integer), false, {}, "Target instance count"),
                port("scale_direction", ParamType::of(ParamKind::String), false, {}, "up, down, or none"),
                port("message", ParamType::of(ParamKind::String), false, {}, "Human-readable scaling message"),
                port("plan", ParamType::of(ParamKind::Object), false, {}, "Scaling plan details")};
    }

    explicit ResourceScalerNode(ScalerConfig c) : PortedNode(inputs(), outputs()), c_(c) {}
    std::string_view type_name() const override { return "ResourceScalerNode"; }
    // The inputs are taken by value so that they live in the coroutine frame, and the reference
    // handed to run() stays valid whenever the body executes. The frame refers to this node
    // without owning it, so the node must outlive the task.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override { co_return run(in); }

private:
    NodeOutcome<ValueMap> run(const ValueMap& in) const {
        auto op = get_required_string(in, "operation");
        if (!op) return base::unexpected(std::move(op.error()));
        // A missing count is treated as one running instance. The value is not bounded here, so
        // outputs and messages show the caller's own figure even when it lies outside the
        // configured range.
        const std::int64_t current = int_or(in, "current_instances", 1);
        ValueMap out;
        if (*op == "scale_horizontal") {
            // Without a requested target the current count stands in, but it is still bounded: 150
            // running with a maximum of 100 gives target 100 and direction "down".
            const std::int64_t target = bounded(int_or(in, "target_instances", current), c_);
            const char* dir = direction(current, target);
            put(out, "action", Value("scale_horizontal"));
            put(out, "current_instances", Value(current));
            put(out, "target_instances", Value(target));
            put(out, "scale_direction", Value(dir));
            put(out, "message",
                Value(fmt::format("Horizontal scaling from {} to {} instances (direction: {})", current, target, dir)));
            return out;
        }
        if (*op == "scale_vertical") {
            // Sizes are passed on as requested, with 2 cores and 4 GB as fallbacks. The instance
            // bounds do not apply here, and no present size is among the inputs to compare with.
            const std::int64_t cores = int_or(in, "cpu_cores", 2);
            const std::int64_t memory = int_or(in, "memory_gb", 4);
            put(out, "action", Value("scale_vertical"));
            put(out, "cpu_cores", Value(cores));
            put(out, "memory_gb", Value(memory));
            put(out, "scale_direction", Value("up"));
            put(out, "message", Value(fmt::format("Vertical scaling to {} CPU cores and {} GB memory", cores, memory)));
            return out;
        }
        // Reached by auto_scale and plan, which share the CPU-based count, and also by an unknown
        // operation, whose result is discarded at the final error.
        const double cpu = float_or(in, "cpu_percent", 50.0);
        // Keeps the total load constant while moving each instance to the target: 4 instances at
        // 90% with a target of 60% give 4 * 1.5 = 6. The product goes through saturating_count
        // because a plain cast of a double outside the int64 range is undefined behaviour.
        const std::int64_t by_cpu = saturating_count(static_cast<double>(current) * (cpu / c_.target_cpu_percent));
        if (*op == "auto_scale") {
            // The raw estimate may lie far outside the allowed range, for instance 0% CPU gives a
            // product of 0, which the default minimum lifts to 1.
            const std::int64_t target = bounded(by_cpu, c_);
            const char* dir = direction(current, target);
            put(out, "action", Value("auto_scale"));
            put(out, "current_instances", Value(current));
            put(out, "target_instances", Value(target));
            put(out, "scale_direction", Value(dir));
            put(out, "message", Value(fmt::format("Auto-scale: CPU at {}% (target: {}%), scaling from {} to {} instances",
                                                  fixed(cpu, 1), fixed(c_.target_cpu_percent, 1), current, target)));
            return out;
        }
        if (*op == "plan") {
            const double memory = float_or(in, "memory_percent", 50.0);
            // Memory is sized against a fixed 70%, unlike the CPU target, which comes from the
            // configuration.
            const std::int64_t by_memory = saturating_count(static_cast<double>(current) * (memory / 70.0));
            // The more demanding resource decides. With 8 instances, 45% CPU and a CPU target of
            // 60%, the CPU product is 8 * 0.75 = 6; memory at 35% gives 8 * 0.5 = 4, so 6 is used.
            // Taking the smaller one would leave the other resource above its target.
            const std::int64_t target = bounded(std::max(by_cpu, by_memory), c_);
            ValueMap metrics;
            put(metrics, "cpu_percent", finite_or_null(cpu));
            put(metrics, "memory_percent", finite_or_null(memory));
            ValueMap plan;
            put(plan, "current_instances", Value(current));
            put(plan, "target_instances", Value(target));
            put(plan, "min_instances", Value(c_.min_instances));
            put(plan, "max_instances", Value(c_.max_instances));
            put(plan, "target_cpu_percent", finite_or_null(c_.target_cpu_percent));
            put(plan, "cooldown_seconds", Value(c_.cooldown_seconds));
            put(plan, "metrics", Value(std::move(metrics)));
            // Both estimates are reported before bounding, so they can differ from
            // target_instances. This lets a reader see which resource drove the plan and whether a
            // limit cut it: 100 instances at 90% CPU estimate 150, yet the default maximum holds
            // the target at 100.
            put(plan, "cpu_based_target", Value(by_cpu));
            put(plan, "memory_based_target", Value(by_memory));
            put(out, "action", Value("plan"));
            put(out, "plan", Value(std::move(plan)));
            // The target is repeated at top level so that consumers of the target_instances port
            // need not unpack the plan object.
            put(out, "target_instances", Value(target));
            put(out, "message", Value(fmt::format("Scaling plan generated: {} -> {} instances", current, target)));
            return out;
        }
        // The list of names is written by hand; a new branch above has to be added here and in the
        // description of the operation port too.
        return base::unexpected(edge::unknown_operation("scale_horizontal, scale_vertical, auto_scale, plan", *op));
    }

    ScalerConfig c_;
};

class ResourceScalerFactory final : public core::nodes::MetadataFactory {
public:
    // The ports are spelled out here separately from inputs() and outputs(), so renaming a port or
    // changing its type means editing both places. The node name must likewise agree with
    // type_name().
    ResourceScalerFactory()
        : MetadataFactory(core::nodes::make_metadata(
              "ResourceScalerNode", "Horizontal and vertical scaling operations", "edge",
              {port("operation", ParamType::of(ParamKind::String), true),
               port("current_instances", ParamType::of(ParamKind::Integer)),
               port("target_instances", ParamType::of(ParamKind::Integer))},
              {port("action", ParamType::of(ParamKind::String)), port("target_instances", ParamType::of(ParamKind::Integer)),
               port("message", ParamType::of(ParamKind::String))},
              {"scaler", "autoscale", "edge"})) {}
    // Starts from the struct defaults and passes each field as its own fallback, so an absent
    // setting leaves the default in place. The values are handed on without range checks, and the
    // node keeps its own copy of the struct.
    core::CreateResult create(ValueMap config) const override {
        ScalerConfig c;
        c.min_instances = int_or(config, "min_instances", c.min_instances);
        c.max_instances = int_or(config, "max_instances", c.max_instances);
        c.target_cpu_percent = float_or(config, "target_cpu_percent", c.target_cpu_percent);
        c.cooldown_seconds = int_or(config, "cooldown_seconds", c.cooldown_seconds);
        return core::NodePtr(std::make_unique<ResourceScalerNode>(c));
    }
};

// --- ResourceOptimizerNode --------------------------------------------------

struct OptimizerConfig {
    double high_cpu = 80.0;
    double low_cpu = 20.0;
    double high_memory = 85.0;
    double low_memory = 15.0;
};

// Scores one utilisation figure, with a plateau of 100 from 30 to 70. Above it two points are lost
// per percent, so 100 scores 40 and 120 scores 0; below it the score rises in a line from 0, so 15
// scores about 50. The slope of 10/3 makes the lower line meet the plateau at 30. Results can be
// negative above 120, which is why the caller clamps after averaging.
double utilisation_score(double v) {
    if (v >= 30.0 && v <= 70.0) return 100.0;
    if (v > 70.0) return 100.0 - (v - 70.0) * 2.0;
    return v * 3.3333333333333335;
}

// Gives advice from a single pair of readings in three independent ways: threshold steps
// (optimize), a score (evaluate) and a proportional count (right_size). The configured thresholds
// matter to optimize alone; the other two use constants in the code.
class ResourceOptimizerNode final : public core::nodes::PortedNode {
public:
    static std::vector<core::ParamDef> inputs() {
        return {port("operation", ParamType::of(ParamKind::String), true, {}, "Operation: optimize, evaluate, right_size"),
                port("cpu_percent", ParamType::of(ParamKind::Float), false, {}, "Current CPU utilization percentage"),
                port("memory_percent", ParamType::of(ParamKind::Float), false, {},
                     "Current memory utilization percentage"),
                port("current_instances", ParamType::of(ParamKind::Integer), false, {}, "Current number of instances"),
                port("cost_per_instance", ParamType::of(ParamKind::Float), false, {}, "Cost per instance per hour"),
                port("constraints", ParamType::of(ParamKind::Object), false, {}, "Optimization constraints")};
    }
    static std::vector<core::ParamDef> outputs() {
        return {port("recommendations", ParamType::array_of(ParamKind::String), false, {}, "Optimization recommendations"),
                port("efficiency_score", ParamType::of(ParamKind::Float), false, {}, "Resource efficiency score (0-100)"),
                port("action", ParamType::of(ParamKind::String), false, {}, "Recommended action"),
                port("target_instances", ParamType::of(ParamKind::Integer), false, {}, "Recommended instance count"),
                port("estimated_savings", ParamType::of(ParamKind::Float), false, {},
                     "Estimated cost savings percentage")};
    }

    explicit ResourceOptimizerNode(OptimizerConfig c) : PortedNode(inputs(), outputs()), c_(c) {}
    std::string_view type_name() const override { return "ResourceOptimizerNode"; }
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override { co_return run(in); }

private:
    NodeOutcome<ValueMap> run(const ValueMap& in) const {
        auto op = get_required_string(in, "operation");
        if (!op) return base::unexpected(std::move(op.error()));
        // An absent reading counts as 50%, which lies inside the default thresholds and on the
        // scoring plateau, so by default a missing metric does not trigger a change by itself.
        const double cpu = float_or(in, "cpu_percent", 50.0);
        const double memory = float_or(in, "memory_percent", 50.0);
        const std::int64_t current = int_or(in, "current_instances", 1);
        ValueMap out;
        if (*op == "optimize") {
            std::vector<std::string> recs;
            std::int64_t target = current;
            const char* action = "none";
            // One overloaded resource is enough to scale out, whereas scaling in needs both to be
            // low: CPU 10% with memory 50% changes nothing under the defaults. The comparisons are
            // strict, so CPU at exactly 80% still counts as acceptable. This branch comes first,
            // so high memory wins over idle CPU.
            if (cpu > c_.high_cpu || memory > c_.high_memory) {
                // Signed overflow is undefined, so the largest count stays as it is instead of
                // being incremented.
                const std::int64_t plus_one =
                    current == std::numeric_limits<std::int64_t>::max() ? current : current + 1;
                // Grows by half but by at least one where the type allows it, so that small counts
                // still move: from 1 the step gives 2 whichever way 1.5 is converted, and from 10
                // the product is 15.
                target = std::max(plus_one, saturating_count(static_cast<double>(current) * 1.5));
                recs.push_back(fmt::format("Scale out from {} to {} instances due to high utilization (CPU: {}%, Memory: {}%)",
                                           current, target, fixed(cpu, 1), fixed(memory, 1)));
                action = "scale_out";
            } else if (cpu < c_.low_cpu && memory < c_.low_memory) {
                // Halves the count with a floor of one, so the advice never reaches zero
                // instances. With a single instance the target equals the current count and no
                // recommendation text is added below.
                target = std::max<std::int64_t>(saturating_count(static_cast<double>(current) * 0.5), 1);
                if (target < current) {
                    recs.push_back(fmt::format("Scale in from {} to {} instances due to low utilization (CPU: {}%, Memory: {}%)",
                                               current, target, fixed(cpu, 1), fixed(memory, 1)));
                }
                action = "scale_in";
            } else {
                recs.emplace_back("Current resource allocation is within acceptable thresholds");
            }
            // The share of instances removed, so 10 down to 5 gives 50.0; cost_per_instance plays
            // no part. Only the scale-in branch can put the target below the current count, and
            // there the target is at least 1, so the divisor is then at least 2 and division by
            // zero cannot occur.
            const double saving = target < current ? static_cast<double>(current - target) / static_cast<double>(current) * 100.0
                                                   : 0.0;
            put(out, "recommendations", Value(texts(std::move(recs))));
            put(out, "action", Value(action));
            put(out, "target_instances", Value(target));
            put(out, "estimated_savings", Value(saving));
            return out;
        }
        if (*op == "evaluate") {
            // Both resources weigh the same, and a poor score can be offset by a good one: CPU at
            // 100% scores 40, memory at 50% scores 100, and the mean of 70 falls in the middle
            // band.
            double efficiency = (utilisation_score(cpu) + utilisation_score(memory)) * 0.5;
            // Clamping the mean and not the single scores lets extreme overload pull the result
            // down further: CPU 200% scores -160, and with memory at 100 the mean of -30 becomes
            // 0. NaN is kept away from std::clamp because it has no order relative to the bounds.
            if (!std::isnan(efficiency)) efficiency = std::clamp(efficiency, 0.0, 100.0);
            const char* text = efficiency < 50.0   ? "Resource allocation is inefficient. Consider right-sizing."
                               : efficiency < 80.0 ? "Resource allocation is acceptable but could be improved."
                                                   : "Resource allocation is efficient.";
            put(out, "efficiency_score", Value(efficiency));
            put(out, "recommendations", Value(texts({text})));
            put(out, "action", Value(efficiency < 50.0 ? "right_size" : "none"));
            return out;
        }
        if (*op == "right_size") {
            const double a = cpu / 60.0;
            const double b = memory / 60.0;
            // The busier resource sets the factor: CPU 90% and memory 30% give 1.5 and 0.5, so 4
            // instances become 6. NaN is sorted out first because std::max with a NaN depends on
            // argument order; this way one unusable reading leaves the decision to the other.
            const double factor = std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b);
            // Only the floor of one applies; this node has no configured maximum, unlike the
            // scaler.
            const std::int64_t target =
                std::max<std::int64_t>(saturating_count(static_cast<double>(current) * factor), 1);
            std::string text = target > current
                                   ? fmt::format("Increase instances from {} to {} to achieve ~60% utilization", current, target)
                               : target < current
                                   ? fmt::format("Decrease instances from {} to {} to achieve ~60% utilization", current, target)
                                   : std::string("Current instance count is already right-sized");
            put(out, "recommendations", Value(texts({std::move(text)})));
            put(out, "target_instances", Value(target));
            put(out, "action", Value(target == current ? "none" : "resize"));
            return out;
        }
        return base::unexpected(edge::unknown_operation("optimize, evaluate, right_size", *op));
    }

    OptimizerConfig c_;
};

class ResourceOptimizerFactory final : public core::nodes::MetadataFactory {
public:
    ResourceOptimizerFactory()
        : MetadataFactory(core::nodes::make_metadata(
              "ResourceOptimizerNode", "Resource optimization recommendations", "edge",
              {port("operation", ParamType::of(ParamKind::String), true), port("cpu_percent", ParamType::of(ParamKind::Float)),
               port("memory_percent", ParamType::of(ParamKind::Float))},
              {port("recommendations", ParamType::array_of(ParamKind::String)), port("action", ParamType::of(ParamKind::String))},
              {"resource", "optimizer", "edge"})) {}
    // The setting names carry a "_threshold" suffix that the struct fields lack. Each threshold
    // falls back separately, so a configuration may override just one.
    core::CreateResult create(ValueMap config) const override {
        OptimizerConfig c;
        c.high_cpu = float_or(config, "high_cpu_threshold", c.high_cpu);
        c.low_cpu = float_or(config, "low_cpu_threshold", c.low_cpu);
        c.high_memory = float_or(config, "high_memory_threshold", c.high_memory);
        c.low_memory = float_or(config, "low_memory_threshold", c.low_memory);
        return core::NodePtr(std::make_unique<ResourceOptimizerNode>(c));
    }
};

// --- ResourceAnalyzerNode ---------------------------------------------------

constexpr double kEpsilon = 2.220446049250313e-16;

// Fits a least-squares line through the samples, using their index as x, so they are taken as
// evenly spaced and in time order. The slope is divided by the mean to make the threshold a
// relative change per sample. For 10, 12, 14 the slope is (3*40 - 3*36)/6 = 2 and the mean 12, so
// about 0.167 exceeds 0.05 and gives "increasing"; 1000, 1002, 1004 has the same slope but is
// "stable".
const char* trend_of(const std::vector<double>& ys, double threshold) {
    const std::size_t n = ys.size();
    // A single point has no slope; its denominator would be zero as well.
    if (n == 1) return "stable";
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i);
        sx += x;
        sy += ys[i];
        sxx += x * x;
        sxy += x * ys[i];
    }
    const double nn = static_cast<double>(n);
    const double denominator = nn * sxx - sx * sx;
    // Guards the division below. The denominator depends on the number of samples alone and not on
    // their values; for two samples it is 2*1 - 1*1 = 1.
    if (std::fabs(denominator) < kEpsilon) return "stable";
    const double slope = (nn * sxy - sx * sy) / denominator;
    const double mean = sy / nn;
    // Around a mean of zero the ratio would blow up or divide by zero, so the plain slope is
    // compared instead: -1, 0, 1 has mean 0 and slope 1, which gives "increasing".
    const double relative = std::fabs(mean) >= kEpsilon ? slope / mean : slope;
    if (relative > threshold) return "increasing";
    if (relative < -threshold) return "decreasing";
    // Also the result when NaN among the samples makes the ratio NaN, since both comparisons are
    // then false.
    return "stable";
}

// Offers two sources of figures and one consumer: the object analyze() returns carries the trend,
// average and resource_name keys that recommend() looks up, so it can be passed back as the
// analysis input. Renaming one of those keys in one method means changing the other.
class ResourceAnalyzerNode final : public core::nodes::PortedNode {
public:
    static std::vector<core::ParamDef> inputs() {
        return {port("operation", ParamType::of(ParamKind::String), true, {}, "Operation: analyze, summarize, recommend"),
                port("samples", ParamType::array_of(ParamKind::Float), false, {}, "Array of numeric samples for analysis"),
                port("resource_name", ParamType::of(ParamKind::String), false, {}, "Name of the resource being analyzed"),
                port("nodes_data", ParamType::array_of(ParamKind::Object), false, {},
                     "Array of node metrics objects for summarize"),
                port("analysis", ParamType::of(ParamKind::Object), false, {}, "Analysis result for recommend operation")};
    }
    static std::vector<core::ParamDef> outputs() {
        return {port("trend", ParamType::of(ParamKind::String), false, {}, "Detected trend: increasing, decreasing, stable"),
                port("average", ParamType::of(ParamKind::Float), false, {}, "Average value"),
                port("min", ParamType::of(ParamKind::Float), false, {}, "Minimum value"),
                port("max", ParamType::of(ParamKind::Float), false, {}, "Maximum value"),
                port("sample_count", ParamType::of(ParamKind::Integer), false, {}, "Number of samples analyzed"),
                port("recommendations", ParamType::array_of(ParamKind::String), false, {}, "List of recommendations"),
                port("summary", ParamType::of(ParamKind::Object), false, {}, "Summary of all nodes")};
    }

    explicit ResourceAnalyzerNode(double threshold) : PortedNode(inputs(), outputs()), threshold_(threshold) {}
    std::string_view type_name() const override { return "ResourceAnalyzerNode"; }
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override { co_return run(in); }

private:
    // Checks everything before computing: a missing input, a non-array, an element that is not a
    // number and an empty array are separate errors. One bad element rejects the whole call.
    NodeOutcome<ValueMap> analyze(const ValueMap& in) const {
        const Value* samples = in.find("samples");
        if (samples == nullptr) return base::unexpected(NodeError::missing_input("samples"));
        if (!samples->is_array()) {
            return base::unexpected(NodeError::invalid_input("samples", "array of numbers", value_debug_text(*samples)));
        }
        std::vector<double> ys;
        for (const Value& e : samples->as_array()) {
            // Integers and floats may be mixed; integers beyond 2^53 can lose precision in the
            // conversion.
            if (e.is_int()) ys.push_back(static_cast<double>(e.as_int()));
            else if (e.is_float()) ys.push_back(e.as_float());
            else return base::unexpected(NodeError::invalid_input("samples", "numeric value", value_debug_text(e)));
        }
        std::string name = get_optional_string(in, "resource_name").value_or("unknown");
        // Must precede the statistics: with no samples the average would be 0/0 and the range
        // would keep its infinite starting values.
        if (ys.empty()) return base::unexpected(NodeError::invalid_input("samples", "non-empty array", "empty array"));
        double sum = 0.0;
        double lo = std::numeric_limits<double>::infinity();
        double hi = -std::numeric_limits<double>::infinity();
        for (double y : ys) {
            sum += y;
            // NaN samples are left out of the range but still enter the sum and the count, so 1,
            // NaN, 3 reports min 1 and max 3 with a NaN average.
            if (!std::isnan(y)) {
                lo = std::min(lo, y);
                hi = std::max(hi, y);
            }
        }
        ValueMap out;
        put(out, "resource_name", Value(std::move(name)));
        put(out, "trend", Value(trend_of(ys, threshold_)));
        put(out, "average", Value(sum / static_cast<double>(ys.size())));
        put(out, "min", Value(lo));
        put(out, "max", Value(hi));
        put(out, "sample_count", Value(static_cast<std::int64_t>(ys.size())));
        return out;
    }

    // Averages CPU and memory over a list of node objects. It is static because it does not need
    // the trend threshold, and so is recommend().
    static NodeOutcome<ValueMap> summarize(const ValueMap& in) {
        const Value* nodes = in.find("nodes_data");
        if (nodes == nullptr) return base::unexpected(NodeError::missing_input("nodes_data"));
        if (!nodes->is_array()) {
            return base::unexpected(NodeError::invalid_input("nodes_data", "array of objects", value_debug_text(*nodes)));
        }
        const auto& items = nodes->as_array();
        double cpu = 0.0;
        double memory = 0.0;
        for (const Value& e : items) {
            // An entry that is not an object is skipped, not refused, and adds nothing to the sums
            // while still being counted below: one object at 80% CPU beside a plain number
            // averages 40%. An object without a metric likewise contributes 0.
            if (!e.is_object()) continue;
            cpu += float_or(e.as_object(), "cpu_percent", 0.0);
            memory += float_or(e.as_object(), "memory_percent", 0.0);
        }
        const auto count = static_cast<std::int64_t>(items.size());
        const double n = static_cast<double>(items.size());
        ValueMap summary;
        put(summary, "total_nodes", Value(count));
        // An empty list is valid here and reports 0.0; without the check, 0/0 would yield NaN. The
        // total is also placed beside the summary for direct access.
        put(summary, "average_cpu_percent", finite_or_null(count == 0 ? 0.0 : cpu / n));
        put(summary, "average_memory_percent", finite_or_null(count == 0 ? 0.0 : memory / n));
        ValueMap out;
        put(out, "summary", Value(std::move(summary)));
        put(out, "total_nodes", Value(count));
        return out;
    }

    // Builds its advice from independent checks on trend and level, so one analysis can yield
    // several lines. An increasing trend at 75% gives the CRITICAL trend line and the 70% WARNING
    // as well.
    static NodeOutcome<ValueMap> recommend(const ValueMap& in) {
        const Value* analysis = in.find("analysis");
        if (analysis == nullptr) return base::unexpected(NodeError::missing_input("analysis"));
        if (!analysis->is_object()) {
            return base::unexpected(NodeError::invalid_input("analysis", "object", value_debug_text(*analysis)));
        }
        const ValueMap& a = analysis->as_object();
        const Value* t = a.find("trend");
        // Trend and name are read leniently: an absent or non-text value is no error. The trend
        // then matches neither word below, leaving the average alone to decide, and the name
        // becomes "resource".
        const std::string trend = t != nullptr && t->is_string() ? std::string(t->as_string()) : std::string();
        const double average = float_or(a, "average", 0.0);
        const Value* r = a.find("resource_name");
        const std::string resource = r != nullptr && r->is_string() ? std::string(r->as_string()) : "resource";
        const std::string avg = fixed(average, 1);
        std::vector<std::string> recs;
        if (trend == "increasing") {
            recs.push_back(average > 70.0
                               ? fmt::format("CRITICAL: {} usage is increasing and already at {}%. Consider scaling up "
                                             "immediately.",
                                             resource, avg)
                               : fmt::format("WARNING: {} usage is increasing. Monitor closely.", resource));
        }
        // The higher limit is tested first so that only one level message appears; 95 exceeds both
        // limits but reports just the 90% one. Exactly 90 falls to the warning.
        if (average > 90.0) {
            recs.push_back(fmt::format("CRITICAL: {} usage at {}% exceeds 90% threshold. Immediate action required.",
                                       resource, avg));
        } else if (average > 70.0) {
            recs.push_back(fmt::format("WARNING: {} usage at {}% exceeds 70% threshold.", resource, avg));
        }
        if (trend == "decreasing" && average < 20.0) {
            recs.push_back(fmt::format(
                "INFO: {} usage is decreasing and at {}%. Consider scaling down to save costs.", resource, avg));
        }
        // Has to come after all the checks, as it keeps the list from being empty when none of
        // them applied.
        if (recs.empty()) recs.push_back(fmt::format("OK: {} usage is stable at {}%.", resource, avg));
        ValueMap out;
        put(out, "recommendations", Value(texts(std::move(recs))));
        return out;
    }

    // Each operation validates its own inputs, so samples, for example, are neither needed nor
    // looked at when the operation is summarize.
    NodeOutcome<ValueMap> run(const ValueMap& in) const {
        auto op = get_required_string(in, "operation");
        if (!op) return base::unexpected(std::move(op.error()));
        if (*op == "analyze") return analyze(in);
        if (*op == "summarize") return summarize(in);
        if (*op == "recommend") return recommend(in);
        return base::unexpected(edge::unknown_operation("analyze, summarize, recommend", *op));
    }

    double threshold_;
};

class ResourceAnalyzerFactory final : public core::nodes::MetadataFactory {
public:
    ResourceAnalyzerFactory()
        : MetadataFactory(core::nodes::make_metadata(
              "ResourceAnalyzerNode", "Resource usage analysis and trend detection", "edge",
              {port("operation", ParamType::of(ParamKind::String), true), port("samples", ParamType::array_of(ParamKind::Float))},
              {port("trend", ParamType::of(ParamKind::String)), port("average", ParamType::of(ParamKind::Float))},
              {"resource", "analysis", "edge"})) {}
    core::CreateResult create(ValueMap config) const override {
        // The default of 0.05 means that the fitted line must change by more than 5% of the mean
        // per sample before a trend is reported.
        return core::NodePtr(std::make_unique<ResourceAnalyzerNode>(float_or(config, "trend_threshold", 0.05)));
    }
};

}  // namespace

// The classes above sit in an unnamed namespace and cannot be named from other source files; these
// functions are the way to obtain them, each handing ownership of a new factory to the caller.
std::unique_ptr<core::NodeFactory> make_resource_scaler_factory() { return std::make_unique<ResourceScalerFactory>(); }
std::unique_ptr<core::NodeFactory> make_resource_optimizer_factory() {
    return std::make_unique<ResourceOptimizerFactory>();
}
std::unique_ptr<core::NodeFactory> make_resource_analyzer_factory() {
    return std::make_unique<ResourceAnalyzerFactory>();
}

}  // namespace vantiro::nodes
