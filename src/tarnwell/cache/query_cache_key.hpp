#pragma once
// QueryCacheKey: the key under which a read of one record is cached. The
// tenant of a multi-tenant model is part of the key, always in the fourth
// ":"-separated position of the text form, so one tenant's cached rows are
// never found under another tenant's key; the tenant-scope proof relies on
// that position.
//
// Text form (version 3 of the layout, parts written as they are):
//   tarnwell:v3:{namespace}:{model}:{operation}:{record id}
//   tarnwell:v3:{namespace}:{tenant}:{model}:{operation}:{record id}
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "tarnwell/error.hpp"
#include "tarnwell/model/model.hpp"

namespace vantiro::tarnwell {

struct QueryCacheKey {
    // The engine's cache namespace; first in every key.
    std::string cache_namespace;
    // Present only for multi-tenant models.
    std::optional<std::string> tenant;
    std::string model;
    // "read" for the express read.
    std::string operation;
    // The record's key as text (a classified key already in its digest form).
    std::string record_id;

    // The key of `operation` on `record_id` of `model`. A single-tenant model
    // ignores `tenant`; a multi-tenant one without a tenant is TenantRequired
    // naming the model (an empty tenant is taken as given: refusing blank
    // tenants is the caller's step).
    static base::Result<QueryCacheKey, TarnWellError> for_model(std::string_view cache_namespace,
                                                                const ModelDefinition& model,
                                                                std::string_view operation,
                                                                std::string_view record_id,
                                                                std::optional<std::string_view> tenant);

    std::string to_text() const;
};

}  // namespace vantiro::tarnwell
