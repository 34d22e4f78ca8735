// DataFabricEngine from Python: one object over a database engine and its
// outside REST sources. Every method takes a shared borrow, releases the
// interpreter lock and runs its operation on the object's own runtime; the
// engine's own lock keeps the operations of one object one at a time.
#include <Python.h>

#include <chrono>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "python/bridge/gil_bridge.hpp"
#include "python/convert/value.hpp"
#include "python/core/arguments.hpp"
#include "python/plumbing/registration.hpp"
#include "python/tarnwell/engine_open.hpp"
#include "python/tarnwell/engine_run.hpp"
#include "python/tarnwell/models.hpp"
#include "python/tarnwell/support.hpp"
#include "python/tarnwell/tarnwell_areas.hpp"
#include "tarnwell/fabric/data_fabric.hpp"
#include "tarnwell/fabric/rest_source.hpp"

namespace vantiro::py::tarnwell_py {
namespace {

namespace asio = boost::asio;
using tarnwell::DataFabricEngine;
using tarnwell::RestAuth;
using tarnwell::TarnWellError;

// The fabric is declared after the runtime, so it goes first when the object
// is released: closing its pools still finds the runtime running.
struct FabricValue {
    // Has to stay the first member: members are destroyed in reverse order, and fabric_new fills
    // the two by position.
    async::GuardedRuntime runtime;
    // Shared, because it is handed along with each operation, and connect_and_register keeps a
    // copy of its own for as long as it runs.
    std::shared_ptr<DataFabricEngine> fabric;
};
struct DataFabricEngineClass : ClassDef<DataFabricEngineClass, FabricValue> {
    static const ClassSpec spec;
};


// The result of an engine operation. The run helpers wrap it in an optional, so the methods below
// meet two layers: an empty optional for a Python error already set, and an inner error from the
// engine still to be raised.
template <class T>
using EngineResult = base::Result<T, TarnWellError>;

// --- construction ---------------------------------------------------------------------

constexpr auto fabric_new_arguments = arguments("DataFabricEngine", "database_url", Parameter{"auto_migrate", "True"},
                                                Parameter{"slow_query_threshold_ms", "1000"});
// Reads all arguments before it opens anything, so a bad threshold is reported without a
// connection attempt.
std::optional<FabricValue> fabric_new(const CallArgs& call) {
    PyObject* a[3] = {};
    if (!extract_arguments(fabric_new_arguments, call, a)) return std::nullopt;
    auto url = str_argument(a[0], "database_url");
    if (!url) return std::nullopt;
    bool auto_migrate = true;
    if (!flag_argument(a[1], "auto_migrate", auto_migrate, true)) return std::nullopt;
    std::uint64_t threshold_ms = 1000;
    // Tests for a missing argument only. An explicit None is passed on to the number reader and
    // does not select the default of 1000.
    if (a[2] != nullptr) {
        auto ms = u64_argument(a[2], "slow_query_threshold_ms");
        if (!ms) return std::nullopt;
        threshold_ms = *ms;
    }
    tarnwell::FabricOptions options;
    options.database_url = std::move(*url);
    options.auto_migrate = auto_migrate ? tarnwell::AutoMigrateMode::On : tarnwell::AutoMigrateMode::Off;
    // The largest number of milliseconds that still fits a signed 64-bit count of nanoseconds:
    // 9223372036854775807 / 1000000 gives 9223372036854.
    constexpr std::uint64_t kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000);
    // Compared before multiplying, because the signed product could overflow. 1000 ms becomes
    // 1000000000 ns, while 9223372036855 ms is over the limit and becomes the largest duration
    // instead.
    options.slow_query_threshold = threshold_ms > kMaxMs
                                       ? std::chrono::nanoseconds::max()
                                       : std::chrono::nanoseconds(static_cast<std::int64_t>(threshold_ms) * 1'000'000);
    // The callback moves options away, so they must not be used after this call. The helper
    // returns the runtime together with the engine that was opened on it.
    auto opened = open_on_own_runtime<DataFabricEngine>("DataFabricEngine connection failed: ",
                                                        [&] { return DataFabricEngine::open(std::move(options)); });
    if (!opened) return std::nullopt;
    return FabricValue{std::move(opened->runtime), std::move(opened->engine)};
}

// --- models and sources -------------------------------------------------------------------

constexpr auto register_model_arguments = arguments("register_model", "model");
// The model is copied out of the Python object first, so later changes to that object do not reach
// the engine through this call.
PyObject* fabric_register_model(const FabricValue& v, const CallArgs& call) {
    PyObject* arg = single_argument(register_model_arguments, call);
    if (arg == nullptr) return nullptr;
    auto model = ModelDefinitionClass::copy_out(arg);
    if (!model) return note_argument("model");
    auto done = run_on_engine(v.runtime, v.fabric, v.fabric->register_model(std::move(*model)));
    // No error is raised here: the empty optional means run_on_engine has already left one set,
    // and returning nullptr without a set error would be a fault in the eyes of Python. The same
    // test follows each run call in the methods below.
    if (!done) return nullptr;
    if (!*done) return raise_prefixed("register_model failed: ", done->error());
    Py_RETURN_NONE;
}

// A required text entry of the auth dict; nullopt with the error set.
std::optional<std::string> auth_entry(PyObject* auth, const std::string& type, const char* key) {
    // The reference is borrowed, so it must not be released. The dict keeps the value alive until
    // str_argument has copied its text.
    PyObject* value = PyDict_GetItemString(auth, key);  // borrowed
    if (value == nullptr) {
        // A pending error is passed on as it is, not replaced by the message about a missing
        // entry.
        if (PyErr_Occurred()) return std::nullopt;
        // For {"type": "bearer"} without a token this reads: REST source auth type 'bearer'
        // requires 'token'.
        raise_error(PyExc_ValueError, fmt::format("REST source auth type '{}' requires '{}'", type, key));
        return std::nullopt;
    }
    return str_argument(value, key);
}

// Turns the auth argument into a RestAuth; nullopt means that a Python error is set. The type text
// is compared exactly, so "Bearer" is refused as unknown. Keys that the chosen type does not use
// are not looked at.
std::optional<RestAuth> auth_from_py(PyObject* auth) {
    // A missing argument and None both mean no authentication. This test must come first, since a
    // missing argument is a null pointer that PyDict_Check cannot take.
    if (!given(auth)) return RestAuth::none();
    if (!PyDict_Check(auth)) {
        raise_error(PyExc_TypeError, fmt::format("auth must be a dict or None, not {}", Py_TYPE(auth)->tp_name));
        return std::nullopt;
    }
    PyObject* type_object = PyDict_GetItemString(auth, "type");
    if (type_object == nullptr) {
        // Reports the missing entry only when no other error is pending.
        if (!PyErr_Occurred()) {
            raise_error(PyExc_ValueError, "REST source auth dict is missing required 'type' (none/bearer/api_key/basic)");
        }
        return std::nullopt;
    }
    auto type = str_argument(type_object, "type");
    if (!type) return std::nullopt;
    if (*type == "none") return RestAuth::none();
    if (*type == "bearer") {
        auto token = auth_entry(auth, *type, "token");
        if (!token) return std::nullopt;
        return RestAuth::bearer(std::move(*token));
    }
    // The two types share one path because both need exactly two texts: header and key for
    // api_key, username and password for basic. The first is read before the second, so a basic
    // dict lacking both is reported for its username.
    if (*type == "api_key" || *type == "basic") {
        const bool api = *type == "api_key";
        auto first = auth_entry(auth, *type, api ? "header" : "username");
        if (!first) return std::nullopt;
        auto second = auth_entry(auth, *type, api ? "key" : "password");
        if (!second) return std::nullopt;
        // Both factories take two strings, so the compiler would not notice a swap; first and
        // second have to keep the order in which they were read.
        return api ? RestAuth::api_key(std::move(*first), std::move(*second))
                   : RestAuth::basic(std::move(*first), std::move(*second));
    }
    raise_error(PyExc_ValueError,
                fmt::format("unknown REST source auth type {}: expected none/bearer/api_key/basic", quoted(*type)));
    return std::nullopt;
}

// Connects the adapter (the step that applies the address checks and the
// time limit), then registers it: the failing step's context and error.
asio::awaitable<std::optional<std::pair<const char*, TarnWellError>>> connect_and_register(
    std::shared_ptr<DataFabricEngine> fabric, std::string name, std::shared_ptr<tarnwell::RestSourceAdapter> adapter) {
    // Comes before the registration so that a source whose connection fails is not added to the
    // engine. The parameters are taken by value, which keeps them alive in the coroutine while it
    // is suspended here.
    auto connected = co_await adapter->connect();
    if (!connected) co_return std::make_pair("REST source construction failed: ", std::move(connected).error());
    // The adapter may be moved only now, after connect has finished with it; from here the engine
    // takes over this reference.
    auto registered = co_await fabric->register_source(std::move(name), std::move(adapter));
    if (!registered) co_return std::make_pair("register_rest_source failed: ", std::move(registered).error());
    // An empty result stands for success, the reverse of the other operations, where the value is
    // the good case.
    co_return std::nullopt;
}

constexpr auto register_rest_source_arguments =
    arguments("register_rest_source", "name", "url", Parameter{"auth", "None"}, Parameter{"timeout_secs", "None"},
              Parameter{"allow_private_networks", "False"});
// Checks the arguments in signature order, then reads the contents of the auth dict, builds the
// adapter, and finally connects and registers it in one coroutine on the object's runtime.
PyObject* fabric_register_rest_source(const FabricValue& v, const CallArgs& call) {
    PyObject* a[5] = {};
    if (!extract_arguments(register_rest_source_arguments, call, a)) return nullptr;
    auto name = str_argument(a[0], "name");
    if (!name) return nullptr;
    auto url = str_argument(a[1], "url");
    if (!url) return nullptr;
    // An early check of the type alone, so that an auth of the wrong type is reported before a bad
    // timeout_secs or allow_private_networks. The entries inside are read later by auth_from_py.
    if (given(a[2]) && !PyDict_Check(a[2])) {
        return raise_error(PyExc_TypeError, fmt::format("auth must be a dict or None, not {}", Py_TYPE(a[2])->tp_name));
    }
    std::uint64_t timeout_secs = 30;
    // None is treated like a missing argument here and keeps the 30 seconds, in line with the None
    // default in the signature.
    if (given(a[3])) {
        auto secs = u64_argument(a[3], "timeout_secs");
        if (!secs) return nullptr;
        timeout_secs = *secs;
    }
    bool allow_private = false;
    // Here only a missing argument keeps the default; an explicit None goes to bool_argument.
    if (a[4] != nullptr) {
        auto flag = bool_argument(a[4], "allow_private_networks");
        if (!flag) return nullptr;
        allow_private = *flag;
    }
    // The auth descriptor is read before the URL is looked at.
    auto auth = auth_from_py(a[2]);
    if (!auth) return nullptr;
    tarnwell::RestSourceOptions options;
    // Copied, not moved, because the name is needed again for the registration below.
    options.name = *name;
    options.url = std::move(*url);
    options.auth = std::move(*auth);
    // The largest number of seconds whose milliseconds fit a signed 64-bit number:
    // 9223372036854775807 / 1000 gives 9223372036854775.
    constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
    // The comparison comes first to keep the multiplication from overflowing. 30 seconds become
    // 30000 ms; anything above the limit becomes the longest duration.
    options.timeout = timeout_secs > kMaxSecs ? std::chrono::milliseconds::max()
                                              : std::chrono::milliseconds(static_cast<std::int64_t>(timeout_secs) * 1000);
    options.allow_private_networks = allow_private;
    auto adapter = tarnwell::RestSourceAdapter::create(std::move(options));
    // Uses the same prefix as a failed connect, so a Python caller sees one kind of construction
    // error for both steps.
    if (!adapter) return raise_prefixed("REST source construction failed: ", adapter.error());
    auto failed = run_on_engine(v.runtime, v.fabric, connect_and_register(v.fabric, std::move(*name), std::move(*adapter)));
    if (!failed) return nullptr;
    // The test is turned round compared with the other methods: a filled inner optional is the
    // failure, and its pair gives the prefix and the error.
    if (*failed) return raise_prefixed((*failed)->first, (*failed)->second);
    Py_RETURN_NONE;
}

// The operation has no engine error of its own, so there is just the outer layer to test.
PyObject* fabric_source_names(const FabricValue& v) {
    auto names = run_on_engine(v.runtime, v.fabric, v.fabric->source_names());
    if (!names) return nullptr;
    return texts_to_py(*names);
}

constexpr auto fetch_source_arguments = arguments("fetch_source", "name", Parameter{"query", "None"});
// The query is handed to the engine as an optional text, and the fetched document is converted to
// Python objects after the run, when the interpreter lock is held again.
PyObject* fabric_fetch_source(const FabricValue& v, const CallArgs& call) {
    PyObject* a[2] = {};
    if (!extract_arguments(fetch_source_arguments, call, a)) return nullptr;
    auto name = str_argument(a[0], "name");
    if (!name) return nullptr;
    std::optional<std::string> query;
    if (!optional_str_argument(a[1], "query", query)) return nullptr;
    auto fetched = run_on_engine(v.runtime, v.fabric, v.fabric->fetch(std::move(*name), std::move(query)));
    if (!fetched) return nullptr;
    if (!*fetched) return raise_prefixed("fetch_source failed: ", fetched->error());
    return value_to_py((*fetched)->value);
}

// Serves both repr() and str(). It asks the engine on the runtime and does not read a stored
// field, so it can wait behind another operation on the same object and can fail with a Python
// error.
PyObject* fabric_repr(const FabricValue& v) {
    auto retention = run_on_engine(v.runtime, v.fabric, v.fabric->has_retention_policy());
    if (!retention) return nullptr;
    // No classification policy can be given to an engine built here.
    return text_to_py(fmt::format("DataFabricEngine(classification=false, retention={})", *retention ? "true" : "false"));
}

// --- record operations -------------------------------------------------------------------------

std::optional<core::ValueMap> data_argument(PyObject* object) {
    // Accepts dict and its subclasses; other mapping types are refused with a TypeError. The
    // conversion copies the entries into C++ values while the interpreter lock is held, before the
    // operation runs.
    if (!PyDict_Check(object)) {
        raise_error(PyExc_TypeError, fmt::format("data must be a dict, not {}", Py_TYPE(object)->tp_name));
        return std::nullopt;
    }
    return py_dict_to_value_map(object);
}

// The common end of the record methods. It resolves the two layers in order: an empty optional
// returns nullptr with the error already set, an engine error is raised with op as its label, and
// a value goes to convert. T is deduced from the result, so callers do not name it.
template <class T, class Convert>
PyObject* finish(const char* op, std::optional<EngineResult<T>> result, Convert convert) {
    if (!result) return nullptr;
    if (!*result) return raise_tarnwell_error(op, result->error());
    return convert(**result);
}

// The converter for operations that give back one row, used by create and update. It names the row
// type, so it can be passed to finish as a plain function.
PyObject* row_to_py(const tarnwell::RecordMap& row) { return value_map_to_py_dict(row); }

constexpr auto create_arguments = arguments("create", "model_name", "data");
// Record methods run through run_as_caller, while the model, source and policy methods use
// run_on_engine; a new record operation belongs on the first path. Both arguments are required, so
// their slots are used without a null test once extract_arguments has succeeded.
PyObject* fabric_create(const FabricValue& v, const CallArgs& call) {
    PyObject* a[2] = {};
    if (!extract_arguments(create_arguments, call, a)) return nullptr;
    auto model = str_argument(a[0], "model_name");
    if (!model) return nullptr;
    auto data = data_argument(a[1]);
    if (!data) return nullptr;
    return finish("create", run_as_caller(v.runtime, v.fabric, v.fabric->create(std::move(*model), std::move(*data))),
                  row_to_py);
}

constexpr auto read_arguments = arguments("read", "model_name", "id");
PyObject* fabric_read(const FabricValue& v, const CallArgs& call) {
    PyObject* a[2] = {};
    if (!extract_arguments(read_arguments, call, a)) return nullptr;
    auto model = str_argument(a[0], "model_name");
    if (!model) return nullptr;
    // The key may be of any Python type that py_to_value can convert; it is not limited to numbers
    // or text.
    auto id = py_to_value(a[1]);
    if (!id) return nullptr;
    return finish("read", run_as_caller(v.runtime, v.fabric, v.fabric->read(std::move(*model), std::move(*id))),
                  [](const std::optional<tarnwell::RecordMap>& row) -> PyObject* {
                      // A missing row is a normal outcome and gives None, so it must be told apart
                      // here from the error cases that finish has already dealt with.
                      if (!row) Py_RETURN_NONE;
                      return value_map_to_py_dict(*row);
                  });
}

constexpr auto update_arguments = arguments("update", "model_name", "id", "data");
// The arguments are converted in signature order, so with a bad id and a bad data the id is the
// one reported.
PyObject* fabric_update(const FabricValue& v, const CallArgs& call) {
    PyObject* a[3] = {};
    if (!extract_arguments(update_arguments, call, a)) return nullptr;
    auto model = str_argument(a[0], "model_name");
    if (!model) return nullptr;
    auto id = py_to_value(a[1]);
    if (!id) return nullptr;
    auto data = data_argument(a[2]);
    if (!data) return nullptr;
    return finish("update",
                  run_as_caller(v.runtime, v.fabric, v.fabric->update(std::move(*model), std::move(*id), std::move(*data))),
                  row_to_py);
}

constexpr auto delete_arguments = arguments("delete", "model_name", "id");
PyObject* fabric_delete(const FabricValue& v, const CallArgs& call) {
    PyObject* a[2] = {};
    if (!extract_arguments(delete_arguments, call, a)) return nullptr;
    auto model = str_argument(a[0], "model_name");
    if (!model) return nullptr;
    auto id = py_to_value(a[1]);
    if (!id) return nullptr;
    // The engine's method is called remove because delete is a reserved word in C++; the Python
    // name and the error label stay "delete".
    return finish("delete", run_as_caller(v.runtime, v.fabric, v.fabric->remove(std::move(*model), std::move(*id))),
                  [](bool deleted) { return PyBool_FromLong(deleted); });
}

constexpr auto list_arguments = arguments("list", "model_name", Parameter{"limit", "None"}, Parameter{"offset", "None"},
                                          Parameter{"order_by", "None"}, Parameter{"order_dir", "None"});
// Fills a ListOptions step by step. An argument that is left out or None leaves its field at the
// default of ListOptions, so this function sets no default limit or offset of its own.
PyObject* fabric_list(const FabricValue& v, const CallArgs& call) {
    PyObject* a[5] = {};
    if (!extract_arguments(list_arguments, call, a)) return nullptr;
    auto model = str_argument(a[0], "model_name");
    if (!model) return nullptr;
    tarnwell::ListOptions options;
    if (given(a[1])) {
        // Read as a signed number and passed on without a range check here, so the engine sees a
        // negative limit or offset as given.
        auto limit = i64_argument(a[1], "limit");
        if (!limit) return nullptr;
        options.limit = *limit;
    }
    if (given(a[2])) {
        auto offset = i64_argument(a[2], "offset");
        if (!offset) return nullptr;
        options.offset = *offset;
    }
    if (!optional_str_argument(a[3], "order_by", options.order_by)) return nullptr;
    std::optional<std::string> direction;
    if (!optional_str_argument(a[4], "order_dir", direction)) return nullptr;
    // Without a direction the field is left alone; with one it becomes one of two fixed words, so
    // the caller's own text does not reach the engine.
    if (direction) {
        std::string lowered = *direction;
        // Lowers the ASCII letters alone and does not depend on the locale: 'D' is 68, and 68 - 65
        // + 97 gives 100, which is 'd'. Other bytes are kept.
        for (char& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        // "DESC", "Desc" and "desc" give "DESC". Any other text, "descending" included, gives
        // "ASC" without an error.
        options.order_dir = lowered == "desc" ? "DESC" : "ASC";
    }
    return finish("list", run_as_caller(v.runtime, v.fabric, v.fabric->list(std::move(*model), std::move(options))),
                  [](const std::vector<tarnwell::RecordMap>& rows) { return records_to_py_list(rows); });
}

constexpr auto count_arguments = arguments("count", "model_name");
// With a single argument, str_argument reads it straight from the call, so no slot array is
// needed.
PyObject* fabric_count(const FabricValue& v, const CallArgs& call) {
    auto model = str_argument(count_arguments, call);
    if (!model) return nullptr;
    return finish("count", run_as_caller(v.runtime, v.fabric, v.fabric->count(std::move(*model))),
                  [](std::int64_t n) { return PyLong_FromLongLong(n); });
}

constexpr auto classify_field_arguments = arguments("classify_field", "model_name", "field_name");
// The answer comes from the engine without an engine error layer: the outer optional is for a
// Python error, and the inner one is empty when no classification was found, which becomes None.
PyObject* fabric_classify_field(const FabricValue& v, const CallArgs& call) {
    PyObject* a[2] = {};
    if (!extract_arguments(classify_field_arguments, call, a)) return nullptr;
    auto model = str_argument(a[0], "model_name");
    if (!model) return nullptr;
    auto field = str_argument(a[1], "field_name");
    if (!field) return nullptr;
    auto found = run_on_engine(v.runtime, v.fabric, v.fabric->classify_field(std::move(*model), std::move(*field)));
    if (!found) return nullptr;
    if (!*found) Py_RETURN_NONE;
    return text_to_py(tarnwell::data_classification_name(**found));
}

constexpr auto check_retention_arguments = arguments("check_retention", "field_name", "age_days");
PyObject* fabric_check_retention(const FabricValue& v, const CallArgs& call) {
    PyObject* a[2] = {};
    if (!extract_arguments(check_retention_arguments, call, a)) return nullptr;
    auto field = str_argument(a[0], "field_name");
    if (!field) return nullptr;
    // The age is an unsigned 32-bit number of days, so the range runs from 0 to 4294967295.
    auto age = u32_argument(a[1], "age_days");
    if (!age) return nullptr;
    auto action = run_on_engine(v.runtime, v.fabric, v.fabric->check_retention(std::move(*field), *age));
    if (!action) return nullptr;
    // No action is not an error: the method returns None, and otherwise the name of the action as
    // text.
    if (!*action) Py_RETURN_NONE;
    return text_to_py(tarnwell::retention_action_name(**action));
}

// Binds the functions above to their Python names. The arguments constants here are the ones the
// functions parse with, so a changed parameter needs a change in the constant and in the
// function's slot array, whose size must match the number of parameters.
const ClassItem fabric_items[] = {
    DataFabricEngineClass::method<&fabric_register_model>(
        register_model_arguments, "Register a model (a copy of it); with auto_migrate its table is created at once."),
    DataFabricEngineClass::method<&fabric_register_rest_source>(
        register_rest_source_arguments,
        "Register an outside REST endpoint as a named source.\n\n"
        "auth: None or a dict with \"type\" none, bearer (\"token\"), api_key (\"header\", \"key\") or basic\n"
        "(\"username\", \"password\"). timeout_secs limits each request (30 by default). Private, loopback\n"
        "and reserved addresses are refused unless allow_private_networks is True."),
    DataFabricEngineClass::method<&fabric_source_names>("source_names", "The registered source names, unsorted."),
    DataFabricEngineClass::method<&fabric_fetch_source>(
        fetch_source_arguments,
        "Fetch a source's JSON document through its circuit breaker; while the breaker is open the last\n"
        "value fetched successfully is returned when there is one."),
    DataFabricEngineClass::method<&fabric_create>(create_arguments,
                                                  "Insert a record of the model (data: dict) and return the stored row."),
    DataFabricEngineClass::method<&fabric_read>(read_arguments, "The row with primary key id, or None."),
    DataFabricEngineClass::method<&fabric_update>(update_arguments,
                                                  "Change the given columns of the row with primary key id; the row."),
    DataFabricEngineClass::method<&fabric_delete>(delete_arguments, "Delete the row with primary key id; True if one was."),
    DataFabricEngineClass::method<&fabric_list>(
        list_arguments, "The model's rows; order_dir \"desc\" (any case) sorts descending, anything else ascending."),
    DataFabricEngineClass::method<&fabric_count>(count_arguments, "The number of the model's rows."),
    DataFabricEngineClass::method<&fabric_classify_field>(
        classify_field_arguments, "The field's declared classification (\"PII\", \"Public\", ...) or None."),
    DataFabricEngineClass::method<&fabric_check_retention>(
        check_retention_arguments, "The retention action for the field at this age, or None without a retention policy."),
};
// str() is bound to the same function as repr(), so both give the same text and both run an
// operation on the engine.
const PyType_Slot fabric_slots[] = {
    DataFabricEngineClass::constructor<&fabric_new>(),
    DataFabricEngineClass::unary_slot<Py_tp_repr, &fabric_repr>(),
    DataFabricEngineClass::unary_slot<Py_tp_str, &fabric_repr>(),
};

}  // namespace

// Refers to fabric_items and fabric_slots, so it has to stay below them: objects in one source
// file are initialised in the order they are written.
const ClassSpec DataFabricEngineClass::spec = DataFabricEngineClass::make_spec({
    .name = "DataFabricEngine",
    .doc = "Unified Data Fabric engine combining TarnWell, Express, QueryEngine,\n"
           "classification, and retention into a single high-level entry point.\n\n"
           "Record operations on registered models run on the engine's database, timed and\n"
           "warned about when slower than slow_query_threshold_ms; outside REST sources are\n"
           "fetched by name through a circuit breaker per source.\n\n"
           "Example:\n"
           "    fabric = DataFabricEngine(\"sqlite::memory:\")\n"
           "    model = ModelDefinition(\"User\", \"users\")\n"
           "    ...\n"
           "    fabric.register_model(model)\n"
           "    fabric.create(\"User\", {\"name\": \"Ada\"})",
    .constructor_arguments = fabric_new_arguments,
    .immutable = true,
    .release_lock_released = true,
    .items = {fabric_items, fabric_slots},
});

// Each entry pairs a Python class name with the function that adds it; the name repeats the one in
// the spec above, so the two have to be changed together.
const NamedClass kFabricClasses[] = {
    {"DataFabricEngine", &add_class<DataFabricEngineClass>},
};
// Lets the module setup reach the class while everything else stays in the unnamed namespace. The
// array is static, so the returned span does not expire.
std::span<const NamedClass> fabric_classes() { return kFabricClasses; }

}  // namespace vantiro::py::tarnwell_py
