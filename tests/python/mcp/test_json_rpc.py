import math

import pytest

from vantiro import JsonRpcError, JsonRpcId, JsonRpcRequest, JsonRpcResponse


def test_notification_forms_and_equality():
    a = JsonRpcRequest.notification("notifications/initialized")
    b = JsonRpcRequest.notification("notifications/initialized", None)
    assert a == b and a.is_notification() and a.params is None and a.id is None
    assert a.to_json() == '{"jsonrpc":"2.0","method":"notifications/initialized"}'
    empty = JsonRpcRequest.notification("notifications/initialized", {})
    assert empty != a and empty.params == {}
    x = JsonRpcRequest.notification("m", {"b": 1, "a": 2})
    y = JsonRpcRequest.notification("m", {"a": 2, "b": 1})
    assert x == y and x.to_json() == '{"jsonrpc":"2.0","method":"m","params":{"a":2,"b":1}}'
    assert list(x.params) == ["a", "b"] and list(x.to_dict()["params"]) == ["a", "b"]
    assert JsonRpcRequest.notification("m", {"a": 1}) != JsonRpcRequest.notification("m", {"a": 1.0})


def test_params_conversion():
    with pytest.raises(ValueError, match="^invalid params JSON: "):
        JsonRpcRequest.notification("m", math.nan)
    with pytest.raises(TypeError):
        JsonRpcRequest.notification("m", {1, 2})
    assert JsonRpcRequest.notification("m", {1: "x"}).params == {"1": "x"}
    assert isinstance(JsonRpcRequest.notification("m", 2 ** 64).params, float)
    assert JsonRpcRequest.notification("m", 2 ** 64 - 1).params == 2 ** 64 - 1
    assert JsonRpcRequest("m", (1, 2)).params == [1, 2]
    with pytest.raises(ValueError, match="^invalid data JSON: "):
        JsonRpcError(1, "m", math.inf)


def test_ids():
    assert JsonRpcId(True) == JsonRpcId(1) == JsonRpcId.number(1)
    assert JsonRpcId(1) != JsonRpcId("1") and hash(JsonRpcId(1)) != hash(JsonRpcId("1"))
    assert hash(JsonRpcId("x")) == hash(JsonRpcId.string("x"))
    assert repr(JsonRpcId("")) == "JsonRpcId('')" and JsonRpcId("").to_json() == '""'
    assert repr(JsonRpcId(-5)) == "JsonRpcId(-5)" and JsonRpcId(-5).value() == -5
    assert JsonRpcId(-2 ** 63).is_number() and JsonRpcId("a").is_string()
    for bad in (2 ** 63, 1.5, [], None):
        with pytest.raises(ValueError, match="^id must be int or str$"):
            JsonRpcId(bad)
    with pytest.raises(OverflowError):
        JsonRpcId.number(2 ** 63)
    with pytest.raises(TypeError):
        JsonRpcId.number(1.0)
    assert (JsonRpcId(1) == 1) is False and (JsonRpcId(1) != 1) is True
    with pytest.raises(TypeError):
        JsonRpcId(1) < JsonRpcId(2)
    assert repr(JsonRpcRequest("m", id='a"b')) == "JsonRpcRequest(method='m', id=Some(String(\"a\\\"b\")))"
    # Controls are escaped, other text (non-ASCII included) is shown as it is.
    assert repr(JsonRpcRequest("m", id="\\\t\x01\x7fé")) == (
        "JsonRpcRequest(method='m', id=Some(String(\"\\\\\\t\\u{1}\\u{7f}é\")))")
    assert repr(JsonRpcRequest("m", id=3)) == "JsonRpcRequest(method='m', id=Some(Number(3)))"


def test_responses():
    r = JsonRpcResponse.success(None, None)
    assert r.is_success() and r.result is None and r.id is None
    assert r.to_json() == '{"jsonrpc":"2.0","id":null,"result":null}'
    back = JsonRpcResponse.from_json(r.to_json())
    assert not back.is_success() and back != r
    with pytest.raises(ValueError, match="^JsonRpcResponse must have either result or error$"):
        back.validate()
    assert JsonRpcResponse.success(7, {"x": 1}) == JsonRpcResponse.success(JsonRpcId.number(7), {"x": 1})
    assert JsonRpcResponse.success("7", {"x": 1}) != JsonRpcResponse.success(7, {"x": 1})
    for bad in (1.0, 2 ** 63, [1]):
        with pytest.raises(ValueError, match="^id must be int, str, or JsonRpcId$"):
            JsonRpcResponse.success(bad, 1)
    assert JsonRpcResponse.success(True, 1).id == JsonRpcId(1)
    with pytest.raises(TypeError):
        JsonRpcResponse.failure(1.0, "not an error")
    f = JsonRpcResponse.failure(3, JsonRpcError.method_not_found("foo/bar"))
    assert f.validate() is True and f.is_error() and repr(f) == \
        "JsonRpcResponse(id=Some(Number(3)), error=Method not found: foo/bar)"
    both = JsonRpcResponse.from_json('{"jsonrpc":"2.0","id":1,"result":{},"error":{"code":1,"message":"m"}}')
    with pytest.raises(ValueError, match="^JsonRpcResponse cannot have both result and error$"):
        both.validate()
    with pytest.raises(TypeError):
        JsonRpcResponse()
    for obj in (JsonRpcRequest("m"), f, JsonRpcError.parse_error()):
        with pytest.raises(TypeError):
            hash(obj)


def test_errors():
    e = JsonRpcError.method_not_found("foo/bar")
    assert (e.code, e.message, e.data) == (-32601, "Method not found: foo/bar", None)
    assert e == JsonRpcError.method_not_found("foo/bar") and e.to_dict() == {"code": -32601, "message": "Method not found: foo/bar"}
    assert JsonRpcError.invalid_params("x").code == -32602 and JsonRpcError.internal_error("").message == ""
    assert JsonRpcError.parse_error().to_json() == '{"code":-32700,"message":"Parse error"}'
    assert JsonRpcError.invalid_request().code == JsonRpcError.INVALID_REQUEST == -32600
    with pytest.raises(OverflowError):
        JsonRpcError(2 ** 31, "m")
    assert JsonRpcError(-2 ** 31, "m").code == -2 ** 31
    assert repr(JsonRpcError(5, "x")) == "JsonRpcError(code=5, message='x')"


@pytest.mark.parametrize("cls,text,message", [
    (JsonRpcId, "1.5", "data did not match any variant of untagged enum JsonRpcId"),
    (JsonRpcRequest, "", "EOF while parsing a value at line 1 column 0"),
    (JsonRpcRequest, '{"jsonrpc":"2.0","method":"m"} x', "trailing characters at line 1 column 32"),
    (JsonRpcRequest, '{"method":"x"}', "missing field `jsonrpc` at line 1 column 14"),
    (JsonRpcRequest, '{"jsonrpc":"2.0","method":"x","extra":1}',
     "unknown field `extra`, expected one of `jsonrpc`, `method`, `params`, `id` at line 1 column 37"),
    (JsonRpcError, '{"code":2147483648,"message":"m"}', None),
])
def test_from_json_failures(cls, text, message):
    with pytest.raises(ValueError) as info:
        cls.from_json(text)
    assert str(info.value).startswith("deserialization failed: ")
    if message is not None:
        assert str(info.value) == "deserialization failed: " + message
    assert JsonRpcRequest.from_json('{"jsonrpc":"2.0","method":"m"}\n') == JsonRpcRequest("m")
    with pytest.raises(TypeError):
        cls.from_json(b"{}")
