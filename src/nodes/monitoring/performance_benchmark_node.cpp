// PerformanceBenchmarkNode: timing statistics of given durations, or of the
// monotonic clock's own back-to-back readings. Counts from inputs are capped:
// a run must not hold a worker thread or memory without bound.
#include <chrono>

#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/common/node_helpers.hpp"
#include "nodes/monitoring/monitoring_nodes.hpp"
#include "nodes/monitoring/monitoring_routines.hpp"

namespace vantiro::nodes::monitoring {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// Collects a list of nanosecond samples and hands it to benchmark_statistics, which produces the
// node's result. The samples come either from the caller's array or from timing two adjacent clock
// readings, so no user operation is run. An array in the inputs takes precedence, and the
// iteration counts are then not even read. Nodes keep no state between runs.
constexpr std::string_view kTypeName = "PerformanceBenchmarkNode";
// Each of the two counts; ten million samples hold 80 MB and take well
// under a second of clock readings.
constexpr std::uint64_t kMaxIterations = 10'000'000;

std::vector<core::ParamDef> inputs() {
    return {port("values", ParamType::array_of(ParamKind::Float), false, {},
                 "Pre-collected timing values in nanoseconds (alternative to operation)"),
            port("iterations", ParamType::of(ParamKind::Integer), false, {}, "Number of iterations (default: 100)"),
            port("warmup_iterations", ParamType::of(ParamKind::Integer), false, {},
                 "Number of warmup iterations (default: 10)")};
}
std::vector<core::ParamDef> outputs() {
    const ParamType f = ParamType::of(ParamKind::Float);
    return {port("mean_ns", f, false, {}, "Mean execution time in nanoseconds"),
            port("std_dev_ns", f, false, {}, "Standard deviation in nanoseconds"),
            port("min_ns", f, false, {}, "Minimum execution time in nanoseconds"),
            port("max_ns", f, false, {}, "Maximum execution time in nanoseconds"),
            port("p50_ns", f, false, {}, "50th percentile (median) in nanoseconds"),
            port("p95_ns", f, false, {}, "95th percentile in nanoseconds"),
            port("p99_ns", f, false, {}, "99th percentile in nanoseconds"),
            port("throughput_ops_per_sec", f, false, {}, "Operations per second based on mean time"),
            port("sample_count", ParamType::of(ParamKind::Integer), false, {}, "Number of samples collected")};
}

// Measures the cost and resolution of the clock itself. Two readings within one tick give a
// difference of 0, which is a normal sample here, so a mean of 0 is possible on a coarse clock.
double clock_pair_ns() {
    const auto a = std::chrono::steady_clock::now();
    const auto b = std::chrono::steady_clock::now();
    const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
    return d > 0 ? static_cast<double>(d) : 0.0;
}

class PerformanceBenchmarkNode final : public core::nodes::PortedNode {
public:
    PerformanceBenchmarkNode() : PortedNode(inputs(), outputs()) {}
    std::string_view type_name() const override { return kTypeName; }

    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        std::vector<double> samples;
        // Integers are widened to double and elements of other types are dropped, so the sample
        // list can be shorter than the array, or empty. An empty array still selects this branch
        // and does not fall back to the clock.
        if (const Value* values = in.find("values"); values && values->is_array()) {
            for (const Value& v : values->as_array()) {
                if (v.is_int()) samples.push_back(static_cast<double>(v.as_int()));
                else if (v.is_float()) samples.push_back(v.as_float());
            }
        } else {
            // A negative count, read as unsigned, is beyond the cap.
            const auto n = static_cast<std::uint64_t>(get_optional_integer(in, "iterations").value_or(100));
            const auto w = static_cast<std::uint64_t>(get_optional_integer(in, "warmup_iterations").value_or(10));
            // Both counts are checked before the first clock reading, so a refused run does no
            // timing work. The name travels with its count so that the error tells which input was
            // too large; iterations is reported first when both are. A warmup of -1 arrives as
            // 18446744073709551615 and is refused here.
            for (const auto& [name, count] : {std::pair{"iterations", n}, std::pair{"warmup_iterations", w}}) {
                if (count > kMaxIterations) {
                    co_return base::unexpected(NodeError::resource_limit(name, fmt::format("{}", kMaxIterations)));
                }
            }
            // Warmup readings are thrown away; they let caches and the clock call settle before
            // samples count.
            for (std::uint64_t i = 0; i < w; ++i) (void)clock_pair_ns();
            // A single allocation up front keeps the vector from growing and copying between
            // readings. It must follow the cap check, since n comes from the inputs.
            samples.reserve(n);
            for (std::uint64_t i = 0; i < n; ++i) samples.push_back(clock_pair_ns());
        }
        // Reached from both branches, possibly with no samples at all, as with iterations 0.
        co_return benchmark_statistics(samples);
    }
};

class PerformanceBenchmarkFactory final : public core::nodes::MetadataFactory {
public:
    PerformanceBenchmarkFactory()
        : MetadataFactory(core::nodes::make_metadata(kTypeName, "Measure execution timing statistics with percentiles",
                                                     "monitoring", core::nodes::without_descriptions(inputs()),
                                                     core::nodes::without_descriptions(outputs()),
                                                     {"monitoring", "benchmark", "performance"})) {}

    // The configuration is not used: counts and values reach the node through execute.
    core::CreateResult create(ValueMap /*config*/) const override {
        return core::NodePtr(std::make_unique<PerformanceBenchmarkNode>());
    }
};

}  // namespace

// Gives code outside the unnamed namespace its only way to the factory, as an owning pointer to
// the base type.
std::unique_ptr<core::NodeFactory> make_performance_benchmark_factory() {
    return std::make_unique<PerformanceBenchmarkFactory>();
}

}  // namespace vantiro::nodes::monitoring
