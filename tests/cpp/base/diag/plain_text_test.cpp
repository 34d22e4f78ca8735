// The plain logger fallback, text forms of values, callsite records and the
// capturing consumer.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/diag/capture.hpp"
#include "base/diag/consumer.hpp"
#include "base/diag/event.hpp"
#include "base/diag/testing.hpp"
#include "diag_test_support.hpp"

namespace diag = vantiro::diag;
using diag::Level;
using diag::LevelFilter;
using namespace std::chrono_literals;

namespace {

// Holds its own copies of the strings, so a test can read them after log() has returned, however
// long the logged record's text lives.
struct LoggedRecord {
    Level level;
    std::string target;
    std::string module_path;
    std::string file;
    std::uint32_t line;
    std::string text;
};

// Stores each record in call order behind a mutex. enabled() ignores the level it is given and
// refuses a single target, so level filtering in these tests comes from the filter passed to
// set_plain_logger.
class RecordingLogger : public diag::PlainLogger {
public:
    explicit RecordingLogger(std::string_view refused_target = {}) : refused_target_(refused_target) {}
    bool enabled(Level, std::string_view target) override { return target != refused_target_; }
    void log(const diag::PlainRecord& r) override {
        std::lock_guard lock(mutex_);
        records_.push_back(LoggedRecord{r.level, std::string(r.target), std::string(r.module_path),
                                        std::string(r.file), r.line, std::string(r.text)});
    }
    // Returns a copy made under the lock, so the caller can walk it while further events arrive.
    std::vector<LoggedRecord> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        // records() takes and releases the lock itself. Holding mutex_ here as well would lock a
        // non-recursive mutex twice on one thread.
        for (const auto& r : records()) out.push_back(r.text);
        return out;
    }

private:
    std::string refused_target_;
    mutable std::mutex mutex_;
    std::vector<LoggedRecord> records_;
};

// The logger, the consumer and the record of whether a consumer was ever installed belong to the
// process, not to a test. Resetting on both sides keeps one test's setup from deciding another's
// result.
class PlainLogging : public ::testing::Test {
protected:
    void SetUp() override {
        diag::testing::reset_diagnostics();
        // Tests compare the probe counters with absolute numbers, so the counts must start at
        // zero.
        Probe::reset();
    }
    void TearDown() override { diag::testing::reset_diagnostics(); }
};

enum class Provider { OpenAI, DeepSeek };

// Nothing here calls this by name. It sits in the same namespace as Provider so that
// argument-dependent lookup can find it for diag::debug, and its text appears without quotes:
// provider=DeepSeek.
void append_debug_text(std::string& out, Provider p) {
    out += p == Provider::OpenAI ? "OpenAI" : "DeepSeek";
}

struct RequestId {
    int n;
};

}  // namespace

// The specialization has to stand outside the unnamed namespace, which is why that namespace is
// closed above and reopened below. The base class supplies parse(), while format() writes straight
// to the output, so a width or alignment would be parsed but have no effect. RequestId{7} gives
// req-7.
template <>
struct fmt::formatter<RequestId> : fmt::formatter<std::string_view> {
    auto format(const RequestId& id, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "req-{}", id.n);
    }
};

namespace {

// One event per value kind, in the order of the expectations below.
void emit_value_kinds() {
    const std::string error = "IO error: disk full";
    VANTIRO_WARN("t::kinds", "elicitation.request.timeout", diag::display("request_id", RequestId{7}),
                 diag::uint("timeout_ms", 30000));
    // Three ways to give text side by side: display leaves gpt-4o bare, debug uses the type's own
    // debug text, and str adds quotes.
    VANTIRO_DEBUG("t::kinds", "zorlen.chat.routing", diag::display("model", "gpt-4o"),
                  diag::debug("provider", Provider::DeepSeek), diag::str("route", "model_prefix_detected"));
    // str escapes quotes, backslashes, newlines and tabs, which keeps the record on one line. An
    // empty value still prints as a pair of quotes, so the field remains visible.
    VANTIRO_INFO("t::kinds", "escapes", diag::str("s", "a \"q\" \\ b\n\tc"), diag::str("empty", ""));
    // UINT64_MAX would show up any narrowing to a signed type, and the uint8_t must print as the
    // number 200, not as a character.
    VANTIRO_DEBUG("t::kinds", "flags", diag::boolean("yes", true), diag::boolean("no", false),
                  diag::uint("max", UINT64_MAX), diag::uint("narrow", std::uint8_t{200}));
    // Debug durations pick their unit by size: 1500ms becomes 1.5s, while 250ns stays as it is. A
    // debug string is quoted and escaped just as str does it.
    VANTIRO_DEBUG("t::kinds", "durations", diag::debug("total_duration", 1500ms), diag::debug("tiny", 250ns),
                  diag::debug("text", std::string("x\"y")));
    VANTIRO_ERROR("t::kinds", "message only");
    // The format arguments are wrapped in parentheses so that the macro receives them as one
    // argument; whatever follows them is a field, as in the next event.
    VANTIRO_EVENT_FMT(Level::Error, "t::kinds", "Failed to create read replica pool: {}", (error));
    VANTIRO_EVENT_FMT(Level::Warn, "t::kinds", "{} of {} done", (3, 4), diag::display("error", error));
}

// Entry i belongs to the i-th event above, so the two lists must be changed together. Each text is
// the message followed by name=value pairs in argument order, separated by single spaces.
const std::vector<std::string> k_value_kind_texts = {
    "elicitation.request.timeout request_id=req-7 timeout_ms=30000",
    "zorlen.chat.routing model=gpt-4o provider=DeepSeek route=\"model_prefix_detected\"",
    "escapes s=\"a \\\"q\\\" \\\\ b\\n\\tc\" empty=\"\"",
    "flags yes=true no=false max=18446744073709551615 narrow=200",
    "durations total_duration=1.5s tiny=250ns text=\"x\\\"y\"",
    "message only",
    "Failed to create read replica pool: IO error: disk full",
    "3 of 4 done error=IO error: disk full",
};

}  // namespace

TEST_F(PlainLogging, TextFormOfEachValueKind) {
    auto logger = std::make_shared<RecordingLogger>();
    diag::set_plain_logger(logger, LevelFilter::Trace);
    emit_value_kinds();
    EXPECT_EQ(logger->texts(), k_value_kind_texts);

    // The consumer side renders the same text.
    diag::testing::reset_diagnostics();
    // The capture is given no level, yet it must take the Debug events too, since the whole list
    // is compared.
    diag::ScopedCapture capture;
    emit_value_kinds();
    std::vector<std::string> captured;
    for (const auto& e : capture.events()) captured.push_back(e.plain_text);
    EXPECT_EQ(captured, k_value_kind_texts);
}

TEST_F(PlainLogging, RecordCarriesTheCallsite) {
    auto logger = std::make_shared<RecordingLogger>();
    diag::set_plain_logger(logger, LevelFilter::Warn);
    // The macro must start on the very next line; anything inserted between the two breaks the
    // line check below.
    const std::uint32_t line = __LINE__ + 1;
    VANTIRO_WARN("vantiro_mcp::advanced::elicitation", "elicitation.request.send_failed");
    const auto records = logger->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Warn);
    EXPECT_EQ(records[0].target, "vantiro_mcp::advanced::elicitation");
    // The module path is expected to repeat the target given to the macro, not something derived
    // from the file.
    EXPECT_EQ(records[0].module_path, records[0].target);
    EXPECT_EQ(records[0].file, __FILE__);
    EXPECT_EQ(records[0].line, line);
}

// Two gates act in turn. The Warn filter passes the error and the warning and stops the info
// event; the logger's own enabled() then stops the t::refused event although its level is Error.
// Both probe counters must read 2 for four events, so the field arguments of a dropped event are
// not even evaluated.
TEST_F(PlainLogging, GatedByItsLevelAndItsOwnAnswer) {
    auto logger = std::make_shared<RecordingLogger>("t::refused");
    diag::set_plain_logger(logger, LevelFilter::Warn);
    VANTIRO_ERROR("t::plain", "error", diag::display("p", make_probe()));
    VANTIRO_WARN("t::plain", "warn", diag::display("p", make_probe()));
    VANTIRO_INFO("t::plain", "info", diag::display("p", make_probe()));
    VANTIRO_ERROR("t::refused", "refused", diag::display("p", make_probe()));
    EXPECT_EQ(logger->texts(), (std::vector<std::string>{"error p=probe", "warn p=probe"}));
    EXPECT_EQ(Probe::evaluated.load(), 2);
    EXPECT_EQ(Probe::formatted.load(), 2);
}

TEST_F(PlainLogging, AnyConsumerEverInstalledTurnsItOffForGood) {
    auto logger = std::make_shared<RecordingLogger>();
    diag::set_plain_logger(logger, LevelFilter::Trace);
    // Shows that the logger works before any consumer appears; without this record the final
    // comparison could not tell a disabled logger from one that was never connected.
    VANTIRO_INFO("t::plain", "before");
    struct Case {
        const char* name;
        // Captureless lambdas convert to this plain function pointer. Each one leaves no consumer
        // behind when it returns, so what is tested is the lasting effect of a past installation.
        void (*install_and_remove)();
    };
    const Case cases[] = {
        {"global",
         [] {
             diag::set_global_consumer(std::make_shared<diag::CapturingConsumer>());
             diag::set_global_consumer(nullptr);
         }},
        {"per-thread", [] { diag::ScopedCapture capture; }},
    };
    for (const auto& c : cases) {
        // Starts each case afresh. Otherwise the per-thread case could pass merely because the
        // global case had already installed a consumer.
        diag::testing::reset_diagnostics();
        diag::set_plain_logger(logger, LevelFilter::Trace);
        c.install_and_remove();
        EXPECT_TRUE(diag::consumer_ever_installed()) << c.name;
        VANTIRO_INFO("t::plain", "after", diag::display("p", make_probe()));
        // Installing the logger again does not bring it back.
        diag::set_plain_logger(logger, LevelFilter::Trace);
        VANTIRO_INFO("t::plain", "after", diag::display("p", make_probe()));
    }
    // Two cases emit two events each, and none of the four reaches the logger or evaluates its
    // probe.
    EXPECT_EQ(logger->texts(), std::vector<std::string>{"before"});
    EXPECT_EQ(Probe::evaluated.load(), 0);
}

namespace {

// Keeps pointers to the metadata instead of copies. The test reads them after the consumer has
// been removed, so it relies on callsite metadata outliving the consumer that was told of it.
class MetadataCollector : public diag::Consumer {
public:
    std::vector<const diag::Metadata*> registered;
    diag::Interest register_callsite(const diag::Metadata& m) override {
        registered.push_back(&m);
        return diag::Interest::Always;
    }
    void on_event(const diag::Event&) override {}
};

}  // namespace

TEST(CallsiteRecord, DescribesTheEmittingStatement) {
    // The registered count is compared with exactly 2 below, so callsites left from earlier tests
    // must be cleared first.
    diag::testing::reset_diagnostics();
    auto collector = std::make_shared<MetadataCollector>();
    diag::set_global_consumer(collector);
    const std::uint32_t line = __LINE__ + 1;
    VANTIRO_EVENT(Level::Debug, "vantiro_tarnwell::rag_provenance::coverage_render",
                  "rendered annotated coverage report", diag::display("scope_label", "all"),
                  diag::uint("sources", 1'000), diag::uint("unbacked", 0),
                  diag::boolean("is_complete", true));
    VANTIRO_TRACE("t::empty", "no fields");
    // Removes the consumer before the checks; the local shared_ptr keeps the collector and its
    // list alive.
    diag::set_global_consumer(nullptr);
    ASSERT_EQ(collector->registered.size(), 2u);
    EXPECT_EQ(diag::registered_callsite_count(), 2u);

    const diag::Metadata& m = *collector->registered[0];
    EXPECT_EQ(m.name, "event " + std::string(__FILE__) + ":" + std::to_string(line));
    EXPECT_EQ(m.target, "vantiro_tarnwell::rag_provenance::coverage_render");
    EXPECT_EQ(m.module_path, m.target);
    EXPECT_EQ(m.level, Level::Debug);
    EXPECT_EQ(m.message, "rendered annotated coverage report");
    EXPECT_EQ(m.file, __FILE__);
    EXPECT_EQ(m.line, line);
    EXPECT_EQ(m.kind, diag::CallsiteKind::Event);
    // The message counts as the first field, so four field arguments give five names. The event
    // without fields, checked further down, therefore has a count of 1 and not 0.
    const std::vector<std::string_view> names(m.field_names, m.field_names + m.field_count);
    EXPECT_EQ(names, (std::vector<std::string_view>{"message", "scope_label", "sources", "unbacked",
                                                    "is_complete"}));

    const diag::Metadata& empty = *collector->registered[1];
    EXPECT_EQ(empty.field_count, 1u);
    EXPECT_EQ(empty.field_names[0], "message");
    diag::testing::reset_diagnostics();
}

namespace {

namespace d = diag::detail;

// The comma inside "x,y" must not count as a separator. Being a static_assert, this also proves
// that the count works at compile time.
static_assert(d::count_fields("diag::uint(\"a\", 1), diag::str(\"b\", \"x,y\")") == 2);

// The names parsed from a field argument text ("message" first), or empty
// when the text is refused.
std::vector<std::string_view> parsed_names(std::string_view args) {
    // count is one more than the number of fields, because "message" takes the first place.
    const auto take = [](const auto& parsed, std::size_t count) {
        return parsed.ok ? std::vector<std::string_view>(parsed.names, parsed.names + count)
                         : std::vector<std::string_view>{};
    };
    // parse_field_names takes the count as a template argument, so the runtime count has to be
    // mapped by a switch. Three or more fields fall to the default and look like a refusal; a
    // longer table entry needs its own case here.
    switch (d::count_fields(args)) {
        case 0: return take(d::parse_field_names<0>(args), 1);
        case 1: return take(d::parse_field_names<1>(args), 2);
        case 2: return take(d::parse_field_names<2>(args), 3);
        default: return {};
    }
}

}  // namespace

TEST(CallsiteRecord, FieldNamesAreReadFromTheArgumentText) {
    struct Case {
        std::string_view args;
        std::vector<std::string_view> names;  // empty: refused
    };
    // The accepted rows hide commas, brackets and quotes inside strings, character literals,
    // nested calls and a raw string. The apostrophe in 1'000 is a digit separator, whereas the one
    // in u8'(' opens a character literal. The refused rows include adjacent literals, an escape
    // within a name and an unclosed parenthesis.
    const Case cases[] = {
        {"", {"message"}},
        {"diag::uint(\"a\", 1)", {"message", "a"}},
        {"diag::str(\"route\", \"x, (y\"), diag::uint(\"b\", 1'000)", {"message", "route", "b"}},
        {"diag::display(\"c\", f(',', ')')), diag::debug(\"d\", g[1, 2])", {"message", "c", "d"}},
        {"diag::str(\"r\", R\"x(a \", b)x\"), diag::boolean(\"e\", u8'(' == 0)", {"message", "r", "e"}},
        // Names must be plain string literals in a field constructor call.
        {"diag::uint(k_name, 1)", {}},
        {"field", {}},
        {"diag::uint(\"a\" \"b\", 1)", {}},
        {"diag::uint(\"a\\n\", 1)", {}},
        {"diag::uint(\"a\", (1)", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed_names(c.args), c.names) << c.args;
}

TEST(CapturingConsumer, RecordsLevelTargetMessageAndFields) {
    diag::testing::reset_diagnostics();
    {
        // An Info capture takes Info and Warn but leaves out Debug, so two of the three events
        // below are kept.
        diag::ScopedCapture capture(LevelFilter::Info);
        VANTIRO_INFO("vantiro_zorlen::llm::client", "zorlen.chat.start", diag::display("model", "m-1"),
                     diag::uint("message_count", 3));
        VANTIRO_DEBUG("vantiro_zorlen::llm::client", "below the capture's level");
        VANTIRO_WARN("vantiro_zorlen::llm::client", "zorlen.chat.error", diag::str("error", "boom"));
        const auto events = capture.events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].level, Level::Info);
        EXPECT_EQ(events[0].target, "vantiro_zorlen::llm::client");
        EXPECT_EQ(events[0].message, "zorlen.chat.start");
        EXPECT_EQ(events[0].field_names(), (std::vector<std::string>{"model", "message_count"}));
        EXPECT_EQ(events[0].value("message_count"), "3");
        EXPECT_EQ(events[0].field("message_count")->kind, diag::FieldKind::Unsigned);
        EXPECT_EQ(events[0].value("absent"), std::nullopt);
        // value() gives the bare text, while plain_text of the same event shows it quoted.
        EXPECT_EQ(events[1].value("error"), "boom");
        EXPECT_EQ(events[1].plain_text, "zorlen.chat.error error=\"boom\"");
        EXPECT_EQ(capture.events_with_message("zorlen.chat.error").size(), 1u);
        capture.clear();
        EXPECT_EQ(capture.size(), 0u);
    }
    // The inner block has already ended the capture, so the reset does not run beneath a live one.
    diag::testing::reset_diagnostics();
}
