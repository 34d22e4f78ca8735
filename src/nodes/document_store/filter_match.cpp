/*
 * Decides whether one document satisfies a filter by walking the filter's entries and stopping at
 * the first that fails. Each entry looks up its field once, then either compares the whole value
 * for equality or, if the condition has a key starting with "$", runs each of its entries as an
 * operator. Absent fields travel as null pointers, so each operator can settle what absence means.
 * Nothing is kept between calls.
 */
#include "nodes/document_store/filter_match.hpp"

#include <string_view>

#include <re2/re2.h>

namespace vantiro::nodes::document_store {
namespace {

using core::Value;

bool is_number(const Value& v) { return v.is_int() || v.is_float(); }
// Integers beyond 2^53 are rounded here, so two neighbouring ones can compare as equal in
// ordered().
double as_double(const Value& v) { return v.is_int() ? static_cast<double>(v.as_int()) : v.as_float(); }

enum class Relation { Greater, GreaterEqual, Less, LessEqual };

// Numbers compare as 64-bit floats (NaN holds nothing), texts bytewise; any
// other pairing holds nothing.
bool ordered(const Value& v, const Value& operand, Relation rel) {
    int cmp = 0;
    if (is_number(operand)) {
        if (!is_number(v)) return false;
        const double a = as_double(v);
        const double b = as_double(operand);
        if (a != a || b != b) return false;
        // For example, an integer 3 against an operand of 3.5 gives -1, so $lt and $lte hold and
        // $gt and $gte do not.
        cmp = a < b ? -1 : (a > b ? 1 : 0);
    } else if (operand.is_string() && v.is_string()) {
        const int c = v.as_string().compare(operand.as_string());
        cmp = c < 0 ? -1 : (c > 0 ? 1 : 0);
    } else {
        return false;
    }
    switch (rel) {
    case Relation::Greater: return cmp > 0;
    case Relation::GreaterEqual: return cmp >= 0;
    case Relation::Less: return cmp < 0;
    case Relation::LessEqual: return cmp <= 0;
    }
    return false;
}

bool regex_search(const Value& v, const Value& operand) {
    if (!v.is_string() || !operand.is_string()) return false;
    RE2::Options options;
    // A pattern comes from the filter, so one that does not compile is an ordinary non-match and
    // should not write to the log.
    options.set_log_errors(false);
    const RE2 re(re2::StringPiece(operand.as_string().data(), operand.as_string().size()), options);
    if (!re.ok()) return false;
    // The pattern may match anywhere in the text: "an" is found in "banana", while "^an" is not.
    return RE2::PartialMatch(re2::StringPiece(v.as_string().data(), v.as_string().size()), re);
}

bool operator_holds(std::string_view op, const Value& operand, const Value* v) {
    if (op == "$eq") return v != nullptr && *v == operand;
    // An absent field counts as different from any operand, so $ne holds for it.
    if (op == "$ne") return v == nullptr || !(*v == operand);
    // The operators below dereference `v`, so this must stay ahead of them. It also makes them all
    // fail on an absent field.
    if (v == nullptr) return false;
    if (op == "$gt") return ordered(*v, operand, Relation::Greater);
    if (op == "$gte") return ordered(*v, operand, Relation::GreaterEqual);
    if (op == "$lt") return ordered(*v, operand, Relation::Less);
    if (op == "$lte") return ordered(*v, operand, Relation::LessEqual);
    if (op == "$in") {
        if (!operand.is_array()) return false;
        for (const Value& e : operand.as_array()) {
            if (e == *v) return true;
        }
        return false;
    }
    if (op == "$regex") return regex_search(*v, operand);
    return false;
}

// One "$" key is enough, and then the other keys are run as operators too: {"$gt": 1, "x": 2}
// matches nothing because "x" is unknown. An empty Object has no such key and is compared by
// equality.
bool is_operator_object(const Value& condition) {
    if (!condition.is_object()) return false;
    for (const auto& [key, value] : condition.as_object()) {
        if (!key.view().empty() && key.view().front() == '$') return true;
    }
    return false;
}

}  // namespace

bool matches_filter(const core::ValueMap& document, const core::ValueMap& filter) {
    for (const auto& [field, condition] : filter) {
        const Value* v = document.find(field.view());
        if (is_operator_object(condition)) {
            for (const auto& [op, operand] : condition.as_object()) {
                if (!operator_holds(op.view(), operand, v)) return false;
            }
        } else if (v == nullptr || !(*v == condition)) {
            return false;
        }
    }
    return true;
}

}  // namespace vantiro::nodes::document_store
