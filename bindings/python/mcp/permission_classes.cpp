// PermissionManager: the scope-to-tool grants of MCP tool calls. A handle to
// one engine table; fails closed.
#include <algorithm>

#include <fmt/format.h>

#include "mcp/server/permission_manager.hpp"
#include "python/core/arguments.hpp"
#include "python/mcp/classes.hpp"
#include "python/mcp/server_classes.hpp"
#include "python/plumbing/errors.hpp"

namespace vantiro::py {
namespace {

constexpr auto register_arguments = arguments("register", "scope", "tool");
constexpr auto register_many_arguments = arguments("register_many", "scope", "tools");
constexpr auto is_allowed_arguments = arguments("is_allowed", "scopes", "tool");
constexpr auto check_or_deny_arguments = arguments("check_or_deny", "scopes", "tool");
constexpr auto tools_for_scope_arguments = arguments("tools_for_scope", "scope");
// An empty parameter list: permission_new passes it with no output array, so a constructor call
// with any argument is an error.
constexpr ArgumentSpec new_arguments{"PermissionManager"};

// Takes no initial grants; these come later through register and register_many, so a manager
// nobody has filled denies everything.
std::optional<mcp::PermissionManager> permission_new(const CallArgs& call) {
    if (!extract_arguments(new_arguments, call, {})) return std::nullopt;
    return mcp::PermissionManager();
}

// The const reference covers the handle and not the grants: registering through it still changes
// the engine's table. Both strings are converted before the table is touched, so a bad argument
// leaves it as it was.
PyObject* permission_register(const mcp::PermissionManager& pm, const CallArgs& call) {
    PyObject* args[2];
    if (!extract_arguments(register_arguments, call, args)) return nullptr;
    auto scope = str_argument(args[0], "scope");
    if (!scope) return nullptr;
    auto tool = str_argument(args[1], "tool");
    if (!tool) return nullptr;
    pm.register_tool(std::move(*scope), std::move(*tool));
    Py_RETURN_NONE;
}

PyObject* permission_register_many(const mcp::PermissionManager& pm, const CallArgs& call) {
    PyObject* args[2];
    if (!extract_arguments(register_many_arguments, call, args)) return nullptr;
    auto scope = str_argument(args[0], "scope");
    if (!scope) return nullptr;
    // The whole list is converted before register_many runs, so one bad element means none of the
    // tools is granted.
    auto tools = str_list_argument(args[1], "tools");
    if (!tools) return nullptr;
    pm.register_many(std::move(*scope), *tools);
    Py_RETURN_NONE;
}

// The scopes and tool of is_allowed and check_or_deny.
bool scopes_and_tool(const ArgumentSpec& spec, const CallArgs& call, std::vector<std::string>& scopes, std::string& tool) {
    PyObject* args[2];
    if (!extract_arguments(spec, call, args)) return false;
    auto s = str_list_argument(args[0], "scopes");
    if (!s) return false;
    auto t = str_argument(args[1], "tool");
    if (!t) return false;
    // The outputs are written only after both conversions have succeeded, so a failed call leaves
    // them untouched.
    scopes = std::move(*s);
    tool = std::move(*t);
    return true;
}

// Answers a denial with False, where check_or_deny raises. An exception from here therefore means
// bad arguments, not a refused tool.
PyObject* permission_is_allowed(const mcp::PermissionManager& pm, const CallArgs& call) {
    std::vector<std::string> scopes;
    std::string tool;
    if (!scopes_and_tool(is_allowed_arguments, call, scopes, tool)) return nullptr;
    return PyBool_FromLong(pm.is_allowed(scopes, tool));
}

PyObject* permission_check_or_deny(const mcp::PermissionManager& pm, const CallArgs& call) {
    std::vector<std::string> scopes;
    std::string tool;
    if (!scopes_and_tool(check_or_deny_arguments, call, scopes, tool)) return nullptr;
    auto outcome = pm.check_tool(scopes, tool, false);
    // Tests for Allowed and treats every other kind as a denial, so an outcome kind added later is
    // refused unless it is handled here. With the grants in the class's example, scopes
    // ["docs:read"] and tool "create_document" end in PermissionError.
    if (outcome.kind == mcp::PermissionOutcome::Kind::Allowed) Py_RETURN_NONE;
    return raise_error(PyExc_PermissionError, outcome.denied.to_string());
}

PyObject* permission_tools_for_scope(const mcp::PermissionManager& pm, const CallArgs& call) {
    auto scope = str_argument(tools_for_scope_arguments, call);
    if (!scope) return nullptr;
    auto tools = pm.tools_for_scope(*scope);
    // Sorting makes the result independent of the order in which the table yields its tools. The
    // comparison is by byte, so "Zeta" comes before "alpha".
    std::sort(tools.begin(), tools.end());
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& t : tools) {
        PyRef item = PyRef::steal(py_str(t));
        // PyList_Append takes its own reference and item drops ours at the end of each turn. On a
        // failure the PyRef frees the partly filled list, so the caller gets null and never a
        // shortened result.
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    // Hands the one owned reference to the caller; returning list.get() instead would let the
    // PyRef free the list on the way out.
    return list.release();
}

// Counts scopes, not grants: one scope with two tools counts as 1, and a scope registered with an
// empty tool list counts as well.
PyObject* permission_scope_count(const mcp::PermissionManager& pm) { return PyLong_FromSize_t(pm.scope_count()); }

// Empties the table in place, so the same Python object can be filled again. It affects every
// scope at once; the methods here offer no removal of a single grant.
PyObject* permission_clear(const mcp::PermissionManager& pm) {
    pm.clear();
    Py_RETURN_NONE;
}

// Gives just the number of scopes, so neither scope names nor tool names appear when a manager is
// printed.
PyObject* permission_repr(const mcp::PermissionManager& pm) {
    return py_str(fmt::format("PermissionManager(scope_count={})", pm.scope_count()));
}

const ClassItem permission_items[] = {
    PermissionManagerClass::method<&permission_register>(register_arguments, "Grants `tool` to holders of `scope`."),
    PermissionManagerClass::method<&permission_register_many>(
        register_many_arguments, "Grants every tool of `tools` to holders of `scope` at once; an empty list still creates the scope."),
    PermissionManagerClass::method<&permission_is_allowed>(is_allowed_arguments,
                                                           "Whether at least one of `scopes` grants `tool`."),
    PermissionManagerClass::method<&permission_check_or_deny>(
        check_or_deny_arguments, "Returns None when allowed; raises PermissionError naming the tool and the scope count otherwise."),
    PermissionManagerClass::method<&permission_tools_for_scope>(tools_for_scope_arguments,
                                                                "The tools `scope` grants, sorted; empty for an unknown scope."),
    PermissionManagerClass::method<&permission_scope_count>("scope_count", "The number of registered scopes."),
    PermissionManagerClass::method<&permission_clear>("clear", "Removes every grant."),
};
const PyType_Slot permission_slots[] = {
    PermissionManagerClass::constructor<&permission_new>(),
    PermissionManagerClass::unary_slot<Py_tp_repr, &permission_repr>(),
};

}  // namespace

// The class itself is declared in a header and not in the unnamed namespace as the OAuth classes
// are, so other sources can name it; this is the one definition of its spec.
const ClassSpec PermissionManagerClass::spec = PermissionManagerClass::make_spec({
    .name = "PermissionManager",
    .qualifier = "vantiro._vantiro",
    .doc = "Scope-based grants for MCP tool calls, failing closed: a new manager has no registrations and denies "
           "every tool, and an empty scope list is always denied.\n\n"
           "    pm = PermissionManager()\n"
           "    pm.register_many(\"docs:read\", [\"search_documents\", \"list_documents\"])\n"
           "    pm.register(\"docs:write\", \"create_document\")\n"
           "    pm.is_allowed([\"docs:read\"], \"search_documents\")   # True\n"
           "    pm.is_allowed([\"docs:read\"], \"create_document\")    # False",
    .constructor_arguments = new_arguments,
    .items = {permission_items, permission_slots},
});

}  // namespace vantiro::py
