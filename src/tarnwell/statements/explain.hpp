#pragma once
// What a single-row statement would run, without running it: the text as
// sent and each bind value as display text ('O'Brien', <3 bytes>, [2 items],
// {1 keys}, 2.5, 3, NULL), with an estimate of one row.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/value.hpp"

namespace vantiro::tarnwell {

struct QueryExplanation {
    std::optional<std::uint64_t> estimated_rows;
    std::string sql;
    std::vector<std::string> params;
};

QueryExplanation explain_single_row(std::string sql, std::vector<core::Value> values);

}  // namespace vantiro::tarnwell
