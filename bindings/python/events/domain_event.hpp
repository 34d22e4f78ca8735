#pragma once
// The Python face of domain events, shared by the event-bus classes: the
// DomainEvent class, the dict form handed to Python handlers, UUID arguments
// and the mapping of bus errors.
#include <Python.h>

#include <optional>

#include "core/errors/event_bus_error.hpp"
#include "core/events/domain_event.hpp"
#include "python/plumbing/class_def.hpp"

namespace vantiro::py {

struct DomainEventClass : ClassDef<DomainEventClass, core::DomainEvent> {
    static const ClassSpec spec;
};

// The dict handed to handlers: "id", "event_type", "topic", "actor",
// "schema_version", "correlation_id", "causation_id", "timestamp",
// "payload", "metadata", in that order. An entry whose value cannot be made
// is left out. New reference; nullptr only when the dict itself cannot be
// made.
PyObject* domain_event_dict(const core::DomainEvent& event);

// A `str` argument holding a UUID in one of its four text forms; TypeError
// (with the argument note) or ValueError "invalid UUID: {}".
std::optional<base::Uuid> uuid_argument(PyObject* object, const char* parameter);

// RuntimeError with the error's text; returns nullptr.
PyObject* raise_event_bus_error(const core::EventBusError& error);

}  // namespace vantiro::py
