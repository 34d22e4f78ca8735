#pragma once
// Shared helpers of the express tests: model fields, the people model,
// filter conditions, and the write events a bus delivers.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/events/in_memory_event_bus.hpp"
#include "tarnwell/express/express.hpp"

namespace vantiro::tarnwell::testing {

// A public field, nullable unless said otherwise.
inline FieldDef field(std::string name, FieldType t, bool nullable = true) {
    FieldDef f(std::move(name), std::move(t));
    f.is_nullable = nullable;
    f.classification = DataClassification::Public;
    return f;
}

// People of many tenants, soft-deleted and time-stamped.
inline ModelDefinition person_model(const std::string& table) {
    ModelDefinition m("Person", table);
    FieldDef id = field("id", FieldKind::Integer, false);
    id.is_primary_key = true;
    FieldDef name = field("name", FieldKind::Text, false);
    name.is_required = true;
    FieldDef deleted = field("deleted_at", FieldKind::Timestamp);
    deleted.is_soft_delete = true;
    m.fields = {id, name, field("age", FieldKind::Integer), field("tenant_id", FieldKind::Text, false), deleted};
    m.is_multi_tenant = true;
    m.with_timestamps();
    for (auto& f : m.fields) f.classification = DataClassification::Public;
    return m;
}

inline FilterCondition cond(std::string column, FilterOpKind op, std::vector<core::Value> values) {
    FilterCondition c;
    c.column = std::move(column);
    c.op.kind = op;
    c.values = std::move(values);
    return c;
}

// Events of one topic, as the bus delivers them.
struct SeenEvents {
    std::mutex mutex;
    std::vector<core::DomainEvent> events;

    void attach(core::InMemoryEventBus& bus, const std::string& topic) {
        auto handler = std::make_shared<const core::EventHandler>([this](core::DomainEvent e) -> boost::asio::awaitable<void> {
            std::lock_guard lock(mutex);
            events.push_back(std::move(e));
            co_return;
        });
        ASSERT_TRUE(bus.subscribe_now(topic, handler));
    }
    // The event types seen once `count` arrived (or after `polls` times 5 ms).
    std::vector<std::string> types(std::size_t count, int polls = 400) {
        for (int i = 0; i < polls; ++i) {
            {
                std::lock_guard lock(mutex);
                if (events.size() >= count) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.event_type);
        return out;
    }
};

}  // namespace vantiro::tarnwell::testing
