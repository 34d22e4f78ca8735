#pragma once
// TarnWellEngine: an engine connected with the default configuration for one
// URL (the MySQL TLS policy read from the environment at connect time, TLS
// required when it is unset), a query engine that times statements against a
// slow-query threshold, and the validation and classification settings the
// caller chose. There is no half-connected engine: a failed connect returns
// the connection error and keeps nothing.
#include <chrono>
#include <memory>
#include <string>

#include "tarnwell/model/classification.hpp"
#include "tarnwell/stats/query_stats.hpp"
#include "tarnwell/tarnwell.hpp"
#include "tarnwell/validation/validation_layer.hpp"

namespace vantiro::tarnwell {

// How classified values are shown: masked above the threshold, reads audited when asked.
struct ClassificationSettings {
    DataClassification mask_threshold = DataClassification::Public;
    bool audit_access = false;
};

class TarnWellEngine {
public:
    // The configuration a connect opens the engine with.
    static TarnWellConfig connect_config(std::string url, std::string pg_type_mode);

    static boost::asio::awaitable<base::Result<TarnWellEngine, TarnWellError>> connect(
        std::string url, std::chrono::milliseconds slow_query_threshold, std::shared_ptr<ValidationLayer> validation,
        std::shared_ptr<const ClassificationSettings> classification, ClassificationPolicy policy,
        std::string pg_type_mode = "any_compat");

    const std::shared_ptr<TarnWell>& instance() const noexcept { return instance_; }
    const std::shared_ptr<QueryEngine>& query_engine() const noexcept { return query_engine_; }
    const std::shared_ptr<ValidationLayer>& validation() const noexcept { return validation_; }
    const std::shared_ptr<const ClassificationSettings>& classification() const noexcept { return classification_; }

private:
    std::shared_ptr<TarnWell> instance_;
    std::shared_ptr<QueryEngine> query_engine_;
    std::shared_ptr<ValidationLayer> validation_;
    std::shared_ptr<const ClassificationSettings> classification_;
};

}  // namespace vantiro::tarnwell
