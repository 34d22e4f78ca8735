// ValidationLayer: rules per model and field (length bounds, a simple
// pattern, a numeric range, allowed texts, and checks backed by Python
// callables); validate() reports every failure as a dict and never raises
// for invalid data.
#include <Python.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "python/convert/value.hpp"
#include "python/core/arguments.hpp"
#include "python/plumbing/class_def.hpp"
#include "python/plumbing/py_ref.hpp"
#include "python/plumbing/registration.hpp"
#include "python/tarnwell/support.hpp"
#include "python/tarnwell/tarnwell_areas.hpp"
#include "tarnwell/validation/validation_layer.hpp"

namespace vantiro::py::tarnwell_py {
namespace {

using tarnwell::FieldRule;

// Gives Python a mutable set of field rules per model. add_rule turns a rule type name and a
// Python value into a FieldRule through rule_of, while add_custom_rule wraps a Python callable in
// a native check; both store the result in the same wrapped layer. validate converts the caller's
// dict to a native map, runs the layer over it and turns each failure into a dict. Methods that
// change the layer go through a Receiver and must obtain exclusive access first; the others take
// it as const.
struct ValidationLayerClass : ClassDef<ValidationLayerClass, tarnwell::ValidationLayer> {
    static const ClassSpec spec;
};

constexpr auto layer_new_arguments = arguments("ValidationLayer");
// There are no parameters to read, but extraction still runs with an empty target, so a call it
// refuses ends in nullopt and not in a new layer.
std::optional<tarnwell::ValidationLayer> layer_new(const CallArgs& call) {
    if (!extract_arguments(layer_new_arguments, call, {})) return std::nullopt;
    return tarnwell::ValidationLayer{};
}

// The rule `rule_type` names, read from `value`.
std::optional<FieldRule> rule_of(const std::string& type, PyObject* value) {
    // Both length rules read their bound in the same way and differ only in the alternative they
    // build: "min_length" with 3 gives MinLength{3}.
    if (type == "min_length" || type == "max_length") {
        auto n = u64_argument(value, "value");
        if (!n) return std::nullopt;
        if (type == "min_length") return FieldRule{FieldRule::MinLength{static_cast<std::size_t>(*n)}};
        return FieldRule{FieldRule::MaxLength{static_cast<std::size_t>(*n)}};
    }
    if (type == "pattern") {
        auto text = str_argument(value, "value");
        if (!text) return std::nullopt;
        return FieldRule{FieldRule::Pattern{std::move(*text)}};
    }
    if (type == "range") {
        // Only a list of exactly two items passes, so the tuple (1, 5) is refused as well. The
        // size has to be known first because PyList_GET_ITEM does no bounds check.
        if (!PyList_Check(value) || PyList_GET_SIZE(value) != 2) {
            raise_error(PyExc_ValueError, "range rule value must be a list of two numbers [min, max]");
            return std::nullopt;
        }
        double bounds[2];
        for (Py_ssize_t i = 0; i < 2; ++i) {
            bounds[i] = PyFloat_AsDouble(PyList_GET_ITEM(value, i));
            // PyFloat_AsDouble returns -1.0 on failure, which is also a legal bound, so
            // PyErr_Occurred decides: [-1, 1] gives Range{-1.0, 1.0}, while ["x", 1] stops at the
            // first item. The comma expression names the argument in the error, then yields
            // nullopt.
            if (bounds[i] == -1.0 && PyErr_Occurred() != nullptr) return note_argument("value"), std::nullopt;
        }
        return FieldRule{FieldRule::Range{bounds[0], bounds[1]}};
    }
    if (type == "one_of") {
        if (!PyList_Check(value)) {
            raise_error(PyExc_ValueError, "one_of rule value must be a list of strings");
            return std::nullopt;
        }
        std::vector<std::string> allowed;
        // One item that is refused as text drops the whole rule, so a partly read list is never
        // stored. An empty list passes and gives a OneOf without texts.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
            auto text = str_argument(PyList_GET_ITEM(value, i), "value");
            if (!text) return std::nullopt;
            allowed.push_back(std::move(*text));
        }
        return FieldRule{FieldRule::OneOf{std::move(allowed)}};
    }
    // Names are compared exactly, so "Range" ends here too. A new rule type needs its own branch
    // above and its name in this message.
    raise_error(PyExc_ValueError, fmt::format("unknown rule type: '{}'. Valid types: min_length, max_length, pattern, "
                                              "range, one_of",
                                              type));
    return std::nullopt;
}

constexpr auto add_rule_arguments = arguments("add_rule", "model", "field", "rule_type", "value");
// Every argument is converted before the layer is touched, so a bad value leaves the existing
// rules as they were.
PyObject* layer_add_rule(Receiver<ValidationLayerClass>& self, const CallArgs& call) {
    PyObject* a[4] = {};
    if (!extract_arguments(add_rule_arguments, call, a)) return nullptr;
    auto model = str_argument(a[0], "model");
    if (!model) return nullptr;
    auto field = str_argument(a[1], "field");
    if (!field) return nullptr;
    auto type = str_argument(a[2], "rule_type");
    if (!type) return nullptr;
    auto rule = rule_of(*type, a[3]);
    if (!rule) return nullptr;
    // Access is requested only now because rule_of can run Python code, such as the __float__ of a
    // range bound, which should not happen while the layer is held exclusively.
    tarnwell::ValidationLayer* layer = self.exclusive();
    if (layer == nullptr) return nullptr;
    layer->add_rule(*model, *field, std::move(*rule));
    Py_RETURN_NONE;
}

// "{Type}: {text}" of the pending exception, which is cleared.
std::string pending_exception_text() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    // Fetching clears the pending exception and hands over its three references, which the PyRefs
    // below then own.
    PyErr_Fetch(&type, &value, &traceback);
    // An exception may be pending as a type with a bare message; normalizing makes the value a
    // real instance. It can replace the pointers, so ownership is taken only afterwards.
    PyErr_NormalizeException(&type, &value, &traceback);
    PyRef t = PyRef::steal(type), v = PyRef::steal(value), tb = PyRef::steal(traceback);
    // ValueError("bad") ends up as "ValueError: bad". The type is null only when nothing was
    // pending.
    std::string name = type ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "<unknown>";
    std::string text = "<exception str() failed>";
    if (v) {
        PyRef s = PyRef::steal(PyObject_Str(v.get()));
        if (s) {
            Py_ssize_t n = 0;
            if (const char* utf8 = PyUnicode_AsUTF8AndSize(s.get(), &n)) text.assign(utf8, static_cast<std::size_t>(n));
        }
        // Calling str() on the exception, or encoding its text as UTF-8, can raise in turn. That
        // second error is dropped and the fallback text stays.
        PyErr_Clear();
    }
    return name + ": " + text;
}

// The default message appears here as text, but the value used comes from
// kDefaultCustomRuleMessage, so the two must be changed together.
constexpr auto add_custom_arguments = arguments("add_custom_rule", "model", "field", "callable",
                                                Parameter{"error_message", "\"custom validation failed\""});
PyObject* layer_add_custom_rule(Receiver<ValidationLayerClass>& self, const CallArgs& call) {
    PyObject* a[4] = {};
    if (!extract_arguments(add_custom_arguments, call, a)) return nullptr;
    auto model = str_argument(a[0], "model");
    if (!model) return nullptr;
    auto field = str_argument(a[1], "field");
    if (!field) return nullptr;
    std::string message(tarnwell::kDefaultCustomRuleMessage);
    if (a[3] != nullptr) {
        auto text = str_argument(a[3], "error_message");
        if (!text) return nullptr;
        message = std::move(*text);
    }
    // The rule keeps the callable; it runs on the validating thread, which
    // holds the interpreter lock.
    auto callable = std::make_shared<PyRef>(PyRef::borrow(a[2]));
    // The shared pointer is captured by value, so copies of this lambda share one Python reference
    // to the callable.
    tarnwell::CustomCallable call_it = [callable](const core::Value& value) -> tarnwell::CustomAnswer {
        PyRef arg = PyRef::steal(value_to_py(value));
        if (!arg) throw std::runtime_error(pending_exception_text());
        PyRef result = PyRef::steal(PyObject_CallOneArg(callable->get(), arg.get()));
        // The exception raised by the callable crosses the native code as a C++ exception carrying
        // its text; the Python error is cleared on the way, so none stays pending.
        if (!result) throw std::runtime_error(pending_exception_text());
        // True and False are singletons, so comparing the pointer is enough.
        if (PyBool_Check(result.get())) return {result.get() == Py_True, ""};
        // A numpy bool is not a subclass of Python's bool and fails the check above, so it is
        // recognised separately and its truth value asked for.
        if (is_numpy_bool(result.get())) {
            const int truth = PyObject_IsTrue(result.get());
            if (truth < 0) throw std::runtime_error(pending_exception_text());
            return {truth == 1, ""};
        }
        // Other results are not judged by truthiness: a returned 1 gives no verdict, only the type
        // name "int".
        const char* name = Py_TYPE(result.get())->tp_name;
        return {std::nullopt, name ? name : ""};
    };
    // The field name is copied here, not moved, because add_rule needs it again below.
    auto check = std::make_shared<const tarnwell::CustomCheck>(
        tarnwell::make_custom_rule_check(*field, std::move(message), std::move(call_it)));
    tarnwell::ValidationLayer* layer = self.exclusive();
    if (layer == nullptr) return nullptr;
    layer->add_rule(*model, *field, FieldRule{FieldRule::Custom{"custom", std::move(check)}});
    Py_RETURN_NONE;
}

constexpr auto validate_arguments = arguments("validate", "model", "data");
PyObject* layer_validate(const tarnwell::ValidationLayer& layer, const CallArgs& call) {
    PyObject* a[2] = {};
    if (!extract_arguments(validate_arguments, call, a)) return nullptr;
    auto model = str_argument(a[0], "model");
    if (!model) return nullptr;
    // Subclasses of dict pass. A list raises TypeError, since a wrong container is a misuse of the
    // call and not invalid data.
    if (!PyDict_Check(a[1])) {
        PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'dict'", Py_TYPE(a[1])->tp_name);
        return note_argument("data");
    }
    auto data = py_dict_to_value_map(a[1]);
    if (!data) return note_argument("data");
    auto checked = layer.validate(*model, *data);
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    // Success gives an empty list, so a caller can test the result for emptiness.
    if (checked) return list.release();
    for (const auto& e : checked.error()) {
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict) return nullptr;
        // The pairs hold pointers, so no text is copied to build the list, and all three have the
        // same type, as a braced list in a range for requires.
        for (auto [key, text] : {std::pair{"field", &e.field}, std::pair{"rule", &e.rule}, std::pair{"message", &e.message}}) {
            PyRef item = PyRef::steal(text_to_py(*text));
            // PyDict_SetItemString takes its own reference, so the item's is still released at the
            // end of each pass. A failure drops the unfinished dict and list together.
            if (!item || PyDict_SetItemString(dict.get(), key, item.get()) != 0) return nullptr;
        }
        if (PyList_Append(list.get(), dict.get()) != 0) return nullptr;
    }
    return list.release();
}

constexpr auto has_rules_arguments = arguments("has_rules", "model");
PyObject* layer_has_rules(const tarnwell::ValidationLayer& layer, const CallArgs& call) {
    auto model = str_argument(has_rules_arguments, call);
    if (!model) return nullptr;
    return PyBool_FromLong(layer.has_rules(*model));
}
constexpr auto rule_count_arguments = arguments("rule_count", "model");
PyObject* layer_rule_count(const tarnwell::ValidationLayer& layer, const CallArgs& call) {
    auto model = str_argument(rule_count_arguments, call);
    if (!model) return nullptr;
    return PyLong_FromSize_t(layer.rule_count(*model));
}
// The text is fixed and shows neither models nor rules.
PyObject* layer_repr(const tarnwell::ValidationLayer&) { return text_to_py("ValidationLayer()"); }

const ClassItem layer_items[] = {
    ValidationLayerClass::method<&layer_add_rule>(add_rule_arguments, "Add a rule for a field of a model."),
    ValidationLayerClass::method<&layer_add_custom_rule>(add_custom_arguments,
                                                         "Add a check by a callable returning True or False."),
    ValidationLayerClass::method<&layer_validate>(validate_arguments, "Every failure of the model's rules, as dicts."),
    ValidationLayerClass::method<&layer_has_rules>(has_rules_arguments, "Whether the model has any rule."),
    ValidationLayerClass::method<&layer_rule_count>(rule_count_arguments, "The number of rules of the model."),
};
const PyType_Slot layer_slots[] = {
    ValidationLayerClass::constructor<&layer_new>(),
    ValidationLayerClass::unary_slot<Py_tp_repr, &layer_repr>(),
};

}  // namespace

// Defined after the two tables because it refers to them. Unlike the validator classes, this one
// is not marked immutable, as its add methods change the layer.
const ClassSpec ValidationLayerClass::spec = ValidationLayerClass::make_spec({
    .name = "ValidationLayer",
    .doc = "Field rules per model, checked before a write.",
    .constructor_arguments = layer_new_arguments,
    .items = {layer_items, layer_slots},
});

namespace {
const NamedClass kValidationLayerClasses[] = {
    {"ValidationLayer", &add_class<ValidationLayerClass>},
};
}  // namespace
// The span points into an array with static storage, so it stays valid after the return.
std::span<const NamedClass> validation_layer_classes() { return kValidationLayerClasses; }

}  // namespace vantiro::py::tarnwell_py
