#pragma once
// The calls that the Python bus classes share: their arguments (an event, a
// subscription id) and running one bus operation on the bus's own runtime
// with the interpreter lock released (a caller inside any runtime waits on a
// helper thread).
#include <Python.h>

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/async/runtime.hpp"
#include "core/errors/event_bus_error.hpp"
#include "python/engine/engine_operation.hpp"
#include "python/events/domain_event.hpp"
#include "python/infra/support.hpp"
#include "python/plumbing/arguments.hpp"

namespace vantiro::py {

inline constexpr auto publish_arguments = arguments("publish", "event");
inline constexpr auto subscribe_arguments = arguments("subscribe", "topic", "callback");
inline constexpr auto unsubscribe_arguments = arguments("unsubscribe", "subscription_id");

// The one `event` argument of `publish`: a copy of the DomainEvent's record.
std::optional<core::DomainEvent> publish_event_argument(const CallArgs& call);
// The one `subscription_id` argument of `unsubscribe`.
std::optional<base::Uuid> subscription_id_argument(const CallArgs& call);

// Runs `op` of the bus `owner` on `runtime`; the bus error as RuntimeError,
// else `convert(value)`.
template <class T, class Convert>
PyObject* run_bus_call(const async::GuardedRuntime& runtime, std::shared_ptr<const void> owner,
                       boost::asio::awaitable<base::Result<T, core::EventBusError>> op, Convert convert) {
    auto handle = runtime.handle();
    if (!handle) return raise_error(PyExc_RuntimeError, handle.error().message);
    return block_on_and_convert(
        **handle, engine_call(detail::held_by<base::Result<T, core::EventBusError>>(std::move(owner), std::move(op))),
        [convert](base::Result<T, core::EventBusError> out) -> PyObject* {
            if (!out) return raise_event_bus_error(out.error());
            return convert(*out);
        },
        BridgeForm::outside_runtime);
}

inline PyObject* py_none(const base::Unit&) { Py_RETURN_NONE; }
inline PyObject* py_uuid_text(const base::Uuid& id) { return py_text(id.to_string()); }

}  // namespace vantiro::py
