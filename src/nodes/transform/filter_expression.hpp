#pragma once
// Filter expressions: a small predicate language written as a Value. Objects
// combine comparisons of record fields with "and", "or" and "not"; they are
// compiled once into a FilterExpr tree and evaluated per record.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "nodes/common/node_helpers.hpp"

namespace vantiro::nodes::transform {

enum class FilterOp { Equals, NotEquals, Contains, Gt, Gte, Lt, Lte, Regex, InList };

// The compiled form, an owned tree. And/Or hold their children in order, Not
// holds exactly one; Compare uses field, op and value.
struct FilterExpr {
    enum class Kind { And, Or, Not, Compare };
    Kind kind = Kind::And;
    std::vector<FilterExpr> children;
    std::string field;  // the path as written; segments split at every "."
    FilterOp op = FilterOp::Equals;
    Value value;  // the expected value, copied at compile time
};

// Compiles a written expression; errors name the key at fault without any
// path to the failing sub-expression.
NodeOutcome<FilterExpr> parse_filter_expression(const Value& expression);

// An operator name, exact and case-sensitive.
NodeOutcome<FilterOp> parse_filter_op(std::string_view name);

// Whether `record` satisfies `expr`. Only a "regex" comparison can fail: a
// pattern that is not a String or does not compile.
NodeOutcome<bool> evaluate_filter(const FilterExpr& expr, const Value& record);

// InvalidInput for a condition whose "op" is not a String: got is the type
// name of the member, or "missing" when the condition has none.
NodeError expression_op_error(const ValueMap& condition);
// MissingInput "expression.value": a condition with field and op but no value.
NodeError expression_value_missing();

// The compiled-pattern cache is shared by the process and bounded: the least
// recently used pattern makes room for a new one, so distinct patterns from
// workflow data cannot grow it without end.
inline constexpr std::size_t kPatternCacheCapacity = 1024;
std::size_t pattern_compile_count() noexcept;
std::size_t pattern_cache_size();

}  // namespace vantiro::nodes::transform
