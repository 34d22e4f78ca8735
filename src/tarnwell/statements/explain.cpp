/*
 * Packs a statement and its bind values into an explanation for people to read, rendering each
 * value by its kind and running nothing.
 */
#include "tarnwell/statements/explain.hpp"

#include <fmt/format.h>

#include "base/text/number_text.hpp"

namespace vantiro::tarnwell {

namespace {

// The text is for reading, not for pasting into SQL: quotes inside a string are not doubled.
// Bytes, arrays and objects show only their size, so their contents stay out of the explanation.
std::string display(const core::Value& v) {
    switch (v.kind()) {
    case core::ValueKind::Null: return "NULL";
    case core::ValueKind::Bool: return v.as_bool() ? "true" : "false";
    case core::ValueKind::Integer: return std::to_string(v.as_int());
    case core::ValueKind::Float: return base::plain_float_text(v.as_float());
    case core::ValueKind::String: return fmt::format("'{}'", v.as_string());
    case core::ValueKind::Bytes: return fmt::format("<{} bytes>", v.as_bytes().size());
    case core::ValueKind::Array: return fmt::format("[{} items]", v.as_array().size());
    case core::ValueKind::Object: return fmt::format("{{{} keys}}", v.as_object().size());
    }
    return "NULL";
}

}  // namespace

QueryExplanation explain_single_row(std::string sql, std::vector<core::Value> values) {
    // The estimate is fixed at 1; no planner is asked.
    QueryExplanation out{1, std::move(sql), {}};
    out.params.reserve(values.size());
    for (const auto& v : values) out.params.push_back(display(v));
    return out;
}

}  // namespace vantiro::tarnwell
