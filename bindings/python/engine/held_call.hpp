#pragma once
// Engine calls on objects that Python holds (stores, queues): the operation
// keeps its object alive until it has finished. Declared only: the calls are
// instantiated once, for every result type the bindings use, in
// held_call.cpp (a type missing there leaves the module with an undefined
// symbol: it fails to import, so no test passes).
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "python/engine/engine_call.hpp"

namespace vantiro::py {

template <class T>
EngineCall<T> held_engine_call(std::shared_ptr<const void> owner, boost::asio::awaitable<T> operation);

}  // namespace vantiro::py
