// ThreatDetectionNode: one request scored for signs of attack (suspicious
// address ranges, injection patterns, request rate per address,
// documentation ranges), with a threat level and a recommended action.
#include <chrono>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "base/hash/hash.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/security/security_family.hpp"

namespace vantiro::nodes::security {
namespace {

using core::ParamKind;
using core::ParamType;
using core::nodes::port;

// One minute in milliseconds, so the size of a window can be reported as requests per minute
// without scaling.
constexpr std::uint64_t kWindowMs = 60'000;

// Request times per address over the last minute, shared by every node of
// the process. Bounded: an address whose window has passed is dropped when
// its shard needs room, and a full shard gives up its longest-quiet address;
// one address keeps at most kMaxTimes request times, so its count saturates
// there.
class RequestRateTable {
public:
    // Each shard has its own lock, so addresses that hash to different shards do not wait for one
    // another. Together the shards hold at most 16 * 4096 = 65536 addresses.
    static constexpr std::size_t kShards = 16;
    static constexpr std::size_t kMaxAddressesPerShard = 4096;
    static constexpr std::size_t kMaxTimes = 65536;

    // Records a request at `now_ms` and returns the requests of `ip` within
    // the window, this one included.
    std::uint64_t record(std::string_view ip, std::uint64_t now_ms) {
        // Held at 0 because the subtraction is unsigned and would wrap for a time below one
        // window. For a time of 100000 the window starts at 40000: an entry of 40000 still counts,
        // one of 39999 does not.
        const std::uint64_t window_start = now_ms > kWindowMs ? now_ms - kWindowMs : 0;
        Shard& shard = shards_[base::fnv1a64(ip) % kShards];
        std::lock_guard lock(shard.mutex);
        auto it = shard.times.find(std::string(ip));
        if (it == shard.times.end()) {
            // Only a new address can grow the map, so room is made only here. The erasures cannot
            // harm `it`, which is the end iterator at this point and is replaced by the emplace
            // below.
            if (shard.times.size() >= kMaxAddressesPerShard) make_room(shard, window_start);
            it = shard.times.emplace(std::string(ip), std::deque<std::uint64_t>{}).first;
        }
        auto& times = it->second;
        // Appended before trimming so that the request counts itself. Its time is never before
        // `window_start`, so the first loop stops at it at the latest and the returned count is at
        // least 1.
        times.push_back(now_ms);
        while (!times.empty() && times.front() < window_start) times.pop_front();
        while (times.size() > kMaxTimes) times.pop_front();
        return times.size();
    }

private:
    // The mutex guards `times`; `record` holds it from the lookup to the returned size,
    // `make_room` included.
    struct Shard {
        std::mutex mutex;
        std::unordered_map<std::string, std::deque<std::uint64_t>> times;
    };

    // Must be called with the shard's lock held. It scans the whole shard, once for expired
    // addresses and, if none were dropped, again for the one whose latest request is oldest.
    static void make_room(Shard& shard, std::uint64_t window_start) {
        std::erase_if(shard.times, [&](const auto& e) { return e.second.empty() || e.second.back() < window_start; });
        if (shard.times.size() < kMaxAddressesPerShard) return;
        // The sweep above removed every empty deque, so `back()` is valid for each remaining
        // entry, and the map is still full, so `begin()` names a real one.
        auto quietest = shard.times.begin();
        for (auto it = shard.times.begin(); it != shard.times.end(); ++it)
            if (it->second.back() < quietest->second.back()) quietest = it;
        shard.times.erase(quietest);
    }

    std::array<Shard, kShards> shards_;
};

// The table is built on the first call, which C++ makes safe between threads, and then lives until
// the process ends. Counts therefore outlast any single node.
RequestRateTable& rate_table() {
    static RequestRateTable table;
    return table;
}

// The views refer to string literals, so they need no owner. Patterns must be written in lower
// case, because they are searched for in lowered text.
struct Family {
    std::string_view category;
    std::string_view label;
    double severity;
    std::vector<std::string_view> patterns;
};

// Within a family the order decides which pattern is reported, as the search stops at the first
// hit: "<script>" stands before "<script" so that a complete tag is named in full.
const std::array<Family, 4>& families() {
    static const std::array<Family, 4> table = {{
        {"sql_injection", "SQL injection", 0.3,
         {"' or 1=1", "union select", "; drop table", "' --", "1' or '1'='1", "or 1=1--", "' or ''='", "'; exec",
          "1; select", "' union all select"}},
        {"xss", "XSS", 0.3,
         {"<script>", "<script", "javascript:", "onerror=", "onload=", "<img src=x", "<svg onload", "eval(",
          "document.cookie", "alert("}},
        {"path_traversal", "Path traversal", 0.25,
         {"../", "..\\", "/etc/passwd", "%2e%2e", "%2e%2e%2f", "....//", "..%252f", "/proc/self", "/var/log",
          "c:\\windows"}},
        {"command_injection", "Command injection", 0.3,
         {"; ls", "| cat", "`whoami`", "$(", "&&", "|| ls", "; rm ", "| nc ", "; wget ", "; curl "}},
    }};
    return table;
}

constexpr std::array<std::string_view, 10> kSuspiciousPrefixes = {
    "0.", "10.0.0.", "127.", "169.254.", "192.0.2.", "198.51.100.", "203.0.113.", "224.", "240.", "255."};

Value indicator(std::string_view category, std::string description, double severity) {
    ValueMap m;
    m.insert_or_assign(std::string_view("category"), Value(category));
    m.insert_or_assign(std::string_view("description"), Value(description));
    m.insert_or_assign(std::string_view("severity"), Value(severity));
    return Value(std::move(m));
}

// A missing key and a value that is not a string both give the fallback, so a malformed field does
// not fail the request.
std::string field(const ValueMap& request, std::string_view key, std::string_view fallback) {
    const Value* v = request.find(key);
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string(fallback);
}

// Runs the chosen checks in order, gathers their indicators and turns the summed severities into
// score, level and action. Only a missing or non-object `request_data` is an error.
NodeOutcome<ValueMap> run(const ValueMap& in, const Value& setting) {
    const Value* request_value = in.find("request_data");
    if (request_value == nullptr || !request_value->is_object())
        return base::unexpected(NodeError::missing_input("request_data"));
    // A negative threshold is read as its two's-complement count, which no
    // rate reaches.
    const std::uint64_t threshold = setting.is_int() ? static_cast<std::uint64_t>(setting.as_int()) : 100;
    // An array in `check_types` replaces the default list, even when it is empty: then nothing
    // runs and the result is "none" with "allow". Entries that are not strings are skipped, and
    // unknown names match no branch below.
    std::vector<std::string> checks;
    if (const Value* c = in.find("check_types"); c != nullptr && c->is_array()) {
        for (const Value& v : c->as_array())
            if (v.is_string()) checks.emplace_back(v.as_string());
    } else {
        checks = {"ip_reputation", "attack_patterns", "rate_analysis", "geo_anomaly"};
    }
    const ValueMap& request = request_value->as_object();
    // A request without an address is treated as 0.0.0.0. That matches the prefix "0.", so it
    // scores 0.2 in the reputation check, and all such requests share one entry in the rate table.
    const std::string ip = field(request, "ip", "0.0.0.0");
    const std::string text =
        fmt::format("{} {} {}", field(request, "path", ""), field(request, "body", ""), field(request, "method", "GET"));

    ValueArray indicators;
    double sum = 0;
    // Indicators are added only through this lambda, which keeps `sum` equal to the total of the
    // listed severities.
    auto add = [&](std::string_view category, std::string description, double severity) {
        indicators.push_back(indicator(category, std::move(description), severity));
        sum += severity;
    };
    for (const std::string& check : checks) {
        if (check == "ip_reputation") {
            // The shortest prefix has two characters, so a shorter address cannot match;
            // `continue` goes on to the next check.
            if (ip.size() < 2) continue;
            for (const std::string_view prefix : kSuspiciousPrefixes) {
                if (ip.starts_with(prefix)) {
                    add("ip_reputation", fmt::format("IP {} matches suspicious range {}*", ip, prefix), 0.2);
                    break;
                }
            }
        } else if (check == "attack_patterns") {
            const std::string lowered = unicode_lower(text);
            // Each family adds its severity at most once, however many of its patterns occur,
            // while different families add up: SQL injection with path traversal gives 0.3 + 0.25
            // = 0.55.
            for (const Family& f : families()) {
                for (const std::string_view p : f.patterns) {
                    if (lowered.find(p) != std::string::npos) {
                        add(f.category, fmt::format("{} pattern detected: {}", f.label, p), f.severity);
                        break;
                    }
                }
            }
        } else if (check == "rate_analysis") {
            const auto since = std::chrono::system_clock::now().time_since_epoch();
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
            // The request is recorded only when this check runs, whether or not the threshold is
            // passed. A clock before the epoch is taken as 0 instead of wrapping to a huge time.
            const std::uint64_t count = rate_table().record(ip, ms > 0 ? static_cast<std::uint64_t>(ms) : 0);
            // The threshold itself is still allowed: with 100, the 101st request within the window
            // is the first one reported.
            if (count > threshold)
                add("rate_analysis",
                    fmt::format("High request rate from {}: {} req/min (threshold: {})", ip, count, threshold), 0.25);
        } else if (check == "geo_anomaly") {
            if (ip.starts_with("198.51.100.") || ip.starts_with("203.0.113."))
                add("geo_anomaly", fmt::format("IP {} belongs to a documentation/test range", ip), 0.15);
        }
    }
    // All the default checks together can reach 1.75, so the sum is cut to keep the score within 0
    // to 1.
    const double score = std::clamp(sum, 0.0, 1.0);
    std::string_view level = "none", action = "allow";
    // Tested from the highest bound down, so the first match is the strongest level. A score of
    // 0.45, from a suspicious address and a high rate, fails 0.8 and 0.5 and becomes "medium" with
    // "challenge".
    if (score >= 0.8) level = "critical", action = "ban";
    else if (score >= 0.5) level = "high", action = "block";
    else if (score >= 0.3) level = "medium", action = "challenge";
    else if (score >= 0.1) level = "low", action = "monitor";
    ValueMap out;
    out.insert_or_assign(std::string_view("threat_level"), Value(level));
    out.insert_or_assign(std::string_view("score"), Value(score));
    out.insert_or_assign(std::string_view("indicators"), Value(std::move(indicators)));
    out.insert_or_assign(std::string_view("recommended_action"), Value(action));
    return out;
}

}  // namespace

SecurityNodeType threat_detection_node_type() {
    return {
        "ThreatDetectionNode",
        "Detect security threats in request data including SQLi, XSS, path traversal, and rate anomalies",
        {"security", "threat", "detection", "waf"},
        {port("request_data", ParamType::of(ParamKind::Object), true, {}, "Request data with ip, path, method, headers, body"),
         port("check_types", ParamType::array_of(ParamKind::String), false, {},
              "Checks to run: ip_reputation, attack_patterns, rate_analysis, geo_anomaly")},
        {port("threat_level", ParamType::of(ParamKind::String), false, {}, "Threat level: none, low, medium, high, critical"),
         port("score", ParamType::of(ParamKind::Float), false, {}, "Threat score from 0.0 to 1.0"),
         port("indicators", ParamType::array_of(ParamKind::Object), false, {}, "Array of threat indicator objects"),
         port("recommended_action", ParamType::of(ParamKind::String), false, {},
              "Recommended action: allow, monitor, challenge, block, ban")},
        std::nullopt,
        "rate_threshold",
        run,
    };
}

}  // namespace vantiro::nodes::security
