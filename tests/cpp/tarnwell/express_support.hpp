#pragma once
// Shared helpers of the express tests: model fields and filter conditions.
#include <string>
#include <vector>

#include "tarnwell/express/express.hpp"

namespace vantiro::tarnwell::testing {

// A public field, nullable unless said otherwise.
inline FieldDef field(std::string name, FieldType t, bool nullable = true) {
    FieldDef f(std::move(name), std::move(t));
    f.is_nullable = nullable;
    f.classification = DataClassification::Public;
    return f;
}

inline FilterCondition cond(std::string column, FilterOpKind op, std::vector<core::Value> values) {
    FilterCondition c;
    c.column = std::move(column);
    c.op.kind = op;
    c.values = std::move(values);
    return c;
}

}  // namespace vantiro::tarnwell::testing
