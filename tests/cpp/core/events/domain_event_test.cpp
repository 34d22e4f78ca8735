// The domain event record: creation, copies, tenant topics, timestamp text and
// the JSON form.
#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "core/events/domain_event.hpp"

namespace {

using namespace vantiro;
using core::DomainEvent;
namespace json = base::json;

// For literals known to be well-formed: the result is dereferenced whether or not the check
// passed.
json::JsonValue parse(std::string_view text) {
    auto v = json::from_json<json::JsonValue>(text);
    EXPECT_TRUE(v) << text;
    return *v;
}

// An event with a fixed id and time, so that whole JSON texts can be compared. The payload lists
// "b" before "a" and "z" before "y" to make key ordering visible in the output.
DomainEvent fixed_event() {
    auto made = DomainEvent::create("order.created", "orders", "api", parse(R"({"b":2,"a":{"z":1.0,"y":[1,-2]}})"));
    EXPECT_TRUE(made);
    DomainEvent e = *made;
    base::Uuid::parse("0f0e0d0c-0b0a-4908-8706-050403020100", e.id);
    // Must follow the new id: creation had set the correlation to the id it generated, which has
    // just been replaced.
    e.correlation_id = e.id;
    e.timestamp = {1735787045, 123456000};  // 2025-01-02T03:04:05.123456Z
    return e;
}

TEST(DomainEvent, CreationFillsTheDefaults) {
    // Two events from equal arguments, so that the ids can be shown to differ.
    auto a = DomainEvent::create("t", "topic", "me", json::JsonValue::object({}));
    auto b = DomainEvent::create("t", "topic", "me", json::JsonValue::object({}));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->correlation_id, a->id);
    EXPECT_FALSE(a->causation_id);
    EXPECT_EQ(a->schema_version, 1u);
    EXPECT_TRUE(a->metadata.empty());
    EXPECT_NE(a->id, b->id);
    EXPECT_EQ((a->id.bytes[6] & 0xf0), 0x40);  // version 4
    EXPECT_EQ((a->id.bytes[8] & 0xc0), 0x80);  // RFC 4122 variant
    // A loose lower bound, late in 2023, which shows that the clock was read without depending on
    // the time of the run.
    EXPECT_GT(a->timestamp.seconds, 1'700'000'000);
}

TEST(DomainEvent, JsonFormIsCompactOrderedAndReadsBack) {
    // "env" is added before "a", yet "a" comes first in the text: metadata is written in key
    // order, like the payload's objects. The number 1.0 keeps its fraction and is not shortened to
    // 1.
    DomainEvent e = fixed_event().with_metadata("env", "prod").with_metadata("a", "1");
    EXPECT_EQ(e.to_json(),
              R"({"id":"0f0e0d0c-0b0a-4908-8706-050403020100","schema_version":1,)"
              R"("correlation_id":"0f0e0d0c-0b0a-4908-8706-050403020100","causation_id":null,)"
              R"("timestamp":"2025-01-02T03:04:05.123456Z","actor":"api","event_type":"order.created",)"
              R"("topic":"orders","payload":{"a":{"y":[1,-2],"z":1.0},"b":2},"metadata":{"a":"1","env":"prod"}})");
    auto back = DomainEvent::from_json(e.to_json());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, e);
}

TEST(DomainEvent, ReaderTakesAnyKeyOrderAndAbsentCausation) {
    // The ids use two further spellings, one without hyphens in upper case and one in braces. The
    // unknown key "extra" is ignored, and the time carries an offset.
    auto e = DomainEvent::from_json(
        R"({"metadata":{},"payload":null,"topic":"t","event_type":"x","actor":"a","extra":[1],)"
        R"("timestamp":"2025-01-02T05:04:05+02:00","correlation_id":"0F0E0D0C0B0A49088706050403020100",)"
        R"("schema_version":2,"id":"{0f0e0d0c-0b0a-4908-8706-050403020100}"})");
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->schema_version, 2u);
    EXPECT_EQ(e->correlation_id, e->id);
    // 05:04:05 at +02:00 is stored as UTC, hence 03:04:05. The true argument selects the "Z"
    // suffix; with false the text ends in +00:00.
    EXPECT_EQ(e->timestamp_text(true), "2025-01-02T03:04:05Z");
    EXPECT_FALSE(DomainEvent::from_json(R"({"id":"nope"})"));
    std::string without_topic = fixed_event().to_json();
    // 17 is the length of the searched text, including its trailing comma, so what remains is
    // well-formed JSON that lacks just this field.
    without_topic.erase(without_topic.find(R"("topic":"orders",)"), 17);
    auto missing = DomainEvent::from_json(without_topic);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "missing field `topic`");
}

TEST(DomainEvent, TimestampTextUsesTheFewestFractionDigits) {
    struct Case {
        std::uint32_t nanos;
        const char* text;
    } cases[] = {{0, "2025-01-02T03:04:05+00:00"},
                 {123000000, "2025-01-02T03:04:05.123+00:00"},
                 {123456000, "2025-01-02T03:04:05.123456+00:00"},
                 {123456789, "2025-01-02T03:04:05.123456789+00:00"},
                 {1, "2025-01-02T03:04:05.000000001+00:00"}};
    DomainEvent e = fixed_event();
    // Fractions appear in groups of 3, 6 or 9 digits, or not at all: 123000000 ns gives .123,
    // while 1 ns needs all nine.
    for (const Case& c : cases) {
        e.timestamp.nanos = c.nanos;
        EXPECT_EQ(e.timestamp_text(false), c.text);
    }
}

TEST(DomainEvent, CopiesChangeOneFieldAndLeaveTheReceiver) {
    const DomainEvent e = fixed_event();
    const base::Uuid other = base::Uuid::v4();
    // Each call returns a changed copy, so calls can be chained and the const original stays as it
    // was.
    const DomainEvent c = e.with_correlation(other).with_causation(e.id);
    EXPECT_EQ(c.id, e.id);
    EXPECT_EQ(c.timestamp, e.timestamp);
    EXPECT_EQ(c.correlation_id, other);
    EXPECT_EQ(c.causation_id, e.id);
    EXPECT_EQ(e.correlation_id, e.id);
    // Setting a key again replaces its value, which leaves one entry holding "2".
    const DomainEvent m = e.with_metadata("k", "1").with_metadata("k", "2");
    EXPECT_EQ(m.metadata.size(), 1u);
    EXPECT_EQ(m.metadata.at("k"), "2");
}

// The tenant's own ":" becomes %3A and its "%" becomes %25, so the first colon in the result is
// the separator. Without the second rule, tenants "a:b" and "a%3Ab" would share a topic. The topic
// part is left unescaped.
TEST(DomainEvent, TenantTopicsNeverCollide) {
    EXPECT_EQ(DomainEvent::tenant_topic("acme", "order.created"), "acme:order.created");
    EXPECT_EQ(DomainEvent::tenant_topic("a:b", "order.created"), "a%3Ab:order.created");
    EXPECT_EQ(DomainEvent::tenant_topic("a%3Ab", "order.created"), "a%253Ab:order.created");
    EXPECT_EQ(DomainEvent::tenant_topic("", "order.created"), ":order.created");
    EXPECT_EQ(DomainEvent::tenant_topic("t", "x:y"), "t:x:y");
}

// Of the two "b" members the later value 3 wins, and "a" is written first although it was read
// second.
TEST(DomainEvent, PayloadObjectsAreKeyOrderedWithTheLastDuplicateKept) {
    auto made = DomainEvent::create("t", "t", "a", parse(R"({"b":1,"a":2,"b":3})"));
    ASSERT_TRUE(made);
    std::string out;
    json::write_json_value(out, made->payload);
    EXPECT_EQ(out, R"({"a":2,"b":3})");
}

}  // namespace
