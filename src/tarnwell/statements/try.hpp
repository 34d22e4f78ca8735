#pragma once
// Early return of a failed Result inside the statement builders (.cpp only).
#include <utility>

#include "base/result.hpp"

#define TW_CONCAT_INNER(a, b) a##b
#define TW_CONCAT(a, b) TW_CONCAT_INNER(a, b)

// Binds `var` to the value of `expr`, or returns its error.
#define TW_TRY(var, expr)                                                                       \
    auto TW_CONCAT(tw_result_, __LINE__) = (expr);                                              \
    if (!TW_CONCAT(tw_result_, __LINE__))                                                       \
        return ::vantiro::base::unexpected(std::move(TW_CONCAT(tw_result_, __LINE__)).error()); \
    auto var = std::move(*TW_CONCAT(tw_result_, __LINE__))

// Returns the error of `expr`, if any.
#define TW_TRY_UNIT(expr)                                                                                    \
    do {                                                                                                     \
        auto tw_unit_result = (expr);                                                                        \
        if (!tw_unit_result) return ::vantiro::base::unexpected(std::move(tw_unit_result).error()); \
    } while (0)
