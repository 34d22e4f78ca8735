/*
 * Makes a second engine object that uses the same pools as the first.
 */
#include "tarnwell/run/background.hpp"
#include "tarnwell/tarnwell.hpp"

namespace vantiro::tarnwell {

std::shared_ptr<TarnWell> TarnWell::copy() const {
    std::shared_ptr<TarnWell> out(new TarnWell());
    out->config_ = config_;
    out->dialect_ = dialect_;
    out->pool_ = pool_;
    out->lightweight_ = lightweight_;
    out->replica_ = replica_;
    out->replica_healthy_ = replica_healthy_;
    out->cache_namespace_ = cache_namespace_;
    out->query_cache_ = query_cache_;
    out->leak_detector_ = leak_detector_;
    // Starts with empty task handles, so the copy has no background tasks of its own to stop.
    out->background_ = std::make_unique<Background>();
    out->models_ = models_.copy_without_rules();
    return out;
}

}  // namespace vantiro::tarnwell
