// The MCP governance classes: McpToolPolicy, McpGovernanceConfig,
// McpGovernanceEnforcer and McpGovernanceMiddleware (the enforcer's two
// holders share one audit log and one rate-limit state).
#include <cmath>

#include <fmt/format.h>

#include "mcp/json_form.hpp"
#include "python/bridge/python_call.hpp"
#include "python/core/arguments.hpp"
#include "python/mcp/classes.hpp"
#include "python/mcp/server_classes.hpp"
#include "python/plumbing/errors.hpp"

namespace vantiro::py {

namespace {

using base::json::JsonValue;

// --- McpToolPolicy --------------------------------------------------------------------

constexpr auto policy_arguments =
    arguments("McpToolPolicy", "tool_name", Parameter{"allowed_args", "None"}, Parameter{"denied_args", "None"},
              Parameter{"max_cost", "None"}, Parameter{"clearance_required", "None"}, Parameter{"rate_limit", "None"},
              Parameter{"description", "..."}, Parameter{"requires_approval", "False"});
constexpr auto from_dict_arguments = arguments("from_dict", "data");


// The slots in a follow the order of policy_arguments, so a parameter added or moved there shifts
// the indices here. An empty result means a Python exception is pending.
std::optional<mcp::McpToolPolicy> policy_new(const CallArgs& call) {
    PyObject* a[8];
    if (!extract_arguments(policy_arguments, call, a)) return std::nullopt;
    mcp::McpToolPolicy p;
    auto name = str_argument(a[0], "tool_name");
    if (!name) return std::nullopt;
    p.tool_name = std::move(*name);
    // An empty list is assigned like any other; only a parameter that is not given leaves the
    // field at its initial value.
    if (given(a[1])) {
        auto v = str_list_argument(a[1], "allowed_args");
        if (!v) return std::nullopt;
        p.allowed_args = std::move(*v);
    }
    if (given(a[2])) {
        auto v = str_list_argument(a[2], "denied_args");
        if (!v) return std::nullopt;
        p.denied_args = std::move(*v);
    }
    if (given(a[3])) {
        const double d = PyFloat_AsDouble(a[3]);
        // PyFloat_AsDouble returns -1.0 on failure, so only a pending exception marks an error. A
        // genuine -1.0 is stored and left to validate below.
        if (d == -1.0 && PyErr_Occurred()) return note_argument("max_cost"), std::nullopt;
        p.max_cost = d;
    }
    if (given(a[4])) {
        auto v = str_argument(a[4], "clearance_required");
        if (!v) return std::nullopt;
        p.clearance_required = std::move(*v);
    }
    if (given(a[5])) {
        auto v = u32_argument(a[5], "rate_limit");
        if (!v) return std::nullopt;
        p.rate_limit = *v;
    }
    // The last two parameters do not default to None, so they are tested for null only. An
    // explicit None reaches the converter instead of counting as omitted.
    if (a[6] != nullptr) {
        auto v = str_argument(a[6], "description");
        if (!v) return std::nullopt;
        p.description = std::move(*v);
    }
    if (a[7] != nullptr) {
        auto v = bool_argument(a[7], "requires_approval");
        if (!v) return std::nullopt;
        p.requires_approval = *v;
    }
    // Normalising comes first so that validate judges the values that will be stored; the other
    // way round, the stored policy could differ from the checked one.
    p.normalise();
    // validate returns a message when something is wrong and nothing when the policy is
    // acceptable, so an engaged result is the failure case.
    if (auto bad = p.validate()) {
        raise_error(PyExc_ValueError, *bad);
        return std::nullopt;
    }
    return p;
}

// The dict is turned into JSON text and read by the engine's own policy reader, so field names,
// defaults and checks are the reader's and not those of policy_new. A failed conversion keeps its
// own exception; a refusal by the reader becomes a ValueError.
PyObject* policy_from_dict(const CallArgs& call) {
    PyObject* data = single_argument(from_dict_arguments, call);
    if (data == nullptr) return nullptr;
    auto json = py_to_mcp_json(data, "");
    if (!json) return nullptr;
    auto policy = mcp::read_tool_policy(mcp::json_text(*json));
    if (!policy) return raise_error(PyExc_ValueError, policy.error());
    return McpToolPolicyClass::wrap(std::move(*policy));
}

// Builds a new dict on each call, so changing the result does not change the policy.
PyObject* policy_to_dict(const mcp::McpToolPolicy& p) { return mcp_json_to_py(p.to_json_value()); }
PyObject* policy_tool_name(const mcp::McpToolPolicy& p) { return py_str(p.tool_name); }
PyObject* policy_requires_approval(const mcp::McpToolPolicy& p) { return PyBool_FromLong(p.requires_approval); }

const ClassItem policy_items[] = {
    McpToolPolicyClass::method<&policy_to_dict>("to_dict", "The policy as a dict; defaults are left out."),
    McpToolPolicyClass::static_method<&policy_from_dict>(
        from_dict_arguments, "Constructs the policy from a dict of its eight fields by name."),
    McpToolPolicyClass::getter<&policy_tool_name>("tool_name", "The governed tool."),
    McpToolPolicyClass::getter<&policy_requires_approval>("requires_approval", "Whether calls wait for human approval."),
};
const PyType_Slot policy_slots[] = {McpToolPolicyClass::constructor<&policy_new>()};

// --- McpGovernanceConfig ---------------------------------------------------------------

constexpr auto config_arguments =
    arguments("McpGovernanceConfig", Parameter{"default_policy", "..."}, Parameter{"tool_policies", "None"},
              Parameter{"audit_enabled", "True"}, Parameter{"max_audit_entries", "10000"},
              Parameter{"caller_allow_list", "None"}, Parameter{"tenant_grants", "None"});

// An empty result means an exception is pending; a parameter that is not given yields an engaged,
// empty map. Callers therefore test the optional and not the size of the map.
std::optional<std::map<std::string, std::set<std::string>>> grants_argument(PyObject* o, const char* parameter) {
    std::map<std::string, std::set<std::string>> out;
    if (!given(o)) return out;
    if (!PyDict_Check(o)) {
        raise_error(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyDict'", Py_TYPE(o)->tp_name));
        return note_argument(parameter), std::nullopt;
    }
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    // PyDict_Next lends its references: key and value belong to the dict and must not be released
    // here.
    while (PyDict_Next(o, &pos, &key, &value)) {
        auto k = str_argument(key, parameter);
        if (!k) return std::nullopt;
        auto names = str_list_argument(value, parameter);
        if (!names) return std::nullopt;
        // Indexing creates the entry even when names is empty, so {"a": []} keeps the key "a" with
        // an empty set, which differs from "a" being absent. Repeated names collapse: {"a": ["x",
        // "x"]} gives one grant.
        out[*k].insert(names->begin(), names->end());
    }
    return out;
}

// Collects the arguments in slot order, then interprets the default policy and finally validates
// the whole. With several bad arguments the first failing step decides the exception, so a wrong
// default_policy word is reported after a wrong grants map.
std::optional<mcp::McpGovernanceConfig> config_new(const CallArgs& call) {
    PyObject* a[6];
    if (!extract_arguments(config_arguments, call, a)) return std::nullopt;
    mcp::McpGovernanceConfig c;
    // Leaving the parameter out means tools are denied by default. Allowing them takes an explicit
    // "ALLOW".
    std::string default_policy = "DENY";
    if (a[0] != nullptr) {
        auto v = str_argument(a[0], "default_policy");
        if (!v) return std::nullopt;
        default_policy = std::move(*v);
    }
    if (given(a[1])) {
        // A str passes the sequence test below, and its characters would then be reported one by
        // one as wrong items; this gives the clearer error.
        if (PyUnicode_Check(a[1])) {
            raise_error(PyExc_TypeError, "Can't extract `str` to `Vec`");
            return note_argument("tool_policies"), std::nullopt;
        }
        // Sets and generators can be iterated but are not sequences, so they are refused here just
        // as a dict is, without creating an iterator.
        PyRef iter = PyRef::steal(PySequence_Check(a[1]) ? PyObject_GetIter(a[1]) : nullptr);
        if (!iter) {
            // An exception is pending only if PyObject_GetIter failed; clearing it gives both
            // cases the same TypeError.
            PyErr_Clear();
            raise_error(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'Sequence'", Py_TYPE(a[1])->tp_name));
            return note_argument("tool_policies"), std::nullopt;
        }
        while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) {
            auto p = McpToolPolicyClass::copy_out(item.get());
            if (!p) return note_argument("tool_policies"), std::nullopt;
            // The policies are keyed by tool name and the last one wins: two policies for "search"
            // in the list leave only the second.
            c.tool_policies.insert_or_assign(p->tool_name, std::move(*p));
        }
        // PyIter_Next returns null both at the end and on an error, so the loop ends the same way
        // for both. Without this test a failing iterator would yield a silently shortened policy
        // set.
        if (PyErr_Occurred()) return std::nullopt;
    }
    if (a[2] != nullptr) {
        auto v = bool_argument(a[2], "audit_enabled");
        if (!v) return std::nullopt;
        c.audit_enabled = *v;
    }
    if (a[3] != nullptr) {
        auto v = u64_argument(a[3], "max_audit_entries");
        if (!v) return std::nullopt;
        c.max_audit_entries = *v;
    }
    auto allow = grants_argument(a[4], "caller_allow_list");
    if (!allow) return std::nullopt;
    c.caller_allow_list = std::move(*allow);
    auto tenants = grants_argument(a[5], "tenant_grants");
    if (!tenants) return std::nullopt;
    c.tenant_grants = std::move(*tenants);
    // The comparison is exact and case-sensitive, so "deny" is refused and not taken as "DENY".
    if (default_policy == "DENY") {
        c.default_policy = mcp::DefaultPolicy::Deny;
    } else if (default_policy == "ALLOW") {
        c.default_policy = mcp::DefaultPolicy::Allow;
    } else {
        raise_error(PyExc_ValueError, fmt::format("default_policy must be 'DENY' or 'ALLOW', got '{}'", default_policy));
        return std::nullopt;
    }
    // Runs when every field is in place, because it judges the configuration as a whole; a field
    // set after this point would escape the check.
    if (auto bad = c.validate()) {
        raise_error(PyExc_ValueError, *bad);
        return std::nullopt;
    }
    return c;
}

PyObject* config_to_dict(const mcp::McpGovernanceConfig& c) { return mcp_json_to_py(c.to_json_value()); }

const ClassItem config_items[] = {
    McpGovernanceConfigClass::method<&config_to_dict>("to_dict", "The configuration as a dict."),
};
const PyType_Slot config_slots[] = {McpGovernanceConfigClass::constructor<&config_new>()};

// --- McpGovernanceEnforcer --------------------------------------------------------------

using EnforcerHandle = std::shared_ptr<mcp::McpGovernanceEnforcer>;

constexpr auto enforcer_arguments = arguments("McpGovernanceEnforcer", "config");
constexpr auto check_arguments = arguments("check_tool_call", "ctx_dict");

// The enforcer is built from a copy of the configuration, so it does not depend on the Python
// config object staying alive. Creation can still refuse the values, which becomes a ValueError.
std::optional<EnforcerHandle> enforcer_new(const CallArgs& call) {
    PyObject* config = single_argument(enforcer_arguments, call);
    if (config == nullptr) return std::nullopt;
    auto c = McpGovernanceConfigClass::copy_out(config);
    if (!c) return note_argument("config"), std::nullopt;
    auto e = mcp::McpGovernanceEnforcer::create(std::move(*c));
    if (!e) {
        raise_error(PyExc_ValueError, e.error());
        return std::nullopt;
    }
    // The handle is a shared_ptr so that a middleware can hold the same enforcer, and with it the
    // same state, as the Python object made here.
    return std::move(*e);
}

// The context as a dict gives it: tool_name required; args, agent_id,
// timestamp (RFC 3339), cost_estimate and metadata optional.
struct ContextFields {
    std::string tool_name;
    JsonValue args;
    std::string agent_id;
    // Kept as text while the dict is read; enforcer_check parses it separately and can then name
    // the timestamp in its error.
    std::optional<std::string> timestamp;
    std::optional<double> cost_estimate;
    JsonValue metadata;

    static constexpr std::string_view json_name = "McpActionContext";
    static constexpr auto json_fields() {
        using S = ContextFields;
        using namespace base::json;
        // kDefault lets a key be missing, and the member then keeps its default value. tool_name
        // has no such mark, so a dict without it is refused.
        return std::tuple{field("tool_name", &S::tool_name), field("args", &S::args, kDefault),
                          field("agent_id", &S::agent_id, kDefault), field("timestamp", &S::timestamp, kDefault),
                          field("cost_estimate", &S::cost_estimate, kDefault), field("metadata", &S::metadata, kDefault)};
    }
};

// The dict goes through JSON text into ContextFields, from there into the engine's context, and
// the decision comes back as a dict. A denied call is a normal result and raises nothing;
// exceptions mean that the input could not be read or a conversion failed.
PyObject* enforcer_check(const EnforcerHandle& e, const CallArgs& call) {
    PyObject* ctx = single_argument(check_arguments, call);
    if (ctx == nullptr) return nullptr;
    // Tested up front, since a list or a number would also serialise to valid JSON and fail later
    // with a less direct message.
    if (!PyDict_Check(ctx)) {
        raise_error(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyDict'", Py_TYPE(ctx)->tp_name));
        return note_argument("ctx_dict");
    }
    auto json = py_to_mcp_json(ctx, "");
    if (!json) return nullptr;
    auto fields = base::json::from_json<ContextFields>(mcp::json_text(*json));
    if (!fields) return raise_error(PyExc_ValueError, fmt::format("invalid ctx_dict: {}", fields.error().to_string()));
    mcp::McpActionContext context;
    context.tool_name = std::move(fields->tool_name);
    context.args = std::move(fields->args);
    context.agent_id = std::move(fields->agent_id);
    context.cost_estimate = fields->cost_estimate;
    context.metadata = std::move(fields->metadata);
    // The current time is the fallback; a timestamp in the dict replaces it below. The caller can
    // thus have a call judged as of another moment, which middleware_invoke does not offer.
    context.timestamp = mcp::governance_now();
    if (fields->timestamp) {
        auto t = base::DateTime::parse_rfc3339(*fields->timestamp);
        // An unreadable timestamp is an error and does not fall back to the current time, so no
        // decision is made on a time the caller did not mean.
        if (!t) return raise_error(PyExc_ValueError, fmt::format("invalid ctx_dict: timestamp: {}", t.error()));
        context.timestamp = *t;
    }
    return mcp_json_to_py(e->check_tool_call(context).to_json_value());
}

PyObject* enforcer_audit_len(const EnforcerHandle& e) { return PyLong_FromSize_t(e->audit_len()); }

// Gathers the entries into one JSON array and converts it in a single pass. The list is detached
// from the enforcer: entries added later do not appear in it, and changing it leaves the audit log
// alone.
PyObject* enforcer_audit_entries(const EnforcerHandle& e) {
    JsonValue::Array entries;
    for (const auto& entry : e->audit_entries()) entries.push_back(entry.to_json_value());
    return mcp_json_to_py(JsonValue::array(std::move(entries)));
}

const ClassItem enforcer_items[] = {
    McpGovernanceEnforcerClass::method<&enforcer_check>(
        check_arguments, "Decides one tool call described by a dict (tool_name, args, agent_id, cost_estimate, "
                         "timestamp, metadata); returns the decision as a dict."),
    McpGovernanceEnforcerClass::method<&enforcer_audit_len>("audit_len", "The number of retained audit entries."),
    McpGovernanceEnforcerClass::method<&enforcer_audit_entries>("audit_entries", "The retained audit entries, oldest first."),
};
const PyType_Slot enforcer_slots[] = {McpGovernanceEnforcerClass::constructor<&enforcer_new>()};

// --- McpGovernanceMiddleware ------------------------------------------------------------

constexpr auto middleware_arguments = arguments("McpGovernanceMiddleware", "enforcer", "handler");
// The order here fixes the slots read in middleware_invoke: a[0] is the tool name and a[4] the
// metadata.
constexpr auto invoke_arguments = arguments("invoke", "tool_name", Parameter{"args", "None"}, Parameter{"agent_id", "..."},
                                            Parameter{"cost_estimate", "None"}, Parameter{"metadata", "None"});

std::optional<MiddlewareValue> middleware_new(const CallArgs& call) {
    PyObject* a[2];
    if (!extract_arguments(middleware_arguments, call, a)) return std::nullopt;
    // The guard covers the borrowed enforcer while e points into the Python object. The return
    // value copies the shared_ptr before the guard is destroyed, and from then on the middleware
    // is a holder in its own right.
    BorrowGuard guard;
    const EnforcerHandle* e = McpGovernanceEnforcerClass::shared_argument(a[0], guard);
    if (e == nullptr) return note_argument("enforcer"), std::nullopt;
    return MiddlewareValue{*e, PyObjectHandle::from_borrowed(a[1])};
}

// Something not given becomes JSON null and not an empty object. middleware_invoke relies on that
// to hand the tool None instead of {}.
std::optional<JsonValue> optional_dict_json(PyObject* o, const char* parameter) {
    if (!given(o)) return JsonValue::null();
    if (!PyDict_Check(o)) {
        raise_error(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyDict'", Py_TYPE(o)->tp_name));
        return note_argument(parameter), std::nullopt;
    }
    return py_to_mcp_json(o, "");
}

// Checks and converts the arguments, asks the enforcer, and calls the handler only on an allowed
// decision. The returned dict tells the outcomes apart: a refusal has executed false and no
// tool_error, a raising handler has executed false and "handler_raised", a completed call has
// executed true.
PyObject* middleware_invoke(const MiddlewareValue& m, const CallArgs& call) {
    PyObject* a[5];
    if (!extract_arguments(invoke_arguments, call, a)) return nullptr;
    auto tool = str_argument(a[0], "tool_name");
    if (!tool) return nullptr;
    // The type is tested here as well as in optional_dict_json, so that a wrong args or metadata
    // type is reported before any value is serialised.
    if (given(a[1]) && !PyDict_Check(a[1])) {
        raise_error(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyDict'", Py_TYPE(a[1])->tp_name));
        return note_argument("args");
    }
    std::string agent_id;
    if (a[2] != nullptr) {
        auto v = str_argument(a[2], "agent_id");
        if (!v) return nullptr;
        agent_id = std::move(*v);
    }
    std::optional<double> cost;
    if (given(a[3])) {
        const double d = PyFloat_AsDouble(a[3]);
        if (d == -1.0 && PyErr_Occurred()) return note_argument("cost_estimate");
        cost = d;
    }
    if (given(a[4]) && !PyDict_Check(a[4])) {
        raise_error(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyDict'", Py_TYPE(a[4])->tp_name));
        return note_argument("metadata");
    }
    // The conversions are the last step before the decision. If one fails, the function returns
    // without having asked the enforcer, so a malformed call does not reach its audit log or rate
    // limits.
    auto args = optional_dict_json(a[1], "args");
    if (!args) return nullptr;
    auto metadata = optional_dict_json(a[4], "metadata");
    if (!metadata) return nullptr;
    // tool is copied because its name is needed again for the handler call, while agent_id and
    // metadata are moved and must not be read from their old variables afterwards.
    mcp::McpActionContext context{*tool, *args, std::move(agent_id), cost, mcp::governance_now(), std::move(*metadata)};
    mcp::GovernanceDecision decision = m.enforcer->check_tool_call(context);
    JsonValue tool_result = JsonValue::null();
    JsonValue tool_error = JsonValue::null();
    bool executed = false;
    if (decision.allowed()) {
        // The handler receives the arguments rebuilt from the context that was just judged, not
        // the caller's dict. What runs is therefore what was decided on, with JSON's changes: a
        // tuple (1, 2) arrives as the list [1, 2]. PyRef::steal takes over a reference, so None
        // needs a new one.
        PyRef py_args = PyRef::steal(context.args.is_null() ? Py_NewRef(Py_None) : mcp_json_to_py(context.args));
        if (!py_args) return nullptr;
        PyRef name = PyRef::steal(py_str(*tool));
        if (!name) return nullptr;
        PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(m.handler.get(), name.get(), py_args.get(), nullptr));
        if (!result) {
            // The exception ends here; the caller sees only the fixed word in tool_error, neither
            // its type nor its text. executed stays false although the handler was started, so it
            // means that the handler returned normally.
            PyErr_Clear();
            tool_error = mcp::json_string("handler_raised");
        } else {
            executed = true;
            // The handler has already run from this point on. An exception raised by the steps
            // below, for instance because dumps cannot serialise the result, does not mean that
            // the tool had no effect.
            PyRef json = PyRef::steal(PyImport_ImportModule("json"));
            if (!json) return nullptr;
            PyRef text = PyRef::steal(PyObject_CallMethod(json.get(), "dumps", "(O)", result.get()));
            if (!text) return nullptr;
            Py_ssize_t size = 0;
            const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
            if (data == nullptr) return nullptr;
            auto parsed = mcp::parse_json(std::string_view(data, static_cast<std::size_t>(size)));
            // A text that the engine's reader refuses leaves tool_result null while executed stays
            // true, so null alone does not prove that the handler returned None.
            if (parsed) tool_result = std::move(*parsed);
        }
    }
    // All four keys are present whatever the outcome, with null for the parts that do not apply,
    // so callers can read them without testing for their presence.
    return mcp_json_to_py(mcp::make_object({{"decision", decision.to_json_value()},
                                            {"executed", JsonValue::boolean(executed)},
                                            {"tool_error", std::move(tool_error)},
                                            {"tool_result", std::move(tool_result)}}));
}

const ClassItem middleware_items[] = {
    McpGovernanceMiddlewareClass::method<&middleware_invoke>(
        invoke_arguments,
        "Runs the enforcer synchronously, dispatches to the handler if allowed and returns the McpInvocationResult "
        "dict (decision, executed, tool_error, tool_result). Asynchronous tool handlers should wrap the coroutine "
        "themselves and call enforcer.check_tool_call() directly."),
};
const PyType_Slot middleware_slots[] = {McpGovernanceMiddlewareClass::constructor<&middleware_new>()};

}  // namespace

// The policy is marked immutable and offers only getters. Another setting means another policy
// object, built by the constructor or from_dict.
const ClassSpec McpToolPolicyClass::spec = McpToolPolicyClass::make_spec({
    .name = "McpToolPolicy",
    .qualifier = "vantiro.mcp",
    .doc = "Per-tool governance policy (frozen).",
    .constructor_arguments = policy_arguments,
    .immutable = true,
    .items = {policy_items, policy_slots},
});

// Immutable like the policy; an enforcer copies the values out when it is created, so there is no
// path for changing the rules of an existing enforcer through this object.
const ClassSpec McpGovernanceConfigClass::spec = McpGovernanceConfigClass::make_spec({
    .name = "McpGovernanceConfig",
    .qualifier = "vantiro.mcp",
    .doc = "Top-level enforcement configuration.",
    .constructor_arguments = config_arguments,
    .immutable = true,
    .items = {config_items, config_slots},
});

// Not marked immutable, unlike the two value classes above: checking calls changes the audit trail
// behind the handle. It is tied to a thread instead.
const ClassSpec McpGovernanceEnforcerClass::spec = McpGovernanceEnforcerClass::make_spec({
    .name = "McpGovernanceEnforcer",
    .qualifier = "vantiro.mcp",
    .doc = "Decides MCP tool calls through the governance ladder and keeps a bounded audit trail.",
    .constructor_arguments = enforcer_arguments,
    .thread_bound_path = "_vantiro::mcp::McpGovernanceEnforcer",
    .items = {enforcer_items, enforcer_slots},
});

// Thread-bound like the enforcer it holds. Its calls are recorded in the shared enforcer, so the
// audit methods of the Python enforcer object show them too.
const ClassSpec McpGovernanceMiddlewareClass::spec = McpGovernanceMiddlewareClass::make_spec({
    .name = "McpGovernanceMiddleware",
    .qualifier = "vantiro.mcp",
    .doc = "Gates a synchronous tool handler(tool_name, args) through an McpGovernanceEnforcer.",
    .constructor_arguments = middleware_arguments,
    .thread_bound_path = "_vantiro::mcp::McpGovernanceMiddleware",
    .items = {middleware_items, middleware_slots},
});

}  // namespace vantiro::py
