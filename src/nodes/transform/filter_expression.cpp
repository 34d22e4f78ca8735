/*
 * Turns a written filter into a tree and tests records against that tree. Parsing recurses through
 * the combinators down to single comparisons and checks their shape and operator names, so
 * evaluation can rely on a well-formed tree. Evaluation walks the same tree, looks up each
 * compared field in the record and applies the operator. Regex patterns are the exception: they
 * are compiled through a shared cache when a comparison first needs them, so a bad pattern shows
 * up during evaluation and not during parsing.
 */
#include "nodes/transform/filter_expression.hpp"

#include <utility>

#include <re2/re2.h>

#include "base/regex/pattern_cache.hpp"

namespace vantiro::nodes::transform {
namespace {

// Error text only; the names that are accepted stand in kOps in parse_filter_op(), and the two
// lists have to be kept in step.
constexpr std::string_view kOpNames =
    "one of: equals, not_equals, contains, gt, gte, lt, lte, regex, in_list";

// The filter's own compiled patterns, shared by every FilterNode.
base::PatternCache& pattern_cache() {
    static auto* cache = new base::PatternCache(kPatternCacheCapacity);  // lives for the process
    return *cache;
}

// --- compiling -----------------------------------------------------------

NodeOutcome<std::vector<FilterExpr>> parse_list(const Value& list, std::string_view name) {
    if (!list.is_array()) {
        return base::unexpected(
            NodeError::invalid_input(std::string(name), "array of filter expressions", std::string(list.kind_name())));
    }
    // An empty list is accepted and gives a combinator without children; evaluate_filter() defines
    // what that means.
    std::vector<FilterExpr> children;
    children.reserve(list.as_array().size());
    for (const Value& element : list.as_array()) {
        auto child = parse_filter_expression(element);
        if (!child) return base::unexpected(std::move(child.error()));
        children.push_back(std::move(*child));
    }
    return children;
}

// --- evaluating ----------------------------------------------------------

// Equality with one numeric rule at the top level: an Integer and a Float
// compare as doubles. Nested values use plain Value equality.
bool loosely_equal(const Value& a, const Value& b) {
    // Integer 1 equals Float 1.0 here. Large integers are rounded by the conversion, so
    // 9007199254740993 equals 9007199254740992.0, while two Integers are compared exactly below.
    if (a.is_int() && b.is_float()) return static_cast<double>(a.as_int()) == b.as_float();
    if (a.is_float() && b.is_int()) return a.as_float() == static_cast<double>(b.as_int());
    return a == b;
}

// Serves two operators with the roles swapped: contains searches the record's array for the
// expected value, in_list searches the expected array for the record's value.
bool any_equal(const ValueArray& list, const Value& v) {
    for (const Value& e : list) {
        if (loosely_equal(e, v)) return true;
    }
    return false;
}

bool is_number(const Value& v) { return v.is_int() || v.is_float(); }
double number_of(const Value& v) { return v.is_int() ? static_cast<double>(v.as_int()) : v.as_float(); }

// The value at a dotted path of Object keys, or null when a step is not an
// Object or lacks the key. No copies; no array indexing.
const Value* resolve_field(const Value& record, std::string_view path) {
    const Value* current = &record;
    // For "a.b" the first pass looks up "a" and cuts the path to "b"; the second finds no dot,
    // takes the rest as the segment and returns its value. A key that itself contains a dot cannot
    // be reached. The pointer refers into record and is valid only as long as that is.
    for (;;) {
        const std::size_t dot = path.find('.');
        const std::string_view segment = path.substr(0, dot);
        if (!current->is_object()) return nullptr;
        current = current->as_object().find(segment);
        if (current == nullptr) return nullptr;
        if (dot == std::string_view::npos) return current;
        path.remove_prefix(dot + 1);
    }
}

NodeOutcome<bool> regex_matches(const Value& field, const Value& pattern) {
    // A field that is not a String simply does not match. This comes before the pattern check, so
    // a bad pattern goes unreported for such a record.
    if (!field.is_string()) return false;
    if (!pattern.is_string()) {
        return base::unexpected(
            NodeError::invalid_input("expression.value", "string regex pattern", std::string(pattern.kind_name())));
    }
    const base::PatternCache::Outcome outcome = pattern_cache().get(pattern.as_string());
    if (!outcome.compiled) {
        return base::unexpected(NodeError::invalid_input("expression.value", "valid regex pattern",
                                                         fmt::format("invalid regex: {}", outcome.error)));
    }
    const std::string_view text = field.as_string();
    // PartialMatch looks for the pattern anywhere in the text: "ell" matches "hello", and a full
    // match needs ^ and $ in the pattern.
    return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *outcome.compiled);
}

// A field that cannot be resolved makes the comparison false for each operator, not_equals
// included. For a record without x, not_equals on x is therefore false, while "not" around equals
// on x is true.
NodeOutcome<bool> compare(const FilterExpr& expr, const Value& record) {
    const Value* found = resolve_field(record, expr.field);
    if (found == nullptr) return false;
    const Value& f = *found;
    const Value& v = expr.value;
    switch (expr.op) {
    case FilterOp::Equals: return loosely_equal(f, v);
    case FilterOp::NotEquals: return !loosely_equal(f, v);
    case FilterOp::Contains:
        if (f.is_array()) return any_equal(f.as_array(), v);
        if (f.is_string() && v.is_string()) return std::string_view(f.as_string()).find(v.as_string()) != std::string_view::npos;
        return false;
    case FilterOp::Gt:
    case FilterOp::Gte:
    case FilterOp::Lt:
    case FilterOp::Lte: {
        // There is no conversion from text: the String "5" is neither greater nor less than 3, and
        // the result is false without an error.
        if (!is_number(f) || !is_number(v)) return false;
        const double a = number_of(f);
        const double b = number_of(v);  // comparisons with NaN are false
        if (expr.op == FilterOp::Gt) return a > b;
        if (expr.op == FilterOp::Gte) return a >= b;
        if (expr.op == FilterOp::Lt) return a < b;
        return a <= b;
    }
    case FilterOp::Regex: return regex_matches(f, v);
    case FilterOp::InList: return v.is_array() && any_equal(v.as_array(), f);
    }
    return false;
}

}  // namespace

NodeError expression_op_error(const ValueMap& condition) {
    const Value* op = condition.find("op");
    return NodeError::invalid_input("expression.op", "string operator name",
                                    op != nullptr ? std::string(op->kind_name()) : std::string("missing"));
}

NodeError expression_value_missing() { return NodeError::missing_input("expression.value"); }

NodeOutcome<FilterOp> parse_filter_op(std::string_view name) {
    static constexpr std::pair<std::string_view, FilterOp> kOps[] = {
        {"equals", FilterOp::Equals}, {"not_equals", FilterOp::NotEquals}, {"contains", FilterOp::Contains},
        {"gt", FilterOp::Gt},         {"gte", FilterOp::Gte},              {"lt", FilterOp::Lt},
        {"lte", FilterOp::Lte},       {"regex", FilterOp::Regex},          {"in_list", FilterOp::InList}};
    for (const auto& [text, op] : kOps) {
        if (text == name) return op;
    }
    return base::unexpected(NodeError::invalid_input("expression.op", std::string(kOpNames), std::string(name)));
}

// The keys are tried in the order and, or, not, field, and the first one present decides the kind;
// the rest are ignored. An object with both "and" and "field" becomes an And. Each nested
// expression adds one level of recursion.
NodeOutcome<FilterExpr> parse_filter_expression(const Value& expression) {
    if (!expression.is_object()) {
        return base::unexpected(
            NodeError::invalid_input("expression", "object with filter expression", std::string(expression.kind_name())));
    }
    const ValueMap& object = expression.as_object();
    FilterExpr out;
    if (const Value* list = object.find("and")) {
        auto children = parse_list(*list, "expression.and");
        if (!children) return base::unexpected(std::move(children.error()));
        out.kind = FilterExpr::Kind::And;
        out.children = std::move(*children);
        return out;
    }
    if (const Value* list = object.find("or")) {
        auto children = parse_list(*list, "expression.or");
        if (!children) return base::unexpected(std::move(children.error()));
        out.kind = FilterExpr::Kind::Or;
        out.children = std::move(*children);
        return out;
    }
    if (const Value* inner = object.find("not")) {
        auto child = parse_filter_expression(*inner);
        if (!child) return base::unexpected(std::move(child.error()));
        out.kind = FilterExpr::Kind::Not;
        // evaluate_filter() takes front() of this list without a check, so a Not must get its
        // child here.
        out.children.push_back(std::move(*child));
        return out;
    }
    const Value* field = object.find("field");
    if (field == nullptr || !field->is_string()) {
        return base::unexpected(NodeError::invalid_input("expression.field", "string field name",
                                                         field != nullptr ? std::string(field->kind_name()) : std::string("missing")));
    }
    const Value* op = object.find("op");
    if (op == nullptr || !op->is_string()) return base::unexpected(expression_op_error(object));
    auto parsed_op = parse_filter_op(op->as_string());
    if (!parsed_op) return base::unexpected(std::move(parsed_op.error()));
    const Value* value = object.find("value");
    // Only an absent key is refused; a value that is present but null is kept and can be compared
    // against.
    if (value == nullptr) return base::unexpected(expression_value_missing());
    out.kind = FilterExpr::Kind::Compare;
    out.field = std::string(field->as_string());
    out.op = *parsed_op;
    out.value = *value;
    return out;
}

NodeOutcome<bool> evaluate_filter(const FilterExpr& expr, const Value& record) {
    switch (expr.kind) {
    case FilterExpr::Kind::And:
    case FilterExpr::Kind::Or: {
        // And stops at the first false child, Or at the first true one.
        const bool stop_on = expr.kind == FilterExpr::Kind::Or;
        for (const FilterExpr& child : expr.children) {
            auto r = evaluate_filter(child, record);
            // An error ends the walk at once, but a child after the deciding one is not evaluated,
            // so its error stays unseen. The order of children can thus decide between a result
            // and an error.
            if (!r) return r;
            if (*r == stop_on) return stop_on;
        }
        // No child decided, so the result is the opposite of the stopping value: true for And,
        // false for Or. An empty And accepts each record and an empty Or rejects it.
        return !stop_on;
    }
    case FilterExpr::Kind::Not: {
        auto r = evaluate_filter(expr.children.front(), record);
        if (!r) return r;
        return !*r;
    }
    case FilterExpr::Kind::Compare: return compare(expr, record);
    }
    return false;
}

std::size_t pattern_compile_count() noexcept { return pattern_cache().compiles(); }
std::size_t pattern_cache_size() { return pattern_cache().size(); }

}  // namespace vantiro::nodes::transform
