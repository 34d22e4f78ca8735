#pragma once
// The in-process monitoring nodes: metrics aggregation into Prometheus text
// and deadlock detection over wait-for graphs.
#include <memory>

#include "core/node_api/node_registry.hpp"

namespace vantiro::nodes::monitoring {

std::unique_ptr<core::NodeFactory> make_metrics_collector_factory();
std::unique_ptr<core::NodeFactory> make_deadlock_detector_factory();
std::unique_ptr<core::NodeFactory> make_log_processor_factory();
std::unique_ptr<core::NodeFactory> make_performance_anomaly_factory();
std::unique_ptr<core::NodeFactory> make_connection_dashboard_factory();
std::unique_ptr<core::NodeFactory> make_performance_benchmark_factory();

}  // namespace vantiro::nodes::monitoring
