// The single-purpose field validators (email, URL, UUID, phone, length,
// range, pattern), the FieldValidationError record they return, and the
// CrossFieldRule value holder. Invalid data never raises: a validator gives
// back None or an error record.
#include <Python.h>

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/text/number_text.hpp"
#include "base/text/quote.hpp"
#include "python/core/arguments.hpp"
#include "python/plumbing/class_def.hpp"
#include "python/plumbing/registration.hpp"
#include "python/tarnwell/support.hpp"
#include "python/tarnwell/tarnwell_areas.hpp"
#include "tarnwell/validation/validators.hpp"

namespace vantiro::py::tarnwell_py {
namespace {

// --- FieldValidationError -----------------------------------------------------------------------

struct FieldValidationErrorClass : ClassDef<FieldValidationErrorClass, tarnwell::FieldValidationError> {
    // Only declared here: the definition needs the item and slot tables, which in turn name this
    // class, so it follows further down. The other classes are laid out in the same way.
    static const ClassSpec spec;
};

constexpr auto error_new_arguments = arguments("FieldValidationError", "field", "message", "validator");
// Python code can build the same record that the validators return. The three texts are read in
// parameter order, and the first one that fails ends the construction.
std::optional<tarnwell::FieldValidationError> error_new(const CallArgs& call) {
    PyObject* a[3] = {};
    if (!extract_arguments(error_new_arguments, call, a)) return std::nullopt;
    auto field = str_argument(a[0], "field");
    if (!field) return std::nullopt;
    auto message = str_argument(a[1], "message");
    if (!message) return std::nullopt;
    auto validator = str_argument(a[2], "validator");
    if (!validator) return std::nullopt;
    return tarnwell::FieldValidationError{std::move(*field), std::move(*message), std::move(*validator)};
}
PyObject* error_field(const tarnwell::FieldValidationError& e) { return text_to_py(e.field); }
PyObject* error_message(const tarnwell::FieldValidationError& e) { return text_to_py(e.message); }
PyObject* error_validator(const tarnwell::FieldValidationError& e) { return text_to_py(e.validator); }
// str() uses the record's own to_string, while repr() below spells out the constructor form with
// each text quoted.
PyObject* error_str(const tarnwell::FieldValidationError& e) { return text_to_py(e.to_string()); }
PyObject* error_repr(const tarnwell::FieldValidationError& e) {
    return text_to_py(fmt::format("FieldValidationError(field={}, message={}, validator={})", base::debug_quoted(e.field),
                                  base::debug_quoted(e.message), base::debug_quoted(e.validator)));
}
const ClassItem error_items[] = {
    FieldValidationErrorClass::getter<&error_field>("field", nullptr),
    FieldValidationErrorClass::getter<&error_message>("message", nullptr),
    FieldValidationErrorClass::getter<&error_validator>("validator", nullptr),
};
const PyType_Slot error_slots[] = {
    FieldValidationErrorClass::constructor<&error_new>(),
    FieldValidationErrorClass::unary_slot<Py_tp_str, &error_str>(),
    FieldValidationErrorClass::unary_slot<Py_tp_repr, &error_repr>(),
};

// The last step of each validate method here: an empty optional means the value passed and becomes
// None, otherwise the record is moved into a new Python object. Argument errors return nullptr
// before this point, so an exception and a failed check stay distinct.
PyObject* result_to_py(std::optional<tarnwell::FieldValidationError> error) {
    if (!error) Py_RETURN_NONE;
    return FieldValidationErrorClass::wrap(std::move(*error));
}

// Shared by all the validators, so their validate methods take the same parameter names in the
// same order.
constexpr auto validate_arguments = arguments("validate", "field_name", "value");

// A text value; validators of texts take nothing else.
template <class Validator>
PyObject* validate_text(const Validator& v, const CallArgs& call) {
    // Both slots are filled by the extraction and then read in order, so a bad field_name is
    // reported before a bad value.
    PyObject* a[2] = {};
    if (!extract_arguments(validate_arguments, call, a)) return nullptr;
    auto field = str_argument(a[0], "field_name");
    if (!field) return nullptr;
    auto value = str_argument(a[1], "value");
    if (!value) return nullptr;
    // The validator takes a general core::Value, so the text is moved into one. Whatever it finds
    // wrong comes back as a record, not as an exception.
    return result_to_py(v.validate(*field, core::Value(std::move(*value))));
}

// --- the validators without state -----------------------------------------------------------------

template <class Validator, const char* Name>
struct StatelessClass : ClassDef<StatelessClass<Validator, Name>, Validator> {
    // Declared for the whole template and defined once below, which gives each validator type its
    // own spec.
    static const ClassSpec spec;
};

// Named arrays are needed because a string literal cannot be a template argument, while the
// address of a constant array can. Each one serves as the class name, in the constructor's
// signature and in the repr.
constexpr char kEmail[] = "EmailValidator";
constexpr char kUrl[] = "UrlValidator";
constexpr char kUuid[] = "UuidValidator";
constexpr char kPhone[] = "PhoneValidator";

// Supplies the constructor, the getter, the methods and the tables for validators that need no
// settings. It is separate from StatelessClass so that the tables can use the class's helpers
// while the class's spec uses the tables. A further validator of this kind needs only a name array
// and an entry in kValidatorClasses, provided it is default constructible and has name() and
// validate().
template <class Validator, const char* Name>
struct Stateless {
    using Class = StatelessClass<Validator, Name>;
    static constexpr auto new_arguments = arguments(Name);
    // No settings are accepted; the empty target list is there only so that the call's arguments
    // are still checked.
    static std::optional<Validator> make(const CallArgs& call) {
        if (!extract_arguments(new_arguments, call, {})) return std::nullopt;
        return Validator{};
    }
    // The name comes from the validator itself and is separate from the Python class name that
    // repr prints.
    static PyObject* name(const Validator& v) { return text_to_py(v.name()); }
    static PyObject* repr(const Validator&) { return text_to_py(fmt::format("{}()", Name)); }
    static PyObject* validate(const Validator& v, const CallArgs& call) { return validate_text(v, call); }
    // Being static inline, the tables are defined inside the template, and each instantiation gets
    // its own pair without a separate definition.
    static inline const ClassItem items[] = {
        Class::template getter<&name>("name", nullptr),
        Class::template method<&validate>(validate_arguments, "None when the value passes, else a FieldValidationError."),
    };
    static inline const PyType_Slot slots[] = {
        Class::template constructor<&make>(),
        Class::template unary_slot<Py_tp_repr, &repr>(),
    };
};

// Instantiated for each validator listed in kValidatorClasses, with Name and the matching
// Stateless tables filled in.
template <class Validator, const char* Name>
const ClassSpec StatelessClass<Validator, Name>::spec = StatelessClass<Validator, Name>::make_spec({
    .name = Name,
    .doc = "A ready-made field validator.",
    .constructor_arguments = Stateless<Validator, Name>::new_arguments,
    .immutable = true,
    .items = {Stateless<Validator, Name>::items, Stateless<Validator, Name>::slots},
});

// --- LengthValidator --------------------------------------------------------------------------

struct LengthValue {
    // Kept beside the validator so that the getters and repr can report the bounds. length_new
    // fills both from the same values, and they must stay equal to what the validator was built
    // with.
    std::optional<std::size_t> min, max;
    tarnwell::LengthValidator validator;
};
struct LengthValidatorClass : ClassDef<LengthValidatorClass, LengthValue> {
    static const ClassSpec spec;
};
constexpr auto length_new_arguments = arguments("LengthValidator", Parameter{"min", "None"}, Parameter{"max", "None"});
// Reads the two optional bounds in one loop; LengthValidator(min=3) gives a bound of 3 and an
// empty one, and the same pair goes to the stored fields and to the validator.
std::optional<LengthValue> length_new(const CallArgs& call) {
    PyObject* a[2] = {};
    if (!extract_arguments(length_new_arguments, call, a)) return std::nullopt;
    std::optional<std::size_t> bounds[2];
    const char* names[2] = {"min", "max"};
    for (int i = 0; i < 2; ++i) {
        // A bound that was not given is skipped and stays empty, which is different from a bound
        // of 0.
        if (!given(a[i])) continue;
        // The name is passed along so that an error points at the bound that caused it.
        auto n = u64_argument(a[i], names[i]);
        if (!n) return std::nullopt;
        bounds[i] = static_cast<std::size_t>(*n);
    }
    return LengthValue{bounds[0], bounds[1], tarnwell::LengthValidator(bounds[0], bounds[1])};
}
// The test is for presence and not for zero: a bound of 0 comes back as 0, and only an unset one
// as None.
PyObject* optional_count(const std::optional<std::size_t>& n) {
    if (!n) Py_RETURN_NONE;
    return PyLong_FromSize_t(*n);
}
PyObject* length_min(const LengthValue& v) { return optional_count(v.min); }
PyObject* length_max(const LengthValue& v) { return optional_count(v.max); }
PyObject* length_name(const LengthValue& v) { return text_to_py(v.validator.name()); }
PyObject* length_validate(const LengthValue& v, const CallArgs& call) { return validate_text(v.validator, call); }
// Writes an unset bound the way Python does, so the repr reads LengthValidator(min=3, max=None).
std::string count_text(const std::optional<std::size_t>& n) { return n ? std::to_string(*n) : std::string("None"); }
PyObject* length_repr(const LengthValue& v) {
    return text_to_py(fmt::format("LengthValidator(min={}, max={})", count_text(v.min), count_text(v.max)));
}
const ClassItem length_items[] = {
    LengthValidatorClass::getter<&length_name>("name", nullptr),
    LengthValidatorClass::getter<&length_min>("min", nullptr),
    LengthValidatorClass::getter<&length_max>("max", nullptr),
    LengthValidatorClass::method<&length_validate>(validate_arguments,
                                                   "None when the value passes, else a FieldValidationError."),
};
const PyType_Slot length_slots[] = {
    LengthValidatorClass::constructor<&length_new>(),
    LengthValidatorClass::unary_slot<Py_tp_repr, &length_repr>(),
};

// --- RangeValidator ---------------------------------------------------------------------------

struct RangeValue {
    // The bounds as the getters report them; range_new passes the same pair to the validator, so
    // the two agree.
    std::optional<double> min, max;
    tarnwell::RangeValidator validator;
};
struct RangeValidatorClass : ClassDef<RangeValidatorClass, RangeValue> {
    static const ClassSpec spec;
};
// Reads a Python number as a double and reports through ok whether that worked. On failure the
// Python exception stays pending with the parameter named, and the caller must return without
// using the result. Integers are converted too, so 5 gives 5.0.
std::optional<double> float_of(PyObject* object, const char* parameter, bool& ok) {
    ok = true;
    const double d = PyFloat_AsDouble(object);
    // The value -1.0 alone is not an error, since a caller may pass it; only a pending exception
    // tells the two cases apart.
    if (d == -1.0 && PyErr_Occurred() != nullptr) {
        note_argument(parameter);
        ok = false;
        return std::nullopt;
    }
    return d;
}
constexpr auto range_new_arguments = arguments("RangeValidator", Parameter{"min", "None"}, Parameter{"max", "None"});
// Works like length_new but with doubles: RangeValidator(min=0) stores 0.0 and leaves max empty,
// so the min getter returns a float even when an int was passed.
std::optional<RangeValue> range_new(const CallArgs& call) {
    PyObject* a[2] = {};
    if (!extract_arguments(range_new_arguments, call, a)) return std::nullopt;
    std::optional<double> bounds[2];
    const char* names[2] = {"min", "max"};
    for (int i = 0; i < 2; ++i) {
        if (!given(a[i])) continue;
        bool ok = false;
        bounds[i] = float_of(a[i], names[i], ok);
        // An empty bound is legal here, so the flag and not the optional decides whether to stop.
        if (!ok) return std::nullopt;
    }
    return RangeValue{bounds[0], bounds[1], tarnwell::RangeValidator(bounds[0], bounds[1])};
}
// A bound of 0.0 is still a bound; None is returned only when none was set.
PyObject* optional_float(const std::optional<double>& d) {
    if (!d) Py_RETURN_NONE;
    return PyFloat_FromDouble(*d);
}
PyObject* range_min(const RangeValue& v) { return optional_float(v.min); }
PyObject* range_max(const RangeValue& v) { return optional_float(v.max); }
PyObject* range_name(const RangeValue& v) { return text_to_py(v.validator.name()); }
// Does not use validate_text, which would read the value as a text. The number is read with
// float_of, so a value that cannot be converted raises instead of giving a FieldValidationError.
PyObject* range_validate(const RangeValue& v, const CallArgs& call) {
    PyObject* a[2] = {};
    if (!extract_arguments(validate_arguments, call, a)) return nullptr;
    auto field = str_argument(a[0], "field_name");
    if (!field) return nullptr;
    bool ok = false;
    auto value = float_of(a[1], "value", ok);
    if (!ok) return nullptr;
    // The optional is certain to hold a number here, because float_of leaves it empty only when it
    // sets ok to false.
    return result_to_py(v.validator.validate(*field, core::Value(*value)));
}
// Gives an unset bound as None, to match the defaults in the constructor's signature.
std::string bound_text(const std::optional<double>& d) { return d ? base::plain_float_text(*d) : std::string("None"); }
PyObject* range_repr(const RangeValue& v) {
    return text_to_py(fmt::format("RangeValidator(min={}, max={})", bound_text(v.min), bound_text(v.max)));
}
const ClassItem range_items[] = {
    RangeValidatorClass::getter<&range_name>("name", nullptr),
    RangeValidatorClass::getter<&range_min>("min", nullptr),
    RangeValidatorClass::getter<&range_max>("max", nullptr),
    RangeValidatorClass::method<&range_validate>(validate_arguments,
                                                 "None when the value passes, else a FieldValidationError."),
};
const PyType_Slot range_slots[] = {
    RangeValidatorClass::constructor<&range_new>(),
    RangeValidatorClass::unary_slot<Py_tp_repr, &range_repr>(),
};

// --- PatternValidator -------------------------------------------------------------------------

struct PatternValue {
    // pattern_new fills this only from a successful create, and the functions below rely on that
    // when they dereference it without a test. The pattern text is not stored beside it but read
    // back from the validator.
    std::shared_ptr<tarnwell::PatternValidator> validator;
};
struct PatternValidatorClass : ClassDef<PatternValidatorClass, PatternValue> {
    static const ClassSpec spec;
};
constexpr auto pattern_new_arguments = arguments("PatternValidator", "pattern");
// With a single parameter, str_argument does the extraction and the conversion in one step.
std::optional<PatternValue> pattern_new(const CallArgs& call) {
    auto pattern = str_argument(pattern_new_arguments, call);
    if (!pattern) return std::nullopt;
    auto validator = tarnwell::PatternValidator::create(std::move(*pattern));
    // A pattern that create refuses raises ValueError with its message while the object is being
    // built, so no PatternValidator exists without a working validator. This is a mistake in the
    // rule and not in the data, hence an exception and not a record.
    if (!validator) {
        raise_error(PyExc_ValueError, validator.error());
        return std::nullopt;
    }
    return PatternValue{std::move(*validator)};
}
PyObject* pattern_name(const PatternValue& v) { return text_to_py(v.validator->name()); }
PyObject* pattern_pattern(const PatternValue& v) { return text_to_py(v.validator->pattern()); }
// Passes the validator itself, not the pointer, so the text path shared with the length and
// stateless validators applies unchanged.
PyObject* pattern_validate(const PatternValue& v, const CallArgs& call) { return validate_text(*v.validator, call); }
PyObject* pattern_repr(const PatternValue& v) {
    return text_to_py(fmt::format("PatternValidator(pattern={})", base::debug_quoted(v.validator->pattern())));
}
const ClassItem pattern_items[] = {
    PatternValidatorClass::getter<&pattern_name>("name", nullptr),
    PatternValidatorClass::getter<&pattern_pattern>("pattern", nullptr),
    PatternValidatorClass::method<&pattern_validate>(validate_arguments,
                                                     "None when the value passes, else a FieldValidationError."),
};
const PyType_Slot pattern_slots[] = {
    PatternValidatorClass::constructor<&pattern_new>(),
    PatternValidatorClass::unary_slot<Py_tp_repr, &pattern_repr>(),
};

// --- CrossFieldRule ---------------------------------------------------------------------------

struct CrossFieldValue {
    // Four plain texts. This class only holds them: nothing here compares the fields or interprets
    // the comparison.
    std::string field_a, field_b, comparison, message;
};
struct CrossFieldRuleClass : ClassDef<CrossFieldRuleClass, CrossFieldValue> {
    static const ClassSpec spec;
};
constexpr auto cross_new_arguments = arguments("CrossFieldRule", "field_a", "field_b", "comparison", "message");
// Reads four required texts; names must list them in the order of the parameters, since the same
// index selects the value and the name used in an error.
std::optional<CrossFieldValue> cross_new(const CallArgs& call) {
    PyObject* a[4] = {};
    if (!extract_arguments(cross_new_arguments, call, a)) return std::nullopt;
    const char* names[4] = {"field_a", "field_b", "comparison", "message"};
    std::string texts[4];
    for (int i = 0; i < 4; ++i) {
        auto t = str_argument(a[i], names[i]);
        if (!t) return std::nullopt;
        texts[i] = std::move(*t);
    }
    // The initializers follow the order in which the struct declares its members. All four are
    // strings, so reordering the members would swap values without a compile error.
    return CrossFieldValue{std::move(texts[0]), std::move(texts[1]), std::move(texts[2]), std::move(texts[3])};
}
PyObject* cross_a(const CrossFieldValue& v) { return text_to_py(v.field_a); }
PyObject* cross_b(const CrossFieldValue& v) { return text_to_py(v.field_b); }
PyObject* cross_comparison(const CrossFieldValue& v) { return text_to_py(v.comparison); }
PyObject* cross_message(const CrossFieldValue& v) { return text_to_py(v.message); }
// Puts the comparison between the two fields, as in CrossFieldRule(start lt end, message=...).
// Only the message is quoted, so this text is for reading and is not a constructor call.
PyObject* cross_repr(const CrossFieldValue& v) {
    return text_to_py(fmt::format("CrossFieldRule({} {} {}, message={})", v.field_a, v.comparison, v.field_b,
                                  base::debug_quoted(v.message)));
}
const ClassItem cross_items[] = {
    CrossFieldRuleClass::getter<&cross_a>("field_a", nullptr),
    CrossFieldRuleClass::getter<&cross_b>("field_b", nullptr),
    CrossFieldRuleClass::getter<&cross_comparison>("comparison", nullptr),
    CrossFieldRuleClass::getter<&cross_message>("message", nullptr),
};
const PyType_Slot cross_slots[] = {
    CrossFieldRuleClass::constructor<&cross_new>(),
    CrossFieldRuleClass::unary_slot<Py_tp_repr, &cross_repr>(),
};

}  // namespace

// The specs stand after all the tables they refer to, and outside the unnamed namespace, since a
// static member may be defined in a namespace that encloses its class. Each class here is marked
// immutable, which fits its functions: they all take the wrapped value as const.
const ClassSpec FieldValidationErrorClass::spec = FieldValidationErrorClass::make_spec({
    .name = "FieldValidationError",
    .doc = "A failed field check: the field, the reason and the validator.",
    .constructor_arguments = error_new_arguments,
    .immutable = true,
    .items = {error_items, error_slots},
});
const ClassSpec LengthValidatorClass::spec = LengthValidatorClass::make_spec({
    .name = "LengthValidator",
    .doc = "Checks a text's length against optional bounds.",
    .constructor_arguments = length_new_arguments,
    .immutable = true,
    .items = {length_items, length_slots},
});
const ClassSpec RangeValidatorClass::spec = RangeValidatorClass::make_spec({
    .name = "RangeValidator",
    .doc = "Checks a number against optional bounds.",
    .constructor_arguments = range_new_arguments,
    .immutable = true,
    .items = {range_items, range_slots},
});
const ClassSpec PatternValidatorClass::spec = PatternValidatorClass::make_spec({
    .name = "PatternValidator",
    .doc = "Checks a text against a regular expression.",
    .constructor_arguments = pattern_new_arguments,
    .immutable = true,
    .items = {pattern_items, pattern_slots},
});
const ClassSpec CrossFieldRuleClass::spec = CrossFieldRuleClass::make_spec({
    .name = "CrossFieldRule",
    .doc = "A comparison between two fields (lt, lte, gt, gte, eq or neq), as a value.",
    .constructor_arguments = cross_new_arguments,
    .immutable = true,
    .items = {cross_items, cross_slots},
});

namespace {
// A class becomes visible to the registration code only through an entry here. The entries for the
// stateless validators also choose the validator type and name array that their templates are
// instantiated with.
const NamedClass kValidatorClasses[] = {
    {"FieldValidationError", &add_class<FieldValidationErrorClass>},
    {"EmailValidator", &add_class<StatelessClass<tarnwell::EmailValidator, kEmail>>},
    {"UrlValidator", &add_class<StatelessClass<tarnwell::UrlValidator, kUrl>>},
    {"UuidValidator", &add_class<StatelessClass<tarnwell::UuidValidator, kUuid>>},
    {"PhoneValidator", &add_class<StatelessClass<tarnwell::PhoneValidator, kPhone>>},
    {"LengthValidator", &add_class<LengthValidatorClass>},
    {"RangeValidator", &add_class<RangeValidatorClass>},
    {"PatternValidator", &add_class<PatternValidatorClass>},
    {"CrossFieldRule", &add_class<CrossFieldRuleClass>},
};
}  // namespace
// Returns a view of the static table, so nothing is copied and the caller has nothing to free.
std::span<const NamedClass> validator_classes() { return kValidatorClasses; }

}  // namespace vantiro::py::tarnwell_py
