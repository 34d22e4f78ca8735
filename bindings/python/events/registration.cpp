// Registration of the in-process event-bus classes, in the order of
// `__all__`: DomainEvent, InMemoryEventBus, EventBridge.
#include <Python.h>

#include "python/areas.hpp"
#include "python/events/domain_event.hpp"
#include "python/events/in_memory_event_bus.hpp"
#include "python/plumbing/registration.hpp"

namespace vantiro::py {

bool add_event_bridge_class(PyObject* module);

bool register_event_bus_classes(PyObject* module) {
    return add_class<DomainEventClass>(module) && add_class<InMemoryEventBusClass>(module) &&
           add_event_bridge_class(module);
}

}  // namespace vantiro::py
