#pragma once
// The filter language of the document store: per field either plain equality
// or an operator object ($eq, $ne, $gt, $gte, $lt, $lte, $in, $regex).
#include "core/value.hpp"

namespace vantiro::nodes::document_store {

// Whether `document` satisfies every entry of `filter` (an empty filter
// matches everything). Fields are whole top-level keys; an operator object is
// an Object with at least one key starting with "$", and every one of its
// entries must hold; an unknown operator, a malformed operand or a pattern
// that does not compile makes the document not match. Never fails.
bool matches_filter(const core::ValueMap& document, const core::ValueMap& filter);

}  // namespace vantiro::nodes::document_store
