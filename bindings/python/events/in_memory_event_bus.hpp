#pragma once
// The InMemoryEventBus class, exposed to the EventBridge class that is made
// from one.
#include <memory>

#include "base/async/runtime.hpp"
#include "core/events/in_memory_event_bus.hpp"
#include "python/plumbing/class_def.hpp"

namespace vantiro::py {

struct InMemoryEventBusValue {
    std::shared_ptr<core::InMemoryEventBus> bus;
    // The bus's own runtime; an EventBridge made from the bus holds a share.
    async::GuardedRuntime runtime;
};

struct InMemoryEventBusClass : ClassDef<InMemoryEventBusClass, InMemoryEventBusValue> {
    static const ClassSpec spec;
};

}  // namespace vantiro::py
