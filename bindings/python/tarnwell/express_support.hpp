#pragma once
// What the two express classes share: the checks and conversions of their
// arguments (filter and aggregate sequences, record dicts, optional texts and
// integers, write scopes), the binding of the calls they and the awaitables
// take alike, the Python forms of their results, and the DeprecationWarning
// of the tenant methods a `_scoped` form replaces.
//
// Every check raises the argument TypeError with the note naming the
// parameter; conversions of values inside a dict or list raise unchanged.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"
#include "python/convert/value.hpp"
#include "python/plumbing/arguments.hpp"
#include "python/plumbing/instance.hpp"
#include "tarnwell/express/express.hpp"

namespace vantiro::py::tarnwell_py {

using Filters = std::optional<std::vector<tarnwell::FilterCondition>>;

// `None` (or missing) gives no filter; otherwise a sequence other than str of
// FilterCondition objects, each copied. False with the error set.
bool optional_filters_argument(PyObject* object, const char* parameter, Filters& out);
// The same without the `None` form.
std::optional<std::vector<tarnwell::FilterCondition>> filters_argument(PyObject* object, const char* parameter);
// A sequence other than str of AggregateSpec objects, each copied.
std::optional<std::vector<tarnwell::AggregateSpec>> specs_argument(PyObject* object, const char* parameter);
// A sequence other than str of str items.
std::optional<std::vector<std::string>> texts_argument(PyObject* object, const char* parameter);

// A dict (or subclass) argument, checked only; the object itself, borrowed.
PyObject* dict_argument(PyObject* object, const char* parameter);
// A dict's entries as a record: str keys, values through py_to_value. A key
// `keys` holds is shared from there instead of copied.
std::optional<core::ValueMap> dict_to_record(PyObject* dict, const KeyTexts* keys = nullptr);
// The items of a list (or subclass) as records, in order: each a dict, else
// TypeError `not_dict_message`; the first failure ends the walk. A list that
// shrinks meanwhile ends it early; items appended meanwhile are not visited.
std::optional<std::vector<core::ValueMap>> items_to_records(PyObject* list, const char* not_dict_message);
// Missing or None, or an integer within 64 signed bits.
bool optional_i64(PyObject* object, const char* parameter, std::optional<std::int64_t>& out);
// A WriteScope argument, copied under a shared borrow held by `guard`.
std::optional<tarnwell::WriteScope> scope_argument(PyObject* object, const char* parameter, BorrowGuard& guard);

// --- the calls both express classes (and the awaitables) take alike ------------------
//
// Each binds `spec` and checks the arguments in the order below, with the
// same notes and messages wherever the call is offered; nullopt with the
// error set. A record dict is checked in its place and converted last, its
// keys shared with `keys`. Where `with_tenant`, a required `tenant_id`
// follows the required names and comes before the optional ones.

class RecordKeys;
using Tenant = tarnwell::TarnWellExpress::Tenant;

// The call bound by `spec`, one slot a parameter in `a` (borrowed), its
// model_name (the first) checked and, where `tenant_index` is given, the
// tenant_id there checked next, before any other argument (as the tenant
// forms of list, count, delete, restore and the bulk writes by filter do).
// The start of every call below.
struct ModelCall {
    PyObject* a[8] = {};
    std::string model;
    Tenant tenant;
};
std::optional<ModelCall> model_call(const ArgumentSpec& spec, const CallArgs& call,
                                    std::optional<std::size_t> tenant_index = std::nullopt);
// model_name, data, tenant_id, with the DeprecationWarning of the tenant
// form `spec` names (replaced by `replacement`) before the data is
// converted (create_with_tenant, upsert_with_tenant).
struct TenantRecordCall {
    std::string model;
    core::ValueMap record;
    std::string tenant;
};
std::optional<TenantRecordCall> tenant_record_call(const ArgumentSpec& spec, const CallArgs& call,
                                                   const RecordKeys& keys, std::string_view replacement);
// model_name, data (create, upsert).
struct ModelRecordCall {
    std::string model;
    core::ValueMap record;
};
std::optional<ModelRecordCall> model_record_call(const ArgumentSpec& spec, const CallArgs& call, const RecordKeys& keys);
// model_name, id (delete, restore).
struct ModelKeyCall {
    std::string model;
    core::Value id;
};
std::optional<ModelKeyCall> model_key_call(const ArgumentSpec& spec, const CallArgs& call);
// model_name, id, data; the id converted before the data (update).
struct ModelPatchCall {
    std::string model;
    core::Value id;
    core::ValueMap patch;
};
std::optional<ModelPatchCall> model_patch_call(const ArgumentSpec& spec, const CallArgs& call, const RecordKeys& keys);
// model_name, id, include_deleted=False; the flag checked before the id (read).
struct ReadCall {
    std::string model;
    core::Value id;
    bool include_deleted = false;
};
std::optional<ReadCall> read_call(const ArgumentSpec& spec, const CallArgs& call);
// model_name, items: a list whose items are dicts, else TypeError
// `not_dict_message` (bulk_create).
struct ModelItemsCall {
    std::string model;
    std::vector<core::ValueMap> records;
};
std::optional<ModelItemsCall> model_items_call(const ArgumentSpec& spec, const CallArgs& call,
                                               const char* not_dict_message);

// filters, order_by, order_dir, limit, offset, and include_deleted when
// asked for, from `a` in that order (list).
bool list_options(PyObject* const* a, tarnwell::ListOptions& options, bool with_include_deleted);
// model_name[, tenant_id], then the list options (list).
struct ListCall {
    std::string model;
    Tenant tenant;
    tarnwell::ListOptions options;
};
std::optional<ListCall> list_call(const ArgumentSpec& spec, const CallArgs& call, bool with_tenant,
                                  bool with_include_deleted);
// model_name[, tenant_id], filters=None, include_deleted=False (count).
struct CountCall {
    std::string model;
    Tenant tenant;
    Filters filters;
    bool include_deleted = false;
};
std::optional<CountCall> count_call(const ArgumentSpec& spec, const CallArgs& call, bool with_tenant);
// model_name, group_by[, tenant_id], filters=None (count_by).
struct CountByCall {
    std::string model;
    std::string group_by;
    Tenant tenant;
    Filters filters;
};
std::optional<CountByCall> count_by_call(const ArgumentSpec& spec, const CallArgs& call, bool with_tenant);
// model_name, field, group_by[, tenant_id], filters=None (sum_by).
struct SumByCall {
    std::string model;
    std::string field;
    std::string group_by;
    Tenant tenant;
    Filters filters;
};
std::optional<SumByCall> sum_by_call(const ArgumentSpec& spec, const CallArgs& call, bool with_tenant);
// model_name, specs, group_by[, tenant_id], filters=None; no spec at all is
// ValueError "{function} requires at least one AggregateSpec" (aggregate).
struct AggregateCall {
    std::string model;
    std::vector<tarnwell::AggregateSpec> specs;
    std::vector<std::string> group_by;
    Tenant tenant;
    Filters filters;
};
std::optional<AggregateCall> aggregate_call(const ArgumentSpec& spec, const CallArgs& call, bool with_tenant);

// Results: a record as a dict; none as None; records as a list of dicts
// (records_to_py_list, support.hpp); the summary of a bulk write as a dict
// with its six keys in order.
PyObject* record_to_py(const core::ValueMap& record);
PyObject* optional_record_to_py(const std::optional<core::ValueMap>& record);
PyObject* bulk_result_to_py_dict(const tarnwell::BulkResult& result);

// The same record results for one express object, whose records keep
// coming back with the same keys (its models' columns): each key's str is
// made once and kept here, while there is room, and every dict shares it (a
// str that already knows its hash) instead of a fresh one per key and row.
// The interpreter lock guards it; it holds strs only, which take part in no
// reference cycle.
class RecordKeys {
public:
    PyObject* to_py(const core::ValueMap& record);
    PyObject* to_py(const std::optional<core::ValueMap>& record);
    PyObject* to_py(const std::vector<core::ValueMap>& records);
    // A record from a dict argument (dict_to_record), its keys shared with
    // the records handed back where they are the same.
    std::optional<core::ValueMap> record(PyObject* dict) const { return dict_to_record(dict, &texts_); }

private:
    void learn(const core::ValueMap& record);

    KeyTexts texts_;
    bool full_ = false;
};

// The DeprecationWarning of `old_name`, replaced by `new_name`; false with
// the warning machinery's exception set.
bool warn_tenant_method_deprecated(std::string_view old_name, std::string_view new_name);

}  // namespace vantiro::py::tarnwell_py
