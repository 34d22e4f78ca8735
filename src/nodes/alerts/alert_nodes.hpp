#pragma once
// The alert family of the node library: chat webhooks (Slack, Teams,
// Discord), the PagerDuty Events API, e-mail over SMTP, and the monitoring
// family's generic AlertNode.
#include <memory>

#include "core/node_api/node_registry.hpp"

namespace vantiro::nodes::alerts {

std::unique_ptr<core::NodeFactory> make_slack_alert_factory();
std::unique_ptr<core::NodeFactory> make_teams_alert_factory();
std::unique_ptr<core::NodeFactory> make_discord_alert_factory();
std::unique_ptr<core::NodeFactory> make_pagerduty_alert_factory();
std::unique_ptr<core::NodeFactory> make_email_alert_factory();
std::unique_ptr<core::NodeFactory> make_alert_factory();

// Discord, Slack, Teams, Email, PagerDuty, in this order.
void register_alert_nodes(core::NodeRegistry& registry);

}  // namespace vantiro::nodes::alerts
