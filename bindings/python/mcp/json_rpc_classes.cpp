// JsonRpcId, JsonRpcRequest, JsonRpcResponse and JsonRpcError: the JSON-RPC
// records for Python. Immutable; equality compares the records field by
// field (JSON objects as maps, numbers by kind and value); only JsonRpcId is
// hashable.
#include <cstring>

#include <fmt/format.h>

#include "base/hash/hash.hpp"
#include "base/text/quote.hpp"
#include "python/core/arguments.hpp"
#include "python/mcp/classes.hpp"
#include "python/plumbing/arguments.hpp"
#include "python/plumbing/errors.hpp"
#include "python/plumbing/record_forms.hpp"

namespace vantiro::py {
namespace {

// Goes to json_rpc_id_from_py as the error text where a JsonRpcId object is accepted too. The
// JsonRpcId constructor has a shorter text, since it refuses one.
constexpr const char* kIdRule = "id must be int, str, or JsonRpcId";

// One required str argument of a static method.
std::optional<std::string> one_str(const ArgumentSpec& spec, const CallArgs& call) {
    PyObject* arg = single_argument(spec, call);
    if (arg == nullptr) return std::nullopt;
    // The name is read from the spec, so an error names the argument of the calling method, such
    // as json_str for from_json and message for invalid_params.
    return str_argument(arg, spec.parameters[0].name);
}

constexpr auto from_json_arguments = arguments("from_json", "json_str");
constexpr auto id_arguments = arguments("JsonRpcId", "value");
constexpr auto number_arguments = arguments("number", "n");
constexpr auto string_arguments = arguments("string", "s");
// An omitted params or id arrives as nullptr and an explicit None as Py_None, so request_new tests
// for both. success_arguments marks nothing as optional, so response_success tests its id for None
// alone.
constexpr auto request_arguments =
    arguments("JsonRpcRequest", "method", Parameter{"params", "None"}, Parameter{"id", "None"});
constexpr auto notification_arguments = arguments("notification", "method", Parameter{"params", "None"});
constexpr auto success_arguments = arguments("success", "id", "result");
constexpr auto failure_arguments = arguments("failure", "id", "error");
constexpr auto error_arguments = arguments("JsonRpcError", "code", "message", Parameter{"data", "None"});
constexpr auto parse_error_arguments = arguments("parse_error");
constexpr auto invalid_request_arguments = arguments("invalid_request");
constexpr auto method_not_found_arguments = arguments("method_not_found", "method");
constexpr auto invalid_params_arguments = arguments("invalid_params", "message");
constexpr auto internal_error_arguments = arguments("internal_error", "message");

// An optional JSON argument: nullptr or None is absent.
bool optional_json(PyObject* value, std::string_view prefix, std::optional<base::json::JsonValue>& out) {
    // Absence counts as success: true is returned and out stays untouched. Callers must therefore
    // pass in an empty optional, and must read false as an exception to hand on, not as a missing
    // value.
    if (value == nullptr || value == Py_None) return true;
    out = py_to_mcp_json(value, prefix);
    return out.has_value();
}

PyObject* optional_json_to_py(const std::optional<base::json::JsonValue>& v) {
    return v ? mcp_json_to_py(*v) : Py_NewRef(Py_None);
}

// A present id becomes a JsonRpcId object, not a bare int or str, so Python code gets the plain
// value with id.value().
PyObject* optional_id_to_py(const std::optional<mcp::JsonRpcId>& id) {
    return id ? JsonRpcIdClass::wrap(*id) : Py_NewRef(Py_None);
}

// Builds the Python value from the record's own JSON text, so to_dict cannot drift from to_json. A
// failed import or parse goes back as nullptr with the exception set.
PyObject* loads_text(const std::string& text) {
    PyRef json = PyRef::steal(PyImport_ImportModule("json"));
    if (!json) return nullptr;
    return PyObject_CallMethod(json.get(), "loads", "(s#)", text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The id as a debug form: None, Some(Number(7)), Some(String("a\"b")).
std::string id_debug(const std::optional<mcp::JsonRpcId>& id) {
    if (!id) return "None";
    // The kind is spelled out so that the number 7 and the text "7" print differently:
    // Some(Number(7)) against Some(String("7")).
    if (id->is_number()) return fmt::format("Some(Number({}))", id->as_number());
    std::string out = "Some(String(";
    base::append_debug_quoted(out, id->as_text());
    out += "))";
    return out;
}

// Read returns either a record or an error. Only parse failures go through raise_deserialization;
// for a refused argument one_str has already left an exception, and it must not be replaced.
template <class Def, auto Read>
PyObject* from_json_static(const CallArgs& call) {
    auto text = one_str(from_json_arguments, call);
    if (!text) return nullptr;
    auto record = Read(*text);
    if (!record) return raise_deserialization(record.error());
    return Def::wrap(std::move(*record));
}

// --- JsonRpcId --------------------------------------------------------------------

std::optional<mcp::JsonRpcId> id_new(const CallArgs& call) {
    PyObject* args[1];
    if (!extract_arguments(id_arguments, call, args)) return std::nullopt;
    // A JsonRpcId is refused here, although the shared json_rpc_id_from_py also serves callers
    // that accept one. PyIndex_Check lets through int, bool and other objects with __index__. 1.5
    // or None fails both type tests and raises ValueError, not TypeError.
    if (JsonRpcIdClass::is_instance(args[0]) || (!PyIndex_Check(args[0]) && !PyUnicode_Check(args[0]))) {
        raise_error(PyExc_ValueError, "id must be int or str");
        return std::nullopt;
    }
    return json_rpc_id_from_py(args[0], "id must be int or str");
}

// Takes integers only and, unlike the constructor, reports a wrong type as TypeError: number("7")
// fails with 'str' object cannot be interpreted as an integer. Each failure also notes the
// argument name n.
PyObject* id_number(const CallArgs& call) {
    PyObject* args[1];
    if (!extract_arguments(number_arguments, call, args)) return nullptr;
    if (!PyIndex_Check(args[0])) {
        raise_error(PyExc_TypeError, fmt::format("'{}' object cannot be interpreted as an integer", Py_TYPE(args[0])->tp_name));
        return note_argument("n");
    }
    // PyNumber_Index turns an object with __index__ into a real int and returns a new reference,
    // which PyRef releases. The __index__ method is Python code and may raise, so the result is
    // checked.
    PyRef index = PyRef::steal(PyNumber_Index(args[0]));
    if (!index) return note_argument("n");
    const long long n = PyLong_AsLongLong(index.get());
    // -1 is both a valid id and the error mark of PyLong_AsLongLong, so PyErr_Occurred has to tell
    // them apart. number(-1) passes; 2**63 is one past the largest signed 64-bit value and fails
    // with OverflowError.
    if (n == -1 && PyErr_Occurred()) return note_argument("n");
    return JsonRpcIdClass::wrap(mcp::JsonRpcId::number(n));
}

// Digits are not converted: string("7") holds text, and is_number() returns False for it.
PyObject* id_string(const CallArgs& call) {
    auto s = one_str(string_arguments, call);
    if (!s) return nullptr;
    return JsonRpcIdClass::wrap(mcp::JsonRpcId::text(std::move(*s)));
}

PyObject* id_is_number(const mcp::JsonRpcId& v) { return PyBool_FromLong(v.is_number()); }
// An id has two kinds, so not being a number means being text. id_value, id_repr and id_hash rest
// on the same split, and a third kind would need all of them changed.
PyObject* id_is_string(const mcp::JsonRpcId& v) { return PyBool_FromLong(!v.is_number()); }
PyObject* id_value(const mcp::JsonRpcId& v) {
    return v.is_number() ? PyLong_FromLongLong(v.as_number()) : py_str(v.as_text());
}
PyObject* id_to_json(const mcp::JsonRpcId& v) { return py_str(mcp::write_id(v)); }
PyObject* id_repr(const mcp::JsonRpcId& v) {
    return py_str(v.is_number() ? fmt::format("JsonRpcId({})", v.as_number())
                                : fmt::format("JsonRpcId('{}')", v.as_text()));
}

// Feeds a kind tag and then the content to the hasher, so that equal ids give equal hashes, as
// Python requires of dict keys. The class is immutable, so the hash of an id cannot change while
// it is in use as a key.
Py_hash_t id_hash(const mcp::JsonRpcId& v) {
    base::SipHasher13 h;
    auto put_u64 = [&h](std::uint64_t x) {
        std::uint8_t b[8];
        // Shifting puts the lowest byte first whatever the machine's byte order. For x = 258 the
        // buffer starts with 2, 1 and the other six bytes are 0.
        for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(x >> (8 * i));
        h.write(std::span<const std::uint8_t>(b, 8));
    };
    if (v.is_number()) {
        // Tag 0 marks a number and tag 1 a text. Id 7 feeds eight zero bytes, then 7 and seven
        // more zero bytes. The unsigned cast keeps the bits of a negative id, so -1 feeds eight
        // 0xFF bytes after the tag.
        put_u64(0);
        put_u64(static_cast<std::uint64_t>(v.as_number()));
    } else {
        put_u64(1);
        h.write(std::string_view(v.as_text()));
        // The byte 0xFF cannot occur in UTF-8, so it marks where the text ends. The text "7" feeds
        // the tag 1, then 0x37 and 0xFF.
        const std::uint8_t ff = 0xFF;
        h.write(std::span<const std::uint8_t>(&ff, 1));
    }
    auto r = static_cast<Py_hash_t>(static_cast<std::int64_t>(h.finish()));
    // CPython reads a hash of -1 as a raised exception, so that value is moved to -2. Two ids may
    // then share -2, which costs a collision but does not make them equal.
    return r == -1 ? -2 : r;
}

// value() is a method and has to be called, while the other three records expose their fields as
// attributes.
const ClassItem id_items[] = {
    JsonRpcIdClass::method<&id_is_number>("is_number", "True for a numeric id."),
    JsonRpcIdClass::method<&id_is_string>("is_string", "True for a string id."),
    JsonRpcIdClass::method<&id_value>("value", "The id as int or str."),
    JsonRpcIdClass::method<&id_to_json>("to_json", "The id's JSON text."),
    JsonRpcIdClass::static_method<&id_number>(number_arguments, "Create a numeric id."),
    JsonRpcIdClass::static_method<&id_string>(string_arguments, "Create a string id."),
    JsonRpcIdClass::static_method<&from_json_static<JsonRpcIdClass, &mcp::read_id>>(from_json_arguments, "Deserialize from a JSON string."),
};
// The hash slot beside the comparison is what makes JsonRpcId usable in sets and as a dict key.
// The other three slot tables set a comparison alone, and CPython leaves such types unhashable.
const PyType_Slot id_slots[] = {
    JsonRpcIdClass::constructor<&id_new>(),
    JsonRpcIdClass::unary_slot<Py_tp_repr, &id_repr>(),
    JsonRpcIdClass::hash_slot<&id_hash>(),
    JsonRpcIdClass::richcompare_slot<&value_richcompare<JsonRpcIdClass>>(),
};

// --- JsonRpcRequest ---------------------------------------------------------------

std::optional<mcp::JsonRpcRequest> request_new(const CallArgs& call) {
    PyObject* args[3];
    if (!extract_arguments(request_arguments, call, args)) return std::nullopt;
    auto method = str_argument(args[0], "method");
    if (!method) return std::nullopt;
    std::optional<base::json::JsonValue> params;
    // The prefix is handed on for the error text and names the field, since params, result and
    // data all go through the same converter.
    if (!optional_json(args[1], "invalid params JSON: ", params)) return std::nullopt;
    std::optional<mcp::JsonRpcId> id;
    // Omission and None both leave id empty, which makes the request a notification. An id of 0 is
    // not skipped, because the test is for nullptr and None, not for truth.
    if (args[2] != nullptr && args[2] != Py_None) {
        id = json_rpc_id_from_py(args[2], kIdRule);
        if (!id) return std::nullopt;
    }
    return mcp::JsonRpcRequest::make(std::move(*method), std::move(params), std::move(id));
}

// Follows the steps of request_new but has no id argument, so the call has no way to ask for one.
PyObject* request_notification(const CallArgs& call) {
    PyObject* args[2];
    if (!extract_arguments(notification_arguments, call, args)) return nullptr;
    auto method = str_argument(args[0], "method");
    if (!method) return nullptr;
    std::optional<base::json::JsonValue> params;
    if (!optional_json(args[1], "invalid params JSON: ", params)) return nullptr;
    return JsonRpcRequestClass::wrap(mcp::JsonRpcRequest::notification(std::move(*method), std::move(params)));
}

PyObject* request_jsonrpc(const mcp::JsonRpcRequest& v) { return py_str(v.jsonrpc); }
PyObject* request_method(const mcp::JsonRpcRequest& v) { return py_str(v.method); }
PyObject* request_params(const mcp::JsonRpcRequest& v) { return optional_json_to_py(v.params); }
PyObject* request_id(const mcp::JsonRpcRequest& v) { return optional_id_to_py(v.id); }
PyObject* request_is_notification(const mcp::JsonRpcRequest& v) { return PyBool_FromLong(v.is_notification()); }
PyObject* request_to_json(const mcp::JsonRpcRequest& v) { return py_str(mcp::write_request(v)); }
PyObject* request_to_dict(const mcp::JsonRpcRequest& v) { return loads_text(mcp::write_request(v)); }
// The params are left out. The id goes through id_debug, so a request for method "ping" with id 7
// prints as JsonRpcRequest(method='ping', id=Some(Number(7))), and a notification ends in id=None.
PyObject* request_repr(const mcp::JsonRpcRequest& v) {
    return py_str(fmt::format("JsonRpcRequest(method='{}', id={})", v.method, id_debug(v.id)));
}

// jsonrpc can be read but is not an argument of the constructor or of notification; the engine's
// record supplies it.
const ClassItem request_items[] = {
    JsonRpcRequestClass::getter<&request_jsonrpc>("jsonrpc", "The protocol version text."),
    JsonRpcRequestClass::getter<&request_method>("method", "The method name."),
    JsonRpcRequestClass::getter<&request_params>("params", "The params as a Python value, or None."),
    JsonRpcRequestClass::getter<&request_id>("id", "The id, or None for a notification."),
    JsonRpcRequestClass::method<&request_is_notification>(
        "is_notification", "True when the request has no id."),
    JsonRpcRequestClass::method<&request_to_json>("to_json", "The request's JSON text."),
    JsonRpcRequestClass::method<&request_to_dict>("to_dict", "The request as a dict."),
    JsonRpcRequestClass::static_method<&request_notification>(notification_arguments, "Create a notification (no id, no response expected)."),
    JsonRpcRequestClass::static_method<&from_json_static<JsonRpcRequestClass, &mcp::read_request>>(from_json_arguments, "Deserialize from a JSON string."),
};
const PyType_Slot request_slots[] = {
    JsonRpcRequestClass::constructor<&request_new>(),
    JsonRpcRequestClass::unary_slot<Py_tp_repr, &request_repr>(),
    JsonRpcRequestClass::richcompare_slot<&value_richcompare<JsonRpcRequestClass>>(),
};

// --- JsonRpcResponse --------------------------------------------------------------

PyObject* response_success(const CallArgs& call) {
    PyObject* args[2];
    if (!extract_arguments(success_arguments, call, args)) return nullptr;
    std::optional<mcp::JsonRpcId> id;
    // The id is required but may be None, which leaves the response without an id. There is no
    // nullptr test as in request_new, because a required argument is present once
    // extract_arguments has succeeded.
    if (args[0] != Py_None) {
        id = json_rpc_id_from_py(args[0], kIdRule);
        if (!id) return nullptr;
    }
    // None does not count as absent here: it is converted like any other payload, whereas params
    // and data go through optional_json, which drops it.
    auto result = py_to_mcp_json(args[1], "invalid result JSON: ");
    if (!result) return nullptr;
    return JsonRpcResponseClass::wrap(mcp::JsonRpcResponse::success(std::move(id), std::move(*result)));
}

PyObject* response_failure(const CallArgs& call) {
    PyObject* args[2];
    if (!extract_arguments(failure_arguments, call, args)) return nullptr;
    // The error is checked before the id, so a call with both wrong reports the error argument.
    // Its record is taken out here and moved into the response at the end.
    auto error = JsonRpcErrorClass::copy_out(args[1]);
    if (!error) return note_argument("error");
    std::optional<mcp::JsonRpcId> id;
    if (args[0] != Py_None) {
        id = json_rpc_id_from_py(args[0], kIdRule);
        if (!id) return nullptr;
    }
    return JsonRpcResponseClass::wrap(mcp::JsonRpcResponse::failure(std::move(id), std::move(*error)));
}

PyObject* response_jsonrpc(const mcp::JsonRpcResponse& v) { return py_str(v.jsonrpc); }
PyObject* response_id(const mcp::JsonRpcResponse& v) { return optional_id_to_py(v.id); }
PyObject* response_result(const mcp::JsonRpcResponse& v) { return optional_json_to_py(v.result); }
PyObject* response_error(const mcp::JsonRpcResponse& v) {
    return v.error ? JsonRpcErrorClass::wrap(*v.error) : Py_NewRef(Py_None);
}
PyObject* response_validate(const mcp::JsonRpcResponse& v) {
    // validate() on the record gives a problem text or nothing. The Python method returns True or
    // raises ValueError with that text; it has no False result, so callers need try rather than
    // if.
    if (auto problem = v.validate()) return raise_error(PyExc_ValueError, *problem);
    Py_RETURN_TRUE;
}
PyObject* response_is_success(const mcp::JsonRpcResponse& v) { return PyBool_FromLong(v.is_success()); }
PyObject* response_is_error(const mcp::JsonRpcResponse& v) { return PyBool_FromLong(v.is_error()); }
PyObject* response_to_json(const mcp::JsonRpcResponse& v) { return py_str(mcp::write_response(v)); }
PyObject* response_to_dict(const mcp::JsonRpcResponse& v) { return loads_text(mcp::write_response(v)); }
PyObject* response_repr(const mcp::JsonRpcResponse& v) {
    // The result is tested first and shown as "...", which keeps a large payload out of the text:
    // id 7 prints as JsonRpcResponse(id=Some(Number(7)), result=...). Without a result the error's
    // message is shown, or None if there is no error either.
    if (v.result) return py_str(fmt::format("JsonRpcResponse(id={}, result=...)", id_debug(v.id)));
    return py_str(fmt::format("JsonRpcResponse(id={}, error={})", id_debug(v.id),
                              v.error ? v.error->message : std::string("None")));
}

const char kSuccessDoc[] =
    "Create a successful response.\n\nArgs:\n"
    "    id (int | str | JsonRpcId | None): The echoed request id.\n"
    "    result: The result payload (any JSON-serializable value).";
const char kFailureDoc[] =
    "Create an error response.\n\nArgs:\n"
    "    id (int | str | JsonRpcId | None): The echoed request id.\n"
    "    error (JsonRpcError): The error object.";

const ClassItem response_items[] = {
    JsonRpcResponseClass::getter<&response_jsonrpc>("jsonrpc", "The protocol version text."),
    JsonRpcResponseClass::getter<&response_id>("id", "The id, or None."),
    JsonRpcResponseClass::getter<&response_result>("result", "The result as a Python value, or None."),
    JsonRpcResponseClass::getter<&response_error>("error", "The error, or None."),
    JsonRpcResponseClass::method<&response_validate>(
        "validate", "True when exactly one of result and error is present."),
    JsonRpcResponseClass::method<&response_is_success>("is_success",
                                                       "True when a result is present."),
    JsonRpcResponseClass::method<&response_is_error>("is_error",
                                                     "True when an error is present."),
    JsonRpcResponseClass::method<&response_to_json>("to_json", "The response's JSON text."),
    JsonRpcResponseClass::method<&response_to_dict>("to_dict", "The response as a dict."),
    JsonRpcResponseClass::static_method<&response_success>(success_arguments, kSuccessDoc),
    JsonRpcResponseClass::static_method<&response_failure>(failure_arguments, kFailureDoc),
    JsonRpcResponseClass::static_method<&from_json_static<JsonRpcResponseClass, &mcp::read_response>>(from_json_arguments, "Deserialize from a JSON string."),
};
// There is no constructor slot here and no constructor_arguments in the spec below. The two go
// together: adding one calls for the other.
const PyType_Slot response_slots[] = {
    JsonRpcResponseClass::unary_slot<Py_tp_repr, &response_repr>(),
    JsonRpcResponseClass::richcompare_slot<&value_richcompare<JsonRpcResponseClass>>(),
};

// --- JsonRpcError -----------------------------------------------------------------

std::optional<mcp::JsonRpcError> error_new(const CallArgs& call) {
    PyObject* args[3];
    if (!extract_arguments(error_arguments, call, args)) return std::nullopt;
    // Accepts int and its subclasses, bool included, but no other object with __index__, so this
    // test is stricter than the one in JsonRpcId.number.
    if (!PyLong_Check(args[0])) {
        raise_error(PyExc_TypeError, fmt::format("'{}' object cannot be interpreted as an integer", Py_TYPE(args[0])->tp_name));
        note_argument("code");
        return std::nullopt;
    }
    int overflow = 0;
    // For a value too large for long long this call returns -1 and sets overflow to 1 or -1
    // without raising, so the error has to be raised by hand below.
    const long long code = PyLong_AsLongLongAndOverflow(args[0], &overflow);
    if (code == -1 && PyErr_Occurred()) return std::nullopt;
    // overflow needs its own test because the -1 that comes with it lies inside the 32-bit range:
    // 2**70 gives code -1 and overflow 1. 2147483648 gives overflow 0 but exceeds INT32_MAX by
    // one. Both raise OverflowError, while 2147483647 passes.
    if (overflow != 0 || code < INT32_MIN || code > INT32_MAX) {
        raise_error(PyExc_OverflowError, "out of range integral type conversion attempted");
        note_argument("code");
        return std::nullopt;
    }
    auto message = str_argument(args[1], "message");
    if (!message) return std::nullopt;
    std::optional<base::json::JsonValue> data;
    if (!optional_json(args[2], "invalid data JSON: ", data)) return std::nullopt;
    // The cast cannot change the value, since the range was checked above.
    return mcp::JsonRpcError{static_cast<std::int32_t>(code), std::move(*message), std::move(data)};
}

PyObject* error_parse_error(const CallArgs& call) {
    // There is nothing to store, hence the empty list, but the call is still matched against its
    // spec before the record is built.
    if (!extract_arguments(parse_error_arguments, call, {})) return nullptr;
    return JsonRpcErrorClass::wrap(mcp::JsonRpcError::parse_error());
}
PyObject* error_invalid_request(const CallArgs& call) {
    if (!extract_arguments(invalid_request_arguments, call, {})) return nullptr;
    return JsonRpcErrorClass::wrap(mcp::JsonRpcError::invalid_request());
}
// The argument is a method name from which the engine makes the error, not a finished message;
// invalid_params and internal_error take a message instead.
PyObject* error_method_not_found(const CallArgs& call) {
    auto method = one_str(method_not_found_arguments, call);
    if (!method) return nullptr;
    return JsonRpcErrorClass::wrap(mcp::JsonRpcError::method_not_found(*method));
}
PyObject* error_invalid_params(const CallArgs& call) {
    auto message = one_str(invalid_params_arguments, call);
    if (!message) return nullptr;
    return JsonRpcErrorClass::wrap(mcp::JsonRpcError::invalid_params(std::move(*message)));
}
PyObject* error_internal_error(const CallArgs& call) {
    auto message = one_str(internal_error_arguments, call);
    if (!message) return nullptr;
    return JsonRpcErrorClass::wrap(mcp::JsonRpcError::internal_error(std::move(*message)));
}

// The code is a 32-bit value and long has at least 32 bits, so nothing is lost.
PyObject* error_code(const mcp::JsonRpcError& v) { return PyLong_FromLong(v.code); }
PyObject* error_message(const mcp::JsonRpcError& v) { return py_str(v.message); }
PyObject* error_data(const mcp::JsonRpcError& v) { return optional_json_to_py(v.data); }
PyObject* error_to_json(const mcp::JsonRpcError& v) { return py_str(mcp::write_error(v)); }
// Builds the dict by hand instead of parsing JSON text as the request and response do. data goes
// through mcp_json_to_py, the same conversion as in the data getter, so both give the same form.
PyObject* error_to_dict(const mcp::JsonRpcError& v) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    PyRef code = PyRef::steal(PyLong_FromLong(v.code));
    PyRef message = PyRef::steal(py_str(v.message));
    // PyDict_SetItemString takes its own reference and does not steal the one passed in, so the
    // PyRef owners still release theirs. On failure the half-filled dict is released too and the
    // exception stays set.
    if (!code || !message || PyDict_SetItemString(dict.get(), "code", code.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "message", message.get()) < 0) {
        return nullptr;
    }
    // Without data the key is missing rather than None, so Python code should read it with
    // get("data"). data=None in the constructor ends up here as well, since optional_json drops
    // it.
    if (v.data) {
        PyRef data = PyRef::steal(mcp_json_to_py(*v.data));
        if (!data || PyDict_SetItemString(dict.get(), "data", data.get()) < 0) return nullptr;
    }
    // release hands the owned reference to the caller; returning get() instead would let PyRef
    // drop the dict on the way out.
    return dict.release();
}
PyObject* error_repr(const mcp::JsonRpcError& v) {
    return py_str(fmt::format("JsonRpcError(code={}, message='{}')", v.code, v.message));
}

// class_attribute is given a function that makes the value, not the value itself. With the code as
// a template argument, each constant gets its own function without parameters.
template <std::int32_t Code>
PyObject* code_constant() {
    return PyLong_FromLong(Code);
}

const ClassItem error_items[] = {
    JsonRpcErrorClass::class_attribute("PARSE_ERROR", &code_constant<mcp::JsonRpcError::PARSE_ERROR>),
    JsonRpcErrorClass::class_attribute("INVALID_REQUEST", &code_constant<mcp::JsonRpcError::INVALID_REQUEST>),
    JsonRpcErrorClass::class_attribute("METHOD_NOT_FOUND", &code_constant<mcp::JsonRpcError::METHOD_NOT_FOUND>),
    JsonRpcErrorClass::class_attribute("INVALID_PARAMS", &code_constant<mcp::JsonRpcError::INVALID_PARAMS>),
    JsonRpcErrorClass::class_attribute("INTERNAL_ERROR", &code_constant<mcp::JsonRpcError::INTERNAL_ERROR>),
    JsonRpcErrorClass::getter<&error_code>("code", "The error code."),
    JsonRpcErrorClass::getter<&error_message>("message", "The error message."),
    JsonRpcErrorClass::getter<&error_data>("data", "The data as a Python value, or None."),
    JsonRpcErrorClass::method<&error_to_json>("to_json", "The error's JSON text."),
    JsonRpcErrorClass::method<&error_to_dict>("to_dict", "The error as a dict."),
    JsonRpcErrorClass::static_method<&error_parse_error>(parse_error_arguments, "Create a parse error (-32700)."),
    JsonRpcErrorClass::static_method<&error_invalid_request>(invalid_request_arguments, "Create an invalid-request error (-32600)."),
    JsonRpcErrorClass::static_method<&error_method_not_found>(method_not_found_arguments, "Create a method-not-found error (-32601) for the given method name."),
    JsonRpcErrorClass::static_method<&error_invalid_params>(invalid_params_arguments, "Create an invalid-params error (-32602)."),
    JsonRpcErrorClass::static_method<&error_internal_error>(internal_error_arguments, "Create an internal-error (-32603)."),
    JsonRpcErrorClass::static_method<&from_json_static<JsonRpcErrorClass, &mcp::read_error>>(from_json_arguments, "Deserialize from a JSON string."),
};
const PyType_Slot error_slots[] = {
    JsonRpcErrorClass::constructor<&error_new>(),
    JsonRpcErrorClass::unary_slot<Py_tp_repr, &error_repr>(),
    JsonRpcErrorClass::richcompare_slot<&value_richcompare<JsonRpcErrorClass>>(),
};

}  // namespace

// The specs are static members and so are defined outside the unnamed namespace. The argument,
// item and slot tables they refer to must stay above them in the file.
const ClassSpec JsonRpcIdClass::spec = JsonRpcIdClass::make_spec({
    .name = "JsonRpcId",
    .qualifier = "vantiro._vantiro",
    .doc = "A JSON-RPC request id: a signed 64-bit integer or a string.",
    .constructor_arguments = id_arguments,
    .immutable = true,
    .items = {id_items, id_slots},
});
const ClassSpec JsonRpcRequestClass::spec = JsonRpcRequestClass::make_spec({
    .name = "JsonRpcRequest",
    .qualifier = "vantiro._vantiro",
    .doc = "A JSON-RPC 2.0 request (a notification without id).",
    .constructor_arguments = request_arguments,
    .immutable = true,
    .items = {request_items, request_slots},
});
const ClassSpec JsonRpcResponseClass::spec = JsonRpcResponseClass::make_spec({
    .name = "JsonRpcResponse",
    .qualifier = "vantiro._vantiro",
    .doc = "A JSON-RPC 2.0 response; made by success, failure and from_json.",
    .immutable = true,
    .items = {response_items, response_slots},
});
// error_arguments is also the table error_new parses against, so the declared signature and the
// accepted arguments come from one place.
const ClassSpec JsonRpcErrorClass::spec = JsonRpcErrorClass::make_spec({
    .name = "JsonRpcError",
    .qualifier = "vantiro._vantiro",
    .doc = "The error object of a JSON-RPC 2.0 response.",
    .constructor_arguments = error_arguments,
    .immutable = true,
    .items = {error_items, error_slots},
});

}  // namespace vantiro::py
