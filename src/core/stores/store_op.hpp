#pragma once
// The shape every store operation shares: an asynchronous operation that
// yields its result or the store's error. Store operations are awaited on the
// runtime's workers; a store is shared by reference among all its callers and
// may be called from many threads at once.
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace vantiro::core {

template <class T, class E>
using StoreOp = boost::asio::awaitable<base::Result<T, E>>;

}  // namespace vantiro::core
