/*
 * Turns the Python arguments of express calls into plain C++ call structs, and their results back
 * into Python dicts and lists. Each `*_call` function starts with model_call, which binds the
 * arguments to borrowed slots and checks the model name, and then reads its own slots by position.
 * Failure travels as nullopt, false or null with a Python exception set, so a caller must return
 * at once and not go on to another check. The order of checks decides which error a caller sees
 * when several arguments are wrong. RecordKeys is the state that lasts between calls: records
 * handed back teach it key strings, and later record arguments reuse them.
 */
#include "python/tarnwell/express_support.hpp"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <span>

#include <fmt/format.h>

#include "python/convert/value.hpp"
#include "python/core/arguments.hpp"
#include "python/plumbing/errors.hpp"
#include "python/plumbing/py_ref.hpp"
#include "python/tarnwell/list_to_py.hpp"
#include "python/tarnwell/records.hpp"
#include "python/tarnwell/support.hpp"

namespace vantiro::py::tarnwell_py {

namespace {

// A sequence other than str, its items converted in order by `convert`
// (which raises for a wrong item); every failure carries the note.
template <class T, class Convert>
std::optional<std::vector<T>> sequence_argument(PyObject* object, const char* parameter, Convert convert) {
    // A str is itself a sequence, so without this test "ab" given as group_by would be read as the
    // two names "a" and "b".
    if (PyUnicode_Check(object)) {
        raise_error(PyExc_TypeError, "Can't extract `str` to `Vec`");
        return note_argument(parameter), std::nullopt;
    }
    if (!PySequence_Check(object)) {
        raise_not_instance(object, "Sequence");
        return note_argument(parameter), std::nullopt;
    }
    // A list or tuple comes back as the same object with a new reference, and any other sequence
    // is first gathered into a new list. The macros below are valid only on such a result, and the
    // items they give are borrowed from it, so `items` must outlive the loop.
    PyRef items = PyRef::steal(PySequence_Fast(object, "expected a sequence"));
    if (!items) return note_argument(parameter), std::nullopt;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::optional<T> item = convert(PySequence_Fast_GET_ITEM(items.get(), i));
        // The converter has already raised; the note adds which parameter the bad item came from.
        // The items converted so far are dropped with `out`.
        if (!item) return note_argument(parameter), std::nullopt;
        out.push_back(std::move(*item));
    }
    return out;
}

}  // namespace

// The bool reports success, not presence: None gives true with `out` disengaged, whereas an empty
// list gives true with `out` holding an empty vector. The reset comes first so that a failure
// never leaves an earlier value behind.
bool optional_filters_argument(PyObject* object, const char* parameter, Filters& out) {
    out.reset();
    if (object == nullptr || object == Py_None) return true;
    auto filters = filters_argument(object, parameter);
    if (!filters) return false;
    out = std::move(*filters);
    return true;
}

std::optional<std::vector<tarnwell::FilterCondition>> filters_argument(PyObject* object, const char* parameter) {
    return sequence_argument<tarnwell::FilterCondition>(
        object, parameter, [](PyObject* item) { return FilterConditionClass::copy_out(item); });
}

std::optional<std::vector<tarnwell::AggregateSpec>> specs_argument(PyObject* object, const char* parameter) {
    return sequence_argument<tarnwell::AggregateSpec>(
        object, parameter, [](PyObject* item) { return AggregateSpecClass::copy_out(item); });
}

std::optional<std::vector<std::string>> texts_argument(PyObject* object, const char* parameter) {
    return sequence_argument<std::string>(object, parameter, [](PyObject* item) -> std::optional<std::string> {
        if (!PyUnicode_Check(item)) return raise_not_instance(item, "PyString"), std::nullopt;
        Py_ssize_t size = 0;
        // Null comes back with an exception set when the str has no UTF-8 form, such as one with a
        // lone surrogate. The explicit size keeps text after an embedded NUL character.
        const char* text = PyUnicode_AsUTF8AndSize(item, &size);
        if (text == nullptr) return std::nullopt;
        return std::string(text, static_cast<std::size_t>(size));
    });
}

// The result carries no new reference, so it must not be released and is usable only while the
// caller's arguments are alive.
PyObject* dict_argument(PyObject* object, const char* parameter) {
    if (PyDict_Check(object)) return object;
    raise_not_instance(object, "PyDict");
    return note_argument(parameter);
}

std::optional<core::ValueMap> dict_to_record(PyObject* dict, const KeyTexts* keys) {
    core::ValueMap record;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(dict, &position, &key, &value)) {
        // This error carries no parameter note, because the function also serves dicts inside a
        // list and does not know which argument it is working for.
        if (!PyUnicode_Check(key)) {
            raise_error(PyExc_TypeError,
                        fmt::format("'{}' object cannot be converted to 'PyString'", Py_TYPE(key)->tp_name));
            return std::nullopt;
        }
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key, &size);
        if (text == nullptr) return std::nullopt;
        // The value's conversion may run Python code (dates, UUIDs), which may
        // change the dict: both are held for it.
        PyRef held_key = PyRef::borrow(key);
        PyRef held_value = PyRef::borrow(value);
        // `name` points into the UTF-8 buffer that the key object owns, so `held_key` has to live
        // until the insertion below is done, even if the conversion drops the key from the dict.
        const std::string_view name(text, static_cast<std::size_t>(size));
        auto converted = py_to_value(held_value.get());
        if (!converted) return std::nullopt;
        // With a known key the record shares the text already stored; otherwise the name is copied
        // into the record. `keys` may be null, and then every name is copied. Either way, a later
        // entry with the same text replaces the earlier one.
        if (const core::SharedText* known = keys ? keys->text(name) : nullptr) {
            record.insert_or_assign(*known, std::move(*converted));
        } else {
            record.insert_or_assign(name, std::move(*converted));
        }
    }
    return record;
}

std::optional<std::vector<core::ValueMap>> items_to_records(PyObject* list, const char* not_dict_message) {
    std::vector<core::ValueMap> out;
    const Py_ssize_t initial = PyList_GET_SIZE(list);
    out.reserve(static_cast<std::size_t>(initial));
    // The size is read again on every pass because converting an item may run Python code that
    // alters the list. With 5 items at the start, a cut to 3 ends the walk at index 3, and growth
    // to 7 still ends it at index 5.
    for (Py_ssize_t i = 0; i < std::min(initial, PyList_GET_SIZE(list)); ++i) {
        // The list's own reference may go away while the item is being converted, so one is held
        // here for the whole pass.
        PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
        if (!PyDict_Check(item.get())) return raise_error(PyExc_TypeError, not_dict_message), std::nullopt;
        // No key store is passed, so these records hold their own copies of the key names.
        auto record = dict_to_record(item.get());
        if (!record) return std::nullopt;
        out.push_back(std::move(*record));
    }
    return out;
}

// As with the optional filters, true with `out` disengaged means the argument was absent or None,
// and false means an exception is set.
bool optional_i64(PyObject* object, const char* parameter, std::optional<std::int64_t>& out) {
    out.reset();
    if (object == nullptr || object == Py_None) return true;
    auto number = i64_argument(object, parameter);
    if (!number) return false;
    out = *number;
    return true;
}

// The scope's fields are read through a pointer that relies on the borrow in `guard`. The returned
// WriteScope is a separate object built from them.
std::optional<tarnwell::WriteScope> scope_argument(PyObject* object, const char* parameter, BorrowGuard& guard) {
    const WriteScopeValue* scope = WriteScopeClass::shared_argument(object, guard);
    if (scope == nullptr) return note_argument(parameter), std::nullopt;
    return tarnwell::WriteScope{scope->tenant_id, scope->classification};
}

// `spec` must list model_name first and have at most eight parameters. The longest layout used
// here fills all eight: model_name, tenant_id, filters, order_by, order_dir, limit, offset and
// include_deleted. The slots start as null and hold borrowed pointers, so they are good only while
// the objects behind `call` are alive.
std::optional<ModelCall> model_call(const ArgumentSpec& spec, const CallArgs& call,
                                    std::optional<std::size_t> tenant_index) {
    // The struct is built inside the optional first so that the arguments are extracted straight
    // into its slots.
    std::optional<ModelCall> out(std::in_place);
    assert(spec.parameters.size() <= std::size(out->a) && "an express call with more parameters than slots");
    if (!extract_arguments(spec, call, std::span<PyObject*>(out->a, spec.parameters.size()))) return std::nullopt;
    auto model = str_argument(out->a[0], "model_name");
    if (!model) return std::nullopt;
    out->model = std::move(*model);
    if (tenant_index) {
        out->tenant = str_argument(out->a[*tenant_index], "tenant_id");
        if (!out->tenant) return std::nullopt;
    }
    return out;
}

namespace {

// The grouped calls' tail: where `with_tenant` the tenant_id at `a[index]`,
// then the optional filters after it. False with the error set.
bool tenant_and_filters(PyObject* const* a, std::size_t index, bool with_tenant, Tenant& tenant, Filters& filters) {
    if (with_tenant) {
        tenant = str_argument(a[index], "tenant_id");
        if (!tenant) return false;
    }
    // The filters slot moves by one with the tenant. For count_by_call, where `index` is 2,
    // filters are at a[3] with a tenant and at a[2] without.
    return optional_filters_argument(a[with_tenant ? index + 1 : index], "filters", filters);
}

}  // namespace

std::optional<TenantRecordCall> tenant_record_call(const ArgumentSpec& spec, const CallArgs& call,
                                                   const RecordKeys& keys, std::string_view replacement) {
    auto c = model_call(spec, call);
    if (!c) return std::nullopt;
    PyObject* data = dict_argument(c->a[1], "data");
    if (data == nullptr) return std::nullopt;
    auto tenant = str_argument(c->a[2], "tenant_id");
    if (!tenant) return std::nullopt;
    // If the warning is turned into an exception, the call ends here, before converting the data
    // can run any Python code. Coming after the checks, it is not issued for a call whose
    // arguments have the wrong types.
    if (!warn_tenant_method_deprecated(spec.function, replacement)) return std::nullopt;
    auto record = keys.record(data);
    if (!record) return std::nullopt;
    return TenantRecordCall{std::move(c->model), std::move(*record), std::move(*tenant)};
}

std::optional<ModelRecordCall> model_record_call(const ArgumentSpec& spec, const CallArgs& call, const RecordKeys& keys) {
    auto c = model_call(spec, call);
    if (!c) return std::nullopt;
    PyObject* data = dict_argument(c->a[1], "data");
    if (data == nullptr) return std::nullopt;
    auto record = keys.record(data);
    if (!record) return std::nullopt;
    return ModelRecordCall{std::move(c->model), std::move(*record)};
}

std::optional<ModelKeyCall> model_key_call(const ArgumentSpec& spec, const CallArgs& call) {
    auto c = model_call(spec, call);
    if (!c) return std::nullopt;
    auto id = py_to_value(c->a[1]);
    if (!id) return std::nullopt;
    return ModelKeyCall{std::move(c->model), std::move(*id)};
}

std::optional<ModelPatchCall> model_patch_call(const ArgumentSpec& spec, const CallArgs& call, const RecordKeys& keys) {
    auto c = model_call(spec, call);
    if (!c) return std::nullopt;
    // Only the type is checked at this point, so data that is not a dict is reported before the id
    // conversion runs.
    PyObject* data = dict_argument(c->a[2], "data");
    if (data == nullptr) return std::nullopt;
    auto id = py_to_value(c->a[1]);
    if (!id) return std::nullopt;
    auto patch = keys.record(data);
    if (!patch) return std::nullopt;
    return ModelPatchCall{std::move(c->model), std::move(*id), std::move(*patch)};
}

std::optional<ReadCall> read_call(const ArgumentSpec& spec, const CallArgs& call) {
    auto c = model_call(spec, call);
    if (!c) return std::nullopt;
    bool include_deleted = false;
    // The flag is checked ahead of the id because py_to_value may run Python code, which a bad
    // flag should not trigger.
    if (!flag_argument(c->a[2], "include_deleted", include_deleted)) return std::nullopt;
    auto id = py_to_value(c->a[1]);
    if (!id) return std::nullopt;
    return ReadCall{std::move(c->model), std::move(*id), include_deleted};
}

std::optional<ModelItemsCall> model_items_call(const ArgumentSpec& spec, const CallArgs& call,
                                               const char* not_dict_message) {
    auto c = model_call(spec, call);
    if (!c) return std::nullopt;
    PyObject* items = list_argument(c->a[1], "items");
    if (items == nullptr) return std::nullopt;
    auto records = items_to_records(items, not_dict_message);
    if (!records) return std::nullopt;
    return ModelItemsCall{std::move(c->model), std::move(*records)};
}

// `a` points at the filters slot, not at the start of the call. The chain stops at the first
// failure, leaving `options` partly filled, so it must be discarded on false. a[5] is read only
// when `with_include_deleted` is set; otherwise that slot need not exist and the option keeps its
// default.
bool list_options(PyObject* const* a, tarnwell::ListOptions& options, bool with_include_deleted) {
    if (!optional_filters_argument(a[0], "filters", options.filters) ||
        !optional_str_argument(a[1], "order_by", options.order_by) ||
        !optional_str_argument(a[2], "order_dir", options.order_dir) || !optional_i64(a[3], "limit", options.limit) ||
        !optional_i64(a[4], "offset", options.offset)) {
        return false;
    }
    return !with_include_deleted || flag_argument(a[5], "include_deleted", options.include_deleted);
}

std::optional<ListCall> list_call(const ArgumentSpec& spec, const CallArgs& call, bool with_tenant,
                                  bool with_include_deleted) {
    auto c = model_call(spec, call, with_tenant ? std::optional<std::size_t>(1) : std::nullopt);
    if (!c) return std::nullopt;
    ListCall out{std::move(c->model), std::move(c->tenant), {}};
    // The options begin after model_name and the optional tenant. With a tenant, filters are a[2]
    // and include_deleted is a[7], the last slot; without one they are a[1] and a[6].
    if (!list_options(c->a + (with_tenant ? 2 : 1), out.options, with_include_deleted)) return std::nullopt;
    return out;
}

std::optional<CountCall> count_call(const ArgumentSpec& spec, const CallArgs& call, bool with_tenant) {
    auto c = model_call(spec, call, with_tenant ? std::optional<std::size_t>(1) : std::nullopt);
    if (!c) return std::nullopt;
    CountCall out{std::move(c->model), std::move(c->tenant), {}, false};
    PyObject* const* rest = c->a + (with_tenant ? 2 : 1);
    if (!optional_filters_argument(rest[0], "filters", out.filters) ||
        !flag_argument(rest[1], "include_deleted", out.include_deleted)) {
        return std::nullopt;
    }
    return out;
}

std::optional<CountByCall> count_by_call(const ArgumentSpec& spec, const CallArgs& call, bool with_tenant) {
    // No tenant index is passed, unlike in list_call and count_call: here the tenant follows
    // group_by, and a bad group_by is to be reported before a bad tenant.
    auto c = model_call(spec, call);
    if (!c) return std::nullopt;
    auto group_by = str_argument(c->a[1], "group_by");
    if (!group_by) return std::nullopt;
    CountByCall out{std::move(c->model), std::move(*group_by), {}, {}};
    if (!tenant_and_filters(c->a, 2, with_tenant, out.tenant, out.filters)) return std::nullopt;
    return out;
}

std::optional<SumByCall> sum_by_call(const ArgumentSpec& spec, const CallArgs& call, bool with_tenant) {
    auto c = model_call(spec, call);
    if (!c) return std::nullopt;
    auto field = str_argument(c->a[1], "field");
    if (!field) return std::nullopt;
    auto group_by = str_argument(c->a[2], "group_by");
    if (!group_by) return std::nullopt;
    SumByCall out{std::move(c->model), std::move(*field), std::move(*group_by), {}, {}};
    // Slots 0 to 2 hold the model, field and group_by, so the tail starts at 3 and filters are at
    // a[4] with a tenant or a[3] without.
    if (!tenant_and_filters(c->a, 3, with_tenant, out.tenant, out.filters)) return std::nullopt;
    return out;
}

std::optional<AggregateCall> aggregate_call(const ArgumentSpec& spec, const CallArgs& call, bool with_tenant) {
    auto c = model_call(spec, call);
    if (!c) return std::nullopt;
    auto specs = specs_argument(c->a[1], "specs");
    if (!specs) return std::nullopt;
    auto group_by = texts_argument(c->a[2], "group_by");
    if (!group_by) return std::nullopt;
    AggregateCall out{std::move(c->model), std::move(*specs), std::move(*group_by), {}, {}};
    if (!tenant_and_filters(c->a, 3, with_tenant, out.tenant, out.filters)) return std::nullopt;
    // The empty case is tested last, so a wrong type in group_by, the tenant or the filters raises
    // its TypeError before this ValueError. An empty group_by is accepted here.
    if (out.specs.empty()) {
        raise_error(PyExc_ValueError, fmt::format("{} requires at least one AggregateSpec", spec.function));
        return std::nullopt;
    }
    return out;
}

PyObject* record_to_py(const core::ValueMap& record) { return value_map_to_py_dict(record); }

PyObject* optional_record_to_py(const std::optional<core::ValueMap>& record) {
    if (!record) Py_RETURN_NONE;
    return value_map_to_py_dict(*record);
}

// Names already stored are skipped, so a record with familiar keys adds nothing. Once `remember`
// refuses a name, `full_` stays set and no further names are tried, but the ones already stored
// remain in use.
void RecordKeys::learn(const core::ValueMap& record) {
    for (const auto& entry : record) {
        if (full_) return;
        if (texts_.text(entry.first.view()) == nullptr) full_ = !texts_.remember(entry.first);
    }
}

PyObject* RecordKeys::to_py(const core::ValueMap& record) {
    // Learning comes before the conversion so that even the first dict with a new key uses the
    // stored str.
    learn(record);
    return value_map_to_py_dict(record, texts_);
}

PyObject* RecordKeys::to_py(const std::optional<core::ValueMap>& record) {
    if (!record) Py_RETURN_NONE;
    return to_py(*record);
}

// Each record passes through the single-record form, so keys learned from the first row are shared
// by the rows after it.
PyObject* RecordKeys::to_py(const std::vector<core::ValueMap>& records) {
    return list_to_py(records, [this](const core::ValueMap& record) { return to_py(record); });
}

PyObject* bulk_result_to_py_dict(const tarnwell::BulkResult& result) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    // `put` takes ownership of `made`. PyDict_SetItemString adds its own reference, so the one
    // held by `value` is dropped on return. A null `made` means that its creation raised, and
    // gives false.
    const auto put = [&dict](const char* key, PyObject* made) {
        PyRef value = PyRef::steal(made);
        return value && PyDict_SetItemString(dict.get(), key, value.get()) == 0;
    };
    // The chain stops at the first failure, so no further object is created while an exception is
    // pending. The order of the calls is also the key order of the dict.
    if (!put("operation", text_to_py(result.operation)) || !put("model", text_to_py(result.model)) ||
        !put("attempted", PyLong_FromLongLong(result.attempted)) ||
        !put("succeeded", PyLong_FromLongLong(result.succeeded)) || !put("failed", PyLong_FromLongLong(result.failed)) ||
        !put("first_error", optional_text_to_py(result.first_error))) {
        return nullptr;
    }
    return dict.release();
}

// A false result means that the warning became an exception or could not be issued, and the caller
// must then abandon the call. tenant_record_call passes the bound function's own name as
// `old_name`.
bool warn_tenant_method_deprecated(std::string_view old_name, std::string_view new_name) {
    return warn_deprecated(fmt::format(
        "TarnWellExpress.{} is deprecated \xe2\x80\x94 use {} with a WriteScope: replace the trailing `tenant_id` "
        "argument with `WriteScope(tenant_id=...)`. Warns now, removed in 5.0.0. The two are already ONE "
        "implementation, so the migration is a rename plus a scope object, never a behaviour change (issue #2575).",
        old_name, new_name));
}

}  // namespace vantiro::py::tarnwell_py
