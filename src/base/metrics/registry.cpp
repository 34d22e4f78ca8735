/*
 * Keeps metric series in one vector under one mutex and prints them as Prometheus text. A write
 * finds its series by name and labels, or appends it, then changes its count, sum or buckets; the
 * readings look a series up without creating it. Help texts live in a list of their own and meet
 * the series by name when rendering. The process-wide instance sits behind an atomic flag and a
 * second mutex, and global_registry gives null until observability_init_global has run.
 */
#include "base/metrics/registry.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>

#include <fmt/format.h>

#include "base/text/number_text.hpp"

namespace vantiro::metrics {

namespace {

// Prometheus' default latency buckets, in seconds.
constexpr std::array<double, 11> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

std::mutex g_install_mutex;
std::shared_ptr<Registry> g_registry;
std::atomic<bool> g_installed{false};

// Writes nothing when there are no pairs at all, so a bare name gets no empty braces. The extra
// pair goes last and carries a bucket's le. In values, a raw quote would end the value and a raw
// newline the sample line, hence the escapes.
void append_labels(std::string& out, const Labels& labels, std::string_view extra_name = {},
                   std::string_view extra_value = {}) {
    if (labels.empty() && extra_name.empty()) return;
    out += '{';
    bool first = true;
    auto one = [&](std::string_view n, std::string_view v) {
        if (!first) out += ',';
        first = false;
        out += n;
        out += "=\"";
        for (char c : v) {
            if (c == '\\') out += "\\\\";
            else if (c == '"') out += "\\\"";
            else if (c == '\n') out += "\\n";
            else out += c;
        }
        out += '"';
    };
    for (const auto& [n, v] : labels) one(n, v);
    if (!extra_name.empty()) one(extra_name, extra_value);
    out += '}';
}

}  // namespace

// One set serves all label names, and entries are never removed. With a limit of 2, a and b are
// admitted, c gives the marker, and a still comes back as itself. The recording methods do not
// call this; a caller applies it while building the labels.
std::string Registry::guard_label_cardinality(std::string_view value) {
    std::lock_guard lock(mutex_);
    std::string v(value);
    if (label_values_.count(v) != 0) return v;
    if (label_values_.size() < max_label_values_) {
        label_values_.insert(v);
        return v;
    }
    return std::string(kOverCardinality);
}

// A second text for a name replaces the first, so render_prometheus prints at most one HELP line
// per family.
void Registry::describe(std::string_view name, std::string_view help) {
    std::lock_guard lock(mutex_);
    for (auto& [n, h] : help_) {
        if (n == name) {
            h = help;
            return;
        }
    }
    help_.emplace_back(name, help);
}

// Neither this nor find locks: the caller must hold mutex_, which is not recursive. The reference
// is good only until the next push_back, so it must not outlive the lock. Labels compare in order,
// so the same pairs in another order form a second series.
Registry::Series& Registry::series(std::string_view name, const Labels& labels, Kind kind) {
    for (auto& s : series_) {
        if (s.name == name && s.labels == labels) return s;
    }
    Series s;
    s.name = name;
    s.labels = labels;
    s.kind = kind;
    if (kind == Kind::Histogram) s.buckets.assign(kBuckets.size(), 0);
    series_.push_back(std::move(s));
    return series_.back();
}

const Registry::Series* Registry::find(std::string_view name, const Labels& labels) const {
    for (const auto& s : series_) {
        if (s.name == name && s.labels == labels) return &s;
    }
    return nullptr;
}

void Registry::increment_counter(std::string_view name, const Labels& labels, std::uint64_t amount) {
    std::lock_guard lock(mutex_);
    series(name, labels, Kind::Counter).count += amount;
}

void Registry::set_gauge(std::string_view name, const Labels& labels, double value) {
    std::lock_guard lock(mutex_);
    series(name, labels, Kind::Gauge).sum = value;
}

void Registry::record_histogram(std::string_view name, const Labels& labels, double sample) {
    std::lock_guard lock(mutex_);
    Series& s = series(name, labels, Kind::Histogram);
    ++s.count;
    s.sum += sample;
    // A sample counts in the first bucket whose bound it does not exceed: 0.02 goes to 0.025, and
    // 0.05 to 0.05 itself. One above 10 lands in no bucket and shows only in count and sum.
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
        if (sample <= kBuckets[i]) {
            ++s.buckets[i];
            break;
        }
    }
}

std::uint64_t Registry::counter_value(std::string_view name, const Labels& labels) const {
    std::lock_guard lock(mutex_);
    const Series* s = find(name, labels);
    // count also holds histogram sample counts, so the kind is checked; a series of another kind
    // reads as 0.
    return s != nullptr && s->kind == Kind::Counter ? s->count : 0;
}

std::uint64_t Registry::histogram_count(std::string_view name, const Labels& labels) const {
    std::lock_guard lock(mutex_);
    const Series* s = find(name, labels);
    return s != nullptr && s->kind == Kind::Histogram ? s->count : 0;
}

double Registry::histogram_sum(std::string_view name, const Labels& labels) const {
    std::lock_guard lock(mutex_);
    const Series* s = find(name, labels);
    return s != nullptr && s->kind == Kind::Histogram ? s->sum : 0;
}

double Registry::gauge_value(std::string_view name, const Labels& labels) const {
    std::lock_guard lock(mutex_);
    const Series* s = find(name, labels);
    return s != nullptr && s->kind == Kind::Gauge ? s->sum : 0;
}

std::string Registry::help(std::string_view name) const {
    std::lock_guard lock(mutex_);
    for (const auto& [n, h] : help_) {
        if (n == name) return h;
    }
    return {};
}

std::string Registry::render_prometheus() const {
    std::lock_guard lock(mutex_);
    // The map gives the name order; within a family, series keep their order of creation. The
    // pointers into series_ stay good because the lock is held to the end.
    std::map<std::string, std::vector<const Series*>> families;
    for (const auto& s : series_) families[s.name].push_back(&s);
    std::string out;
    for (const auto& [name, members] : families) {
        for (const auto& [n, h] : help_) {
            if (n == name) out += fmt::format("# HELP {} {}\n", name, h);
        }
        const Kind kind = members.front()->kind;
        out += fmt::format("# TYPE {} {}\n", name,
                           kind == Kind::Histogram ? "histogram" : kind == Kind::Gauge ? "gauge" : "counter");
        for (const Series* s : members) {
            if (kind == Kind::Counter) {
                out += name;
                append_labels(out, s->labels);
                out += fmt::format(" {}\n", s->count);
                continue;
            }
            if (kind == Kind::Gauge) {
                out += name;
                append_labels(out, s->labels);
                out += " " + base::plain_float_text(s->sum) + "\n";
                continue;
            }
            // Prometheus buckets are cumulative, the stored ones are not. Samples 0.003, 0.02 and
            // 20 print 1 at 0.005 and 0.01, 2 from 0.025 up to 10, and 3 at +Inf, which takes
            // count.
            std::uint64_t cumulative = 0;
            for (std::size_t i = 0; i < kBuckets.size(); ++i) {
                cumulative += s->buckets[i];
                out += name + "_bucket";
                append_labels(out, s->labels, "le", base::plain_float_text(kBuckets[i]));
                out += fmt::format(" {}\n", cumulative);
            }
            out += name + "_bucket";
            append_labels(out, s->labels, "le", "+Inf");
            out += fmt::format(" {}\n", s->count);
            out += name + "_sum";
            append_labels(out, s->labels);
            out += " " + base::plain_float_text(s->sum) + "\n";
            out += name + "_count";
            append_labels(out, s->labels);
            out += fmt::format(" {}\n", s->count);
        }
    }
    return out;
}

std::shared_ptr<Registry> global_registry() {
    // Pairs with the release store in observability_init_global: whoever sees true here also sees
    // the registry set before it.
    if (!g_installed.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(g_install_mutex);
    return g_registry;
}

void observability_init_global() {
    std::lock_guard lock(g_install_mutex);
    if (g_registry) return;
    g_registry = std::make_shared<Registry>();
    g_installed.store(true, std::memory_order_release);
}

}  // namespace vantiro::metrics
