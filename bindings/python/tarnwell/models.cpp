// Model definitions from Python: ModelDefinition (built in place, then
// registered as a copy), the read-only FieldDef snapshots it hands out and
// FieldType, the column kind of a field. Every builder method checks all its
// arguments before it touches the definition, so a refused call leaves it as
// it was.
#include "python/tarnwell/models.hpp"

#include <fmt/format.h>

#include "python/convert/value.hpp"
#include "python/core/arguments.hpp"
#include "python/plumbing/registration.hpp"
#include "python/tarnwell/classification.hpp"
#include "python/tarnwell/support.hpp"
#include "python/tarnwell/tarnwell_areas.hpp"
#include "tarnwell/sql_text.hpp"

namespace vantiro::py::tarnwell_py {
namespace {

using tarnwell::FieldDef;
using tarnwell::FieldKind;
using tarnwell::FieldType;
using tarnwell::ModelDefinition;
using tarnwell::TarnWellError;
using tarnwell::TarnWellErrorKind;

// Its spec, like that of FieldDefClass, is defined after the tables at the end of the file.
// ModelDefinitionClass is not declared here; it is used from here on and gets its spec in the same
// place.
struct FieldTypeClass : ClassDef<FieldTypeClass, FieldType> {
    static const ClassSpec spec;
};
struct FieldDefClass : ClassDef<FieldDefClass, FieldDef> {
    static const ClassSpec spec;
};

// Wording for the error message only. The check itself is in valid_identifier, so a change to the
// limit or the pattern has to be made in both.
constexpr const char* kIdentifierRule = "must match [a-zA-Z_][a-zA-Z0-9_]* and be <= 63 chars";

// The length is counted in bytes: 63 is accepted, 64 is refused. The length test comes first, so
// an overlong name is turned down without being scanned.
bool valid_identifier(std::string_view name) { return name.size() <= 63 && tarnwell::is_valid_sql_identifier(name); }

// The refused name itself is not put into the message; only its fingerprint is, followed by the
// rule. `what` opens the sentence, so "field" gives "field name must be a valid SQL identifier
// (...)".
TarnWellError identifier_error(std::string_view what, std::string_view name) {
    return TarnWellError::make(TarnWellErrorKind::InvalidIdentifier,
                               fmt::format("{} name must be a valid SQL identifier ({}, {})", what,
                                           tarnwell::identifier_fingerprint(name), kIdentifierRule));
}

// --- FieldType ---------------------------------------------------------------------

std::string_view lower_kind_name(FieldKind kind) {
    // Indexed by the numeric value of FieldKind, so the order must follow the enumerators exactly
    // and a new kind needs its name at the same position. The lookup has no range check: with ten
    // names, the valid indexes are 0 to 9.
    static constexpr std::string_view names[] = {"integer", "float", "text",       "boolean", "timestamp",
                                                 "json",    "uuid",  "provenance", "vector",  "bit_string"};
    return names[static_cast<std::size_t>(kind)];
}

// The kind is a template argument because the factories are registered as plain functions: each
// kind gets its own instantiation and needs no argument at run time.
template <FieldKind K>
PyObject* make_field_type(const CallArgs& call) {
    // Keywords arrive as a tuple of names beside the positional count, and that tuple may be null
    // or empty when there are none. Both counts must be zero, so integer(1) and integer(x=1) are
    // refused alike.
    if (call.nargs != 0 || (call.kwnames != nullptr && PyTuple_GET_SIZE(call.kwnames) != 0)) {
        return raise_error(PyExc_TypeError, fmt::format("{}() takes no arguments", lower_kind_name(K)));
    }
    return FieldTypeClass::wrap(FieldType(K));
}

PyObject* field_type_repr(const FieldType& v) { return text_to_py(fmt::format("FieldType.{}", lower_kind_name(v.kind()))); }

// float and real share one instantiation, so both yield the Float kind and print as
// FieldType.float. Provenance, vector and bit_string have names in lower_kind_name but no factory
// in this table.
const ClassItem field_type_items[] = {
    FieldTypeClass::static_method<&make_field_type<FieldKind::Integer>>(ArgumentSpec{"integer", {}}, "64-bit integer column."),
    FieldTypeClass::static_method<&make_field_type<FieldKind::Float>>(ArgumentSpec{"float", {}}, "Double-precision column."),
    FieldTypeClass::static_method<&make_field_type<FieldKind::Float>>(ArgumentSpec{"real", {}}, "The same as float()."),
    FieldTypeClass::static_method<&make_field_type<FieldKind::Text>>(ArgumentSpec{"text", {}}, "Text column."),
    FieldTypeClass::static_method<&make_field_type<FieldKind::Boolean>>(ArgumentSpec{"boolean", {}}, "Boolean column."),
    FieldTypeClass::static_method<&make_field_type<FieldKind::Timestamp>>(ArgumentSpec{"timestamp", {}},
                                                                          "Timestamp column."),
    FieldTypeClass::static_method<&make_field_type<FieldKind::Json>>(ArgumentSpec{"json", {}}, "JSON column."),
    FieldTypeClass::static_method<&make_field_type<FieldKind::Uuid>>(ArgumentSpec{"uuid", {}}, "UUID column."),
};
// One function serves repr() and str(), so a type reads the same in a message as in the
// interactive interpreter, for instance FieldType.integer.
const PyType_Slot field_type_slots[] = {
    FieldTypeClass::unary_slot<Py_tp_repr, &field_type_repr>(),
    FieldTypeClass::unary_slot<Py_tp_str, &field_type_repr>(),
};

// --- FieldDef ----------------------------------------------------------------------------

PyObject* field_name(const FieldDef& f) { return text_to_py(f.name); }
PyObject* field_type_of(const FieldDef& f) { return FieldTypeClass::wrap(f.field_type); }
// The member to read is a template argument, so this one body serves all eight boolean getters in
// field_def_items. A further flag needs a table entry and no new function.
template <bool FieldDef::*Flag>
PyObject* field_flag(const FieldDef& f) {
    return PyBool_FromLong(f.*Flag);
}
// Gives None without a foreign key, otherwise a dict with the keys table and column. This differs
// from the input side, where field() expects a (table, column) tuple, so the value read here
// cannot be passed back unchanged.
PyObject* field_references(const FieldDef& f) {
    if (!f.references) Py_RETURN_NONE;
    PyRef dict = PyRef::steal(PyDict_New());
    PyRef table = PyRef::steal(text_to_py(f.references->table));
    PyRef column = PyRef::steal(text_to_py(f.references->column));
    // PyDict_SetItemString adds its own reference to the value and leaves the caller's alone. That
    // is why both strings sit in a PyRef, which drops the extra reference on success and on
    // failure.
    if (!dict || !table || !column || PyDict_SetItemString(dict.get(), "table", table.get()) != 0 ||
        PyDict_SetItemString(dict.get(), "column", column.get()) != 0) {
        return nullptr;
    }
    return dict.release();
}
// The type is shown through FieldType::debug() in quotes, not through lower_kind_name, so this
// text need not match what repr() of the field_type attribute gives.
PyObject* field_def_repr(const FieldDef& f) {
    return text_to_py(fmt::format("FieldDef(name={}, type={}, pk={})", quoted(f.name), quoted(f.field_type.debug()),
                                  f.is_primary_key ? "true" : "false"));
}

// Masking, classification and the default value are stored by model_field but have no getter here,
// so Python cannot read them back from a snapshot.
const ClassItem field_def_items[] = {
    FieldDefClass::getter<&field_name>("name", nullptr),
    FieldDefClass::getter<&field_type_of>("field_type", nullptr),
    FieldDefClass::getter<&field_flag<&FieldDef::is_primary_key>>("is_primary_key", nullptr),
    FieldDefClass::getter<&field_flag<&FieldDef::is_nullable>>("is_nullable", nullptr),
    FieldDefClass::getter<&field_flag<&FieldDef::is_required>>("is_required", nullptr),
    FieldDefClass::getter<&field_flag<&FieldDef::is_soft_delete>>("is_soft_delete", nullptr),
    FieldDefClass::getter<&field_flag<&FieldDef::is_auto_managed>>("is_auto_managed", nullptr),
    FieldDefClass::getter<&field_flag<&FieldDef::is_unique>>("is_unique", nullptr),
    FieldDefClass::getter<&field_flag<&FieldDef::is_indexed>>("is_indexed", nullptr),
    FieldDefClass::getter<&field_flag<&FieldDef::allows_query_reference>>("allows_query_reference", nullptr),
    FieldDefClass::getter<&field_references>("references", nullptr),
};
const PyType_Slot field_def_slots[] = {
    FieldDefClass::unary_slot<Py_tp_repr, &field_def_repr>(),
};

// --- ModelDefinition ----------------------------------------------------------------------

constexpr auto model_new_arguments = arguments("ModelDefinition", "name", "table");
// Both arguments are converted to strings before either is judged, so a wrong type is reported
// ahead of a bad name. If the table is invalid and the name is empty, the table error is the one
// raised.
std::optional<ModelDefinition> model_new(const CallArgs& call) {
    PyObject* args[2] = {};
    if (!extract_arguments(model_new_arguments, call, args)) return std::nullopt;
    auto name = str_argument(args[0], "name");
    if (!name) return std::nullopt;
    auto table = str_argument(args[1], "table");
    if (!table) return std::nullopt;
    // The table first: a definition never holds a table that cannot be quoted.
    if (!valid_identifier(*table)) {
        // The comma discards the pointer that raise_error returns, since this function has to
        // return an empty optional. The Python error stays set and carries the message.
        return raise_error(PyExc_ValueError, identifier_error("table", *table).to_string()), std::nullopt;
    }
    // The model name only has to be non-empty. It is not held to the identifier rule that the
    // table name must pass.
    if (name->empty()) {
        return raise_error(PyExc_ValueError,
                           TarnWellError::make(TarnWellErrorKind::ModelDefinition, "model name must not be empty").to_string()),
               std::nullopt;
    }
    return ModelDefinition(std::move(*name), std::move(*table));
}

// The order fixes the indexes used in model_field: name is args[0], default_value args[6] and
// allow_query_reference args[12]. Inserting a parameter shifts the later ones, and the args array
// there has to grow with it. The default texts do not supply values; the initial values of the
// locals in model_field do.
constexpr auto field_arguments = arguments(
    "field", "name", "field_type", Parameter{"primary_key", "False"}, Parameter{"nullable", "False"},
    Parameter{"required", "False"}, Parameter{"soft_delete", "False"}, Parameter{"default_value", "None"},
    Parameter{"unique", "False"}, Parameter{"index", "False"}, Parameter{"references", "None"},
    Parameter{"classification", "None"}, Parameter{"masking", "None"}, Parameter{"allow_query_reference", "False"});

// Returns true both for an absent reference and for a good one; `out` tells them apart. False
// means that a Python error is set. Nothing and None leave `out` empty, and ("users", "id")
// becomes a ForeignKey to column id of table users.
bool references_argument(PyObject* object, std::optional<tarnwell::ForeignKey>& out) {
    out.reset();
    if (object == nullptr || object == Py_None) return true;
    // Only a tuple or a subclass of it is accepted, so the list ["users", "id"] is refused. The
    // comma sequence sets the error, adds the argument's name and then yields false.
    if (!PyTuple_Check(object)) return raise_not_instance(object, "tuple"), note_argument("references"), false;
    if (PyTuple_GET_SIZE(object) != 2) {
        raise_error(PyExc_ValueError,
                    fmt::format("expected tuple of length 2, but got tuple of length {}", PyTuple_GET_SIZE(object)));
        return note_argument("references"), false;
    }
    // The tuple lends its items without a new reference, so there is nothing to release here. Both
    // strings are reported under "references", the only name the caller knows.
    auto table = str_argument(PyTuple_GET_ITEM(object, 0), "references");
    if (!table) return false;
    auto column = str_argument(PyTuple_GET_ITEM(object, 1), "references");
    if (!column) return false;
    out = tarnwell::ForeignKey{std::move(*table), std::move(*column)};
    return true;
}

// Works in two phases. Everything that can be refused is converted into locals first; only then is
// the definition obtained and a finished FieldDef appended. A new check belongs in the first
// phase, or a refused call could leave the model changed.
PyObject* model_field(Receiver<ModelDefinitionClass>& self, const CallArgs& call) {
    PyObject* args[13] = {};
    if (!extract_arguments(field_arguments, call, args)) return nullptr;
    auto name = str_argument(args[0], "name");
    if (!name) return nullptr;
    auto type = FieldTypeClass::copy_out(args[1]);
    if (!type) return note_argument("field_type");
    bool primary_key = false, nullable = false, required = false, soft_delete = false, unique = false, index = false,
         allow_reference = false;
    if (!flag_argument(args[2], "primary_key", primary_key) || !flag_argument(args[3], "nullable", nullable) ||
        !flag_argument(args[4], "required", required) || !flag_argument(args[5], "soft_delete", soft_delete)) {
        return nullptr;
    }
    // Only the borrowed pointer is kept at this point. Conversion waits until the other arguments
    // have passed, because a failed default is not an error while the others are.
    PyObject* default_object = args[6];
    if (!flag_argument(args[7], "unique", unique) || !flag_argument(args[8], "index", index)) return nullptr;
    std::optional<tarnwell::ForeignKey> references;
    if (!references_argument(args[9], references)) return nullptr;
    std::optional<tarnwell::DataClassification> classification;
    if (!optional_classification_argument(args[10], "classification", classification)) return nullptr;
    std::optional<tarnwell::MaskingStrategy> masking;
    if (!optional_masking_argument(args[11], "masking", masking)) return nullptr;
    if (!flag_argument(args[12], "allow_query_reference", allow_reference)) return nullptr;
    // Comes after all the type checks, so field("1x", None) complains about field_type and not
    // about the name.
    if (!valid_identifier(*name)) return raise_error(PyExc_ValueError, identifier_error("field", *name).to_string());

    // A default without a Value form is dropped, not refused.
    std::optional<core::Value> default_value;
    if (default_object != nullptr && default_object != Py_None) {
        default_value = py_to_value(default_object);
        // The error has to be cleared: returning None with an exception still set would make the
        // interpreter raise SystemError. The field is then added as if no default had been given.
        if (!default_value) PyErr_Clear();
    }
    // Requested once no argument can fail any more, and just before the first change. A null
    // result means exclusive access was not granted; the error is already set and the model is
    // untouched.
    ModelDefinition* model = self.exclusive();
    if (model == nullptr) return nullptr;
    FieldDef field(std::move(*name), std::move(*type));
    field.is_primary_key = primary_key;
    // required wins over nullable: with both set, the field is stored as not nullable.
    field.is_nullable = nullable && !required;
    // A primary key is required unless nullable was asked for. primary_key alone gives required
    // and not nullable; primary_key with nullable gives nullable and not required; neither flag
    // nor required gives false for both.
    field.is_required = required || (primary_key && !nullable);
    field.is_soft_delete = soft_delete;
    // field() has no parameter for this, so a field added by hand is never marked as managed.
    // Managed fields are the business of auto_timestamps.
    field.is_auto_managed = false;
    field.is_unique = unique;
    field.is_indexed = index;
    field.allows_query_reference = allow_reference;
    field.masking = masking;
    field.classification = classification;
    field.references = std::move(references);
    field.default_value = std::move(default_value);
    // Fields keep the order of the calls. The new one is not compared with those already present,
    // so two calls with the name "id" append two entries.
    model->fields.push_back(std::move(field));
    Py_RETURN_NONE;
}

constexpr auto soft_delete_arguments = arguments("soft_delete", Parameter{"enabled", "True"});
PyObject* model_soft_delete(Receiver<ModelDefinitionClass>& self, const CallArgs& call) {
    PyObject* args[1] = {};
    if (!extract_arguments(soft_delete_arguments, call, args)) return nullptr;
    bool enabled = true;
    // A null pointer means the argument was left out, and then `enabled` stays true. An explicit
    // None is not null: it goes to bool_argument like any other object.
    if (args[0] != nullptr) {
        auto given = bool_argument(args[0], "enabled");
        if (!given) return nullptr;
        enabled = *given;
    }
    ModelDefinition* model = self.exclusive();
    if (model == nullptr) return nullptr;
    model->soft_delete(enabled);
    Py_RETURN_NONE;
}

constexpr auto pg_type_mode_arguments = arguments("pg_type_mode", "mode");
PyObject* model_pg_type_mode(Receiver<ModelDefinitionClass>& self, const CallArgs& call) {
    // This overload reads the call and converts its single argument in one step, so no args array
    // is needed. An empty result means the error is already set.
    auto text = str_argument(pg_type_mode_arguments, call);
    if (!text) return nullptr;
    // The text is parsed before the model is touched, so an unknown mode leaves the previous one
    // in force.
    auto mode = parse_pg_type_mode(*text);
    if (!mode) return nullptr;
    ModelDefinition* model = self.exclusive();
    if (model == nullptr) return nullptr;
    model->pg_type_mode = std::move(*mode);
    Py_RETURN_NONE;
}

constexpr auto multi_tenant_on_arguments = arguments("multi_tenant_on", "column");
constexpr auto row_classified_on_arguments = arguments("row_classified_on", "column");
// One body for multi_tenant_on (true) and row_classified_on (false). The flag selects the argument
// specification, the wording of the error and the pair of members that is written.
template <bool Tenant>
PyObject* model_column_on(Receiver<ModelDefinitionClass>& self, const CallArgs& call) {
    auto column = str_argument(Tenant ? ArgumentSpec(multi_tenant_on_arguments) : ArgumentSpec(row_classified_on_arguments),
                               call);
    if (!column) return nullptr;
    if (!check_column_identifier(*column, Tenant ? "tenant column" : "row classification column")) return nullptr;
    ModelDefinition* model = self.exclusive();
    if (model == nullptr) return nullptr;
    // The column and its flag are set together, so naming a column also switches the feature on. A
    // second call replaces the column. No method here sets either flag back to false.
    if constexpr (Tenant) {
        model->tenant_column = std::move(*column);
        model->is_multi_tenant = true;
    } else {
        model->row_classification_column = std::move(*column);
        model->is_row_classified = true;
    }
    Py_RETURN_NONE;
}

// The methods without arguments take the definition itself and not a Receiver: they have nothing
// to convert or refuse before the change, so there is no moment at which to ask for exclusive
// access.
PyObject* model_auto_timestamps(ModelDefinition& model) {
    model.with_timestamps();
    Py_RETURN_NONE;
}
PyObject* model_multi_tenant(ModelDefinition& model) {
    // Sets the flag and leaves tenant_column alone. After multi_tenant_on("org_id"), a call to
    // multi_tenant() still keeps org_id. model_row_classified treats its own column the same way.
    model.is_multi_tenant = true;
    Py_RETURN_NONE;
}
PyObject* model_row_classified(ModelDefinition& model) {
    model.is_row_classified = true;
    Py_RETURN_NONE;
}
// Success is None and not True; a failed check is raised as an exception. Code that tests the
// return value for truth would therefore read success as failure.
PyObject* model_validate(const ModelDefinition& model) {
    auto checked = model.validate();
    if (!checked) return raise_prefixed("model validation failed: ", checked.error());
    Py_RETURN_NONE;
}

PyObject* model_name(const ModelDefinition& m) { return text_to_py(m.name); }
PyObject* model_table(const ModelDefinition& m) { return text_to_py(m.table_name); }
// Builds a new list of copies on each read. Appending to that list in Python adds no field to the
// model, and a list taken earlier does not show fields added later.
PyObject* model_fields(const ModelDefinition& m) {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const FieldDef& f : m.fields) {
        PyRef item = PyRef::steal(FieldDefClass::wrap(f));
        // PyList_Append takes its own reference, unlike PyList_SET_ITEM, so the PyRef must still
        // drop the one made by wrap. If either step fails, the unfinished list is released too.
        if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
    }
    return list.release();
}
PyObject* model_primary_key(const ModelDefinition& m) { return text_to_py(m.primary_key_column()); }
// Worked out from whether the model has a soft-delete column, not read from a stored flag as the
// getters for timestamps, tenancy and row classification do.
PyObject* model_has_soft_delete(const ModelDefinition& m) { return PyBool_FromLong(m.soft_delete_column().has_value()); }
PyObject* model_has_auto_timestamps(const ModelDefinition& m) { return PyBool_FromLong(m.has_auto_timestamps); }
PyObject* model_is_multi_tenant(const ModelDefinition& m) { return PyBool_FromLong(m.is_multi_tenant); }
// Asks the accessor and not the tenant_column member that multi_tenant_on writes. The row
// classification getter below does the same with its own accessor.
PyObject* model_tenant_column(const ModelDefinition& m) { return text_to_py(m.tenant_column_name()); }
PyObject* model_is_row_classified(const ModelDefinition& m) { return PyBool_FromLong(m.is_row_classified); }
PyObject* model_row_classification_column(const ModelDefinition& m) {
    return text_to_py(m.row_classification_column_name());
}
// Shows the number of fields and not their names, so the text stays short for wide tables: a model
// with three fields ends in fields=3).
PyObject* model_repr(const ModelDefinition& m) {
    return text_to_py(fmt::format("ModelDefinition(name={}, table={}, fields={})", quoted(m.name), quoted(m.table_name),
                                  m.fields.size()));
}

// The argument specifications are the same objects that the functions parse with, so the declared
// signature and the parsing cannot drift apart. The mode set by pg_type_mode has no getter here.
const ClassItem model_items[] = {
    ModelDefinitionClass::method<&model_field>(field_arguments, "Add a field to the model definition."),
    ModelDefinitionClass::method<&model_soft_delete>(soft_delete_arguments, "Enable model-level soft-delete."),
    ModelDefinitionClass::method<&model_pg_type_mode>(
        pg_type_mode_arguments, "Choose how timestamp, json and uuid columns render on PostgreSQL for this model."),
    ModelDefinitionClass::method<&model_column_on<true>>(
        multi_tenant_on_arguments, "Mark this model as tenant-isolated on an explicitly named column."),
    ModelDefinitionClass::method<&model_column_on<false>>(
        row_classified_on_arguments,
        "Mark this model's rows as carrying their own classification level, on an explicitly named column."),
    ModelDefinitionClass::method<&model_auto_timestamps>(
        "auto_timestamps", "Add the automatically managed timestamp fields created_at and updated_at."),
    ModelDefinitionClass::method<&model_multi_tenant>("multi_tenant",
                                                      "Mark this model as tenant-isolated on its tenant column."),
    ModelDefinitionClass::method<&model_row_classified>(
        "row_classified", "Mark this model's rows as carrying their own classification level."),
    ModelDefinitionClass::method<&model_validate>("validate", "Check the whole definition."),
    ModelDefinitionClass::getter<&model_name>("name", nullptr),
    ModelDefinitionClass::getter<&model_table>("table_name", nullptr),
    ModelDefinitionClass::getter<&model_fields>("fields", nullptr),
    ModelDefinitionClass::getter<&model_primary_key>("primary_key", nullptr),
    ModelDefinitionClass::getter<&model_has_soft_delete>("has_soft_delete", nullptr),
    ModelDefinitionClass::getter<&model_has_auto_timestamps>("has_auto_timestamps", nullptr),
    ModelDefinitionClass::getter<&model_is_multi_tenant>("is_multi_tenant", nullptr),
    ModelDefinitionClass::getter<&model_tenant_column>("tenant_column", nullptr),
    ModelDefinitionClass::getter<&model_is_row_classified>("is_row_classified", nullptr),
    ModelDefinitionClass::getter<&model_row_classification_column>("row_classification_column", nullptr),
};
const PyType_Slot model_slots[] = {
    ModelDefinitionClass::constructor<&model_new>(),
    ModelDefinitionClass::unary_slot<Py_tp_repr, &model_repr>(),
};

}  // namespace

const ClassSpec FieldTypeClass::spec = FieldTypeClass::make_spec({
    .name = "FieldType",
    .doc = "The column kind of a model field.",
    .immutable = true,
    .items = {field_type_items, field_type_slots},
});
const ClassSpec FieldDefClass::spec = FieldDefClass::make_spec({
    .name = "FieldDef",
    .doc = "A read-only snapshot of one field of a model definition.",
    .immutable = true,
    .items = {field_def_items, field_def_slots},
});
// Not marked immutable, unlike the two specs above, because the builder methods change the value
// in place. The constructor's arguments are given here as well as parsed in model_new, both from
// model_new_arguments.
const ClassSpec ModelDefinitionClass::spec = ModelDefinitionClass::make_spec({
    .name = "ModelDefinition",
    .doc = "A database model: a named table with typed fields.\n\n"
           "Fields are added in place with `field`; `validate()` checks the whole\n"
           "definition, and registration takes a copy of it.",
    .constructor_arguments = model_new_arguments,
    .items = {model_items, model_slots},
});

const NamedClass kModelClasses[] = {
    {"ModelDefinition", &add_class<ModelDefinitionClass>},
    {"FieldType", &add_class<FieldTypeClass>},
    {"FieldDef", &add_class<FieldDefClass>},
};
// Returns a view of the static table above, which outlives any caller. A class added to this file
// needs an entry there to be part of the result.
std::span<const NamedClass> model_classes() { return kModelClasses; }

}  // namespace vantiro::py::tarnwell_py
