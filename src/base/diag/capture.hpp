#pragma once
// A consumer that records every event it receives, for tests that assert the
// events of an area:
//
//   vantiro::diag::ScopedCapture capture;          // this thread only
//   run_the_operation();
//   auto events = capture.events();
//   ASSERT_EQ(events.size(), 1u);
//   EXPECT_EQ(events[0].message, "elicitation.request.ok");
//   EXPECT_EQ(events[0].value("request_id"), "r-1");
//
// Events emitted on other threads (runtime workers) reach a per-thread
// capture only if those threads install it; install it globally with
// set_global_consumer to see them all.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/diag/consumer.hpp"

namespace vantiro::diag {

struct CapturedField {
    std::string name;
    FieldKind kind;
    std::string text;  // as Field::text(): strings unquoted
};

struct CapturedEvent {
    Level level;
    std::string target;
    std::string message;
    std::vector<CapturedField> fields;  // after the message, in order
    std::string plain_text;             // the plain logger's text of the event
    std::string callsite_name;          // "event <file>:<line>"

    const CapturedField* field(std::string_view name) const;
    // The text of the named field, if present.
    std::optional<std::string> value(std::string_view name) const;
    // Field names in order, without "message".
    std::vector<std::string> field_names() const;
};

class CapturingConsumer : public Consumer {
public:
    explicit CapturingConsumer(LevelFilter max_level = LevelFilter::Trace) : max_level_(max_level) {}

    bool enabled(const Metadata& metadata) override;
    void on_event(const Event& event) override;
    LevelFilter max_level_hint() const override { return max_level_; }

    std::vector<CapturedEvent> events() const;
    std::vector<CapturedEvent> events_with_message(std::string_view message) const;
    std::size_t size() const;
    void clear();

private:
    LevelFilter max_level_;
    mutable std::mutex mutex_;
    std::vector<CapturedEvent> events_;
};

// A fresh capturing consumer installed on the current thread for the guard's
// lifetime.
class ScopedCapture {
public:
    explicit ScopedCapture(LevelFilter max_level = LevelFilter::Trace)
        : consumer_(std::make_shared<CapturingConsumer>(max_level)), guard_(consumer_) {}

    CapturingConsumer& consumer() { return *consumer_; }
    std::vector<CapturedEvent> events() const { return consumer_->events(); }
    std::vector<CapturedEvent> events_with_message(std::string_view message) const {
        return consumer_->events_with_message(message);
    }
    std::size_t size() const { return consumer_->size(); }
    void clear() { consumer_->clear(); }

private:
    std::shared_ptr<CapturingConsumer> consumer_;
    ScopedConsumer guard_;
};

}  // namespace vantiro::diag
