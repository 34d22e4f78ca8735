// EmailAlertNode: one plain-text message through an SMTP server (libcurl),
// STARTTLS unless turned off, AUTH PLAIN or LOGIN when both credentials are
// given, bounded retries. The server address passes the node library's
// outbound guard; header texts from inputs can never add a header line.
#include <curl/curl.h>
#include <netdb.h>

#include <chrono>
#include <cstring>
#include <ctime>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/diag/event.hpp"
#include "base/http/address_guard.hpp"
#include "base/text/encoding.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/alerts/alert_nodes.hpp"
#include "nodes/alerts/alert_support.hpp"
#include "nodes/alerts/mail_text.hpp"
#include "nodes/common/outbound_policy.hpp"

namespace vantiro::nodes::alerts {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;
namespace net = base::http;

constexpr std::string_view kTypeName = "EmailAlertNode";

// The defaults named in these descriptions are not applied by the ports. They come from the
// initial values in SmtpJob and have to be kept in step with them.
std::vector<core::ParamDef> inputs() {
    const ParamType text = ParamType::of(ParamKind::String);
    return {port("smtp_host", text, true, {}, "SMTP server hostname"),
            port("smtp_port", ParamType::of(ParamKind::Integer), false, {}, "SMTP port (default: 587)"),
            port("smtp_username", text, false, {}, "SMTP authentication username"),
            port("smtp_password", text, false, {}, "SMTP authentication password"),
            port("from_address", text, true, {}, "Sender email address"),
            port("to_address", text, true, {}, "Recipient email address"),
            port("subject", text, true, {}, "Email subject line"),
            port("body", text, true, {}, "Email body content"),
            port("use_tls", ParamType::of(ParamKind::Bool), false, {}, "Whether to use STARTTLS (default: true)")};
}
std::vector<core::ParamDef> outputs() {
    return {port("sent", ParamType::of(ParamKind::Bool), false, {}, "Whether the email was sent successfully"),
            port("message_id", ParamType::of(ParamKind::String), false, {}, "SMTP message ID"),
            port("alert_id", ParamType::of(ParamKind::String), false, {}, "Generated alert identifier"),
            port("timestamp", ParamType::of(ParamKind::Integer), false, {}, "Alert timestamp (Unix epoch seconds)")};
}

void log_failure(std::uint32_t attempt, std::string_view error) {
    VANTIRO_EVENT(diag::Level::Warn, "vantiro_nodes::alerts::email", "email alert delivery failed",
                  diag::uint("attempt", attempt), diag::str("error", error));
}

// Everything one sending attempt needs. EmailAlertNode::execute fills it once, and send_once only
// reads it, so each retry works from the same data.
struct SmtpJob {
    std::string host;
    std::uint16_t port = 587;
    bool starttls = true;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::string envelope_from;
    std::string envelope_to;
    std::string message;  // CRLF lines
    net::AddressPolicy policy;
};

// Tells three endings apart: a non-empty error means the transfer did not complete; otherwise
// reply holds the server's words and ok says whether its code meant success.
struct SmtpOutcome {
    bool ok = false;
    std::string reply;  // the last reply's lines, joined with spaces
    std::string error;
};

// Collects the server's reply lines; a line whose code is followed by a
// space ends a reply.
struct ReplyLog {
    // The last complete reply. It is replaced only when a closing line arrives, so a reply cut off
    // halfway stays in current and never shows up here.
    std::vector<std::string> last;
    std::vector<std::string> current;
};

// The libcurl debug callback, used here to read the server's replies. Other kinds of debug data,
// such as sent headers and message text, are dropped. It returns 0 because libcurl requires that.
int on_debug(CURL* /*e*/, curl_infotype type, char* data, std::size_t size, void* user) {
    if (type != CURLINFO_HEADER_IN) return 0;
    auto* log = static_cast<ReplyLog*>(user);
    std::string_view text(data, size);
    while (!text.empty()) {
        // One call may bring several lines. Without a final newline, the rest of the text is taken
        // as the last line and the loop then ends.
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() < 3) continue;
        // Drops the three-digit code and its separator. "250-SIZE 1000" adds "SIZE 1000" and
        // leaves the reply open; "250 OK" adds "OK" and closes it. A bare "250" adds an empty text
        // and closes it too.
        log->current.emplace_back(line.size() > 4 ? line.substr(4) : std::string_view());
        if (line.size() == 3 || line[3] == ' ') {
            log->last = std::move(log->current);
            log->current.clear();
        }
    }
    return 0;
}

// The part of the message not yet sent. It is only a view, so the job's message must stay alive
// and unchanged until the transfer ends.
struct Upload {
    std::string_view rest;
};

// Hands libcurl the next piece of the message. With 40 bytes left and a 16-byte buffer, successive
// calls return 16, 16, 8 and then 0, which libcurl takes as the end of the data.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* up = static_cast<Upload*>(user);
    const std::size_t n = std::min(size * count, up->rest.size());
    std::memcpy(buffer, up->rest.data(), n);
    up->rest.remove_prefix(n);
    return n;
}

// The permitted addresses of the server: an address literal as it is, a
// name through the system resolver; the guard's refusal is an error text.
base::Result<std::vector<net::IpAddress>, std::string> permitted_addresses(const SmtpJob& job) {
    // An address literal needs no lookup and is judged by the policy's permits alone; the listing
    // by host name below applies only to names.
    if (auto ip = net::host_as_resolved_ip(job.host)) {
        if (!job.policy.permits(*ip)) {
            return base::unexpected(fmt::format(
                "address {} is private, loopback, link-local or reserved (SSRF blocked)", ip->to_string()));
        }
        return std::vector<net::IpAddress>{*ip};
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asking for stream sockets alone keeps the resolver from returning each address once per
    // socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(job.host.c_str(), nullptr, &hints, &res);
    if (rc != 0) return base::unexpected(fmt::format("failed to resolve '{}': {}", job.host, ::gai_strerror(rc)));
    // When the policy lists the host by name, each IPv4 or IPv6 address it resolves to is
    // accepted, even one that permits would refuse.
    const bool listed = job.policy.lists_host(job.host);
    std::vector<net::IpAddress> out;
    // Keeps the resolver's order and skips families other than IPv4 and IPv6. The list is released
    // after the loop, so an early return added inside it would leak the list.
    for (addrinfo* p = res; p; p = p->ai_next) {
        net::IpAddress ip;
        if (p->ai_family == AF_INET) {
            std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr, 4);
        } else if (p->ai_family == AF_INET6) {
            ip.v6 = true;
            std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(p->ai_addr)->sin6_addr, 16);
        } else {
            continue;
        }
        if ((listed || job.policy.permits(ip)) && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
    }
    ::freeaddrinfo(res);
    // A name with some refused and some permitted addresses goes on with the permitted ones; only
    // when none remain does the attempt fail.
    if (out.empty()) {
        return base::unexpected(fmt::format(
            "DNS resolution for '{}' returned only private/blocked IP addresses (SSRF blocked)", job.host));
    }
    return out;
}

// One sending attempt (blocking).
SmtpOutcome send_once(const SmtpJob& job) {
    SmtpOutcome out;
    // The lookup is repeated on each attempt, so a retry notices a changed DNS answer, and a
    // failed lookup counts as a failed attempt.
    auto addresses = permitted_addresses(job);
    if (!addresses) {
        out.error = std::move(addresses.error());
        return out;
    }
    CURL* e = curl_easy_init();
    if (e == nullptr) {
        out.error = "failed to set up the SMTP client";
        return out;
    }
    // A host name cannot contain a colon, so one marks an IPv6 literal, which needs brackets in a
    // URL to keep its colons apart from the port.
    const bool literal6 = job.host.find(':') != std::string::npos;
    const std::string host_part = literal6 ? "[" + job.host + "]" : job.host;
    // The URL's path is the greeting name: the client names itself by the
    // address literal of 127.0.0.1.
    const std::string url = fmt::format("smtp://{}:{}/[127.0.0.1]", host_part, job.port);
    // Ties the host and port to the addresses just checked, in the form "host:587:A,[B]" with IPv6
    // in brackets. libcurl then does no lookup of its own, which could return an address the
    // policy never saw.
    std::string pinned = fmt::format("{}:{}:", host_part, job.port);
    for (std::size_t i = 0; i < addresses->size(); ++i) {
        const auto& ip = (*addresses)[i];
        pinned += (i ? "," : "") + (ip.v6 ? "[" + ip.to_string() + "]" : ip.to_string());
    }
    curl_slist* resolve = curl_slist_append(nullptr, pinned.c_str());
    curl_slist* rcpt = curl_slist_append(nullptr, fmt::format("<{}>", job.envelope_to).c_str());
    const std::string from = fmt::format("<{}>", job.envelope_from);
    Upload upload{job.message};
    ReplyLog replies;
    // Starts empty so that the error branch below can tell whether libcurl wrote a detailed
    // message or only the general text for the code is available.
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "smtp");
    curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
    // Keeps libcurl from using signals for timeouts, which do not suit a process with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Turns off proxies, including those set in the environment; a proxy would make the connection
    // itself and bypass the pinned addresses.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    // Limits the whole transfer to 60 seconds, connecting included. The name lookup above has
    // already happened and is not covered.
    curl_easy_setopt(e, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(e, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, &upload);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(job.message.size()));
    curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &on_debug);
    curl_easy_setopt(e, CURLOPT_DEBUGDATA, &replies);
    // libcurl calls the debug function only in verbose mode, so without this line the reply text
    // would stay empty.
    curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
    if (job.starttls) {
        // Demands TLS: if the server does not offer STARTTLS the transfer fails and does not
        // continue unencrypted.
        curl_easy_setopt(e, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        // The certificate file and directory can be set through the environment; an empty variable
        // counts as unset and leaves libcurl's default in place.
        if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(e, CURLOPT_CAINFO, ca);
        if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(e, CURLOPT_CAPATH, dir);
    }
    // Authentication needs both values. With only a username or only a password, the mail is sent
    // without logging in.
    if (job.username && job.password) {
        curl_easy_setopt(e, CURLOPT_USERNAME, job.username->c_str());
        curl_easy_setopt(e, CURLOPT_PASSWORD, job.password->c_str());
        // PLAIN when offered, else LOGIN; nothing else.
        curl_easy_setopt(e, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN;AUTH=LOGIN");
    }
    const CURLcode rc = curl_easy_perform(e);
    long code = 0;
    // The code has to be read before the cleanup below, which destroys the handle.
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    // The handle goes first because libcurl does not copy the two lists. Callbacks may still run
    // during cleanup, so the reply log and the upload have to be alive at this point.
    curl_easy_cleanup(e);
    curl_slist_free_all(resolve);
    curl_slist_free_all(rcpt);
    std::string joined;
    for (const auto& line : replies.last) {
        if (!joined.empty()) joined += ' ';
        joined += line;
    }
    if (rc != CURLE_OK) {
        out.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        return out;
    }
    out.reply = std::move(joined);
    // A completed transfer still has to end on a 2xx or 3xx code: 250 counts as sent, 550 does
    // not, and the reply text is kept in both cases.
    out.ok = code >= 200 && code < 400;
    return out;
}

class EmailAlertNode final : public core::nodes::PortedNode {
public:
    explicit EmailAlertNode(std::uint32_t max_retries) : PortedNode(inputs(), outputs(), kRetryConfigurationKeys), max_retries_(max_retries) {}
    std::string_view type_name() const override { return kTypeName; }

    // Reads and checks the inputs, builds the message once, then tries to send it up to the retry
    // limit. Invalid input and setup failures are errors; an attempt that fails only leads to the
    // next one, or to sent being false.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        SmtpJob job;
        auto host = get_required_string(in, "smtp_host");
        if (!host) co_return base::unexpected(std::move(host.error()));
        job.host = std::move(*host);
        if (auto p = get_optional_integer(in, "smtp_port")) job.port = static_cast<std::uint16_t>(*p & 0xFFFF);
        job.username = get_optional_string(in, "smtp_username");
        job.password = get_optional_string(in, "smtp_password");
        auto from = get_required_string(in, "from_address");
        if (!from) co_return base::unexpected(std::move(from.error()));
        auto to = get_required_string(in, "to_address");
        if (!to) co_return base::unexpected(std::move(to.error()));
        auto subject = get_required_string(in, "subject");
        if (!subject) co_return base::unexpected(std::move(subject.error()));
        auto body = get_required_string(in, "body");
        if (!body) co_return base::unexpected(std::move(body.error()));
        // Only a real boolean changes the setting; a value of another type is ignored and STARTTLS
        // stays on.
        if (const Value* tls = in.find("use_tls"); tls && tls->is_bool()) job.starttls = tls->as_bool();

        std::string alert_id = new_alert_id();
        const std::int64_t timestamp = unix_seconds();
        // Addresses are parsed after all required texts have been read, so a missing subject is
        // reported before a malformed sender.
        auto sender = parse_mailbox(*from);
        if (!sender) {
            co_return base::unexpected(NodeError::invalid_input("from_address", "valid email address", sender.error()));
        }
        auto recipient = parse_mailbox(*to);
        if (!recipient) {
            co_return base::unexpected(NodeError::invalid_input("to_address", "valid email address", recipient.error()));
        }
        // TLS needs a server name to check the certificate against, so an empty one ends the run
        // here as an error and uses up no retries.
        if (job.starttls && job.host.empty()) {
            co_return base::unexpected(
                io_failure("failed to create SMTP STARTTLS transport", "empty server name"));
        }
        auto policy = outbound_policy();
        if (!policy) co_return base::unexpected(io_failure("failed to build email message", policy.error()));
        job.policy = std::move(*policy);
        // The envelope takes the bare addresses, while the message builder gets the whole parsed
        // mailboxes for its headers.
        job.envelope_from = sender->address;
        job.envelope_to = recipient->address;
        job.message = build_plain_message(*sender, *recipient, *subject, *body, std::time(nullptr));

        bool sent = false;
        std::string reply;
        std::uint32_t counter = 0;
        bool exhausted = false;
        while (!exhausted) {
            const std::uint32_t n = counter;
            // max_retries_ counts the tries after the first. With 2, n runs 0, 1, 2 and the third
            // pass sets exhausted, giving three attempts; with 0 there is exactly one. The counter
            // stops at the limit and so cannot overflow.
            if (n < max_retries_) ++counter;
            else exhausted = true;
            co_await wait_before_attempt(n);
            // send_once blocks on the lookup and the transfer, so it is handed to blocking_job and
            // awaited. The lambda refers to job by reference, which relies on this coroutine's
            // frame staying alive until the attempt is over.
            std::function<NodeOutcome<SmtpOutcome>()> attempt = [&job]() -> NodeOutcome<SmtpOutcome> {
                return send_once(job);
            };
            auto op = blocking_job("SMTP send", std::move(attempt));
            auto outcome = co_await std::move(op);
            // A failure of the job itself, as opposed to a failed delivery, ends the run at once
            // with an error and is not retried.
            if (!outcome) co_return base::unexpected(std::move(outcome.error()));
            // Attempts are numbered from 0 in the log. On the last pass exhausted is already true,
            // so continue leaves the loop.
            if (!outcome->error.empty()) {
                log_failure(n, outcome->error);
                continue;
            }
            // Kept even when the server refused, so after the final attempt the output shows the
            // latest reply received; it stays empty if no transfer completed.
            reply = std::move(outcome->reply);
            if (outcome->ok) {
                sent = true;
                break;
            }
        }
        ValueMap out;
        out.insert_or_assign(std::string_view("sent"), Value(sent));
        // message_id carries the text of the server's last reply, with its lines joined by spaces,
        // and not an identifier taken from the message headers.
        out.insert_or_assign(std::string_view("message_id"), Value(std::move(reply)));
        out.insert_or_assign(std::string_view("alert_id"), Value(std::move(alert_id)));
        out.insert_or_assign(std::string_view("timestamp"), Value(timestamp));
        co_return out;
    }

private:
    std::uint32_t max_retries_;
};

class EmailAlertFactory final : public core::nodes::MetadataFactory {
public:
    EmailAlertFactory()
        : MetadataFactory(core::nodes::make_metadata(kTypeName, "Send alert notifications via SMTP email", "alerts",
                                                     core::nodes::without_descriptions(inputs()),
                                                     core::nodes::without_descriptions(outputs()),
                                                     {"alerts", "email", "smtp", "notifications"})) {}

    // An unusable retry setting is reported when the node is created, before any mail is
    // attempted.
    core::CreateResult create(ValueMap config) const override {
        auto retries = read_max_retries(config);
        if (!retries) return base::unexpected(std::move(retries.error()));
        return core::NodePtr(std::make_unique<EmailAlertNode>(*retries));
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_email_alert_factory() { return std::make_unique<EmailAlertFactory>(); }

// Adds the factories to the registry one after another. The results are deliberately discarded, so
// a registration that returns a failure is not reported and does not hold up the ones after it.
void register_alert_nodes(core::NodeRegistry& registry) {
    (void)registry.register_factory(make_discord_alert_factory());
    (void)registry.register_factory(make_slack_alert_factory());
    (void)registry.register_factory(make_teams_alert_factory());
    (void)registry.register_factory(make_email_alert_factory());
    (void)registry.register_factory(make_pagerduty_alert_factory());
}

}  // namespace vantiro::nodes::alerts
