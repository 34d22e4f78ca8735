#include "tarnwell/run/lifecycle.hpp"

#include <chrono>

namespace vantiro::tarnwell {

base::Result<ModelDefinition, TarnWellError> bind_to_engine(Dialect dialect, const std::string& default_pg_type_mode,
                                                            const ModelDefinition& model) {
    ModelDefinition bound = model;
    bound.dialect = dialect;
    if (!bound.pg_type_mode) bound.pg_type_mode = default_pg_type_mode;
    if (auto valid = bound.validate(); !valid) return base::unexpected(std::move(valid).error());
    return bound;
}

boost::asio::awaitable<void> close_pools(std::vector<std::shared_ptr<sql::Pool>> pools) {
    // The wait is for connections lent out when the close began; it is
    // bounded only so that one never given back cannot hold the task forever.
    constexpr auto kLentConnectionWait = std::chrono::hours(1);
    for (const auto& pool : pools)
        if (pool) co_await pool->close_and_wait(std::chrono::duration_cast<std::chrono::milliseconds>(kLentConnectionWait));
}

}  // namespace vantiro::tarnwell
