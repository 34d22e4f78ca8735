#pragma once
// The monitoring nodes: health probes of HTTP and TCP targets, and the
// in-process analyses (metrics into Prometheus text, logs, deadlocks, races,
// transactions, anomalies, connections, benchmarks).
#include <memory>

#include "core/node_api/node_registry.hpp"

namespace vantiro::nodes::monitoring {

std::unique_ptr<core::NodeFactory> make_metrics_collector_factory();
std::unique_ptr<core::NodeFactory> make_deadlock_detector_factory();
std::unique_ptr<core::NodeFactory> make_log_processor_factory();
std::unique_ptr<core::NodeFactory> make_performance_anomaly_factory();
std::unique_ptr<core::NodeFactory> make_connection_dashboard_factory();
std::unique_ptr<core::NodeFactory> make_performance_benchmark_factory();
std::unique_ptr<core::NodeFactory> make_health_check_factory();
std::unique_ptr<core::NodeFactory> make_transaction_monitor_factory();
std::unique_ptr<core::NodeFactory> make_race_condition_detector_factory();

}  // namespace vantiro::nodes::monitoring
