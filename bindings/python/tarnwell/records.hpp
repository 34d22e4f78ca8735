#pragma once
// The query, tenancy and write-scope records that the express operations take
// as arguments: FilterCondition, AggregateSpec and WriteScope.
#include <optional>
#include <string>

#include "python/plumbing/class_def.hpp"
#include "tarnwell/model/classification.hpp"
#include "tarnwell/statements/aggregate.hpp"
#include "tarnwell/statements/filter.hpp"

namespace vantiro::py::tarnwell_py {

struct FilterConditionClass : ClassDef<FilterConditionClass, tarnwell::FilterCondition> {
    static const ClassSpec spec;
};
struct AggregateSpecClass : ClassDef<AggregateSpecClass, tarnwell::AggregateSpec> {
    static const ClassSpec spec;
};

// The scope of one write: an optional tenant and an optional classification.
struct WriteScopeValue {
    std::optional<std::string> tenant_id;
    std::optional<tarnwell::DataClassification> classification;
};
struct WriteScopeClass : ClassDef<WriteScopeClass, WriteScopeValue> {
    static const ClassSpec spec;
};

}  // namespace vantiro::py::tarnwell_py
