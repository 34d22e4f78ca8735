import math

import pytest

from vantiro import (McpCanonicalResourceInfo, McpCanonicalServerCapabilities, McpCanonicalServerInfo,
                     McpCanonicalToolInfo)


def test_tool_info():
    t = McpCanonicalToolInfo("t")
    assert t.to_json() == '{"name":"t","inputSchema":{}}' and t.description == ""
    s = McpCanonicalToolInfo("t", input_schema={"b": 1, "a": 2})
    assert list(s.input_schema) == ["a", "b"] and s.input_schema is not s.input_schema
    assert McpCanonicalToolInfo("t", input_schema=[1]).to_json() == '{"name":"t","inputSchema":[1]}'
    with pytest.raises(ValueError, match="^invalid JSON: "):
        McpCanonicalToolInfo("t", input_schema={"x": math.nan})
    with pytest.raises(TypeError):
        McpCanonicalToolInfo("t", input_schema={1, 2})
    with pytest.raises(TypeError):
        McpCanonicalToolInfo("t", description=None)
    only_name = McpCanonicalToolInfo.from_json('{"name":"t"}')
    assert only_name == McpCanonicalToolInfo.from_json('{"name":"t","description":"","inputSchema":null}')
    assert only_name.input_schema is None
    assert McpCanonicalToolInfo.from_json('{"name":"t","input_schema":{"a":1}}') == \
        McpCanonicalToolInfo.from_json('{"name":"t","inputSchema":{"a":1}}')
    assert McpCanonicalToolInfo.from_json('{"name":"t","inputSchema":{"a":1,"b":2}}') == \
        McpCanonicalToolInfo.from_json('{"name":"t","inputSchema":{"b":2,"a":1}}')
    assert McpCanonicalToolInfo.from_json('{"name":"t","inputSchema":{"a":1}}') != \
        McpCanonicalToolInfo.from_json('{"name":"t","inputSchema":{"a":1.0}}')
    assert McpCanonicalToolInfo.from_json('["t","d",{}]').description == "d"
    assert McpCanonicalToolInfo.from_json('["t"]').name == "t"
    with pytest.raises(ValueError, match=r"^deserialization failed: duplicate field `inputSchema`"):
        McpCanonicalToolInfo.from_json('{"name":"t","inputSchema":1,"input_schema":2}')
    with pytest.raises(ValueError, match=r"^deserialization failed: invalid length 0, expected struct McpToolInfo with 3 elements"):
        McpCanonicalToolInfo.from_json("[]")
    with pytest.raises(ValueError, match=r"^deserialization failed: EOF while parsing a value at line 1 column 3$"):
        McpCanonicalToolInfo.from_json("   ")
    assert (t == "t") is False and (t != "t") is True
    with pytest.raises(TypeError):
        t < t
    with pytest.raises(TypeError):
        hash(t)


def test_resource_info():
    r = McpCanonicalResourceInfo("u", "n", description="", mime_type="text/plain")
    assert r.to_json() == '{"uri":"u","name":"n","description":"","mimeType":"text/plain"}'
    assert "mimeType" in r.to_dict() and McpCanonicalResourceInfo("u", "n").to_json() == '{"uri":"u","name":"n"}'
    assert McpCanonicalResourceInfo.from_json('{"uri":"u","name":"n","mime_type":"x"}').mime_type == "x"
    with pytest.raises(ValueError, match=r"^deserialization failed: missing field `name` at line 1 column 11$"):
        McpCanonicalResourceInfo.from_json('{"uri":"a"}')


def test_capabilities_and_server_info():
    assert McpCanonicalServerCapabilities(tools_list_changed=True).to_json() == "{}"
    assert McpCanonicalServerCapabilities(resources=True).to_json() == \
        '{"resources":{"listChanged":false,"subscribe":false}}'
    every = McpCanonicalServerCapabilities(**{k: True for k in (
        "tools", "tools_list_changed", "resources", "resources_list_changed", "resources_subscribe", "prompts",
        "prompts_list_changed", "logging", "completions", "elicitation")})
    assert every.to_json() == ('{"tools":{"listChanged":true},"resources":{"listChanged":true,"subscribe":true},'
                               '"prompts":{"listChanged":true},"logging":{},"completions":{},"elicitation":{}}')
    assert repr(McpCanonicalServerCapabilities()).count("false") == 6
    with pytest.raises(TypeError):
        McpCanonicalServerCapabilities(tools=1)
    empty = McpCanonicalServerCapabilities.from_json("{}")
    assert empty == McpCanonicalServerCapabilities.from_json('{"tools":null}')
    assert McpCanonicalServerCapabilities.from_json('{"tools":{}}') != empty
    info = McpCanonicalServerInfo("n", "1")
    assert info.to_json() == '{"name":"n","version":"1","capabilities":{}}'
    caps = info.capabilities
    assert not any(getattr(caps, m)() for m in ("has_tools", "has_resources", "has_prompts", "has_logging",
                                                "has_completions", "has_elicitation"))
    assert info.capabilities is not info.capabilities
    with pytest.raises(TypeError):
        McpCanonicalServerInfo("n", "1", capabilities={})
    assert McpCanonicalServerInfo.from_json('{"name":"s","version":"1"}') == McpCanonicalServerInfo("s", "1")
    with pytest.raises(ValueError):
        McpCanonicalServerInfo.from_json('{"name":"s","version":"1","capabilities":null}')
