// The small value classes that say how sensitive a field is, how a hidden
// value is obscured and how long data is kept: DataClassification,
// MaskingStrategy, ComplianceTag, RetentionAction, RetentionPolicy, and the
// rule objects DataRetentionEnforcer, DataClassificationPolicy and
// ModelRetentionPolicy. Every operation runs under the interpreter lock and
// touches no database.
//
// The enumerations compare by variant (RetentionPolicy also by its count)
// with == and != only; ordering is `sensitivity_level`'s business.
#include "python/tarnwell/classification.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "python/core/arguments.hpp"
#include "python/plumbing/registration.hpp"
#include "python/tarnwell/support.hpp"
#include "python/tarnwell/tarnwell_areas.hpp"
#include "tarnwell/classification/masking.hpp"
#include "tarnwell/fabric/retention.hpp"
#include "tarnwell/text/text_forms.hpp"

namespace vantiro::py::tarnwell_py {
namespace {

using tarnwell::ComplianceTag;
using tarnwell::DataClassification;
using tarnwell::MaskingStrategy;
using tarnwell::RetentionAction;

// The spec is only declared here. Its definition stands near the end of the file, after the item
// and slot tables that it refers to.
struct ComplianceTagClass : ClassDef<ComplianceTagClass, ComplianceTag> {
    static const ClassSpec spec;
};
struct RetentionActionClass : ClassDef<RetentionActionClass, RetentionAction> {
    static const ClassSpec spec;
};

// The payload of a Python RetentionPolicy: a kind plus a count that has meaning only for Days and
// Years. The constructors for the other two kinds store 0 in `n`, and equality and max_days()
// ignore it there.
struct RetentionPolicyValue {
    // The numeric order is part of the contract, because decide() converts the kind to the
    // engine's enumeration by its number. Reordering or inserting a kind on one side only would
    // make a policy act as another kind.
    enum class Kind : std::uint8_t { Indefinite, Days, Years, UntilConsentRevoked };
    Kind kind = Kind::Indefinite;
    std::uint32_t n = 0;
    // Policies are compared as written, not by the span they cover: Days(365) and Years(1) differ
    // although max_days() gives 365 for both.
    friend bool operator==(const RetentionPolicyValue& a, const RetentionPolicyValue& b) noexcept {
        if (a.kind != b.kind) return false;
        return (a.kind != Kind::Days && a.kind != Kind::Years) || a.n == b.n;
    }
    // Days(n) and Years(n) as days (Years saturating); none for the others.
    std::optional<std::uint32_t> max_days() const noexcept {
        if (kind == Kind::Days) return n;
        if (kind == Kind::Years) {
            // The product is formed in 64 bits because it can exceed the 32-bit result type.
            // Years(11767033) is 4294967045 days and still fits; Years(11767034) would be
            // 4294967410, so it is reported as 4294967295.
            const std::uint64_t days = std::uint64_t{n} * 365;
            return days > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                     : static_cast<std::uint32_t>(days);
        }
        // Indefinite and UntilConsentRevoked have no limit in days, which the `max_days` property
        // passes on to Python as None.
        return std::nullopt;
    }
    // The engine's retention decision (the kinds are declared in the same order).
    RetentionAction decide(std::uint32_t age) const noexcept {
        // The count goes to the engine in its own unit, so for Years it is a number of years and
        // not the product computed in max_days().
        return tarnwell::RetentionPolicy{static_cast<tarnwell::RetentionPolicy::Kind>(kind), n}.decide(age);
    }
};
struct RetentionPolicyClass : ClassDef<RetentionPolicyClass, RetentionPolicyValue> {
    static const ClassSpec spec;
};

// --- the enumerations, one table each ------------------------------------------

struct EnumTable {
    // The position in both spans is the numeric value of the engine's variant. The two lists must
    // therefore have the same length and follow the engine's declaration order, since lookups
    // index them directly with the converted value.
    std::span<const char* const> constructors;  // Python names of the static constructors
    std::span<const char* const> texts;         // str forms
    const char* repr_prefix;
    // Decides which of the two lists follows the prefix in enum_repr. When it is set, the repr
    // reads like the name used to create the value; otherwise it ends in the str form.
    bool repr_by_constructor;  // MaskingStrategy shows the constructor's name
};

// The order also carries the sensitivity ranking: classification_level returns the same number
// that indexes these lists, and the masking check compares by it. A level added in the middle
// shifts the rank of each level after it.
constexpr const char* kClassificationCtors[] = {"public", "internal", "sensitive", "pii", "gdpr", "highly_confidential"};
constexpr const char* kClassificationTexts[] = {"Public", "Internal", "Sensitive", "PII", "GDPR", "HighlyConfidential"};
// `none_` and "None" name the same variant: the first is the static constructor and appears in the
// repr, the second is the str form.
constexpr const char* kMaskingCtors[] = {"none_", "hash", "redact", "last_four", "encrypt"};
constexpr const char* kMaskingTexts[] = {"None", "Hash", "Redact", "LastFour", "Encrypt"};
constexpr const char* kTagCtors[] = {"gdpr", "ccpa", "hipaa", "soc2"};
constexpr const char* kTagTexts[] = {"GDPR", "CCPA", "HIPAA", "SOC2"};
constexpr const char* kActionCtors[] = {"retain", "archive", "delete", "requires_consent"};
constexpr const char* kActionTexts[] = {"Retain", "Archive", "Delete", "RequiresConsent"};

// Picks the table at compile time from the binding class. The final branch takes whatever class is
// not named before it, so a further enumeration needs its own branch or it would be shown with
// RetentionAction's names.
template <class Def>
constexpr EnumTable table_of() {
    if constexpr (std::is_same_v<Def, DataClassificationClass>) {
        return {kClassificationCtors, kClassificationTexts, "DataClassification.", false};
    } else if constexpr (std::is_same_v<Def, MaskingStrategyClass>) {
        return {kMaskingCtors, kMaskingTexts, "MaskingStrategy.", true};
    } else if constexpr (std::is_same_v<Def, ComplianceTagClass>) {
        return {kTagCtors, kTagTexts, "ComplianceTag.", false};
    } else {
        return {kActionCtors, kActionTexts, "RetentionAction.", false};
    }
}

// Returns true when the call may go on. Otherwise a TypeError is already set and the caller only
// has to return nullptr. `kwnames` may be null when no keywords were passed, so it is tested
// before its size is read; an empty tuple also counts as no keywords.
bool refuse_arguments(const char* name, const CallArgs& call) {
    const bool any = call.nargs != 0 || (call.kwnames != nullptr && PyTuple_GET_SIZE(call.kwnames) != 0);
    if (any) raise_error(PyExc_TypeError, fmt::format("{}() takes no arguments", name));
    return !any;
}

// Each variant gets its own instantiation, because a static constructor receives no value that
// could tell it which variant to build. `I` serves as table position and as enum value: for
// MaskingStrategyClass, 3 is the constructor `last_four` and wraps the variant whose text is
// "LastFour".
template <class Def, std::size_t I>
PyObject* make_variant(const CallArgs& call) {
    constexpr EnumTable table = table_of<Def>();
    if (!refuse_arguments(table.constructors[I], call)) return nullptr;
    return Def::wrap(static_cast<typename Def::value_type>(I));
}

// Expands the index sequence into one static method per variant, named from the table. The number
// of methods comes from the sequence passed by the caller, so it has to equal the length of the
// constructor list.
template <class Def, std::size_t... I>
std::array<ClassItem, sizeof...(I)> variant_constructors(std::index_sequence<I...>) {
    constexpr EnumTable table = table_of<Def>();
    return {Def::template static_method<&make_variant<Def, I>>(ArgumentSpec{table.constructors[I], {}}, "")...};
}

// Indexes the table with the variant's number, so a value from the engine must lie within the
// listed variants.
template <class Def>
PyObject* enum_str(const typename Def::value_type& v) {
    return text_to_py(table_of<Def>().texts[static_cast<std::size_t>(v)]);
}
template <class Def>
PyObject* enum_repr(const typename Def::value_type& v) {
    constexpr EnumTable table = table_of<Def>();
    const auto i = static_cast<std::size_t>(v);
    // MaskingStrategy variant 3 gives "MaskingStrategy.last_four", from the constructor list,
    // while DataClassification variant 3 gives "DataClassification.PII", from the text list,
    // although its constructor is `pii`.
    return text_to_py(fmt::format("{}{}", table.repr_prefix, table.repr_by_constructor ? table.constructors[i] : table.texts[i]));
}

// == compares with an instance of the same class (else NotImplemented); !=
// is the negation of Python's full == (reflection and identity included);
// orderings are NotImplemented.
template <class Def>
PyObject* variant_richcompare(const typename Def::value_type& v, PyObject* other, int op) {
    // This slot gets the C++ value and not the Python object, so a new wrapper is made to run
    // Python's == on. That comparison comes back here with Py_EQ, which takes the path below, so
    // the recursion ends after one step. Against an unrelated type such as a plain str both sides
    // normally decline, == falls back to identity and gives False, and != is True.
    if (op == Py_NE) {
        PyRef self = PyRef::steal(Def::wrap(v));
        if (!self) return nullptr;
        const int equal = PyObject_RichCompareBool(self.get(), other, Py_EQ);
        // A negative result means the comparison raised. The exception stays set and is passed on,
        // rather than being read as "equal" by the negation below.
        if (equal < 0) return nullptr;
        return PyBool_FromLong(!equal);
    }
    // NotImplemented lets Python try the other operand's method. For <, <=, > and >= it ends in a
    // TypeError if that one declines too, so code that needs an order has to compare
    // `sensitivity_level`.
    if (op != Py_EQ || !Def::is_instance(other)) Py_RETURN_NOTIMPLEMENTED;
    // Declared before the pointer and kept until the function returns, so the borrow covers the
    // comparison that reads through `theirs`.
    BorrowGuard guard;
    const auto* theirs = Def::shared_argument(other, guard);
    // When the other value cannot be borrowed, the comparison declines instead of failing. The
    // error has to be cleared first, because CPython does not allow a result to be returned while
    // an exception is pending.
    if (theirs == nullptr) {
        PyErr_Clear();
        Py_RETURN_NOTIMPLEMENTED;
    }
    return PyBool_FromLong(v == *theirs);
}

// Equal variants hash alike, as Python requires of objects that compare equal. Variant 0 gives 7
// and variant 5 gives 5 * 1000003 + 7 = 5000022. The same variant number in two enumerations
// shares a hash, which is only a collision, since == also demands the same class.
template <class Def>
Py_hash_t variant_hash(const typename Def::value_type& v) {
    // Never -1, which would signal an error.
    return static_cast<Py_hash_t>(static_cast<std::uint8_t>(v)) * 1000003 + 7;
}

// --- DataClassification ---------------------------------------------------------

PyObject* classification_level(const DataClassification& v) { return PyLong_FromLong(static_cast<long>(v)); }

// The six stands for the entries of kClassificationCtors, and a new level changes the lists and
// this count together. The array must also stay above the specs that read it, because
// namespace-scope objects in one source file are initialised in the order of their definition.
const auto classification_ctors = variant_constructors<DataClassificationClass>(std::make_index_sequence<6>());
const ClassItem classification_getters[] = {
    DataClassificationClass::getter<&classification_level>(
        "sensitivity_level", "Sensitivity rank: 0 for Public up to 5 for HighlyConfidential."),
};
// The hash slot accompanies the comparison slot on purpose: a type that defines equality without a
// hash is unhashable in Python, and these values could then not be dict keys or set members.
const PyType_Slot classification_slots[] = {
    DataClassificationClass::unary_slot<Py_tp_str, &enum_str<DataClassificationClass>>(),
    DataClassificationClass::unary_slot<Py_tp_repr, &enum_repr<DataClassificationClass>>(),
    DataClassificationClass::richcompare_slot<&variant_richcompare<DataClassificationClass>>(),
    DataClassificationClass::hash_slot<&variant_hash<DataClassificationClass>>(),
};

// --- MaskingStrategy ---------------------------------------------------------------

constexpr auto apply_arguments = arguments("apply", "value", Parameter{"salt", "None"});
// Converts both arguments first, then lets the engine mask the text, with the salt as key if one
// was given. Each failed conversion returns nullptr with the exception set.
PyObject* masking_apply(const MaskingStrategy& v, const CallArgs& call) {
    PyObject* args[2] = {};
    if (!extract_arguments(apply_arguments, call, args)) return nullptr;
    auto value = str_argument(args[0], "value");
    if (!value) return nullptr;
    std::optional<std::string> salt;
    // The return value says only whether the conversion succeeded. Whether a salt was given is
    // told by `salt` itself, which is tested below by presence and not by length.
    if (!optional_str_argument(args[1], "salt", salt)) return nullptr;
    std::string masked;
    if (salt) {
        // A view of the salt's bytes without a copy. It is valid only while `salt` lives and is
        // unchanged, which holds for the engine call that follows.
        const std::span<const std::uint8_t> key(reinterpret_cast<const std::uint8_t*>(salt->data()), salt->size());
        masked = tarnwell::mask_text_keyed(v, *value, key);
    } else {
        masked = tarnwell::mask_text(v, *value);
    }
    return text_to_py(masked);
}

// Five variants, matching kMaskingCtors.
const auto masking_ctors = variant_constructors<MaskingStrategyClass>(std::make_index_sequence<5>());
const ClassItem masking_methods[] = {
    MaskingStrategyClass::method<&masking_apply>(
        apply_arguments, "Mask a text: None keeps it, Hash gives its SHA-256 (HMAC-SHA-256 under a salt), Redact "
                         "\"[REDACTED]\", LastFour all but the last four characters as \"*\", Encrypt \"[ENCRYPTED]\"."),
};
const PyType_Slot masking_slots[] = {
    MaskingStrategyClass::unary_slot<Py_tp_str, &enum_str<MaskingStrategyClass>>(),
    MaskingStrategyClass::unary_slot<Py_tp_repr, &enum_repr<MaskingStrategyClass>>(),
    MaskingStrategyClass::richcompare_slot<&variant_richcompare<MaskingStrategyClass>>(),
    MaskingStrategyClass::hash_slot<&variant_hash<MaskingStrategyClass>>(),
};

// --- ComplianceTag, RetentionAction ------------------------------------------------

const auto tag_ctors = variant_constructors<ComplianceTagClass>(std::make_index_sequence<4>());
const PyType_Slot tag_slots[] = {
    ComplianceTagClass::unary_slot<Py_tp_str, &enum_str<ComplianceTagClass>>(),
    ComplianceTagClass::unary_slot<Py_tp_repr, &enum_repr<ComplianceTagClass>>(),
    ComplianceTagClass::richcompare_slot<&variant_richcompare<ComplianceTagClass>>(),
    ComplianceTagClass::hash_slot<&variant_hash<ComplianceTagClass>>(),
};

const auto action_ctors = variant_constructors<RetentionActionClass>(std::make_index_sequence<4>());
// No hash: equality without one leaves the instances unhashable.
const PyType_Slot action_slots[] = {
    RetentionActionClass::unary_slot<Py_tp_str, &enum_str<RetentionActionClass>>(),
    RetentionActionClass::unary_slot<Py_tp_repr, &enum_repr<RetentionActionClass>>(),
    RetentionActionClass::richcompare_slot<&variant_richcompare<RetentionActionClass>>(),
};

// --- RetentionPolicy -------------------------------------------------------------------

using PolicyKind = RetentionPolicyValue::Kind;

// The count is set to 0 as a filler, since equality, text and max_days() do not read it for this
// kind.
PyObject* policy_indefinite(const CallArgs& call) {
    if (!refuse_arguments("indefinite", call)) return nullptr;
    return RetentionPolicyClass::wrap({PolicyKind::Indefinite, 0});
}
PyObject* policy_until_consent_revoked(const CallArgs& call) {
    if (!refuse_arguments("until_consent_revoked", call)) return nullptr;
    return RetentionPolicyClass::wrap({PolicyKind::UntilConsentRevoked, 0});
}
constexpr auto days_arguments = arguments("days", "n");
constexpr auto years_arguments = arguments("years", "n");
// Serves both `days` and `years`; K selects the argument description used for parsing and the kind
// that is stored. The number is kept as given: years(2) holds 2 with kind Years and becomes 730
// only when max_days() is asked.
template <PolicyKind K>
PyObject* policy_counted(const CallArgs& call) {
    PyObject* arg = single_argument(K == PolicyKind::Days ? ArgumentSpec(days_arguments) : ArgumentSpec(years_arguments), call);
    if (arg == nullptr) return nullptr;
    auto n = u32_argument(arg, "n");
    if (!n) return nullptr;
    return RetentionPolicyClass::wrap({K, *n});
}

// The unit word is fixed, so a count of 1 is written "1 days" or "1 years".
PyObject* policy_str(const RetentionPolicyValue& v) {
    switch (v.kind) {
    case PolicyKind::Indefinite: return text_to_py("Indefinite");
    case PolicyKind::Days: return text_to_py(fmt::format("{} days", v.n));
    case PolicyKind::Years: return text_to_py(fmt::format("{} years", v.n));
    case PolicyKind::UntilConsentRevoked: return text_to_py("UntilConsentRevoked");
    }
    // All four kinds return inside the switch; this line only gives the function a result for a
    // value outside the enumeration.
    Py_RETURN_NONE;
}
// Gives the Python expression that would build an equal policy, for example
// "RetentionPolicy.days(30)", whereas str gives "30 days".
PyObject* policy_repr(const RetentionPolicyValue& v) {
    switch (v.kind) {
    case PolicyKind::Indefinite: return text_to_py("RetentionPolicy.indefinite()");
    case PolicyKind::Days: return text_to_py(fmt::format("RetentionPolicy.days({})", v.n));
    case PolicyKind::Years: return text_to_py(fmt::format("RetentionPolicy.years({})", v.n));
    case PolicyKind::UntilConsentRevoked: return text_to_py("RetentionPolicy.until_consent_revoked()");
    }
    Py_RETURN_NONE;
}
PyObject* policy_max_days(const RetentionPolicyValue& v) {
    auto days = v.max_days();
    if (!days) Py_RETURN_NONE;
    return PyLong_FromUnsignedLong(*days);
}

const ClassItem policy_items[] = {
    RetentionPolicyClass::static_method<&policy_indefinite>(ArgumentSpec{"indefinite", {}}, "Keep forever."),
    RetentionPolicyClass::static_method<&policy_counted<PolicyKind::Days>>(days_arguments, "Keep for `n` days."),
    RetentionPolicyClass::static_method<&policy_counted<PolicyKind::Years>>(years_arguments, "Keep for `n` years."),
    RetentionPolicyClass::static_method<&policy_until_consent_revoked>(ArgumentSpec{"until_consent_revoked", {}},
                                                                       "Keep until consent is revoked."),
    RetentionPolicyClass::getter<&policy_max_days>("max_days", "The limit in days (years as 365 days), or None."),
};
// There is no hash slot, so policies are unhashable although they are immutable. A hash added here
// would have to agree with operator==: it may include `n` for Days and Years but must leave it out
// for the other kinds.
const PyType_Slot policy_slots[] = {
    RetentionPolicyClass::unary_slot<Py_tp_str, &policy_str>(),
    RetentionPolicyClass::unary_slot<Py_tp_repr, &policy_repr>(),
    RetentionPolicyClass::richcompare_slot<&variant_richcompare<RetentionPolicyClass>>(),
};

// --- DataRetentionEnforcer -------------------------------------------------------------

struct EnforcerValue {
    // A list of pairs rather than a map, so that insertion order is kept and one pattern may occur
    // more than once. enforcer_check stops at the first match, while enforcer_requiring_action
    // looks at each entry.
    std::vector<std::pair<std::string, RetentionPolicyValue>> rules;
};
struct DataRetentionEnforcerClass : ClassDef<DataRetentionEnforcerClass, EnforcerValue> {
    static const ClassSpec spec;
};

constexpr auto enforcer_new_arguments = arguments("DataRetentionEnforcer");
// A new enforcer starts with no rules. Argument extraction still runs, with no output places, to
// check the call against the empty parameter list.
std::optional<EnforcerValue> enforcer_new(const CallArgs& call) {
    if (!extract_arguments(enforcer_new_arguments, call, {})) return std::nullopt;
    return EnforcerValue{};
}

constexpr auto add_policy_arguments = arguments("add_policy", "field_pattern", "policy");
// Both arguments are converted before exclusive access to the rule list is requested. A bad
// pattern or policy therefore leaves the list as it was, and the access is not held during
// conversion.
PyObject* enforcer_add_policy(Receiver<DataRetentionEnforcerClass>& self, const CallArgs& call) {
    PyObject* args[2] = {};
    if (!extract_arguments(add_policy_arguments, call, args)) return nullptr;
    auto pattern = str_argument(args[0], "field_pattern");
    if (!pattern) return nullptr;
    auto policy = RetentionPolicyClass::copy_out(args[1]);
    if (!policy) return note_argument("policy");
    EnforcerValue* v = self.exclusive();
    if (v == nullptr) return nullptr;
    // Nothing is replaced: a second rule for the same pattern is added behind the first and does
    // not change what `check_retention` answers for that field. The rule holds its own copy of the
    // policy.
    v->rules.emplace_back(std::move(*pattern), *policy);
    Py_RETURN_NONE;
}

constexpr auto check_retention_arguments = arguments("check_retention", "field_name", "age_days");
// Scans the rules in insertion order and lets the first matching one decide, even if a later rule
// for the same field would give a different action.
PyObject* enforcer_check(const EnforcerValue& v, const CallArgs& call) {
    PyObject* args[2] = {};
    if (!extract_arguments(check_retention_arguments, call, args)) return nullptr;
    auto field = str_argument(args[0], "field_name");
    if (!field) return nullptr;
    auto age = u32_argument(args[1], "age_days");
    if (!age) return nullptr;
    for (const auto& [pattern, policy] : v.rules) {
        // The match is equality of the whole string. A pattern containing `*` matches only a field
        // name with that same character in it.
        if (pattern == *field) return RetentionActionClass::wrap(policy.decide(*age));
    }
    return RetentionActionClass::wrap(RetentionAction::Retain);
}

constexpr auto requiring_action_arguments = arguments("fields_requiring_action", "age_days");
// Evaluates each rule at the given age without looking for a field name. A pattern registered
// twice can thus appear twice in the result, including a later rule that enforcer_check would not
// reach.
PyObject* enforcer_requiring_action(const EnforcerValue& v, const CallArgs& call) {
    PyObject* arg = single_argument(requiring_action_arguments, call);
    if (arg == nullptr) return nullptr;
    auto age = u32_argument(arg, "age_days");
    if (!age) return nullptr;
    // The list is owned by a PyRef until the end, so any early return below also frees the partly
    // filled list.
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& [pattern, policy] : v.rules) {
        const RetentionAction action = policy.decide(*age);
        if (action == RetentionAction::Retain) continue;
        PyRef name = PyRef::steal(text_to_py(pattern));
        PyRef decided = PyRef::steal(RetentionActionClass::wrap(action));
        if (!name || !decided) return nullptr;
        // PyTuple_Pack takes its own references to the items, and PyList_Append takes one to the
        // pair. The PyRefs of this round can therefore drop theirs at the end of the loop body
        // without invalidating the list.
        PyRef pair = PyRef::steal(PyTuple_Pack(2, name.get(), decided.get()));
        if (!pair || PyList_Append(list.get(), pair.get()) != 0) return nullptr;
    }
    // Hands the reference to the caller; without release() the PyRef would free the list on
    // return.
    return list.release();
}

PyObject* enforcer_repr(const EnforcerValue&) { return text_to_py("DataRetentionEnforcer()"); }

const ClassItem enforcer_items[] = {
    DataRetentionEnforcerClass::method<&enforcer_add_policy>(add_policy_arguments,
                                                             "Append a retention rule for a field pattern."),
    DataRetentionEnforcerClass::method<&enforcer_check>(
        check_retention_arguments, "The action the first rule of this field asks for at this age (Retain without one)."),
    DataRetentionEnforcerClass::method<&enforcer_requiring_action>(
        requiring_action_arguments, "Every rule whose action at this age is not Retain, as (pattern, action) pairs."),
};
const PyType_Slot enforcer_slots[] = {
    DataRetentionEnforcerClass::constructor<&enforcer_new>(),
    DataRetentionEnforcerClass::unary_slot<Py_tp_repr, &enforcer_repr>(),
};

// --- DataClassificationPolicy ------------------------------------------------------------

struct ClassificationPolicyValue {
    // These initial values do not reach Python, since the constructor sets both fields. Public as
    // threshold means that all levels are masked, as it is the lowest rank.
    DataClassification mask_threshold = DataClassification::Public;
    bool audit_access = false;
};
struct DataClassificationPolicyClass : ClassDef<DataClassificationPolicyClass, ClassificationPolicyValue> {
    static const ClassSpec spec;
};

constexpr auto classification_policy_arguments =
    arguments("DataClassificationPolicy", "mask_threshold", Parameter{"audit_access", "False"});
// The threshold is required, while an omitted `audit_access` arrives as a null pointer and stays
// false. An explicit None is not treated as omitted here; it goes to the bool conversion like any
// other object.
std::optional<ClassificationPolicyValue> classification_policy_new(const CallArgs& call) {
    PyObject* args[2] = {};
    if (!extract_arguments(classification_policy_arguments, call, args)) return std::nullopt;
    auto threshold = classification_argument(args[0], "mask_threshold");
    if (!threshold) return std::nullopt;
    bool audit = false;
    if (args[1] != nullptr) {
        auto given = bool_argument(args[1], "audit_access");
        if (!given) return std::nullopt;
        audit = *given;
    }
    return ClassificationPolicyValue{*threshold, audit};
}

constexpr auto requires_masking_arguments = arguments("sensitivity_requires_masking", "classification");
PyObject* classification_policy_requires(const ClassificationPolicyValue& v, const CallArgs& call) {
    PyObject* arg = single_argument(requires_masking_arguments, call);
    if (arg == nullptr) return nullptr;
    auto level = classification_argument(arg, "classification");
    if (!level) return nullptr;
    // The threshold itself is included, and the order is that of the enumeration. With Sensitive
    // (2) as threshold, Internal (1) gives False, while Sensitive (2) and PII (3) give True.
    return PyBool_FromLong(*level >= v.mask_threshold);
}
PyObject* classification_policy_threshold(const ClassificationPolicyValue& v) {
    return DataClassificationClass::wrap(v.mask_threshold);
}
PyObject* classification_policy_audit(const ClassificationPolicyValue& v) { return PyBool_FromLong(v.audit_access); }
// The threshold appears as its bare text, as in "DataClassificationPolicy(mask_threshold=PII,
// audit_access=True)", without the class prefix that the level's own repr has.
PyObject* classification_policy_repr(const ClassificationPolicyValue& v) {
    return text_to_py(fmt::format("DataClassificationPolicy(mask_threshold={}, audit_access={})",
                                  kClassificationTexts[static_cast<std::size_t>(v.mask_threshold)],
                                  v.audit_access ? "True" : "False"));
}

const ClassItem classification_policy_items[] = {
    DataClassificationPolicyClass::method<&classification_policy_requires>(
        requires_masking_arguments, "Whether a field of this classification is masked under the policy."),
    DataClassificationPolicyClass::getter<&classification_policy_threshold>("mask_threshold", nullptr),
    DataClassificationPolicyClass::getter<&classification_policy_audit>("audit_access", nullptr),
};
const PyType_Slot classification_policy_slots[] = {
    DataClassificationPolicyClass::constructor<&classification_policy_new>(),
    DataClassificationPolicyClass::unary_slot<Py_tp_repr, &classification_policy_repr>(),
};

// --- ModelRetentionPolicy ------------------------------------------------------------------

struct ModelRetentionValue {
    // An empty optional means that no limit was given and reads as None in Python. A limit of 0 is
    // a stored value and stays distinct from that.
    std::optional<std::uint32_t> max_age_days;
    std::optional<std::uint64_t> max_rows;
    std::optional<std::string> archive_to;
};
struct ModelRetentionPolicyClass : ClassDef<ModelRetentionPolicyClass, ModelRetentionValue> {
    static const ClassSpec spec;
};

constexpr auto model_retention_arguments = arguments("ModelRetentionPolicy", Parameter{"max_age_days", "None"},
                                                     Parameter{"max_rows", "None"}, Parameter{"archive_to", "None"});
// For the two numbers an omitted argument (null pointer) and an explicit None mean the same and
// leave the field empty. The first failed conversion ends the construction with its exception set,
// so no half-filled policy is returned.
std::optional<ModelRetentionValue> model_retention_new(const CallArgs& call) {
    PyObject* args[3] = {};
    if (!extract_arguments(model_retention_arguments, call, args)) return std::nullopt;
    ModelRetentionValue v;
    if (args[0] != nullptr && args[0] != Py_None) {
        auto n = u32_argument(args[0], "max_age_days");
        if (!n) return std::nullopt;
        v.max_age_days = *n;
    }
    if (args[1] != nullptr && args[1] != Py_None) {
        auto n = u64_argument(args[1], "max_rows");
        if (!n) return std::nullopt;
        v.max_rows = *n;
    }
    if (!optional_str_argument(args[2], "archive_to", v.archive_to)) return std::nullopt;
    return v;
}
PyObject* model_retention_age(const ModelRetentionValue& v) {
    if (!v.max_age_days) Py_RETURN_NONE;
    return PyLong_FromUnsignedLong(*v.max_age_days);
}
PyObject* model_retention_rows(const ModelRetentionValue& v) {
    if (!v.max_rows) Py_RETURN_NONE;
    // The row limit has 64 bits and needs the long long conversion, because unsigned long has only
    // 32 bits on some platforms, Windows among them.
    return PyLong_FromUnsignedLongLong(*v.max_rows);
}
PyObject* model_retention_archive(const ModelRetentionValue& v) { return optional_text_to_py(v.archive_to); }
// Writes a number as "Some(30)" and an empty optional as "None". The archive target is formatted
// separately in the repr because its text also has to pass through quoted().
template <class T>
std::string option_text(const std::optional<T>& v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
}
PyObject* model_retention_repr(const ModelRetentionValue& v) {
    const std::string archive = v.archive_to ? fmt::format("Some({})", quoted(*v.archive_to)) : std::string("None");
    return text_to_py(fmt::format("ModelRetentionPolicy(max_age_days={}, max_rows={}, archive_to={})",
                                  option_text(v.max_age_days), option_text(v.max_rows), archive));
}

const ClassItem model_retention_items[] = {
    ModelRetentionPolicyClass::getter<&model_retention_age>("max_age_days", nullptr),
    ModelRetentionPolicyClass::getter<&model_retention_rows>("max_rows", nullptr),
    ModelRetentionPolicyClass::getter<&model_retention_archive>("archive_to", nullptr),
};
const PyType_Slot model_retention_slots[] = {
    ModelRetentionPolicyClass::constructor<&model_retention_new>(),
    ModelRetentionPolicyClass::unary_slot<Py_tp_repr, &model_retention_repr>(),
};

}  // namespace

// An empty result means failure with a Python exception set, so callers return at once. The value
// is copied out, and the caller keeps no borrow on the Python object.
std::optional<DataClassification> classification_argument(PyObject* object, const char* parameter) {
    auto level = DataClassificationClass::copy_out(object);
    if (!level) note_argument(parameter);
    return level;
}

// The return value reports success, not presence. True with an empty `out` means omitted or None;
// false means that the object was of no use and an exception is set. `out` is cleared first so
// that a value from earlier use cannot survive either case.
bool optional_classification_argument(PyObject* object, const char* parameter, std::optional<DataClassification>& out) {
    out.reset();
    if (object == nullptr || object == Py_None) return true;
    out = classification_argument(object, parameter);
    return out.has_value();
}

// Follows the same contract as optional_classification_argument: test the return value for failure
// first, then `out` for presence.
bool optional_masking_argument(PyObject* object, const char* parameter, std::optional<MaskingStrategy>& out) {
    out.reset();
    if (object == nullptr || object == Py_None) return true;
    out = MaskingStrategyClass::copy_out(object);
    if (!out) note_argument(parameter);
    return out.has_value();
}

// The static constructors go under `.generated` because both places of `.items` are taken by the
// getters and the slots. ComplianceTag and RetentionAction have no further members and pass their
// constructors in `.items`.
const ClassSpec DataClassificationClass::spec = DataClassificationClass::make_spec({
    .name = "DataClassification",
    .doc = "Sensitivity of a field, from Public (0) to HighlyConfidential (5).",
    .immutable = true,
    .generated = {classification_ctors, {}},
    .items = {classification_getters, classification_slots},
});
const ClassSpec MaskingStrategyClass::spec = MaskingStrategyClass::make_spec({
    .name = "MaskingStrategy",
    .doc = "How a value a caller may not see is obscured.",
    .immutable = true,
    .generated = {masking_ctors, {}},
    .items = {masking_methods, masking_slots},
});
const ClassSpec ComplianceTagClass::spec = ComplianceTagClass::make_spec({
    .name = "ComplianceTag",
    .doc = "A compliance regime label.",
    .immutable = true,
    .items = {tag_ctors, tag_slots},
});
const ClassSpec RetentionActionClass::spec = RetentionActionClass::make_spec({
    .name = "RetentionAction",
    .doc = "What a retention rule asks for at a given data age.",
    .immutable = true,
    .items = {action_ctors, action_slots},
});
// Lists no constructor slot and no constructor arguments; the static methods in policy_items build
// the instances, which keeps kind and count consistent.
const ClassSpec RetentionPolicyClass::spec = RetentionPolicyClass::make_spec({
    .name = "RetentionPolicy",
    .doc = "How long data may be kept.",
    .immutable = true,
    .items = {policy_items, policy_slots},
});
// The one spec here that is not marked immutable, because `add_policy` changes the rule list of an
// existing instance through exclusive access.
const ClassSpec DataRetentionEnforcerClass::spec = DataRetentionEnforcerClass::make_spec({
    .name = "DataRetentionEnforcer",
    .doc = "Retention rules by field pattern, applied in insertion order.",
    .constructor_arguments = enforcer_new_arguments,
    .items = {enforcer_items, enforcer_slots},
});
const ClassSpec DataClassificationPolicyClass::spec = DataClassificationPolicyClass::make_spec({
    .name = "DataClassificationPolicy",
    .doc = "The classification level from which fields are masked.",
    .constructor_arguments = classification_policy_arguments,
    .immutable = true,
    .items = {classification_policy_items, classification_policy_slots},
});
// Instances only record the three limits and report them through getters; the class has no method
// that applies them to rows.
const ClassSpec ModelRetentionPolicyClass::spec = ModelRetentionPolicyClass::make_spec({
    .name = "ModelRetentionPolicy",
    .doc = "Retention limits of a model's rows.",
    .constructor_arguments = model_retention_arguments,
    .immutable = true,
    .items = {model_retention_items, model_retention_slots},
});

// Pairs each Python name with the function that adds its class. The names repeat the `.name` of
// the specs and have to be changed together with them, and a further class needs an entry here
// besides its spec.
const NamedClass kClassificationClasses[] = {
    {"DataClassification", &add_class<DataClassificationClass>},
    {"RetentionPolicy", &add_class<RetentionPolicyClass>},
    {"MaskingStrategy", &add_class<MaskingStrategyClass>},
    {"ComplianceTag", &add_class<ComplianceTagClass>},
    {"RetentionAction", &add_class<RetentionActionClass>},
    {"DataClassificationPolicy", &add_class<DataClassificationPolicyClass>},
    {"DataRetentionEnforcer", &add_class<DataRetentionEnforcerClass>},
    {"ModelRetentionPolicy", &add_class<ModelRetentionPolicyClass>},
};
// The span refers to an array with static storage, so it stays valid after the return and callers
// need no copy.
std::span<const NamedClass> classification_classes() { return kClassificationClasses; }

}  // namespace vantiro::py::tarnwell_py
