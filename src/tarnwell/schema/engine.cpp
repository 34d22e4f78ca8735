/*
 * Opens an engine for one URL and bundles it with a query timer and the caller's validation and
 * classification settings. The connection is opened first; the bundle is filled only once that has
 * succeeded, so a returned engine has its instance and its query engine set.
 */
#include "tarnwell/schema/engine.hpp"

namespace vantiro::tarnwell {

TarnWellConfig TarnWellEngine::connect_config(std::string url, std::string pg_type_mode) {
    // Fields not assigned below keep what config_from_env gave them; those assigned here override
    // it, whatever the environment said.
    TarnWellConfig c = config_from_env(std::move(url));
    c.min_connections = 1;
    c.connect_timeout_secs = 30;
    c.idle_timeout_secs.reset();
    c.max_lifetime_secs = 1800;
    c.pool_size = PoolSize{};
    c.enable_pool_monitor = true;
    c.leak_detection_threshold_secs = 30;
    c.enable_lightweight_pool = true;
    c.test_mode = false;
    c.credential_provider = {};
    c.credential_refresh_interval_secs.reset();
    c.pg_type_mode = std::move(pg_type_mode);
    c.replica_url.reset();
    return c;
}

boost::asio::awaitable<base::Result<TarnWellEngine, TarnWellError>> TarnWellEngine::connect(
    std::string url, std::chrono::milliseconds slow_query_threshold, std::shared_ptr<ValidationLayer> validation,
    std::shared_ptr<const ClassificationSettings> classification, ClassificationPolicy policy, std::string pg_type_mode) {
    auto opened = co_await TarnWell::open(connect_config(std::move(url), std::move(pg_type_mode)));
    if (!opened) {
        // Nothing of a failed connect is kept.
        validation.reset();
        classification.reset();
        co_return base::unexpected(std::move(opened).error());
    }
    // Nobody else holds the engine yet.
    (*opened)->model_registry().set_policy(std::move(policy));
    // Built only after the policy is in the registry, so no caller can reach the engine before its
    // policy applies.
    TarnWellEngine engine;
    engine.instance_ = std::move(*opened);
    engine.query_engine_ = std::make_shared<QueryEngine>(slow_query_threshold);
    engine.validation_ = std::move(validation);
    engine.classification_ = std::move(classification);
    co_return engine;
}

}  // namespace vantiro::tarnwell
