// TarnWellEngine and TarnWellEngineBuilder: one database connection with an
// optional validation layer, an optional classification policy and a query
// tracker with a slow-query threshold; the builder gathers the three
// settings without connecting, build() connects.
#include <Python.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/redact/url_mask.hpp"
#include "python/bridge/blocking_bridge.hpp"
#include "python/bridge/gil_bridge.hpp"
#include "python/core/arguments.hpp"
#include "python/plumbing/class_def.hpp"
#include "python/plumbing/registration.hpp"
#include "python/tarnwell/classification.hpp"
#include "python/tarnwell/engine_run.hpp"
#include "python/tarnwell/support.hpp"
#include "python/tarnwell/tarnwell_areas.hpp"
#include "tarnwell/schema/engine.hpp"

namespace vantiro::py::tarnwell_py {
namespace {

// What connect() works from, and also the value a TarnWellEngineBuilder instance holds. A null
// `validation` or `classification` means the engine gets no such layer; the builder fills each in
// on request.
struct EngineSettings {
    std::string url;
    std::shared_ptr<tarnwell::ValidationLayer> validation;
    std::shared_ptr<const tarnwell::ClassificationSettings> classification;
    // Applies whenever no threshold is given. The "1000" in engine_new_arguments is text for the
    // Python signature, so the two have to be changed together.
    std::uint64_t slow_ms = 1000;
};

// --- TarnWellEngine ---------------------------------------------------------------------------

struct DatabaseEngineValue {
    // Declared ahead of the engine so that it is destroyed after it: members go in reverse order,
    // and the connection can still use the runtime while it is torn down.
    async::GuardedRuntime runtime;
    std::shared_ptr<tarnwell::TarnWellEngine> engine;
};
struct TarnWellEngineClass : ClassDef<TarnWellEngineClass, DatabaseEngineValue> {
    static const ClassSpec spec;
};

// Connects on a runtime of the engine's own, the interpreter lock released.
std::optional<DatabaseEngineValue> connect(const EngineSettings& s) {
    // The runtime comes first because the connect operation below already runs on it.
    auto runtime = async::Runtime::create();
    if (!runtime) {
        raise_error(PyExc_RuntimeError,
                    fmt::format("failed to create the asynchronous runtime: {}", runtime.error().message));
        return std::nullopt;
    }
    async::GuardedRuntime guarded(std::move(*runtime));
    // The setting is unsigned and the chrono count is signed, so a value above INT64_MAX would
    // turn negative in the cast. 1500 stays 1500 ms, while 18446744073709551615 becomes
    // 9223372036854775807 ms.
    const auto threshold = std::chrono::milliseconds(
        static_cast<std::chrono::milliseconds::rep>(std::min<std::uint64_t>(s.slow_ms, INT64_MAX)));
    // The owner is null because no engine exists yet to be kept alive. The result has two layers:
    // an empty optional means the run itself failed with the Python error already set, and the
    // inner result carries the engine's own error.
    auto connected = run_on_engine(guarded, nullptr,
                                   tarnwell::TarnWellEngine::connect(s.url, threshold, s.validation, s.classification,
                                                                     tarnwell::ClassificationPolicy{}));
    if (!connected || !*connected) {
        if (connected) raise_prefixed("TarnWellEngine connection failed: ", connected->error());
        // Released by hand, without the interpreter lock, because stopping the runtime waits on
        // its workers. Left to the destructor of `guarded`, that would happen at the return with
        // the lock still held.
        run_with_lock_released([&] { guarded.release(); });
        return std::nullopt;
    }
    return DatabaseEngineValue{std::move(guarded),
                               std::make_shared<tarnwell::TarnWellEngine>(std::move(**connected))};
}

constexpr auto engine_new_arguments =
    arguments("TarnWellEngine", "database_url", Parameter{"slow_query_threshold_ms", "1000"});
// The direct constructor takes just the URL and the threshold, so both layers are passed to
// connect() as null. An engine with validation or classification comes from the builder.
std::optional<DatabaseEngineValue> engine_new(const CallArgs& call) {
    PyObject* a[2] = {};
    if (!extract_arguments(engine_new_arguments, call, a)) return std::nullopt;
    auto url = str_argument(a[0], "database_url");
    if (!url) return std::nullopt;
    EngineSettings s;
    s.url = std::move(*url);
    // A null slot is an omitted argument and leaves the default in place; anything the caller did
    // pass has to convert to an unsigned 64-bit number.
    if (a[1] != nullptr) {
        auto ms = u64_argument(a[1], "slow_query_threshold_ms");
        if (!ms) return std::nullopt;
        s.slow_ms = *ms;
    }
    return connect(s);
}

PyObject* engine_has_validation(const DatabaseEngineValue& v) {
    return PyBool_FromLong(v.engine->validation() != nullptr);
}
PyObject* engine_has_classification(const DatabaseEngineValue& v) {
    return PyBool_FromLong(v.engine->classification() != nullptr);
}
PyObject* engine_repr(const DatabaseEngineValue& v) {
    return text_to_py(fmt::format("TarnWellEngine(validation={}, classification={})",
                                  v.engine->validation() ? "true" : "false",
                                  v.engine->classification() ? "true" : "false"));
}

// --- TarnWellEngineBuilder --------------------------------------------------------------------

struct TarnWellEngineBuilderClass : ClassDef<TarnWellEngineBuilderClass, EngineSettings> {
    static const ClassSpec spec;
};

constexpr auto builder_arguments = arguments("builder", "database_url");
// Stores the URL and nothing more, so an unreachable database shows up at build(), not here.
PyObject* engine_builder(const CallArgs& call) {
    auto url = str_argument(builder_arguments, call);
    if (!url) return nullptr;
    EngineSettings s;
    s.url = std::move(*url);
    return TarnWellEngineBuilderClass::wrap(std::move(s));
}

// A null from exclusive() means the borrow was refused and the error is set. The new reference to
// the receiver is what makes calls chain. A second call replaces the builder's layer with another
// empty one.
PyObject* builder_enable_validation(Receiver<TarnWellEngineBuilderClass>& self) {
    EngineSettings* s = self.exclusive();
    if (s == nullptr) return nullptr;
    s->validation = std::make_shared<tarnwell::ValidationLayer>();
    return Py_NewRef(self.object());
}

constexpr auto enable_classification_arguments =
    arguments("enable_classification", Parameter{"mask_threshold", "None"}, Parameter{"audit_access", "False"});
PyObject* builder_enable_classification(Receiver<TarnWellEngineBuilderClass>& self, const CallArgs& call) {
    PyObject* a[2] = {};
    if (!extract_arguments(enable_classification_arguments, call, a)) return nullptr;
    // Stays empty when `mask_threshold` is omitted, which value_or below turns into Sensitive. A
    // bare enable_classification() therefore stores {Sensitive, false}.
    std::optional<tarnwell::DataClassification> threshold;
    if (!optional_classification_argument(a[0], "mask_threshold", threshold)) return nullptr;
    bool audit = false;
    if (a[1] != nullptr) {
        auto flag = bool_argument(a[1], "audit_access");
        if (!flag) return nullptr;
        audit = *flag;
    }
    // Borrowed after both arguments have been accepted, so a refused argument changes nothing and
    // no exclusive borrow is held during conversion.
    EngineSettings* s = self.exclusive();
    if (s == nullptr) return nullptr;
    s->classification = std::make_shared<const tarnwell::ClassificationSettings>(tarnwell::ClassificationSettings{
        threshold.value_or(tarnwell::DataClassification::Sensitive), audit});
    return Py_NewRef(self.object());
}

constexpr auto slow_arguments = arguments("slow_query_threshold_ms", "ms");
// The number is kept as given, zero and values above INT64_MAX included. The clamp happens in
// connect(), so the repr still shows the original figure.
PyObject* builder_slow(Receiver<TarnWellEngineBuilderClass>& self, const CallArgs& call) {
    PyObject* a[1] = {};
    if (!extract_arguments(slow_arguments, call, a)) return nullptr;
    auto ms = u64_argument(a[0], "ms");
    if (!ms) return nullptr;
    EngineSettings* s = self.exclusive();
    if (s == nullptr) return nullptr;
    s->slow_ms = *ms;
    return Py_NewRef(self.object());
}

// Reads the settings without consuming them, so one builder can build several times. Each engine
// gets its own runtime and connection, but all are handed the same validation and classification
// objects held by the builder.
PyObject* builder_build(const EngineSettings& s) {
    auto engine = connect(s);
    if (!engine) return nullptr;
    return TarnWellEngineClass::wrap(std::move(*engine));
}

// The URL is masked since it can carry a password and a repr easily ends up in logs or tracebacks.
PyObject* builder_repr(const EngineSettings& s) {
    return text_to_py(fmt::format("TarnWellEngineBuilder(url='{}', validation={}, classification={}, slow_ms={})",
                                  redact::mask_db_url_text(s.url), s.validation ? "true" : "false",
                                  s.classification ? "true" : "false", s.slow_ms));
}

const ClassItem engine_items[] = {
    TarnWellEngineClass::static_method<&engine_builder>(builder_arguments,
                                                        "A builder of an engine for the URL; does not connect."),
    TarnWellEngineClass::getter<&engine_has_validation>("has_validation", nullptr),
    TarnWellEngineClass::getter<&engine_has_classification>("has_classification", nullptr),
};
const PyType_Slot engine_slots[] = {
    TarnWellEngineClass::constructor<&engine_new>(),
    TarnWellEngineClass::unary_slot<Py_tp_repr, &engine_repr>(),
};
const ClassItem builder_items[] = {
    TarnWellEngineBuilderClass::method<&builder_enable_validation>("enable_validation",
                                                                   "Give the engine a new empty ValidationLayer."),
    TarnWellEngineBuilderClass::method<&builder_enable_classification>(
        enable_classification_arguments, "Give the engine a classification policy (sensitive threshold by default)."),
    TarnWellEngineBuilderClass::method<&builder_slow>(slow_arguments, "Set the slow-query threshold in milliseconds."),
    TarnWellEngineBuilderClass::method<&builder_build>("build", "Connect with the gathered settings."),
};
const PyType_Slot builder_slots[] = {
    TarnWellEngineBuilderClass::unary_slot<Py_tp_repr, &builder_repr>(),
};

}  // namespace

// The last release of an engine may stop its runtime's workers, hence release_lock_released, for
// the same reason as the explicit release in connect().
const ClassSpec TarnWellEngineClass::spec = TarnWellEngineClass::make_spec({
    .name = "TarnWellEngine",
    .doc = "A database connection with optional validation, classification and a query tracker.",
    .constructor_arguments = engine_new_arguments,
    .immutable = true,
    .release_lock_released = true,
    .items = {engine_items, engine_slots},
});
// Not marked immutable, because the setters change the instance, and holding no runtime it needs
// no special release. No constructor is registered; instances come from TarnWellEngine.builder().
const ClassSpec TarnWellEngineBuilderClass::spec = TarnWellEngineBuilderClass::make_spec({
    .name = "TarnWellEngineBuilder",
    .doc = "Gathers a TarnWellEngine's settings; build() connects.",
    .items = {builder_items, builder_slots},
});

namespace {
const NamedClass kEngineBuilderClasses[] = {
    {"TarnWellEngine", &add_class<TarnWellEngineClass>},
    {"TarnWellEngineBuilder", &add_class<TarnWellEngineBuilderClass>},
};
}  // namespace
std::span<const NamedClass> engine_builder_classes() { return kEngineBuilderClasses; }

}  // namespace vantiro::py::tarnwell_py
