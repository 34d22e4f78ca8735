// AlertNode: one alert as a generic JSON, Slack or Discord payload, posted
// when a webhook address is given (retrying transport failures and 5xx) and
// always returned as an output.
#include "base/diag/event.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/alerts/alert_nodes.hpp"
#include "nodes/alerts/alert_support.hpp"
#include "nodes/http/http_support.hpp"

namespace vantiro::nodes::alerts {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// Used both by the node's type_name() and by the factory's metadata, so the two always report the
// same string.
constexpr std::string_view kTypeName = "AlertNode";

// Only `message` is marked as required. The defaults named in the descriptions are not set here:
// execute() fills them in with value_or, so a changed default has to be edited in both places.
std::vector<core::ParamDef> inputs() {
    const ParamType text = ParamType::of(ParamKind::String);
    return {port("alert_type", text, false, {}, "Alert channel: webhook, slack, discord (default: webhook)"),
            port("message", text, true, {}, "Alert message content"),
            port("severity", text, false, {}, "Severity: info, warning, error, critical (default: info)"),
            port("metadata", ParamType::of(ParamKind::Object), false, {}, "Additional alert metadata"),
            port("webhook_url", text, false, {}, "Webhook URL for delivery")};
}
std::vector<core::ParamDef> outputs() {
    return {port("sent", ParamType::of(ParamKind::Bool), false, {}, "Whether the alert was sent successfully"),
            port("response_status", ParamType::of(ParamKind::Integer), false, {}, "HTTP response status code"),
            port("alert_id", ParamType::of(ParamKind::String), false, {}, "Generated alert identifier"),
            port("timestamp", ParamType::of(ParamKind::Integer), false, {}, "Alert timestamp (Unix epoch seconds)"),
            port("payload", ParamType::of(ParamKind::Object), false, {}, "The formatted alert payload")};
}
std::vector<core::ParamDef> metadata_inputs() {
    auto in = core::nodes::without_descriptions(inputs());
    // The registry lists the four text inputs only.
    std::vector<core::ParamDef> out;
    // The outer loop runs over the names, so the result follows this list and not the order of
    // inputs(). A name without a matching port adds nothing and raises no error, so renaming a
    // port in inputs() means renaming it here too.
    for (const char* name : {"alert_type", "message", "severity", "webhook_url"}) {
        for (const auto& p : in) {
            if (p.name.view() == name) out.push_back(p);
        }
    }
    return out;
}

// Handed to deliver() as a plain function pointer, which calls it only when an attempt ends
// without a response; a 503 answer leaves no event. `attempt` counts from zero, so the first post
// is reported as 0.
void log_failure(std::uint32_t attempt, std::string_view error) {
    VANTIRO_EVENT(diag::Level::Warn, "vantiro_nodes::monitoring::alert", "alert webhook delivery failed",
                  diag::uint("attempt", attempt), diag::str("error", error));
}

// Builds the payload for every alert type other than slack and discord. It filters the metadata
// itself and keeps Bools, which alert_context_fields() drops: from host "db1", count 3, ok true
// and load 0.5, this payload keeps the first three, the chat payloads only host and count.
Value generic_payload(const std::string& alert_id, std::string_view severity, std::string_view message,
                      const ValueMap* metadata) {
    ValueMap kept;
    // Without metadata `kept` stays empty, and the payload still carries a "metadata" member
    // holding an empty object, so receivers can rely on the key.
    if (metadata != nullptr) {
        for (const auto& [key, value] : *metadata) {
            if (value.is_string() || value.is_int() || value.is_bool()) kept.insert_or_assign(key.view(), value);
        }
    }
    ValueMap out;
    out.insert_or_assign(std::string_view("alert_id"), Value(alert_id));
    out.insert_or_assign(std::string_view("severity"), Value(severity));
    out.insert_or_assign(std::string_view("message"), Value(message));
    out.insert_or_assign(std::string_view("timestamp"), Value(unix_seconds()));
    out.insert_or_assign(std::string_view("metadata"), Value(std::move(kept)));
    return Value(std::move(out));
}

class AlertNode final : public core::nodes::PortedNode {
public:
    explicit AlertNode(std::uint32_t max_retries) : PortedNode(inputs(), outputs(), kRetryConfigurationKeys), max_retries_(max_retries) {}
    std::string_view type_name() const override { return kTypeName; }

    // Runs in three steps: read the inputs, format the payload, then deliver it if there is an
    // address. A missing message or a client that cannot be built ends the node with an error,
    // while a failed delivery is an ordinary result with `sent` false.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        auto message = get_required_string(in, "message");
        if (!message) co_return base::unexpected(std::move(message.error()));
        const std::string alert_type = get_optional_string(in, "alert_type").value_or("webhook");
        const std::string severity = get_optional_string(in, "severity").value_or("info");
        const Value* m = in.find("metadata");
        // Metadata of another kind than Object is treated as absent. The pointer refers into `in`,
        // which the coroutine holds by value, so it stays valid as long as `in` is not changed.
        const ValueMap* metadata = (m && m->is_object()) ? &m->as_object() : nullptr;
        const auto url = get_optional_string(in, "webhook_url");
        std::string alert_id = new_alert_id();
        const std::int64_t timestamp = unix_seconds();
        const ContextFields fields = metadata ? alert_context_fields(*metadata) : ContextFields{};
        // The match is exact, so "Slack" or an unknown type gets the generic payload. Of the three
        // formats only the generic one is given the alert id; for the others it appears just in
        // the node's outputs. Passing no title leaves Discord with its heading made from the
        // severity.
        Value payload = alert_type == "discord" ? discord_message(severity, *message, std::nullopt, fields)
                        : alert_type == "slack" ? slack_message(severity, *message, fields)
                                                : generic_payload(alert_id, severity, *message, metadata);
        // Keeps its initial values when no address is given, so the outputs then say `sent` false
        // and `response_status` 0.
        DeliveryResult result;
        if (url) {
            auto client = http::build_http_client(10'000, false, false);
            if (!client) co_return base::unexpected(std::move(client.error()));
            // The payload is serialized to text here and not moved, because the same value is
            // returned as an output below. The `false` after the retry count means that a 429
            // answer ends delivery instead of being tried again.
            auto op = deliver(std::move(*client), *url, json_text(payload), max_retries_, false, log_failure);
            result = co_await std::move(op);
        }
        ValueMap out;
        out.insert_or_assign(std::string_view("sent"), Value(result.sent));
        out.insert_or_assign(std::string_view("response_status"), Value(result.response_status));
        out.insert_or_assign(std::string_view("alert_id"), Value(std::move(alert_id)));
        out.insert_or_assign(std::string_view("timestamp"), Value(timestamp));
        out.insert_or_assign(std::string_view("payload"), std::move(payload));
        co_return out;
    }

private:
    // Retries after the first post, so 0 still allows one attempt.
    std::uint32_t max_retries_;
};

class AlertFactory final : public core::nodes::MetadataFactory {
public:
    AlertFactory()
        : MetadataFactory(core::nodes::make_metadata(kTypeName, "Threshold-based alerting with webhook/Slack/Discord channels",
                                                     "monitoring", metadata_inputs(),
                                                     core::nodes::without_descriptions(outputs()),
                                                     {"monitoring", "alerting", "webhook", "slack", "discord"})) {}

    // Checks the retry setting before a node exists, so a negative value fails at creation and not
    // during a run. Without the setting the node gets 3 retries, which means up to four posts.
    core::CreateResult create(ValueMap config) const override {
        auto retries = read_max_retries(config);
        if (!retries) return base::unexpected(std::move(retries.error()));
        return core::NodePtr(std::make_unique<AlertNode>(*retries));
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_alert_factory() { return std::make_unique<AlertFactory>(); }

}  // namespace vantiro::nodes::alerts
