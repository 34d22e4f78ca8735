// SlackAlertNode, TeamsAlertNode, DiscordAlertNode and PagerDutyAlertNode:
// one message per run, posted through the shared alert client with bounded
// retries; a failed delivery shows in the outputs, never as an error.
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

// Selects which chat service a ChatAlertNode speaks to. The value decides the declared inputs in
// chat_inputs, and the payload shape and failure log in execute, so a new enumerator needs a
// branch in both places.
enum class Chat : std::uint8_t { Slack, Teams, Discord };

// Builds a JSON object value from key and value pairs; when a key is repeated, the last one wins.
// Elements of an initializer_list are const, so each value is copied into the map even where the
// caller moved it into the list.
Value object(std::initializer_list<std::pair<std::string_view, Value>> members) {
    ValueMap map;
    for (const auto& [k, v] : members) map.insert_or_assign(k, v);
    return Value(std::move(map));
}

// Slack takes emoji as colon shortcodes in ordinary text, whereas teams_emoji has to return the
// characters themselves. The default branch serves informational alerts and any class without a
// case of its own.
std::string_view slack_emoji(SeverityClass c) {
    switch (c) {
    case SeverityClass::Error: return ":x:";
    case SeverityClass::Warning: return ":warning:";
    case SeverityClass::Critical: return ":rotating_light:";
    default: return ":information_source:";
    }
}
// Slack wants the colour as a hex string. discord_colour holds the same four RGB values as
// integers, so change both together if the services are to keep matching.
std::string_view slack_colour(SeverityClass c) {
    switch (c) {
    case SeverityClass::Error: return "#E74C3C";
    case SeverityClass::Warning: return "#F39C12";
    case SeverityClass::Critical: return "#FF0000";
    default: return "#2ECC71";
    }
}
// The trailing U+FE0F on the warning and information signs asks for the coloured emoji form, since
// these two characters may otherwise be drawn as plain text symbols.
std::string_view teams_emoji(SeverityClass c) {
    switch (c) {
    case SeverityClass::Error: return "\u274C";
    case SeverityClass::Warning: return "\u26A0\uFE0F";
    case SeverityClass::Critical: return "\U0001F6A8";
    default: return "\u2139\uFE0F";
    }
}
// Adaptive Cards take named colours rather than hex values. Error and Critical share "attention",
// so on a Teams card only the emoji and the severity word in the heading tell them apart.
std::string_view teams_colour(SeverityClass c) {
    switch (c) {
    case SeverityClass::Error:
    case SeverityClass::Critical: return "attention";
    case SeverityClass::Warning: return "warning";
    default: return "good";
    }
}
// Discord expects the colour as one integer, 0xRRGGBB. For example 0xE74C3C is sent as 231*65536 +
// 76*256 + 60 = 15158332.
std::int64_t discord_colour(SeverityClass c) {
    switch (c) {
    case SeverityClass::Error: return 0xE74C3C;
    case SeverityClass::Warning: return 0xF39C12;
    case SeverityClass::Critical: return 0xFF0000;
    default: return 0x2ECC71;
    }
}

}  // namespace

// Shared with AlertNode, whose Slack and Discord payloads are the same shapes.
Value slack_message(std::string_view severity, std::string_view message, const ContextFields& fields) {
    // The class picks only the emoji and the colour; the heading prints the caller's own severity
    // text in upper case. With class Error and the text "error" the heading reads ":x: Alert:
    // ERROR".
    const SeverityClass c = severity_class(severity);
    ValueArray blocks;
    // Slack header blocks accept only plain_text, which is why the heading differs in type from
    // the mrkdwn blocks after it.
    blocks.push_back(object({{"type", Value("header")},
                             {"text", object({{"type", Value("plain_text")},
                                              {"text", Value(fmt::format("{} Alert: {}", slack_emoji(c),
                                                                         unicode_upper(severity)))}})}}));
    // The message goes in as mrkdwn, so Slack formatting marks inside it, such as *bold*, take
    // effect.
    blocks.push_back(object({{"type", Value("section")},
                             {"text", object({{"type", Value("mrkdwn")}, {"text", Value(message)}})}}));
    // Without context fields the second section is left out altogether, so the payload never
    // carries an empty fields list.
    if (!fields.empty()) {
        ValueArray items;
        for (const auto& [k, v] : fields) {
            // A field host with the value db1 becomes "*host:* db1", a bold label followed by its
            // value.
            items.push_back(object({{"type", Value("mrkdwn")}, {"text", Value(fmt::format("*{}:* {}", k, v))}}));
        }
        blocks.push_back(object({{"type", Value("section")}, {"fields", Value(std::move(items))}}));
    }
    // The blocks are nested in an attachment instead of standing at the top level because Slack
    // draws the coloured side bar only for attachments.
    ValueArray attachments;
    attachments.push_back(object({{"color", Value(slack_colour(c))}, {"blocks", Value(std::move(blocks))}}));
    return object({{"attachments", Value(std::move(attachments))}});
}

Value discord_message(std::string_view severity, std::string_view message, const std::optional<std::string>& title,
                      const ContextFields& fields) {
    // Here the class decides only the colour. The severity text shows up solely in the default
    // title, so with a title of the caller's own the colour is the one sign of severity left.
    const SeverityClass c = severity_class(severity);
    ValueArray items;
    // Unlike the Slack and Teams builders, this one sends the fields list even when it is empty.
    // The inline flag lets Discord set short fields side by side.
    for (const auto& [k, v] : fields) {
        items.push_back(object({{"name", Value(k)}, {"value", Value(v)}, {"inline", Value(true)}}));
    }
    ValueArray embeds;
    // Any title that is present replaces the default whole. The embed's timestamp is a clock
    // reading made while the payload is built, apart from the node's timestamp output, so the two
    // can differ slightly.
    embeds.push_back(object({{"title", Value(title ? *title : fmt::format("Alert: {}", unicode_upper(severity)))},
                             {"description", Value(message)},
                             {"color", Value(discord_colour(c))},
                             {"fields", Value(std::move(items))},
                             {"timestamp", Value(rfc3339_now())}}));
    return object({{"embeds", Value(std::move(embeds))}});
}

namespace {

// Builds the Teams webhook body: a heading, the message and an optional fact list as one Adaptive
// Card, wrapped in a message envelope. It stays local to this namespace, unlike the Slack and
// Discord builders.
Value teams_message(std::string_view severity, std::string_view message, const ContextFields& fields) {
    const SeverityClass c = severity_class(severity);
    ValueArray body;
    body.push_back(object({{"type", Value("TextBlock")},
                           {"size", Value("Large")},
                           {"weight", Value("Bolder")},
                           {"text", Value(fmt::format("{} Alert: {}", teams_emoji(c), unicode_upper(severity)))},
                           {"color", Value(teams_colour(c))}}));
    // Without wrap a TextBlock stays on one line and long alert messages would be cut off.
    body.push_back(object({{"type", Value("TextBlock")}, {"text", Value(message)}, {"wrap", Value(true)}}));
    // The FactSet shows the context fields as title and value rows; it is left out when there are
    // none.
    if (!fields.empty()) {
        ValueArray facts;
        for (const auto& [k, v] : fields) facts.push_back(object({{"title", Value(k)}, {"value", Value(v)}}));
        body.push_back(object({{"type", Value("FactSet")}, {"facts", Value(std::move(facts))}}));
    }
    // The card is held as a nested object, not as serialised text, because the attachment's
    // content member has to be JSON itself.
    Value card = object({{"$schema", Value("http://adaptivecards.io/schemas/adaptive-card.json")},
                         {"type", Value("AdaptiveCard")},
                         {"version", Value("1.4")},
                         {"body", Value(std::move(body))}});
    ValueArray attachments;
    // The content type tells Teams to read content as an Adaptive Card. The card is moved into the
    // list here and must not be used afterwards.
    attachments.push_back(
        object({{"contentType", Value("application/vnd.microsoft.card.adaptive")}, {"content", std::move(card)}}));
    return object({{"type", Value("message")}, {"attachments", Value(std::move(attachments))}});
}

// The four log functions share one signature so that each can be handed to deliver as its failure
// log. They differ in the event target and the text, which lets log filters tell the services
// apart.
void log_slack(std::uint32_t attempt, std::string_view error) {
    VANTIRO_EVENT(diag::Level::Warn, "vantiro_nodes::alerts::slack", "slack alert webhook delivery failed",
                  diag::uint("attempt", attempt), diag::str("error", error));
}
void log_teams(std::uint32_t attempt, std::string_view error) {
    VANTIRO_EVENT(diag::Level::Warn, "vantiro_nodes::alerts::teams", "teams alert webhook delivery failed",
                  diag::uint("attempt", attempt), diag::str("error", error));
}
void log_discord(std::uint32_t attempt, std::string_view error) {
    VANTIRO_EVENT(diag::Level::Warn, "vantiro_nodes::alerts::discord", "discord alert webhook delivery failed",
                  diag::uint("attempt", attempt), diag::str("error", error));
}
void log_pagerduty(std::uint32_t attempt, std::string_view error) {
    VANTIRO_EVENT(diag::Level::Warn, "vantiro_nodes::alerts::pagerduty", "pagerduty alert delivery failed",
                  diag::uint("attempt", attempt), diag::str("error", error));
}

// Declares the outputs for the nodes in this namespace. The names must stay in step with
// delivery_answer, which fills all of them but dedup_key; PagerDutyAlertNode adds that one itself.
std::vector<core::ParamDef> delivery_outputs(bool with_dedup) {
    std::vector<core::ParamDef> out{
        port("sent", ParamType::of(ParamKind::Bool), false, {}, "Whether the alert was sent successfully"),
        port("response_status", ParamType::of(ParamKind::Integer), false, {}, "HTTP response status code")};
    if (with_dedup) out.push_back(port("dedup_key", ParamType::of(ParamKind::String), false, {}, "Deduplication key used"));
    out.push_back(port("alert_id", ParamType::of(ParamKind::String), false, {}, "Generated alert identifier"));
    out.push_back(port("timestamp", ParamType::of(ParamKind::Integer), false, {}, "Alert timestamp (Unix epoch seconds)"));
    return out;
}

// Both the node and its factory's metadata call this, so the ports a user sees listed and the
// ports the node declares come from one place.
std::vector<core::ParamDef> chat_inputs(Chat chat) {
    const ParamType text = ParamType::of(ParamKind::String);
    std::vector<core::ParamDef> in;
    in.push_back(port("webhook_url", text, true, {},
                      chat == Chat::Slack   ? "Slack Incoming Webhook URL"
                      : chat == Chat::Teams ? "Teams Incoming Webhook URL"
                                            : "Discord webhook URL"));
    in.push_back(port("message", text, true, {}, "Alert message content"));
    in.push_back(port("severity", text, false, {}, "Severity: info, warning, error, critical (default: info)"));
    // Discord takes a title where the other two take a channel; metadata exists for all three,
    // with a wording that fits the service.
    if (chat == Chat::Discord) {
        in.push_back(port("title", text, false, {}, "Embed title (default: 'Alert: {SEVERITY}')"));
        in.push_back(port("metadata", ParamType::of(ParamKind::Object), false, {}, "Additional embed fields"));
    } else {
        in.push_back(port("channel", text, false, {}, "Channel override (if webhook supports it)"));
        in.push_back(port("metadata", ParamType::of(ParamKind::Object), false, {}, "Additional context fields"));
    }
    return in;
}

// Turns a delivery result into the common outputs. A failed delivery takes the same path with sent
// set to false, so later nodes find the same keys either way.
ValueMap delivery_answer(const DeliveryResult& r, std::string alert_id, std::int64_t timestamp) {
    ValueMap out;
    out.insert_or_assign(std::string_view("sent"), Value(r.sent));
    out.insert_or_assign(std::string_view("response_status"), Value(r.response_status));
    out.insert_or_assign(std::string_view("alert_id"), Value(std::move(alert_id)));
    out.insert_or_assign(std::string_view("timestamp"), Value(timestamp));
    return out;
}

// One class serves Slack, Teams and Discord, with chat_ choosing the differences at run time. The
// members are set once in the constructor and execute is const, so a run leaves no state behind in
// the node.
class ChatAlertNode final : public core::nodes::PortedNode {
public:
    ChatAlertNode(Chat chat, std::string_view type_name, std::uint32_t max_retries)
        : PortedNode(chat_inputs(chat), delivery_outputs(false), kRetryConfigurationKeys),
          chat_(chat),
          type_name_(type_name),
          max_retries_(max_retries) {}
    std::string_view type_name() const override { return type_name_; }

    // Reads the inputs, builds the payload for the service, then posts it. A missing required
    // input or a client that cannot be created ends the run with an error; once deliver has been
    // called, failure is reported through the outputs.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        auto url = get_required_string(in, "webhook_url");
        if (!url) co_return base::unexpected(std::move(url.error()));
        auto message = get_required_string(in, "message");
        if (!message) co_return base::unexpected(std::move(message.error()));
        // The severity is not checked against a list, so unfamiliar text still appears in the
        // heading as given. PagerDutyAlertNode differs: it replaces unknown values.
        const std::string severity = get_optional_string(in, "severity").value_or("info");
        ContextFields fields;
        // Metadata that is absent or not an object is ignored without an error and leaves the
        // fields empty.
        if (const Value* m = in.find("metadata"); m && m->is_object()) fields = discord_context_fields(m->as_object());
        // The id and time are fixed before anything is sent, so they mark the start of the run,
        // not the moment of delivery, and retries do not change them.
        std::string alert_id = new_alert_id();
        const std::int64_t timestamp = unix_seconds();
        Value payload;
        DeliveryFailureLog log = nullptr;
        switch (chat_) {
        case Chat::Slack: {
            payload = slack_message(severity, *message, fields);
            // The shared slack_message knows nothing of channels, so the override is added here:
            // the payload's top object is copied, gets the channel member beside "attachments",
            // and replaces the payload.
            if (auto channel = get_optional_string(in, "channel")) {
                ValueMap top = payload.as_object();
                top.insert_or_assign(std::string_view("channel"), Value(*channel));
                payload = Value(std::move(top));
            }
            log = log_slack;
            break;
        }
        case Chat::Teams:
            // The Teams card has no place for a channel; the input is declared
            // for parity with Slack and not used.
            payload = teams_message(severity, *message, fields);
            log = log_teams;
            break;
        case Chat::Discord:
            payload = discord_message(severity, *message, get_optional_string(in, "title"), fields);
            log = log_discord;
            break;
        }
        auto client = http::alert_http_client();
        if (!client) co_return base::unexpected(std::move(client.error()));
        // The payload is turned into text once, before the first attempt, so retries repeat the
        // same alert, including any timestamp inside it. The client and the URL are moved away and
        // are not usable below.
        auto op = deliver(std::move(*client), std::move(*url), json_text(payload), max_retries_, true, log);
        const DeliveryResult result = co_await std::move(op);
        co_return delivery_answer(result, std::move(alert_id), timestamp);
    }

private:
    Chat chat_;
    // A view that owns nothing. The text must outlive the node, which holds because the make
    // functions below pass string literals.
    std::string_view type_name_;
    std::uint32_t max_retries_;
};

// Holds the service and the type name, and stamps both into each node it creates. The metadata
// lists the same ports as the node, without their descriptions.
class ChatAlertFactory final : public core::nodes::MetadataFactory {
public:
    ChatAlertFactory(Chat chat, std::string_view type_name, std::string_view description,
                     std::vector<std::string> tags)
        : MetadataFactory(core::nodes::make_metadata(type_name, description, "alerts",
                                                     core::nodes::without_descriptions(chat_inputs(chat)),
                                                     core::nodes::without_descriptions(delivery_outputs(false)),
                                                     std::move(tags))),
          chat_(chat),
          type_name_(type_name) {}

    // The retry limit is read once at creation, so a setting that read_max_retries refuses fails
    // here and not in the middle of a run.
    core::CreateResult create(ValueMap config) const override {
        auto retries = read_max_retries(config);
        if (!retries) return base::unexpected(std::move(retries.error()));
        return core::NodePtr(std::make_unique<ChatAlertNode>(chat_, type_name_, *retries));
    }

private:
    Chat chat_;
    std::string_view type_name_;
};

constexpr std::string_view kPagerDutyType = "PagerDutyAlertNode";
// The Events API v2 enqueue endpoint; `events_url` in the configuration
// replaces it whole.
constexpr std::string_view kPagerDutyEvents = "https://events.pagerduty.com/v2/enqueue";

// The default severity is warning here, while the chat nodes use info. The text must agree with
// the fallback in PagerDutyAlertNode::execute.
std::vector<core::ParamDef> pagerduty_inputs() {
    const ParamType text = ParamType::of(ParamKind::String);
    return {port("routing_key", text, true, {}, "`PagerDuty` Events API v2 routing key"),
            port("summary", text, true, {}, "Alert summary message"),
            port("severity", text, false, {}, "Severity: info, warning, error, critical (default: warning)"),
            port("source", text, false, {}, "Source of the alert"),
            port("component", text, false, {}, "Component that generated the alert"),
            port("dedup_key", text, false, {}, "Deduplication key for alert grouping")};
}

class PagerDutyAlertNode final : public core::nodes::PortedNode {
public:
    PagerDutyAlertNode(std::string events_url, std::uint32_t max_retries)
        : PortedNode(pagerduty_inputs(), delivery_outputs(true), kPagerDutyConfigurationKeys),
          events_url_(std::move(events_url)),
          max_retries_(max_retries) {}
    std::string_view type_name() const override { return kPagerDutyType; }

    // Follows the same path as ChatAlertNode::execute, but sends one fixed event shape and also
    // returns the deduplication key that was used.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        auto routing_key = get_required_string(in, "routing_key");
        if (!routing_key) co_return base::unexpected(std::move(routing_key.error()));
        auto summary = get_required_string(in, "summary");
        if (!summary) co_return base::unexpected(std::move(summary.error()));
        std::string severity = get_optional_string(in, "severity").value_or("warning");
        // The Events API accepts only these four severities. The comparison is exact, so "Error"
        // or "fatal" is sent as "warning" instead of making the service turn the event down.
        if (severity != "info" && severity != "warning" && severity != "error" && severity != "critical") {
            severity = "warning";
        }
        const auto source = get_optional_string(in, "source");
        const auto component = get_optional_string(in, "component");
        std::string dedup_key = get_optional_string(in, "dedup_key").value_or("");
        // The test is whether a string was supplied, not whether it has content: a missing or
        // non-string input gets a fresh id, while an empty string stays empty.
        if (!in.find("dedup_key") || !in.find("dedup_key")->is_string()) dedup_key = new_alert_id();
        // This id is separate from the deduplication key, even when both are generated in the same
        // run.
        std::string alert_id = new_alert_id();
        const std::int64_t timestamp = unix_seconds();
        ValueMap payload;
        payload.insert_or_assign(std::string_view("summary"), Value(*summary));
        payload.insert_or_assign(std::string_view("timestamp"), Value(rfc3339_now()));
        payload.insert_or_assign(std::string_view("severity"), Value(severity));
        // The Events API requires a source, so there is a fallback; component is optional there
        // and is left out when not given.
        payload.insert_or_assign(std::string_view("source"), Value(source.value_or("vantiro")));
        if (component) payload.insert_or_assign(std::string_view("component"), Value(*component));
        // The routing key travels in the body, not in a header. Events sent with the same
        // dedup_key are grouped by PagerDuty into one alert, so a generated key makes each run an
        // alert of its own.
        const Value event = object({{"routing_key", Value(*routing_key)},
                                    {"dedup_key", Value(dedup_key)},
                                    {"event_action", Value("trigger")},
                                    {"payload", Value(std::move(payload))}});
        auto client = http::alert_http_client();
        if (!client) co_return base::unexpected(std::move(client.error()));
        // The URL is passed from the member without a move, because the node is const here and
        // needs it again on its next run.
        auto op = deliver(std::move(*client), events_url_, json_text(event), max_retries_, true, log_pagerduty);
        const DeliveryResult result = co_await std::move(op);
        ValueMap out = delivery_answer(result, std::move(alert_id), timestamp);
        // Returned so that a key generated in this run can be reused by later nodes. The event
        // holds its own copy, so the string can be moved out here.
        out.insert_or_assign(std::string_view("dedup_key"), Value(std::move(dedup_key)));
        co_return out;
    }

private:
    std::string events_url_;
    std::uint32_t max_retries_;
};

class PagerDutyAlertFactory final : public core::nodes::MetadataFactory {
public:
    PagerDutyAlertFactory()
        : MetadataFactory(core::nodes::make_metadata(
              kPagerDutyType, "Send alert notifications via PagerDuty Events API v2", "alerts",
              core::nodes::without_descriptions(pagerduty_inputs()),
              core::nodes::without_descriptions(delivery_outputs(true)),
              {"alerts", "pagerduty", "incidents", "notifications"})) {}

    // A configured events_url replaces the default endpoint; the retry limit is checked first, so
    // its error is reported before the URL is looked at.
    core::CreateResult create(ValueMap config) const override {
        auto retries = read_max_retries(config);
        if (!retries) return base::unexpected(std::move(retries.error()));
        std::string url(kPagerDutyEvents);
        if (auto configured = get_optional_string(config, "events_url")) url = std::move(*configured);
        return core::NodePtr(std::make_unique<PagerDutyAlertNode>(std::move(url), *retries));
    }
};

}  // namespace

// The type names in these make functions must be string literals or other text of static lifetime,
// since the factory and its nodes keep only a view of them.
std::unique_ptr<core::NodeFactory> make_slack_alert_factory() {
    return std::make_unique<ChatAlertFactory>(Chat::Slack, "SlackAlertNode",
                                              "Send alert notifications via Slack Incoming Webhook",
                                              std::vector<std::string>{"alerts", "slack", "webhook", "notifications"});
}
std::unique_ptr<core::NodeFactory> make_teams_alert_factory() {
    return std::make_unique<ChatAlertFactory>(
        Chat::Teams, "TeamsAlertNode", "Send alert notifications via Microsoft Teams Incoming Webhook",
        std::vector<std::string>{"alerts", "teams", "webhook", "notifications", "microsoft"});
}
std::unique_ptr<core::NodeFactory> make_discord_alert_factory() {
    return std::make_unique<ChatAlertFactory>(Chat::Discord, "DiscordAlertNode",
                                              "Send alert notifications via Discord webhook",
                                              std::vector<std::string>{"alerts", "discord", "webhook", "notifications"});
}
std::unique_ptr<core::NodeFactory> make_pagerduty_alert_factory() { return std::make_unique<PagerDutyAlertFactory>(); }

}  // namespace vantiro::nodes::alerts
