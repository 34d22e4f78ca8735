// The small records of the express API and of tenant confinement:
// FilterCondition (one predicate on one column, with its shorthand
// constructors), AggregateOp and AggregateSpec (one aggregate column),
// TenantContext, QueryInterceptor (a tenant context that rewrites
// hand-written SQL so it touches one tenant's rows) and WriteScope. All are
// fixed at construction; nothing here touches a database.
#include "python/tarnwell/records.hpp"

#include <fmt/format.h>

#include "core/value_debug.hpp"
#include "python/convert/value.hpp"
#include "python/core/arguments.hpp"
#include "python/plumbing/registration.hpp"
#include "python/tarnwell/classification.hpp"
#include "python/tarnwell/support.hpp"
#include "python/tarnwell/tarnwell_areas.hpp"
#include "tarnwell/sql_text.hpp"
#include "tarnwell/tenancy/interceptor.hpp"
#include "tarnwell/text/text_forms.hpp"

namespace vantiro::py::tarnwell_py {
namespace {

using tarnwell::AggregateOp;
using tarnwell::FilterCondition;
using tarnwell::FilterOp;
using tarnwell::FilterOpKind;
using tarnwell::TenantContext;

// Turns Python arguments into plain C++ values and exposes those values as immutable Python
// classes. The constructors and the factories with parameters share one path: the call is matched
// against a declared argument list, each argument is converted in turn, and the first failure
// returns nullopt or nullptr, leaving the Python exception to the step that raised it. Getters and
// repr functions read the stored value through a const reference and build a new Python object for
// each call. Item and slot tables collect these functions, a spec ties the tables to a class name,
// and kRecordClasses hands the finished classes to module registration.
struct AggregateOpClass : ClassDef<AggregateOpClass, AggregateOp> {
    static const ClassSpec spec;
};
struct TenantContextClass : ClassDef<TenantContextClass, TenantContext> {
    static const ClassSpec spec;
};
// Wraps the same C++ type as TenantContextClass: an interceptor stores nothing beyond its tenant
// context. The two Python classes differ only in the constructor, items and slots that their specs
// name.
struct QueryInterceptorClass : ClassDef<QueryInterceptorClass, TenantContext> {
    static const ClassSpec spec;
};

// --- FilterCondition ----------------------------------------------------------------------

std::optional<FilterOp> parse_operator(std::string_view text) {
    // One accepted spelling and the complete operator it selects, including the flag that tells
    // the two null tests apart.
    struct Spelling {
        std::string_view text;
        FilterOp op;
    };
    // Several spellings may share one operator: "eq", "==" and "=" all give Eq. The two null tests
    // share the kind IsNull and differ only in the flag, true for "is_null" and false for
    // "is_not_null", so a new entry of that kind has to set it.
    static constexpr Spelling spellings[] = {
        {"eq", {FilterOpKind::Eq}},      {"==", {FilterOpKind::Eq}},        {"=", {FilterOpKind::Eq}},
        {"ne", {FilterOpKind::Ne}},      {"!=", {FilterOpKind::Ne}},        {"<>", {FilterOpKind::Ne}},
        {"gt", {FilterOpKind::Gt}},      {">", {FilterOpKind::Gt}},         {"gte", {FilterOpKind::Gte}},
        {">=", {FilterOpKind::Gte}},     {"lt", {FilterOpKind::Lt}},        {"<", {FilterOpKind::Lt}},
        {"lte", {FilterOpKind::Lte}},    {"<=", {FilterOpKind::Lte}},       {"like", {FilterOpKind::Like}},
        {"in", {FilterOpKind::In}},      {"is_null", {FilterOpKind::IsNull, true}},
        {"is_not_null", {FilterOpKind::IsNull, false}},
    };
    // The comparison is exact, with no trimming or case folding: "like" matches, while "LIKE" or "
    // like" runs through the whole table and ends in nullopt.
    for (const auto& s : spellings) {
        if (s.text == text) return s.op;
    }
    // No Python exception is set here; filter_new turns the nullopt into a ValueError that quotes
    // the text.
    return std::nullopt;
}

constexpr auto filter_new_arguments = arguments("FilterCondition", "column", "operator", Parameter{"value", "None"});
// Builds a condition from an operator given as text, whereas the static shorthands fix the
// operator at compile time. Column and operator are checked before the value is converted, so an
// unknown operator is reported even when the value could not be converted either.
std::optional<FilterCondition> filter_new(const CallArgs& call) {
    // Slots start as nullptr, which is how an omitted optional argument is told apart from one
    // that was passed.
    PyObject* args[3] = {};
    if (!extract_arguments(filter_new_arguments, call, args)) return std::nullopt;
    auto column = str_argument(args[0], "column");
    if (!column) return std::nullopt;
    auto text = str_argument(args[1], "operator");
    if (!text) return std::nullopt;
    auto op = parse_operator(*text);
    // The comma expression raises first and then yields nullopt, because raise_error's own result
    // does not fit this return type. The same form recurs in the other constructors.
    if (!op) return raise_error(PyExc_ValueError, fmt::format("unknown filter operator: {}", quoted(*text))), std::nullopt;
    FilterCondition condition{std::move(*column), {}, *op};
    PyObject* value = args[2];
    // Both an omitted value and an explicit None leave the value list empty, which is the form the
    // null tests use.
    if (value != nullptr && value != Py_None) {
        // A list is spread into one stored value per element, so ("age", "in", [1, 2]) holds two
        // values and [] holds none. PyList_Check also accepts subclasses of list; a tuple is not a
        // list and goes to the single-value branch as one object.
        if (PyList_Check(value)) {
            auto values = list_to_values(value);
            if (!values) return std::nullopt;
            condition.values = std::move(*values);
        } else {
            auto one = py_to_value(value);
            if (!one) return std::nullopt;
            condition.values.push_back(std::move(*one));
        }
    }
    return condition;
}

// One argument list per comparison, chosen at compile time so that the function name in it matches
// the Python method. The last branch takes every kind not tested before it, so a further
// comparison needs its own branch or it would be named "lte".
template <FilterOpKind K>
constexpr auto shorthand_arguments = arguments(K == FilterOpKind::Eq    ? "eq"
                                               : K == FilterOpKind::Ne  ? "ne"
                                               : K == FilterOpKind::Gt  ? "gt"
                                               : K == FilterOpKind::Gte ? "gte"
                                               : K == FilterOpKind::Lt  ? "lt"
                                                                        : "lte",
                                               "column", "value");
constexpr auto like_arguments = arguments("like", "column", "pattern");
constexpr auto in_list_arguments = arguments("in_list", "column", "values");
constexpr auto is_null_arguments = arguments("is_null", "column");
constexpr auto is_not_null_arguments = arguments("is_not_null", "column");

// eq, ne, gt, gte, lt, lte and like: a column and one converted value.
template <FilterOpKind K>
PyObject* filter_compare(const CallArgs& call) {
    // Both parameters are required, so once extraction succeeds the two slots are used without a
    // test for nullptr.
    PyObject* args[2] = {};
    // Like has its own list because its second parameter is called "pattern" rather than "value",
    // which matters to keyword callers. Both arms are converted to ArgumentSpec since a
    // conditional expression needs a common type.
    if (!extract_arguments(K == FilterOpKind::Like ? ArgumentSpec(like_arguments) : ArgumentSpec(shorthand_arguments<K>),
                           call, args)) {
        return nullptr;
    }
    auto column = str_argument(args[0], "column");
    if (!column) return nullptr;
    auto value = py_to_value(args[1]);
    if (!value) return nullptr;
    // The value list holds exactly one element here. A Python list passed as the value is not
    // spread, unlike in filter_new: it goes to py_to_value as a single object.
    return FilterConditionClass::wrap(FilterCondition{std::move(*column), {std::move(*value)}, FilterOp{K}});
}

// Takes the operator from the method and the values from a list, one stored value per element in
// list order. An empty list passes through this function as a condition with no values.
PyObject* filter_in_list(const CallArgs& call) {
    PyObject* args[2] = {};
    if (!extract_arguments(in_list_arguments, call, args)) return nullptr;
    auto column = str_argument(args[0], "column");
    if (!column) return nullptr;
    // The list stays a raw pointer owned by the caller's arguments, so it gets no reference
    // handling here; its elements are converted before the function returns.
    PyObject* list = list_argument(args[1], "values");
    if (list == nullptr) return nullptr;
    auto values = list_to_values(list);
    if (!values) return nullptr;
    return FilterConditionClass::wrap(FilterCondition{std::move(*column), std::move(*values), FilterOp{FilterOpKind::In}});
}

// Serves both is_null and is_not_null: the template flag picks the argument list and is then
// stored in the operator. The value list stays empty because the test needs nothing to compare
// with.
template <bool IsNull>
PyObject* filter_null_test(const CallArgs& call) {
    auto column = str_argument(IsNull ? ArgumentSpec(is_null_arguments) : ArgumentSpec(is_not_null_arguments), call);
    if (!column) return nullptr;
    return FilterConditionClass::wrap(FilterCondition{std::move(*column), {}, FilterOp{FilterOpKind::IsNull, IsNull}});
}

PyObject* filter_column(const FilterCondition& f) { return text_to_py(f.column); }
// The name is derived from the stored operator, not from the text the caller passed. Conditions
// built with "==", "=" or "eq" therefore all report the same name.
PyObject* filter_operator(const FilterCondition& f) { return text_to_py(tarnwell::filter_op_python_name(f.op)); }
// Joins the values into one bracketed string and quotes that string as a whole, so the third part
// of the output is quoted text and not a Python list. A condition without values shows "[]" inside
// the quotes.
PyObject* filter_repr(const FilterCondition& f) {
    std::string values = "[";
    for (std::size_t i = 0; i < f.values.size(); ++i) {
        // The separator goes before every element but the first, so no trailing comma has to be
        // removed.
        if (i > 0) values += ", ";
        core::append_value_debug(values, f.values[i]);
    }
    values += ']';
    return text_to_py(fmt::format("FilterCondition({}, {}, {})", quoted(f.column),
                                  quoted(tarnwell::filter_op_python_name(f.op)), quoted(values)));
}

const ClassItem filter_items[] = {
    FilterConditionClass::static_method<&filter_compare<FilterOpKind::Eq>>(shorthand_arguments<FilterOpKind::Eq>,
                                                                           "Shorthand: FilterCondition.eq(column, value)"),
    FilterConditionClass::static_method<&filter_compare<FilterOpKind::Ne>>(shorthand_arguments<FilterOpKind::Ne>,
                                                                           "Shorthand: FilterCondition.ne(column, value)"),
    FilterConditionClass::static_method<&filter_compare<FilterOpKind::Gt>>(shorthand_arguments<FilterOpKind::Gt>,
                                                                           "Shorthand: FilterCondition.gt(column, value)"),
    FilterConditionClass::static_method<&filter_compare<FilterOpKind::Gte>>(
        shorthand_arguments<FilterOpKind::Gte>, "Shorthand: FilterCondition.gte(column, value)"),
    FilterConditionClass::static_method<&filter_compare<FilterOpKind::Lt>>(shorthand_arguments<FilterOpKind::Lt>,
                                                                           "Shorthand: FilterCondition.lt(column, value)"),
    FilterConditionClass::static_method<&filter_compare<FilterOpKind::Lte>>(
        shorthand_arguments<FilterOpKind::Lte>, "Shorthand: FilterCondition.lte(column, value)"),
    FilterConditionClass::static_method<&filter_compare<FilterOpKind::Like>>(
        like_arguments, "Shorthand: FilterCondition.like(column, pattern)"),
    FilterConditionClass::static_method<&filter_in_list>(in_list_arguments,
                                                         "Shorthand: FilterCondition.in_list(column, values)"),
    FilterConditionClass::static_method<&filter_null_test<true>>(is_null_arguments,
                                                                 "Shorthand: FilterCondition.is_null(column)"),
    FilterConditionClass::static_method<&filter_null_test<false>>(is_not_null_arguments,
                                                                  "Shorthand: FilterCondition.is_not_null(column)"),
    FilterConditionClass::getter<&filter_column>("column", nullptr),
    FilterConditionClass::getter<&filter_operator>("operator", nullptr),
};
const PyType_Slot filter_slots[] = {
    FilterConditionClass::constructor<&filter_new>(),
    FilterConditionClass::unary_slot<Py_tp_repr, &filter_repr>(),
};

// --- AggregateOp, AggregateSpec ------------------------------------------------------------

constexpr std::string_view kOpNames[] = {"count", "sum", "avg", "min", "max"};

// One instantiation for each operation, each reached through a static method such as
// AggregateOp.sum(). The enumerator's number indexes kOpNames, so the names there must stay in the
// enum's order: Count has to be 0 for "count", and so on up to Max.
template <AggregateOp Op>
PyObject* make_op(const CallArgs& call) {
    // Positional and keyword arguments are counted separately. The keyword names arrive as a tuple
    // that may be absent, so the pointer is tested before its size is read.
    if (call.nargs != 0 || (call.kwnames != nullptr && PyTuple_GET_SIZE(call.kwnames) != 0)) {
        return raise_error(PyExc_TypeError,
                           fmt::format("{}() takes no arguments", kOpNames[static_cast<std::size_t>(Op)]));
    }
    return AggregateOpClass::wrap(Op);
}
PyObject* op_repr(const AggregateOp& op) {
    return text_to_py(fmt::format("AggregateOp.{}", kOpNames[static_cast<std::size_t>(op)]));
}

const ClassItem op_items[] = {
    AggregateOpClass::static_method<&make_op<AggregateOp::Count>>(ArgumentSpec{"count", {}}, "COUNT"),
    AggregateOpClass::static_method<&make_op<AggregateOp::Sum>>(ArgumentSpec{"sum", {}}, "SUM"),
    AggregateOpClass::static_method<&make_op<AggregateOp::Avg>>(ArgumentSpec{"avg", {}}, "AVG"),
    AggregateOpClass::static_method<&make_op<AggregateOp::Min>>(ArgumentSpec{"min", {}}, "MIN"),
    AggregateOpClass::static_method<&make_op<AggregateOp::Max>>(ArgumentSpec{"max", {}}, "MAX"),
};
// str() and repr() share one function, so both print the form "AggregateOp.sum".
const PyType_Slot op_slots[] = {
    AggregateOpClass::unary_slot<Py_tp_repr, &op_repr>(),
    AggregateOpClass::unary_slot<Py_tp_str, &op_repr>(),
};

constexpr auto aggregate_new_arguments = arguments("AggregateSpec", "op", "field", Parameter{"alias", "None"});
// Expects an AggregateOp object for op, while from_dict takes the operation as text. The enum
// value is copied out, so the new record keeps no reference to the Python object.
std::optional<tarnwell::AggregateSpec> aggregate_new(const CallArgs& call) {
    PyObject* args[3] = {};
    if (!extract_arguments(aggregate_new_arguments, call, args)) return std::nullopt;
    auto op = AggregateOpClass::copy_out(args[0]);
    if (!op) return note_argument("op"), std::nullopt;
    auto field = str_argument(args[1], "field");
    if (!field) return std::nullopt;
    // An empty optional means that no alias was given, which stays distinct from an alias that is
    // an empty string.
    std::optional<std::string> alias;
    if (!optional_str_argument(args[2], "alias", alias)) return std::nullopt;
    return tarnwell::AggregateSpec{*op, std::move(*field), std::move(alias)};
}

// A required str entry of the dict; the missing key is a ValueError, a value
// of another type the plain type error.
std::optional<std::string> dict_text(PyObject* dict, const char* key, bool& present) {
    // PyDict_GetItemString returns a borrowed reference, so the item is not released here. It also
    // returns nullptr for a missing key without raising, which leaves the choice of error to the
    // caller.
    PyObject* item = PyDict_GetItemString(dict, key);
    // Lets the caller separate two kinds of nullopt: present false means a missing key and no
    // exception yet, while present true means that the value was rejected and an exception is
    // already set.
    present = item != nullptr;
    if (item == nullptr) return std::nullopt;
    if (!PyUnicode_Check(item)) return raise_not_instance(item, "str"), std::nullopt;
    Py_ssize_t size = 0;
    // Fails for a str that has no UTF-8 form, such as one with a lone surrogate. The buffer
    // belongs to the str object, hence the copy into a std::string; the explicit size keeps
    // embedded NUL characters.
    const char* text = PyUnicode_AsUTF8AndSize(item, &size);
    if (text == nullptr) return std::nullopt;
    return std::string(text, static_cast<std::size_t>(size));
}

constexpr auto from_dict_arguments = arguments("from_dict", "dict");
// Reads op, field and alias in that order and matches the operation name last, so a missing field
// is reported before an unknown op. Keys other than these three are not looked at.
PyObject* aggregate_from_dict(const CallArgs& call) {
    PyObject* dict = single_argument(from_dict_arguments, call);
    if (dict == nullptr) return nullptr;
    if (!PyDict_Check(dict)) return raise_not_instance(dict, "dict"), note_argument("dict");
    bool present = false;
    auto op_text = dict_text(dict, "op", present);
    // This test has to come before the one on op_text: a missing key sets no exception, and
    // returning nullptr without one would break the calling rules of the Python C API.
    if (!present) return raise_error(PyExc_ValueError, "AggregateSpec dict missing required key 'op'");
    if (!op_text) return nullptr;
    auto field = dict_text(dict, "field", present);
    if (!present) return raise_error(PyExc_ValueError, "AggregateSpec dict missing required key 'field'");
    if (!field) return nullptr;
    std::optional<std::string> alias = dict_text(dict, "alias", present);
    // A missing alias is fine and leaves the optional empty. An alias of None counts as present
    // and is not a str, so it ends in the type error.
    if (present && !alias) return nullptr;
    // The position in kOpNames becomes the enumerator: "avg" is found at index 2 and is cast to
    // the AggregateOp with value 2. The match is exact, so "AVG" falls through to the ValueError.
    for (std::size_t i = 0; i < std::size(kOpNames); ++i) {
        if (kOpNames[i] == *op_text) {
            return AggregateSpecClass::wrap(
                tarnwell::AggregateSpec{static_cast<AggregateOp>(i), std::move(*field), std::move(alias)});
        }
    }
    // The accepted names are written out in this message, so a change to kOpNames has to be
    // repeated here.
    return raise_error(PyExc_ValueError,
                       fmt::format("unknown aggregate op: {} (expected count/sum/avg/min/max)", quoted(*op_text)));
}

PyObject* aggregate_op(const tarnwell::AggregateSpec& a) { return AggregateOpClass::wrap(a.op); }
PyObject* aggregate_field(const tarnwell::AggregateSpec& a) { return text_to_py(a.field); }
PyObject* aggregate_alias(const tarnwell::AggregateSpec& a) { return optional_text_to_py(a.alias); }
// Uses the operation's SQL name rather than the "AggregateOp.sum" form of op_repr. The alias part
// is left out entirely when there is none.
PyObject* aggregate_repr(const tarnwell::AggregateSpec& a) {
    const std::string_view op = tarnwell::aggregate_op_sql(a.op);
    if (a.alias) return text_to_py(fmt::format("AggregateSpec(op={}, field={}, alias={})", op, quoted(a.field), quoted(*a.alias)));
    return text_to_py(fmt::format("AggregateSpec(op={}, field={})", op, quoted(a.field)));
}

const ClassItem aggregate_items[] = {
    AggregateSpecClass::static_method<&aggregate_from_dict>(
        from_dict_arguments,
        "Create an AggregateSpec from a dict.\n\n"
        "Keys:\n"
        "    op: one of \"count\", \"sum\", \"avg\", \"min\", \"max\" (required).\n"
        "    field: a column name, or \"*\" (required).\n"
        "    alias: the result column's name (optional).\n\n"
        "Example:\n"
        "    AggregateSpec.from_dict({\"op\": \"sum\", \"field\": \"amount\", \"alias\": \"total\"})"),
    AggregateSpecClass::getter<&aggregate_op>("op", nullptr),
    AggregateSpecClass::getter<&aggregate_field>("field", nullptr),
    AggregateSpecClass::getter<&aggregate_alias>("alias", nullptr),
};
const PyType_Slot aggregate_slots[] = {
    AggregateSpecClass::constructor<&aggregate_new>(),
    AggregateSpecClass::unary_slot<Py_tp_repr, &aggregate_repr>(),
    AggregateSpecClass::unary_slot<Py_tp_str, &aggregate_repr>(),
};

// --- TenantContext, QueryInterceptor ---------------------------------------------------------

// The tenant column: a valid SQL identifier of at most 63 bytes, else
// ValueError showing the column only as its fingerprint.
bool check_tenant_column(std::string_view column) {
    auto valid = tarnwell::validate_sql_identifier(column);
    if (valid) return true;
    // The inner validation error is wrapped in an InvalidIdentifier error, so the Python message
    // carries both the fingerprint of the name and the reason it was refused.
    const auto wrapped = tarnwell::TarnWellError::make(
        tarnwell::TarnWellErrorKind::InvalidIdentifier,
        fmt::format("tenant column_name ({}): {}", tarnwell::identifier_fingerprint(column), valid.error().to_string()));
    raise_error(PyExc_ValueError, wrapped.to_string());
    return false;
}

constexpr auto context_new_arguments =
    arguments("TenantContext", "tenant_id", Parameter{"column_name", "\"tenant_id\""}, Parameter{"bypass", "False"});
// Starts from the C++ defaults of TenantContext and overwrites only what the caller passed. The
// default texts in the argument list are not read by this function, so they have to agree with the
// member defaults.
std::optional<TenantContext> context_new(const CallArgs& call) {
    PyObject* args[3] = {};
    if (!extract_arguments(context_new_arguments, call, args)) return std::nullopt;
    auto tenant = str_argument(args[0], "tenant_id");
    if (!tenant) return std::nullopt;
    TenantContext context{std::move(*tenant)};
    // The test is for nullptr and not for None: an explicit None goes on to the str conversion
    // instead of selecting the default.
    if (args[1] != nullptr) {
        auto column = str_argument(args[1], "column_name");
        if (!column) return std::nullopt;
        context.column_name = std::move(*column);
    }
    if (args[2] != nullptr) {
        auto bypass = bool_argument(args[2], "bypass");
        if (!bypass) return std::nullopt;
        context.bypass = *bypass;
    }
    // Runs after all the arguments are read and covers the default column as well as a given one.
    // A bypass context is checked too.
    if (!check_tenant_column(context.column_name)) return std::nullopt;
    return context;
}

PyObject* context_tenant(const TenantContext& c) { return text_to_py(c.tenant_id); }
PyObject* context_column(const TenantContext& c) { return text_to_py(c.column_name); }
PyObject* context_is_bypass(const TenantContext& c) { return PyBool_FromLong(c.bypass); }
// Writes the flag as lower-case true or false, not in Python's spelling.
PyObject* context_repr(const TenantContext& c) {
    return text_to_py(fmt::format("TenantContext(tenant_id={}, column={}, bypass={})", quoted(c.tenant_id),
                                  quoted(c.column_name), c.bypass ? "true" : "false"));
}

const ClassItem context_items[] = {
    TenantContextClass::getter<&context_tenant>("tenant_id", nullptr),
    TenantContextClass::getter<&context_column>("column_name", nullptr),
    TenantContextClass::method<&context_is_bypass>("is_bypass", "Whether this context bypasses tenant filtering."),
};
const PyType_Slot context_slots[] = {
    TenantContextClass::constructor<&context_new>(),
    TenantContextClass::unary_slot<Py_tp_repr, &context_repr>(),
};

constexpr auto interceptor_new_arguments =
    arguments("QueryInterceptor", "tenant_context", Parameter{"column_name_override", "None"});
// Produces a context of its own: the given one is copied out, and an override changes only that
// copy. The Python TenantContext that was passed in keeps its column, while tenant_context on the
// interceptor shows the override.
std::optional<TenantContext> interceptor_new(const CallArgs& call) {
    PyObject* args[2] = {};
    if (!extract_arguments(interceptor_new_arguments, call, args)) return std::nullopt;
    auto context = TenantContextClass::copy_out(args[0]);
    if (!context) return note_argument("tenant_context"), std::nullopt;
    std::optional<std::string> column;
    if (!optional_str_argument(args[1], "column_name_override", column)) return std::nullopt;
    // Without an override nothing is validated again, since context_new has already checked the
    // column of the copied context.
    if (column) {
        if (!check_tenant_column(*column)) return std::nullopt;
        context->column_name = std::move(*column);
    }
    return context;
}

// {"sql": rewritten text, "params": the added bind values in their text form}.
PyObject* rewritten_to_py(const tarnwell::InterceptResult<tarnwell::RewrittenQuery>& rewritten) {
    if (!rewritten) return raise_error(PyExc_RuntimeError, fmt::format("interception failed: {}", rewritten.error().to_string()));
    // Each new object goes straight into a PyRef, so every early return below drops whatever has
    // been built so far. The three are created first and tested together.
    PyRef dict = PyRef::steal(PyDict_New());
    PyRef sql = PyRef::steal(text_to_py(rewritten->sql));
    PyRef params = PyRef::steal(PyList_New(0));
    if (!dict || !sql || !params) return nullptr;
    for (const core::Value& value : rewritten->params) {
        // Each parameter is returned as a Python str whatever its type: string values go through
        // quoted, the others through value_debug.
        const std::string text = value.is_string() ? quoted(value.as_string()) : core::value_debug(value);
        PyRef item = PyRef::steal(text_to_py(text));
        // PyList_Append takes its own reference, as PyDict_SetItemString does below, so the PyRef
        // still releases the one held here.
        if (!item || PyList_Append(params.get(), item.get()) != 0) return nullptr;
    }
    if (PyDict_SetItemString(dict.get(), "sql", sql.get()) != 0 ||
        PyDict_SetItemString(dict.get(), "params", params.get()) != 0) {
        return nullptr;
    }
    return dict.release();
}

constexpr auto intercept_query_arguments = arguments("intercept_query", "sql");
// Builds the TenantInterceptor afresh from the stored context on each call, so nothing carries
// over from one statement to the next. rewrite_sql chooses the treatment by statement type.
PyObject* interceptor_query(const TenantContext& c, const CallArgs& call) {
    auto sql = str_argument(intercept_query_arguments, call);
    if (!sql) return nullptr;
    return rewritten_to_py(tarnwell::rewrite_sql(tarnwell::TenantInterceptor{c, "?", std::nullopt}, *sql));
}
constexpr auto intercept_select_arguments = arguments("intercept_select", "sql");
// Differs from interceptor_query only in calling inject_tenant_predicate directly, without the
// step that detects the statement type.
PyObject* interceptor_select(const TenantContext& c, const CallArgs& call) {
    auto sql = str_argument(intercept_select_arguments, call);
    if (!sql) return nullptr;
    return rewritten_to_py(tarnwell::inject_tenant_predicate(tarnwell::TenantInterceptor{c, "?", std::nullopt}, *sql));
}
// Wraps the stored context in a new TenantContext object on every access, so two reads give equal
// contents but not the same Python object.
PyObject* interceptor_context(const TenantContext& c) { return TenantContextClass::wrap(c); }
PyObject* interceptor_repr(const TenantContext& c) {
    return text_to_py(fmt::format("QueryInterceptor(tenant_id={})", quoted(c.tenant_id)));
}

const ClassItem interceptor_items[] = {
    QueryInterceptorClass::method<&interceptor_query>(intercept_query_arguments,
                                                      "Intercept a SQL query, auto-detecting the statement type."),
    QueryInterceptorClass::method<&interceptor_select>(intercept_select_arguments, "Intercept a SELECT query."),
    QueryInterceptorClass::getter<&interceptor_context>("tenant_context", nullptr),
};
const PyType_Slot interceptor_slots[] = {
    QueryInterceptorClass::constructor<&interceptor_new>(),
    QueryInterceptorClass::unary_slot<Py_tp_repr, &interceptor_repr>(),
};

// --- WriteScope ----------------------------------------------------------------------------------

constexpr auto scope_new_arguments =
    arguments("WriteScope", Parameter{"tenant_id", "None"}, Parameter{"classification", "None"});
// Both arguments are optional, so WriteScope() is valid and leaves both members empty. Each
// converter writes directly into its member of the scope, and a scope whose second argument fails
// is discarded whole.
std::optional<WriteScopeValue> scope_new(const CallArgs& call) {
    PyObject* args[2] = {};
    if (!extract_arguments(scope_new_arguments, call, args)) return std::nullopt;
    WriteScopeValue scope;
    if (!optional_str_argument(args[0], "tenant_id", scope.tenant_id)) return std::nullopt;
    if (!optional_classification_argument(args[1], "classification", scope.classification)) return std::nullopt;
    return scope;
}
PyObject* scope_tenant(const WriteScopeValue& s) { return optional_text_to_py(s.tenant_id); }
PyObject* scope_classification(const WriteScopeValue& s) {
    if (!s.classification) Py_RETURN_NONE;
    return DataClassificationClass::wrap(*s.classification);
}
// Spells the optional members as Some(...) or None. A scope with only a tenant shows its quoted
// name inside Some(...) and classification=None.
PyObject* scope_repr(const WriteScopeValue& s) {
    const std::string tenant = s.tenant_id ? fmt::format("Some({})", quoted(*s.tenant_id)) : std::string("None");
    const std::string level =
        s.classification ? fmt::format("Some({})", quoted(tarnwell::data_classification_name(*s.classification)))
                         : std::string("None");
    return text_to_py(fmt::format("WriteScope(tenant_id={}, classification={})", tenant, level));
}

const ClassItem scope_items[] = {
    WriteScopeClass::getter<&scope_tenant>("tenant_id", nullptr),
    WriteScopeClass::getter<&scope_classification>("classification", nullptr),
};
const PyType_Slot scope_slots[] = {
    WriteScopeClass::constructor<&scope_new>(),
    WriteScopeClass::unary_slot<Py_tp_repr, &scope_repr>(),
};

}  // namespace

// The specs come after the tables they name because objects in one source file are initialised
// from top to bottom.
const ClassSpec FilterConditionClass::spec = FilterConditionClass::make_spec({
    .name = "FilterCondition",
    .doc = "One condition on one column of an express query.",
    .constructor_arguments = filter_new_arguments,
    .immutable = true,
    .items = {filter_items, filter_slots},
});
// No constructor arguments are given and op_slots has no constructor entry; the static methods
// count, sum, avg, min and max supply the instances.
const ClassSpec AggregateOpClass::spec = AggregateOpClass::make_spec({
    .name = "AggregateOp",
    .doc = "An aggregate operation: count, sum, avg, min or max.",
    .immutable = true,
    .items = {op_items, op_slots},
});
const ClassSpec AggregateSpecClass::spec = AggregateSpecClass::make_spec({
    .name = "AggregateSpec",
    .doc = "One aggregate column of a grouped query.",
    .constructor_arguments = aggregate_new_arguments,
    .immutable = true,
    .items = {aggregate_items, aggregate_slots},
});
const ClassSpec TenantContextClass::spec = TenantContextClass::make_spec({
    .name = "TenantContext",
    .doc = "A tenant identity, the column that holds it and an administrative bypass flag.",
    .constructor_arguments = context_new_arguments,
    .immutable = true,
    .items = {context_items, context_slots},
});
const ClassSpec QueryInterceptorClass::spec = QueryInterceptorClass::make_spec({
    .name = "QueryInterceptor",
    .doc = "Confines hand-written SQL to one tenant: reads, updates and deletes get a condition on the tenant\n"
           "column, inserts get the column and its value, always as an added bind value.",
    .constructor_arguments = interceptor_new_arguments,
    .immutable = true,
    .items = {interceptor_items, interceptor_slots},
});
const ClassSpec WriteScopeClass::spec = WriteScopeClass::make_spec({
    .name = "WriteScope",
    .doc = "The scope a caller declares for one write: a tenant and a classification, each optional.",
    .constructor_arguments = scope_new_arguments,
    .immutable = true,
    .items = {scope_items, scope_slots},
});

// The names are matched as text against the module's class order, so each must be spelled there
// exactly the same. The order of the entries here does not decide the order in the module.
const NamedClass kRecordClasses[] = {
    {"FilterCondition", &add_class<FilterConditionClass>}, {"TenantContext", &add_class<TenantContextClass>},
    {"WriteScope", &add_class<WriteScopeClass>},           {"QueryInterceptor", &add_class<QueryInterceptorClass>},
    {"AggregateOp", &add_class<AggregateOpClass>},         {"AggregateSpec", &add_class<AggregateSpecClass>},
};
std::span<const NamedClass> record_classes() { return kRecordClasses; }

// Stops at the first failure: if the tenant exception cannot be added, the classification one is
// not tried.
bool add_tarnwell_exceptions(PyObject* module) {
    return add_exception(module, tenant_required_error()) && add_exception(module, row_classification_required_error());
}

}  // namespace vantiro::py::tarnwell_py
