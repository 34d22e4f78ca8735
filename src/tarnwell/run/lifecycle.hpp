#pragma once
// Small routines of an engine's life: a model definition bound to an engine
// (its dialect and default PostgreSQL type mode) before use outside the
// registry, and the orderly close of a set of pools.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "base/sql/pool.hpp"
#include "tarnwell/error.hpp"
#include "tarnwell/model/model.hpp"

namespace vantiro::tarnwell {

// A copy of `model` with the engine's dialect and, unless the model sets its
// own, the engine's PostgreSQL type mode; validated. `model` is not changed.
base::Result<ModelDefinition, TarnWellError> bind_to_engine(Dialect dialect, const std::string& default_pg_type_mode,
                                                            const ModelDefinition& model);

// Closes the pools one after another, in list order: each refuses new
// acquisitions at once and is waited for until its connections are closed
// (a connection still lent out closes when it comes back). Never fails.
boost::asio::awaitable<void> close_pools(std::vector<std::shared_ptr<sql::Pool>> pools);

}  // namespace vantiro::tarnwell
