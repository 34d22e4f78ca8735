// TarnWellInspector: the live schema and data behind a TarnWell object, read
// at run time through five static methods (tables, indexes, row_count,
// sample, table_info). Each runs one inspector operation on the TarnWell
// object's own runtime with the interpreter lock released; nothing is kept
// between calls. A refused table name is reported by its fingerprint only
// and nothing is sent for it.
#include <Python.h>

#include "python/convert/value.hpp"
#include "python/core/arguments.hpp"
#include "python/plumbing/class_def.hpp"
#include "python/plumbing/registration.hpp"
#include "python/tarnwell/engine_argument.hpp"
#include "python/tarnwell/engine_run.hpp"
#include "python/tarnwell/list_to_py.hpp"
#include "python/tarnwell/schema_records.hpp"
#include "python/tarnwell/support.hpp"
#include "python/tarnwell/tarnwell_areas.hpp"
#include "tarnwell/schema/inspector.hpp"

namespace vantiro::py::tarnwell_py {

namespace {

// Gives a new reference, like the other converters here, so that its result can be handed to
// set_item in the same way as theirs.
PyObject* bool_to_py(bool flag) { return PyBool_FromLong(flag ? 1 : 0); }

// The conditions are joined by ||, so each value is made only once the one before it is stored,
// and the first failure stops the rest. The dict is owned by PyRef until release, so a failed
// return also frees the half-filled dict. A converter that fails passes nullptr on, and the chain
// relies on set_item to report that as a failure.
PyObject* column_to_py(const tarnwell::ColumnInfo& c) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict || !set_item(dict.get(), "name", text_to_py(c.name)) ||
        !set_item(dict.get(), "data_type", text_to_py(c.data_type)) ||
        !set_item(dict.get(), "is_nullable", bool_to_py(c.is_nullable)) ||
        !set_item(dict.get(), "is_primary_key", bool_to_py(c.is_primary_key)) ||
        !set_item(dict.get(), "default_value", optional_text_to_py(c.default_value))) {
        return nullptr;
    }
    // Hands the one reference to the caller; without release the PyRef would free the finished
    // dict on return.
    return dict.release();
}

// Built like column_to_py, with the index's column names as a list of their own inside the dict,
// so an index over two columns is still one record.
PyObject* index_to_py(const tarnwell::IndexInfo& i) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict || !set_item(dict.get(), "name", text_to_py(i.name)) || !set_item(dict.get(), "table", text_to_py(i.table)) ||
        !set_item(dict.get(), "columns", texts_to_py(i.columns)) ||
        !set_item(dict.get(), "is_unique", bool_to_py(i.is_unique))) {
        return nullptr;
    }
    return dict.release();
}

PyObject* table_info_to_py(const tarnwell::TableInfo& info) {
    PyRef dict = PyRef::steal(PyDict_New());
    // The test asks whether a count is present, not whether it is non-zero: an empty table shows
    // 0, and only a missing count shows None.
    PyObject* count = info.row_count ? PyLong_FromLongLong(*info.row_count) : Py_NewRef(Py_None);
    if (!dict || !set_item(dict.get(), "name", text_to_py(info.name)) ||
        !set_item(dict.get(), "columns", columns_to_py(info.columns)) || !set_item(dict.get(), "row_count", count)) {
        return nullptr;
    }
    return dict.release();
}

// The inspector keeps no state: the class has no instances.
struct InspectorValue {};
struct TarnWellInspectorClass : ClassDef<TarnWellInspectorClass, InspectorValue> {
    static const ClassSpec spec;
};

constexpr auto tables_arguments = arguments("tables", "tarnwell");
// Needs only the TarnWell object, hence the false and the single slot in args. The steps are
// shared by all five methods: bind the target, start the operation, wait for it in run_on_engine,
// then convert the result.
PyObject* inspector_tables(const CallArgs& call) {
    PyObject* args[1] = {};
    TableTarget t;
    if (!bind_table_target(tables_arguments, call, args, false, t)) return nullptr;
    auto out = run_on_engine(*t.tarnwell.runtime, t.tarnwell.engine, tarnwell::TarnWellInspector::tables(t.tarnwell.engine));
    // Empty means that the run failed with a Python error already set. An error of the operation
    // itself sits one layer deeper and is raised on the next line with a prefix naming the method.
    if (!out) return nullptr;
    if (!*out) return raise_prefixed("inspector tables failed: ", out->error());
    return texts_to_py(**out);
}

constexpr auto indexes_arguments = arguments("indexes", "tarnwell", "table");
PyObject* inspector_indexes(const CallArgs& call) {
    PyObject* args[2] = {};
    TableTarget t;
    if (!bind_table_target(indexes_arguments, call, args, true, t)) return nullptr;
    // The runtime and the engine both come from the bound object, and t stays alive on this stack
    // frame until the run is over. Only t.table is moved from, and nothing reads it afterwards.
    auto out = run_on_engine(*t.tarnwell.runtime, t.tarnwell.engine,
                             tarnwell::TarnWellInspector::indexes(t.tarnwell.engine, std::move(t.table)));
    if (!out) return nullptr;
    if (!*out) return raise_prefixed("inspector indexes failed: ", out->error());
    return indexes_to_py(**out);
}

constexpr auto row_count_arguments = arguments("row_count", "tarnwell", "table");
PyObject* inspector_row_count(const CallArgs& call) {
    PyObject* args[2] = {};
    TableTarget t;
    if (!bind_table_target(row_count_arguments, call, args, true, t)) return nullptr;
    auto out = run_on_engine(*t.tarnwell.runtime, t.tarnwell.engine,
                             tarnwell::TarnWellInspector::row_count(t.tarnwell.engine, std::move(t.table)));
    if (!out) return nullptr;
    if (!*out) return raise_prefixed("inspector row_count failed: ", out->error());
    // The count is a plain integer and needs no cleanup; PyLong_FromLongLong itself returns
    // nullptr with the error set if it fails.
    return PyLong_FromLongLong(**out);
}

constexpr auto sample_arguments = arguments("sample", "tarnwell", "table", Parameter{"limit", "10"});
PyObject* inspector_sample(const CallArgs& call) {
    PyObject* args[3] = {};
    TableTarget t;
    if (!bind_table_target(sample_arguments, call, args, true, t)) return nullptr;
    // Repeats the default that sample_arguments states as text. The text does not fill args, so
    // the two must be changed together.
    std::uint64_t limit = 10;
    // Only a left-out limit keeps the default. An explicit None is not nullptr, so it goes to
    // u64_argument like any other value, unlike ttl_secs of the cache, where None means absent.
    if (args[2] != nullptr) {
        auto given = u64_argument(args[2], "limit");
        if (!given) return nullptr;
        limit = *given;
    }
    // The limit is passed on as given, with no upper bound and no special case for 0 in this
    // method.
    auto out = run_on_engine(*t.tarnwell.runtime, t.tarnwell.engine,
                             tarnwell::TarnWellInspector::sample(t.tarnwell.engine, std::move(t.table), limit));
    if (!out) return nullptr;
    if (!*out) return raise_prefixed("inspector sample failed: ", out->error());
    // Each row becomes a dict of its own, so the result is a list of dicts and not a table with
    // shared headings.
    return list_to_py(**out, [](const core::ValueMap& row) { return value_map_to_py_dict(row); });
}

constexpr auto table_info_arguments = arguments("table_info", "tarnwell", "table");
PyObject* inspector_table_info(const CallArgs& call) {
    PyObject* args[2] = {};
    TableTarget t;
    if (!bind_table_target(table_info_arguments, call, args, true, t)) return nullptr;
    auto out = run_on_engine(*t.tarnwell.runtime, t.tarnwell.engine,
                             tarnwell::TarnWellInspector::table_info(t.tarnwell.engine, std::move(t.table)));
    if (!out) return nullptr;
    if (!*out) return raise_prefixed("inspector table_info failed: ", out->error());
    // The one method that returns a single dict; its columns entry is the same list of dicts that
    // the cache's get_columns gives, since both go through columns_to_py.
    return table_info_to_py(**out);
}

const ClassItem inspector_items[] = {
    TarnWellInspectorClass::static_method<&inspector_tables>(tables_arguments,
                                                             "List all user-created table names in the database."),
    TarnWellInspectorClass::static_method<&inspector_indexes>(indexes_arguments, "List indexes for a specific table."),
    TarnWellInspectorClass::static_method<&inspector_row_count>(row_count_arguments,
                                                                "Get the number of rows in a table."),
    TarnWellInspectorClass::static_method<&inspector_sample>(sample_arguments, "Get a sample of rows from a table."),
    TarnWellInspectorClass::static_method<&inspector_table_info>(table_info_arguments,
                                                                 "Get detailed metadata for a specific table."),
};

}  // namespace

// These two stand outside the unnamed namespace because schema_records.hpp declares them and the
// schema cache calls them. The converters for a single record stay private to this file, so a key
// changed there changes in the inspector and the cache alike.
PyObject* columns_to_py(const std::vector<tarnwell::ColumnInfo>& columns) { return list_to_py(columns, &column_to_py); }
PyObject* indexes_to_py(const std::vector<tarnwell::IndexInfo>& indexes) { return list_to_py(indexes, &index_to_py); }

// The slot list is empty, so no constructor is given; what the class offers is its static methods.
const ClassSpec TarnWellInspectorClass::spec = TarnWellInspectorClass::make_spec({
    .name = "TarnWellInspector",
    .doc = "Runtime schema and data inspector for TarnWell databases.\n\n"
           "All methods are static: call them on the class with a TarnWell object; no instance is needed.",
    .immutable = true,
    .items = {inspector_items, {}},
});

const NamedClass kSchemaInspectorClasses[] = {
    {"TarnWellInspector", &add_class<TarnWellInspectorClass>},
};
std::span<const NamedClass> schema_inspector_classes() { return kSchemaInspectorClasses; }

}  // namespace vantiro::py::tarnwell_py
