// The resource judgements of the edge family on tables of figures:
// monitoring thresholds, scaling decisions, right-sizing advice and trends.
#include <gtest/gtest.h>

#include "core/node_api/node_error.hpp"
#include "nodes/edge/edge_nodes.hpp"
#include "support/node_runner.hpp"

namespace vantiro::nodes {
namespace {

using core::NodeError;
using testing::inputs_of;
using testing::make_node;
using testing::outcome_json;
using testing::run_node;

// Checks four edge node kinds by feeding them JSON and comparing the complete rendered outcome as
// text. A table row goes through run_table, which builds a node from the row's config, runs it on
// the row's input and compares the result with the expected string. Error rows take the same path,
// their expected text coming from NodeError itself. Rows share no node, so they can be reordered
// or added freely. A NaN input has no JSON spelling, so that one case is built by hand outside the
// tables.
struct Case {
    // JSON object given when the node is built; "{}" leaves the settings at their defaults, which
    // the expected figures then depend on.
    const char* config;
    // JSON object given to the run. Number spelling matters: 90 is an Integer and 90.0 a Float,
    // and several nodes treat them differently.
    const char* in;
    // An owning string, because error rows hold the temporary result of to_string(), which a const
    // char* would outlive. Success rows list their keys alphabetically, since the comparison is on
    // exact text. Rows whose text contains a parenthesis directly followed by a quote need the
    // R"j( delimiter, or the literal would end early.
    std::string expected;
};

// Returns void because a fatal gtest assertion can only be used in a function returning void.
void run_table(const core::NodeFactory& factory, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // A fresh node per row keeps one row's config from reaching the next.
        auto node = make_node(factory, inputs_of(c.config));
        // Fatal, because the next statement dereferences the node. It leaves run_table only, so
        // the remaining rows of this table do not run.
        ASSERT_NE(node, nullptr);
        // Non-fatal, so later rows still run after a mismatch. Config and input are streamed
        // because the failure would otherwise point at this shared line without telling which row
        // broke.
        EXPECT_EQ(outcome_json(run_node(*node, inputs_of(c.in))), c.expected) << c.config << " " << c.in;
    }
}

// The same limit is compared in two ways. Health counts a node at exactly 90.0 CPU as unhealthy,
// while the threshold operation raises an alert only above the limit, so 90.0 passes and 90.1 does
// not. Alert text rounds to one decimal after the comparison: 99.95 is printed as 100.0%, and
// 85.25 as 85.2%.
TEST(EdgeMonitoringNode, ThresholdsAlertsAndErrors) {
    // In the mixed summary the bare 3 is dropped from the counts but keeps its position, so the
    // unnamed node after it is node-3 while node_count is 4. Its Integer CPU of 95 enters the
    // average as zero: (70.0 + 69.9 + 0.0 + 69.9) / 4 = 52.45. Its memory of 85.25 alone makes it
    // degraded. A list with no objects gives status unknown and zero averages, without the healthy
    // and degraded counts.
    run_table(*make_edge_monitoring_factory(), {
        {"{}", R"({"operation": "health", "nodes_metrics": [{"node_id": "n", "cpu_percent": 90.0, "memory_percent": 10.0}]})",
         R"({"avg_cpu":90.0,"avg_memory":10.0,"degraded_count":0,"healthy_count":0,"message":"Aggregated metrics from 1 nodes: 0 healthy, 0 degraded, 1 unhealthy","node_count":1,"overall_status":"unhealthy","unhealthy_count":1})"},
        {"{}", R"({"operation": "threshold", "nodes_metrics": [{"node_id": "n", "cpu_percent": 90.0, "memory_percent": 10.0}]})",
         R"({"alerts":[],"all_ok":true,"message":"All nodes within thresholds","node_count":1})"},
        {"{}", R"({"operation": "threshold", "nodes_metrics": [{"node_id": "n", "cpu_percent": 90.1, "memory_percent": 99.95}]})",
         R"j({"alerts":["ALERT: n CPU at 90.1% exceeds unhealthy threshold (90%)","ALERT: n memory at 100.0% exceeds unhealthy threshold (95%)"],"all_ok":false,"message":"Some nodes exceed thresholds","node_count":1})j"},
        // Degraded at either threshold; an Integer figure counts as 0.0; ids by position in the whole list.
        {"{}", R"({"operation": "summary", "nodes_metrics": [{"node_id": "d1", "cpu_percent": 70.0, "memory_percent": 74.9},
                   {"node_id": "d2", "cpu_percent": 69.9, "memory_percent": 75.0}, 3,
                   {"cpu_percent": 95, "memory_percent": 85.25}, {"node_id": "h", "cpu_percent": 69.9, "memory_percent": 74.9}]})",
         R"j({"alerts":["WARNING: d1 is degraded (CPU: 70.0%, Memory: 74.9%)","WARNING: d2 is degraded (CPU: 69.9%, Memory: 75.0%)","WARNING: node-3 is degraded (CPU: 0.0%, Memory: 85.2%)"],"avg_cpu":52.45,"avg_memory":77.5125,"degraded_count":3,"healthy_count":1,"message":"Aggregated metrics from 4 nodes: 1 healthy, 3 degraded, 0 unhealthy","node_count":4,"overall_status":"degraded","unhealthy_count":0})j"},
        {"{}", R"({"operation": "summary", "nodes_metrics": []})",
         R"({"alerts":[],"avg_cpu":0.0,"avg_memory":0.0,"message":"No nodes to aggregate","node_count":0,"overall_status":"unknown"})"},
        {"{}", R"({"operation": "aggregate", "nodes_metrics": [1, "x"]})",
         R"({"avg_cpu":0.0,"avg_memory":0.0,"message":"No nodes to aggregate","node_count":0,"overall_status":"unknown"})"},
        // An Integer threshold keeps the default; a Float takes effect.
        {R"({"cpu_degraded_threshold": 80})", R"({"operation": "health", "nodes_metrics": [{"node_id": "n", "cpu_percent": 75.0}]})",
         R"({"avg_cpu":75.0,"avg_memory":0.0,"degraded_count":1,"healthy_count":0,"message":"Aggregated metrics from 1 nodes: 0 healthy, 1 degraded, 0 unhealthy","node_count":1,"overall_status":"degraded","unhealthy_count":0})"},
        {R"({"cpu_degraded_threshold": 80.0})", R"({"operation": "health", "nodes_metrics": [{"node_id": "n", "cpu_percent": 75.0}]})",
         R"({"avg_cpu":75.0,"avg_memory":0.0,"degraded_count":0,"healthy_count":1,"message":"Aggregated metrics from 1 nodes: 1 healthy, 0 degraded, 0 unhealthy","node_count":1,"overall_status":"healthy","unhealthy_count":0})"},
        {"{}", R"({"operation": "Health", "nodes_metrics": []})",
         NodeError::invalid_input("operation", "aggregate, health, summary, threshold", "Health").to_string()},
        {"{}", R"({"operation": "health"})", NodeError::missing_input("nodes_metrics").to_string()},
        {"{}", R"({"operation": "health", "nodes_metrics": {"a": 1}})",
         NodeError::invalid_input("nodes_metrics", "array of objects", R"(Object({"a": Integer(1)}))").to_string()},
    });
}

// Proportional targets round up: 4 instances at 90% CPU against a 60% target need 4 * 90 / 60 = 6,
// and 2 at the default 50% need 1.67, hence 2. The plan's target agrees with the larger of the CPU
// figure 6 and the memory figure 5. An Integer cpu_percent of 80 is not read, which is why that
// row reports 50.0%.
TEST(ResourceScalerNode, DecisionsAndPlans) {
    // A zero CPU target makes the division yield infinity for 10.0 and NaN for 0.0. Converting
    // either directly to an integer is undefined in C++, so these rows pin the results: infinity
    // saturates at the largest 64-bit integer and then falls to the maximum of 7 or 100, while NaN
    // ends at the minimum of 3. The plan shows cpu_based_target before limiting. When min is 10
    // and max is 5, the request for 8 becomes 5, so the upper limit must be applied last.
    run_table(*make_resource_scaler_factory(), {
        {"{}", R"({"operation": "auto_scale"})",
         R"j({"action":"auto_scale","current_instances":1,"message":"Auto-scale: CPU at 50.0% (target: 60.0%), scaling from 1 to 1 instances","scale_direction":"none","target_instances":1})j"},
        {"{}", R"({"operation": "plan", "current_instances": 4, "cpu_percent": 90.0, "memory_percent": 84.0})",
         R"({"action":"plan","message":"Scaling plan generated: 4 -> 6 instances","plan":{"cooldown_seconds":300,"cpu_based_target":6,"current_instances":4,"max_instances":100,"memory_based_target":5,"metrics":{"cpu_percent":90.0,"memory_percent":84.0},"min_instances":1,"target_cpu_percent":60.0,"target_instances":6},"target_instances":6})"},
        {"{}", R"({"operation": "auto_scale", "current_instances": 2, "cpu_percent": 80})",
         R"j({"action":"auto_scale","current_instances":2,"message":"Auto-scale: CPU at 50.0% (target: 60.0%), scaling from 2 to 2 instances","scale_direction":"none","target_instances":2})j"},
        {R"({"target_cpu_percent": 0.0, "max_instances": 7})", R"({"operation": "auto_scale", "current_instances": 2, "cpu_percent": 10.0})",
         R"j({"action":"auto_scale","current_instances":2,"message":"Auto-scale: CPU at 10.0% (target: 0.0%), scaling from 2 to 7 instances","scale_direction":"up","target_instances":7})j"},
        {R"({"target_cpu_percent": 0.0, "min_instances": 3})", R"({"operation": "auto_scale", "current_instances": 2, "cpu_percent": 0.0})",
         R"j({"action":"auto_scale","current_instances":2,"message":"Auto-scale: CPU at 0.0% (target: 0.0%), scaling from 2 to 3 instances","scale_direction":"up","target_instances":3})j"},
        {R"({"target_cpu_percent": 0.0})", R"({"operation": "plan", "current_instances": 2, "cpu_percent": 10.0})",
         R"({"action":"plan","message":"Scaling plan generated: 2 -> 100 instances","plan":{"cooldown_seconds":300,"cpu_based_target":9223372036854775807,"current_instances":2,"max_instances":100,"memory_based_target":2,"metrics":{"cpu_percent":10.0,"memory_percent":50.0},"min_instances":1,"target_cpu_percent":0.0,"target_instances":100},"target_instances":100})"},
        {R"({"min_instances": 3})", R"({"operation": "scale_horizontal", "current_instances": 1})",
         R"j({"action":"scale_horizontal","current_instances":1,"message":"Horizontal scaling from 1 to 3 instances (direction: up)","scale_direction":"up","target_instances":3})j"},
        {R"({"min_instances": 10, "max_instances": 5})", R"({"operation": "scale_horizontal", "current_instances": 7, "target_instances": 8})",
         R"j({"action":"scale_horizontal","current_instances":7,"message":"Horizontal scaling from 7 to 5 instances (direction: down)","scale_direction":"down","target_instances":5})j"},
        {"{}", R"({"operation": "scale_vertical", "cpu_cores": -1})",
         R"({"action":"scale_vertical","cpu_cores":-1,"memory_gb":4,"message":"Vertical scaling to -1 CPU cores and 4 GB memory","scale_direction":"up"})"},
        {"{}", R"({"operation": "Plan"})",
         NodeError::invalid_input("operation", "scale_horizontal, scale_vertical, auto_scale, plan", "Plan").to_string()},
        {"{}", R"({})", NodeError::missing_input("operation").to_string()},
    });
}

TEST(ResourceOptimizerNode, OptimizeEvaluateAndRightSize) {
    // The evaluate scores fit 100 minus the distance of both percentages from a 40 to 70 band,
    // floored at zero: memory 85 costs 15 and leaves 85, CPU 150 costs 80 and leaves 20, CPU 15
    // costs 25 and leaves 75. Right-sizing follows the busier resource: 4 instances at 90% CPU and
    // 30% memory become 4 * 90 / 60 = 6, whereas their mean of 60% would have left 4.
    run_table(*make_resource_optimizer_factory(), {
        {"{}", R"({"operation": "optimize", "cpu_percent": 90.0, "memory_percent": 40.0, "current_instances": 4})",
         R"j({"action":"scale_out","estimated_savings":0.0,"recommendations":["Scale out from 4 to 6 instances due to high utilization (CPU: 90.0%, Memory: 40.0%)"],"target_instances":6})j"},
        {"{}", R"({"operation": "optimize", "cpu_percent": 90.0, "current_instances": 0})",
         R"j({"action":"scale_out","estimated_savings":0.0,"recommendations":["Scale out from 0 to 1 instances due to high utilization (CPU: 90.0%, Memory: 50.0%)"],"target_instances":1})j"},
        {"{}", R"({"operation": "optimize", "cpu_percent": 10.0, "memory_percent": 10.0, "current_instances": 4})",
         R"j({"action":"scale_in","estimated_savings":50.0,"recommendations":["Scale in from 4 to 2 instances due to low utilization (CPU: 10.0%, Memory: 10.0%)"],"target_instances":2})j"},
        {"{}", R"({"operation": "optimize", "cpu_percent": 10.0, "memory_percent": 10.0, "current_instances": 3})",
         R"j({"action":"scale_in","estimated_savings":33.33333333333333,"recommendations":["Scale in from 3 to 2 instances due to low utilization (CPU: 10.0%, Memory: 10.0%)"],"target_instances":2})j"},
        {"{}", R"({"operation": "optimize", "cpu_percent": 10.0, "memory_percent": 10.0, "current_instances": 1})",
         R"({"action":"scale_in","estimated_savings":0.0,"recommendations":[],"target_instances":1})"},
        {"{}", R"({"operation": "optimize", "cpu_percent": 80.0, "current_instances": 2})",
         R"({"action":"none","estimated_savings":0.0,"recommendations":["Current resource allocation is within acceptable thresholds"],"target_instances":2})"},
        {"{}", R"({"operation": "optimize", "cpu_percent": 10.0, "memory_percent": 50.0, "current_instances": 2})",
         R"({"action":"none","estimated_savings":0.0,"recommendations":["Current resource allocation is within acceptable thresholds"],"target_instances":2})"},
        {"{}", R"({"operation": "evaluate", "cpu_percent": 50.0, "memory_percent": 85.0})",
         R"({"action":"none","efficiency_score":85.0,"recommendations":["Resource allocation is efficient."]})"},
        {"{}", R"({"operation": "evaluate", "cpu_percent": 150.0, "memory_percent": 50.0})",
         R"({"action":"right_size","efficiency_score":20.0,"recommendations":["Resource allocation is inefficient. Consider right-sizing."]})"},
        {"{}", R"({"operation": "evaluate", "cpu_percent": 200.0, "memory_percent": 200.0})",
         R"({"action":"right_size","efficiency_score":0.0,"recommendations":["Resource allocation is inefficient. Consider right-sizing."]})"},
        {"{}", R"({"operation": "evaluate", "cpu_percent": 15.0, "memory_percent": 50.0})",
         R"({"action":"none","efficiency_score":75.0,"recommendations":["Resource allocation is acceptable but could be improved."]})"},
        {"{}", R"({"operation": "right_size"})",
         R"({"action":"none","recommendations":["Current instance count is already right-sized"],"target_instances":1})"},
        {"{}", R"({"operation": "right_size", "cpu_percent": 90.0, "memory_percent": 30.0, "current_instances": 4})",
         R"({"action":"resize","recommendations":["Increase instances from 4 to 6 to achieve ~60% utilization"],"target_instances":6})"},
        {"{}", R"({"operation": "right_size", "cpu_percent": 12.0, "memory_percent": 6.0, "current_instances": 10})",
         R"({"action":"resize","recommendations":["Decrease instances from 10 to 2 to achieve ~60% utilization"],"target_instances":2})"},
        {"{}", R"({"operation": "optimize", "cpu_percent": 90})",
         R"({"action":"none","estimated_savings":0.0,"recommendations":["Current resource allocation is within acceptable thresholds"],"target_instances":1})"},
        {"{}", R"({"operation": "Optimize"})",
         NodeError::invalid_input("operation", "optimize, evaluate, right_size", "Optimize").to_string()},
    });
}

// Comparisons with NaN are false, so the verdict depends on the order and direction of the score
// checks. Rewriting them, or swapping the arguments of a max that floors the score at zero, can
// change this result.
TEST(ResourceOptimizerNode, NanEfficiencyIsEfficientWithNoAction) {
    auto n = make_node(*make_resource_optimizer_factory());
    // Only the CPU figure is given; memory_percent is left to its default.
    core::ValueMap in{{"operation", core::Value("evaluate")}, {"cpu_percent", core::Value(std::nan(""))}};
    auto r = run_node(*n, in);
    // Fatal, because the lines below dereference the result.
    ASSERT_TRUE(r);
    // NaN compares unequal even to itself, so an equality check could not pass here.
    EXPECT_TRUE(std::isnan(r->find("efficiency_score")->as_float()));
    EXPECT_EQ(r->find("action")->as_string(), "none");
    EXPECT_EQ(r->find("recommendations")->to_text(), R"(["Resource allocation is efficient."])");
}

// Samples may be Integers or Floats, unlike the node percentages, and the first non-numeric
// element is the one reported. The trend is judged against trend_threshold: 100 to 101 is stable
// by default and increasing at 0.001. A resource_name that is not a string becomes "unknown", but
// an empty string is kept.
TEST(ResourceAnalyzerNode, TrendsSummariesAndRecommendations) {
    // Summarize counts non-object entries as nodes with zero usage, so the 7 gives (40 + 60 + 0) /
    // 3 = 33.33 and a total of 3, where the monitoring node would drop it. Recommend reads the
    // trend, average and resource_name keys that analyze produces. Trend and level are judged
    // separately, so increasing at 95.0 yields two messages, but only the 90% level message and
    // not the 70% one as well. The 70% limit is exclusive, and the OK line appears when nothing
    // else applied, even for a decreasing trend at 50.0.
    run_table(*make_resource_analyzer_factory(), {
        {"{}", R"({"operation": "analyze", "samples": [10, 20, 30], "resource_name": "cpu"})",
         R"({"average":20.0,"max":30.0,"min":10.0,"resource_name":"cpu","sample_count":3,"trend":"increasing"})"},
        {"{}", R"({"operation": "analyze", "samples": [30, 20.0, 10]})",
         R"({"average":20.0,"max":30.0,"min":10.0,"resource_name":"unknown","sample_count":3,"trend":"decreasing"})"},
        {"{}", R"({"operation": "analyze", "samples": [50, 50, 50], "resource_name": 5})",
         R"({"average":50.0,"max":50.0,"min":50.0,"resource_name":"unknown","sample_count":3,"trend":"stable"})"},
        {"{}", R"({"operation": "analyze", "samples": [100, 101]})",
         R"({"average":100.5,"max":101.0,"min":100.0,"resource_name":"unknown","sample_count":2,"trend":"stable"})"},
        {R"({"trend_threshold": 0.001})", R"({"operation": "analyze", "samples": [100, 101]})",
         R"({"average":100.5,"max":101.0,"min":100.0,"resource_name":"unknown","sample_count":2,"trend":"increasing"})"},
        {"{}", R"({"operation": "analyze", "samples": [-30, -20, -10]})",
         R"({"average":-20.0,"max":-10.0,"min":-30.0,"resource_name":"unknown","sample_count":3,"trend":"decreasing"})"},
        {"{}", R"({"operation": "analyze", "samples": [7.5], "resource_name": ""})",
         R"({"average":7.5,"max":7.5,"min":7.5,"resource_name":"","sample_count":1,"trend":"stable"})"},
        {"{}", R"({"operation": "analyze", "samples": [1, null, "x"]})",
         NodeError::invalid_input("samples", "numeric value", "Null").to_string()},
        {"{}", R"({"operation": "analyze", "samples": []})",
         NodeError::invalid_input("samples", "non-empty array", "empty array").to_string()},
        {"{}", R"({"operation": "analyze", "samples": 3})",
         NodeError::invalid_input("samples", "array of numbers", "Integer(3)").to_string()},
        {"{}", R"({"operation": "analyze"})", NodeError::missing_input("samples").to_string()},
        {"{}", R"({"operation": "summarize", "nodes_data": []})",
         R"({"summary":{"average_cpu_percent":0.0,"average_memory_percent":0.0,"total_nodes":0},"total_nodes":0})"},
        {"{}", R"({"operation": "summarize", "nodes_data": [{"cpu_percent": 40.0}, {"cpu_percent": 60.0, "memory_percent": 30}, 7]})",
         R"({"summary":{"average_cpu_percent":33.333333333333336,"average_memory_percent":0.0,"total_nodes":3},"total_nodes":3})"},
        {"{}", R"({"operation": "summarize", "nodes_data": "x"})",
         NodeError::invalid_input("nodes_data", "array of objects", R"(String("x"))").to_string()},
        {"{}", R"({"operation": "recommend", "analysis": {"trend": "increasing", "average": 95.0, "resource_name": "cpu"}})",
         R"({"recommendations":["CRITICAL: cpu usage is increasing and already at 95.0%. Consider scaling up immediately.","CRITICAL: cpu usage at 95.0% exceeds 90% threshold. Immediate action required."]})"},
        {"{}", R"({"operation": "recommend", "analysis": {"trend": "increasing", "average": 75.0}})",
         R"({"recommendations":["CRITICAL: resource usage is increasing and already at 75.0%. Consider scaling up immediately.","WARNING: resource usage at 75.0% exceeds 70% threshold."]})"},
        {"{}", R"({"operation": "recommend", "analysis": {"trend": "increasing", "average": 40.0}})",
         R"({"recommendations":["WARNING: resource usage is increasing. Monitor closely."]})"},
        {"{}", R"({"operation": "recommend", "analysis": {"trend": "decreasing", "average": 10.0, "resource_name": "mem"}})",
         R"({"recommendations":["INFO: mem usage is decreasing and at 10.0%. Consider scaling down to save costs."]})"},
        {"{}", R"({"operation": "recommend", "analysis": {"trend": "decreasing", "average": 50.0}})",
         R"({"recommendations":["OK: resource usage is stable at 50.0%."]})"},
        {"{}", R"({"operation": "recommend", "analysis": {"trend": "stable", "average": 70.0}})",
         R"({"recommendations":["OK: resource usage is stable at 70.0%."]})"},
        {"{}", R"({"operation": "recommend", "analysis": {}})",
         R"({"recommendations":["OK: resource usage is stable at 0.0%."]})"},
        {"{}", R"({"operation": "recommend", "analysis": [1]})",
         NodeError::invalid_input("analysis", "object", "Array([Integer(1)])").to_string()},
        {"{}", R"({"operation": "Analyze"})",
         NodeError::invalid_input("operation", "analyze, summarize, recommend", "Analyze").to_string()},
    });
}

}  // namespace
}  // namespace vantiro::nodes
