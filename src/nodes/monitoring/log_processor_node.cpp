// LogProcessorNode: raw log lines parsed by format (JSON objects, combined
// access logs, syslog), counted by severity, filtered and projected. Patterns
// run on RE2, so filters taken from inputs match in linear time; the fixed
// patterns spell their character classes with Unicode properties.
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "base/json/json_value.hpp"
#include "core/nodes/common/node_kit.hpp"
#include "core/nodes/common/node_metadata.hpp"
#include "nodes/common/node_helpers.hpp"
#include "nodes/monitoring/monitoring_nodes.hpp"

namespace vantiro::nodes::monitoring {
namespace {

using core::ParamKind;
using core::ParamType;
using core::SharedText;
using core::nodes::port;
namespace json = base::json;

constexpr std::string_view kTypeName = "LogProcessorNode";

// Unicode White_Space, its complement, and word characters.
#define VANTIRO_WS "\\t\\n\\x{0B}\\f\\r\\x{85}\\p{Z}"
#define VANTIRO_S "[^" VANTIRO_WS "]"
#define VANTIRO_SP "[" VANTIRO_WS "]"
#define VANTIRO_W "[\\p{L}\\p{Nl}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}]"

// The eight groups are address, user, time, method, path, protocol, status and size; the second
// word of the line is matched without a group. Their order is the index order of AccessEntry::g.
// The pattern is anchored at the start but not at the end, so a referrer and user agent after the
// size are ignored. The static is compiled on the first call and reused.
const RE2& access_pattern() {
    static const RE2 re("^(" VANTIRO_S "+) " VANTIRO_S "+ (" VANTIRO_S "+) \\[([^\\]]+)\\] \"(" VANTIRO_S
                        "+) (" VANTIRO_S "+) (" VANTIRO_S "+)\" (\\p{Nd}+) (\\p{Nd}+|-)");
    return re;
}
const RE2& syslog_pattern() {
    // The process group is lazy so that the optional pid group gets its chance: "sshd[812]: ready"
    // yields process sshd, pid 812 and message ready, where a greedy group would keep "sshd[812]"
    // whole. The dot does not match a newline, so the message stops at the first one.
    static const RE2 re("^(" VANTIRO_W "+" VANTIRO_SP "+\\p{Nd}+" VANTIRO_SP "+[\\p{Nd}:]+)" VANTIRO_SP "+(" VANTIRO_S
                        "+)" VANTIRO_SP "+(" VANTIRO_S "+?)(?:\\[(\\p{Nd}+)\\])?" VANTIRO_SP "*:" VANTIRO_SP "*(.*)");
    return re;
}

// The order matters to metadata_inputs(), which drops the last port; a port added after
// fields_to_extract would be dropped in its place. The same holds for outputs() and
// metadata_outputs().
std::vector<core::ParamDef> inputs() {
    return {port("log_lines", ParamType::array_of(ParamKind::String), true, {}, "Array of raw log line strings"),
            port("format", ParamType::of(ParamKind::String), false, {},
                 "Log format: json, nginx, apache, syslog, custom (default: json)"),
            port("filters", ParamType::array_of(ParamKind::Object), false, {},
                 "Filter conditions: [{field, operator, value}]"),
            port("fields_to_extract", ParamType::array_of(ParamKind::String), false, {},
                 "Field names to extract from parsed entries")};
}
std::vector<core::ParamDef> outputs() {
    return {port("parsed_entries", ParamType::array_of(ParamKind::Object), false, {}, "Parsed and filtered log entries"),
            port("error_count", ParamType::of(ParamKind::Integer), false, {}, "Number of entries at error level"),
            port("warning_count", ParamType::of(ParamKind::Integer), false, {}, "Number of entries at warning level"),
            port("matched_count", ParamType::of(ParamKind::Integer), false, {}, "Number of entries matching filters"),
            port("extracted_fields", ParamType::of(ParamKind::Object), false, {}, "Aggregated extracted field values")};
}

// Accepts a whole string of ASCII digits that fits in a signed 64-bit integer: "200" gives 200,
// while "", "20x", "-5" and "9223372036854775808" give nullopt. from_chars does not know other
// Unicode digits, which \p{Nd} in the patterns lets through, so those also end as nullopt and
// callers must cope.
std::optional<std::int64_t> decimal(std::string_view s) {
    std::int64_t v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty() || s.front() == '-') return std::nullopt;
    return v;
}

// Scalars keep their kind; arrays and objects fall to the default case and become their JSON text.
// For example {"a":{"b":1}} gives a field a holding a string, on which contains and regex filters
// work.
Value json_member(const json::JsonValue& v) {
    switch (v.kind()) {
    case json::JsonValue::Kind::Null: return Value();
    case json::JsonValue::Kind::Bool: return Value(v.as_bool());
    case json::JsonValue::Kind::Number: {
        const auto& n = v.as_number();
        if (n.kind == json::Number::Kind::I64) return Value(n.i);
        if (n.kind == json::Number::Kind::U64) {
            // An unsigned number above the signed maximum cannot be held as an integer, so
            // 9223372036854775808 becomes a double; larger ones may lose their low digits.
            if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return Value(static_cast<std::int64_t>(n.u));
            }
            return Value(static_cast<double>(n.u));
        }
        return Value(n.f);
    }
    case json::JsonValue::Kind::String: return Value(v.as_string());
    default: {
        std::string text;
        json::write_json_value(text, v);
        return Value(std::move(text));
    }
    }
}

// The line must be exactly one JSON object. After the value, trailing whitespace is consumed and
// something other than the end of input (-1) rejects the line, so {"a":1} x gives nullopt, as does
// a bare array or number.
std::optional<ValueMap> parse_json_line(std::string_view line) {
    json::Reader reader(line);
    auto doc = json::read_json_value(reader);
    if (!doc || reader.parse_whitespace() != -1 || doc->kind() != json::JsonValue::Kind::Object) return std::nullopt;
    ValueMap entry;
    for (const auto& [key, value] : doc->as_object()) entry.insert_or_assign(std::string_view(key), json_member(value));
    return entry;
}

std::string_view sv(re2::StringPiece p) { return {p.data(), p.size()}; }
re2::StringPiece piece(std::string_view s) { return {s.data(), s.size()}; }

void put(ValueMap& m, std::string_view key, Value v) { m.insert_or_assign(key, std::move(v)); }

// ORs the bytes together and tests the top bit once at the end: a single byte of 0x80 or more sets
// it. An empty string counts as ASCII.
bool is_ascii(std::string_view s) {
    unsigned char any = 0;
    for (char c : s) any |= static_cast<unsigned char>(c);
    return any < 0x80;
}

// The access pattern on ASCII text in one pass. Each group of the pattern is
// a maximal run (of non-space characters, of characters other than "]", of
// digits) that a fixed character must follow, so the match, when there is
// one, is the only one and is found without backtracking: the groups are
// those the regex gives. Outside ASCII the classes are Unicode's, and the
// regex decides.
bool scan_access_ascii(std::string_view line, std::string_view (&g)[8]) {
    const std::size_t n = line.size();
    // Must agree with the ASCII part of VANTIRO_WS: the space and the codes from tab to carriage
    // return (9 to 13). If the two differ, ASCII lines would be split by other rules than the
    // rest.
    const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto at = [&](std::size_t i, char c) { return i < n && line[i] == c; };
    std::size_t i = 0;
    // A non-empty run of non-space characters from i; its end.
    const auto run = [&](std::size_t from) {
        std::size_t j = from;
        while (j < n && !space(line[j])) ++j;
        return j;
    };
    const auto digits = [&](std::size_t from) {
        std::size_t j = from;
        while (j < n && digit(line[j])) ++j;
        return j;
    };
    std::size_t j = run(i);  // remote address
    if (j == i || !at(j, ' ')) return false;
    g[0] = line.substr(i, j - i);
    i = j + 1;
    j = run(i);  // ident
    if (j == i || !at(j, ' ')) return false;
    i = j + 1;
    j = run(i);  // user
    if (j == i || !at(j, ' ') || !at(j + 1, '[')) return false;
    g[1] = line.substr(i, j - i);
    i = j + 2;
    // The time may hold spaces, such as one before a zone offset, so the first ] ends it and not
    // the run helper. npos must be ruled out before j + 1 and j + 2 are computed.
    j = line.find(']', i);  // time
    if (j == std::string_view::npos || j == i || !at(j + 1, ' ') || !at(j + 2, '"')) return false;
    g[2] = line.substr(i, j - i);
    i = j + 3;
    for (int k = 3; k < 5; ++k) {  // method, path
        j = run(i);
        if (j == i || !at(j, ' ')) return false;
        g[k] = line.substr(i, j - i);
        i = j + 1;
    }
    j = run(i);  // protocol: the run ends with the closing quote
    // The run takes the quote along: for HTTP/1.1" it is 9 characters long and g[5] gets the first
    // 8. At least two characters are needed, one of protocol and the quote.
    if (j < i + 2 || line[j - 1] != '"' || !at(j, ' ')) return false;
    g[5] = line.substr(i, j - 1 - i);
    i = j + 1;
    j = digits(i);  // status
    if (j == i || !at(j, ' ')) return false;
    g[6] = line.substr(i, j - i);
    i = j + 1;
    j = digits(i);  // size
    // The pattern ends after the size, so what follows is not looked at: 512abc gives 512. A
    // hyphen is tried when there is no digit.
    if (j > i) {
        g[7] = line.substr(i, j - i);
    } else if (at(i, '-')) {
        g[7] = line.substr(i, 1);
    } else {
        return false;
    }
    return true;
}

// ASCII lines take the scanner and the rest the regex, with the same group numbering in both. On
// false the scanner may already have filled some of g, so the caller must discard it, as
// parse_access_line() does.
bool match_access(std::string_view line, std::string_view (&g)[8]) {
    if (is_ascii(line)) return scan_access_ascii(line, g);
    re2::StringPiece p[8];
    if (!RE2::PartialMatch(piece(line), access_pattern(), &p[0], &p[1], &p[2], &p[3], &p[4], &p[5], &p[6], &p[7])) {
        return false;
    }
    for (int i = 0; i < 8; ++i) g[i] = sv(p[i]);
    return true;
}

// An access-log line as matched: its texts point into the line, and the
// entry's map is built only for a line that the filters keep.
struct AccessEntry {
    // By index: 0 address, 1 user, 2 time, 3 method, 4 path, 5 protocol, 6 status, 7 size. The
    // line must outlive the entry.
    std::string_view g[8];
    // Empty when the status digits do not convert, for instance when they overflow; g[6] then
    // stands in as text.
    std::optional<std::int64_t> status;
    std::optional<std::int64_t> bytes;
};

std::optional<AccessEntry> parse_access_line(std::string_view line) {
    AccessEntry e;
    if (!match_access(line, e.g)) return std::nullopt;
    e.status = decimal(e.g[6]);
    if (e.g[7] != "-") e.bytes = decimal(e.g[7]);
    return e;
}

// 404 gives warning, 503 gives error and 302 gives info. execute() tests the same limits, 400 and
// 500, for its counts, so both places must change together.
std::string_view access_level(std::int64_t status) {
    return status >= 500 ? "error" : status >= 400 ? "warning" : "info";
}

// The entry's keys, made once and shared by every entry.
enum AccessKey { kBytes, kLevel, kMethod, kPath, kProtocol, kRemoteAddr, kRemoteUser, kStatus, kTimestamp, kKeyCount };
// The array position of each text is its AccessKey value, so the enum and this list must be edited
// together.
const SharedText* access_keys() {
    // In ascending order, so each entry's map is built by appending.
    static const SharedText keys[kKeyCount] = {
        SharedText("body_bytes_sent"), SharedText("level"),       SharedText("method"),
        SharedText("path"),            SharedText("protocol"),    SharedText("remote_addr"),
        SharedText("remote_user"),     SharedText("status"),      SharedText("timestamp")};
    return keys;
}

// Texts that recur on nearly every line (the method, the protocol, the
// level) are shared by the entries of a run instead of copied into each:
// values are immutable, so sharing is invisible to readers.
class RecurringTexts {
public:
    // Looks the text up by linear search, which stays cheap because at most 16 are kept. Once the
    // list is full, a new text still gets a Value but is not remembered, so varied methods in the
    // input cannot make the list grow without limit.
    Value get(std::string_view text) {
        for (const SharedText& t : seen_) {
            if (t.view() == text) return Value(t);
        }
        if (seen_.size() == kMaxKept) return Value(text);
        seen_.emplace_back(text);
        return Value(seen_.back());
    }

private:
    static constexpr std::size_t kMaxKept = 16;
    std::vector<SharedText> seen_;
};

// Inserts in the order of AccessKey; a new field belongs at its sorted place in the enum, in
// access_keys() and here. access_field() answers filters for the same names and must give the same
// values as this map.
ValueMap access_map(const AccessEntry& e, RecurringTexts& recurring) {
    const SharedText* keys = access_keys();
    ValueMap entry;
    entry.reserve(kKeyCount);
    if (e.bytes) entry.insert_or_assign(keys[kBytes], Value(*e.bytes));
    if (e.status) entry.insert_or_assign(keys[kLevel], recurring.get(access_level(*e.status)));
    entry.insert_or_assign(keys[kMethod], recurring.get(e.g[3]));
    entry.insert_or_assign(keys[kPath], Value(e.g[4]));
    entry.insert_or_assign(keys[kProtocol], recurring.get(e.g[5]));
    entry.insert_or_assign(keys[kRemoteAddr], Value(e.g[0]));
    entry.insert_or_assign(keys[kRemoteUser], Value(e.g[1]));
    entry.insert_or_assign(keys[kStatus], e.status ? Value(*e.status) : Value(e.g[6]));
    entry.insert_or_assign(keys[kTimestamp], Value(e.g[2]));
    return entry;
}

std::optional<ValueMap> parse_syslog_line(std::string_view line) {
    re2::StringPiece ts, host, process, pid, message;
    if (!RE2::PartialMatch(piece(line), syslog_pattern(), &ts, &host, &process, &pid, &message)) return std::nullopt;
    ValueMap entry;
    put(entry, "timestamp", Value(sv(ts)));
    put(entry, "hostname", Value(sv(host)));
    put(entry, "process", Value(sv(process)));
    put(entry, "message", Value(sv(message)));
    // An unmatched group leaves its piece without data.
    if (pid.data() != nullptr) {
        if (auto n = decimal(sv(pid))) put(entry, "pid", Value(*n));
    }
    // The pattern reads no level from the line; with the fixed info, syslog entries add nothing to
    // the error or warning counts, whatever the message says.
    put(entry, "level", Value("info"));
    return entry;
}

struct Condition {
    std::string field;
    std::string op;
    Value value;
    std::unique_ptr<RE2> regex;  // for "regex" with a String value that compiles
};

// One field of an entry as a condition reads it.
struct Field {
    // kind tells which of i, f and s holds data; the others keep neutral values. What is neither
    // integer, float nor string is Other, which fails eq, gt, lt, contains and regex.
    enum class Kind : std::uint8_t { Absent, Integer, Float, Text, Other } kind = Kind::Absent;
    std::int64_t i = 0;
    double f = 0;
    std::string_view s;

    static Field of(const Value* v) {
        if (v == nullptr) return {};
        if (v->is_int()) return {Kind::Integer, v->as_int(), 0, {}};
        if (v->is_float()) return {Kind::Float, 0, v->as_float(), {}};
        if (v->is_string()) return {Kind::Text, 0, 0, v->as_string()};
        return {Kind::Other, 0, 0, {}};
    }
    static Field text(std::string_view t) { return {Kind::Text, 0, 0, t}; }
    static Field integer(std::int64_t n) { return {Kind::Integer, n, 0, {}}; }
};

// Gives a filter what Field::of() would find in the finished map, but straight from the matched
// line, which is what lets execute() drop a line before building the map. Unknown names, and a
// size or level without its number, come back Absent.
Field access_field(const AccessEntry& e, std::string_view name) {
    if (name == "status") return e.status ? Field::integer(*e.status) : Field::text(e.g[6]);
    if (name == "path") return Field::text(e.g[4]);
    if (name == "method") return Field::text(e.g[3]);
    if (name == "remote_addr") return Field::text(e.g[0]);
    if (name == "remote_user") return Field::text(e.g[1]);
    if (name == "timestamp") return Field::text(e.g[2]);
    if (name == "protocol") return Field::text(e.g[5]);
    if (name == "body_bytes_sent") return e.bytes ? Field::integer(*e.bytes) : Field{};
    if (name == "level") return e.status ? Field::text(access_level(*e.status)) : Field{};
    return {};
}

// Types must agree, since nothing is converted: the integer 500 is not eq to the text "500", and
// gt between an integer and a float is false. An absent field fails whatever the operator; an
// unknown operator asks no more than that the field be present.
bool passes(const Condition& c, const Field& left) {
    using Kind = Field::Kind;
    if (left.kind == Kind::Absent) return false;
    const Value& right = c.value;
    if (c.op == "eq") {
        if (left.kind == Kind::Integer && right.is_int()) return left.i == right.as_int();
        if (left.kind == Kind::Text && right.is_string()) return left.s == right.as_string();
        return false;
    }
    if (c.op == "gt" || c.op == "lt") {
        const bool gt = c.op == "gt";
        if (left.kind == Kind::Integer && right.is_int()) return gt ? left.i > right.as_int() : left.i < right.as_int();
        if (left.kind == Kind::Float && right.is_float()) return gt ? left.f > right.as_float() : left.f < right.as_float();
        return false;
    }
    if (c.op == "contains") {
        return left.kind == Kind::Text && right.is_string() && left.s.find(right.as_string()) != std::string_view::npos;
    }
    // The search is unanchored, so a pattern matches anywhere in the text unless it carries its
    // own anchors. A null regex, left by a pattern that did not compile or a value that is not
    // text, fails each entry.
    if (c.op == "regex") return left.kind == Kind::Text && c.regex && RE2::PartialMatch(piece(left.s), *c.regex);
    return true;
}

// Conditions are joined by "and", stopping at the first failure; an empty list keeps the entry.
// Lookup hides whether fields come from a map or an AccessEntry.
template <class Lookup>
bool passes_all(const std::vector<Condition>& conditions, Lookup lookup) {
    for (const Condition& c : conditions) {
        if (!passes(c, lookup(c.field))) return false;
    }
    return true;
}

void count_severity(const ValueMap& entry, std::int64_t& errors, std::int64_t& warnings) {
    const Value* level = entry.find("level");
    // The fallback depends on presence and not on type: a numeric level stops the search, so a
    // severity beside it is not consulted and the entry is not counted.
    if (level == nullptr) level = entry.find("severity");
    if (level == nullptr) level = entry.find("log_level");
    if (level == nullptr || !level->is_string()) return;
    const std::string text = unicode_lower(level->as_string());
    if (text == "error" || text == "fatal" || text == "critical") ++errors;
    else if (text == "warn" || text == "warning") ++warnings;
}

class LogProcessorNode final : public core::nodes::PortedNode {
public:
    LogProcessorNode() : PortedNode(inputs(), outputs()) {}
    std::string_view type_name() const override { return kTypeName; }

    // Filters and names are prepared once, then each line is parsed, counted and filtered, and
    // kept entries are collected. The working state is local, so the const node carries nothing
    // from one run to the next. The input map is held by value, which keeps the lines that
    // AccessEntry views alive during the loop.
    core::NodeTask execute(ValueMap in, const core::ExecutionContext& /*ctx*/) const override {
        const Value* lines = in.find("log_lines");
        if (lines == nullptr || !lines->is_array()) co_return base::unexpected(NodeError::missing_input("log_lines"));
        const std::string format = get_optional_string(in, "format").value_or("json");
        std::vector<Condition> conditions;
        if (const Value* f = in.find("filters"); f && f->is_array()) {
            for (const Value& item : f->as_array()) {
                if (!item.is_object()) continue;
                const ValueMap& m = item.as_object();
                const Value* field = m.find("field");
                const Value* value = m.find("value");
                if (field == nullptr || !field->is_string() || value == nullptr) continue;  // passes
                Condition c{std::string(field->as_string()), get_optional_string(m, "operator").value_or("eq"), *value,
                            nullptr};
                if (c.op == "regex" && value->is_string()) {
                    RE2::Options options;
                    options.set_log_errors(false);
                    auto re = std::make_unique<RE2>(piece(value->as_string()), options);
                    if (re->ok()) c.regex = std::move(re);
                }
                conditions.push_back(std::move(c));
            }
        }
        std::vector<std::string> names;
        if (const Value* f = in.find("fields_to_extract"); f && f->is_array()) {
            for (const Value& item : f->as_array()) {
                if (item.is_string()) names.emplace_back(item.as_string());
            }
        }
        // One list per distinct name; a name given twice takes each value twice.
        std::vector<std::string> distinct;
        // Maps each requested name to its list: a, b, a gives distinct a, b and slots 0, 1, 0, so
        // keep_entry() pushes the value of a twice into list 0.
        std::vector<std::size_t> slot_of;
        for (const std::string& name : names) {
            auto it = std::find(distinct.begin(), distinct.end(), name);
            if (it == distinct.end()) it = distinct.insert(distinct.end(), name);
            slot_of.push_back(static_cast<std::size_t>(it - distinct.begin()));
        }
        std::vector<ValueArray> extracted(distinct.size());
        std::int64_t errors = 0, warnings = 0, matched = 0;
        ValueArray kept;
        // Extraction has to come before the move, which gives the map away. A name the entry lacks
        // adds nothing, so the lists can differ in length and their positions do not identify
        // entries.
        const auto keep_entry = [&](ValueMap entry) {
            for (std::size_t k = 0; k < names.size(); ++k) {
                if (const Value* v = entry.find(names[k])) extracted[slot_of[k]].push_back(*v);
            }
            kept.emplace_back(std::move(entry));
            ++matched;
        };
        const bool access = format == "nginx" || format == "apache";
        RecurringTexts recurring;
        for (const Value& line : lines->as_array()) {
            if (!line.is_string()) continue;
            if (access) {
                // Filtered before its map is built: a dropped line allocates nothing.
                const std::optional<AccessEntry> e = parse_access_line(line.as_string());
                if (!e) continue;
                // Counted before the filters run, so the totals cover parsed lines that are then
                // dropped: with a filter on status 200, a 503 still adds to errors.
                if (e->status && *e->status >= 400) ++(*e->status >= 500 ? errors : warnings);
                if (passes_all(conditions, [&](std::string_view name) { return access_field(*e, name); })) {
                    keep_entry(access_map(*e, recurring));
                }
                continue;
            }
            std::optional<ValueMap> entry;
            if (format == "json") entry = parse_json_line(line.as_string());
            else if (format == "syslog") entry = parse_syslog_line(line.as_string());
            else entry = ValueMap{{"raw", line}};
            if (!entry) continue;
            count_severity(*entry, errors, warnings);
            // The lookup reads views into entry, so the move into keep_entry() must wait until the
            // test is over.
            if (passes_all(conditions, [&](std::string_view name) { return Field::of(entry->find(name)); })) {
                keep_entry(std::move(*entry));
            }
        }
        ValueMap fields;
        for (std::size_t k = 0; k < distinct.size(); ++k) {
            // A name found in no kept entry gets no key, rather than an empty list.
            if (!extracted[k].empty()) fields.insert_or_assign(std::string_view(distinct[k]), Value(std::move(extracted[k])));
        }
        ValueMap out;
        out.insert_or_assign(std::string_view("parsed_entries"), Value(std::move(kept)));
        out.insert_or_assign(std::string_view("error_count"), Value(errors));
        out.insert_or_assign(std::string_view("warning_count"), Value(warnings));
        out.insert_or_assign(std::string_view("matched_count"), Value(matched));
        out.insert_or_assign(std::string_view("extracted_fields"), Value(std::move(fields)));
        co_return out;
    }
};

std::vector<core::ParamDef> metadata_inputs() {
    auto in = core::nodes::without_descriptions(inputs());
    in.pop_back();  // fields_to_extract is not listed
    return in;
}
std::vector<core::ParamDef> metadata_outputs() {
    auto out = core::nodes::without_descriptions(outputs());
    out.pop_back();  // extracted_fields is not listed
    return out;
}

class LogProcessorFactory final : public core::nodes::MetadataFactory {
public:
    LogProcessorFactory()
        : MetadataFactory(core::nodes::make_metadata(kTypeName,
                                                     "Parse and filter structured log entries (JSON, nginx, Apache, syslog)",
                                                     "monitoring", metadata_inputs(), metadata_outputs(),
                                                     {"monitoring", "logging", "parsing"})) {}

    // The configuration is ignored, because the node takes its settings from the inputs of each
    // run.
    core::CreateResult create(ValueMap /*config*/) const override {
        return core::NodePtr(std::make_unique<LogProcessorNode>());
    }
};

}  // namespace

std::unique_ptr<core::NodeFactory> make_log_processor_factory() { return std::make_unique<LogProcessorFactory>(); }

}  // namespace vantiro::nodes::monitoring
