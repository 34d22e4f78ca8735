"""The Redis nodes as a user drives them: workflows over the registry's
in-memory Redis store, shared by the three node types of one registry."""
import pytest

from vantiro import _vantiro


def run(runtime, registry, node_type, config, inputs=None):
    builder = _vantiro.WorkflowBuilder()
    builder.add_node(node_type, "n", config)
    return runtime.execute(builder.build(registry), inputs or {})["results"]["n"]["result"]


def test_one_store_per_registry_across_the_three_node_types():
    first = _vantiro.NodeRegistry()
    second = _vantiro.NodeRegistry()
    runtime = _vantiro.Runtime(first)
    other = _vantiro.Runtime(second)

    assert run(runtime, first, "RedisCommandNode", {"command": "mset", "args": ["a", 1, "b", {"x": [1.5, None]}]}) == "OK"
    assert run(runtime, first, "RedisCommandNode", {"command": "MGET", "args": ["a", "b", "c"]}) == [
        1, {"x": [1.5, None]}, None]
    assert run(other, second, "RedisCommandNode", {"command": "GET", "args": ["a"]}) is None

    publish = {"mode": "publish", "channel": "jobs"}
    assert run(runtime, first, "RedisPubSubNode", publish, {"message": {"id": 1}}) == 1
    assert run(runtime, first, "RedisPubSubNode", publish, {"message": "two"}) == 1
    assert run(other, second, "RedisPubSubNode", {"mode": "subscribe", "channel": "jobs"}) == []
    assert run(runtime, first, "RedisCommandNode", {"command": "SUBSCRIBE", "args": ["jobs"]}) == [{"id": 1}, "two"]

    add = {"operation": "add", "stream": "events"}
    assert run(runtime, first, "RedisStreamNode", add, {"entries": {"kind": "created", "n": 1}}) == "1-0"
    assert run(runtime, first, "RedisStreamNode", add, {"entries": {"kind": "deleted"}}) == "2-0"
    assert run(runtime, first, "RedisStreamNode", {"operation": "create_group", "stream": "events"},
               {"group": "workers"}) == "OK"
    read_group = {"operation": "read_group", "stream": "events"}
    taken = run(runtime, first, "RedisStreamNode", read_group, {"group": "workers", "consumer": "w1", "count": 1})
    assert taken == [{"id": "1-0", "fields": {"kind": "created", "n": 1}}]
    rest = run(runtime, first, "RedisStreamNode", read_group, {"group": "workers", "consumer": "w2"})
    assert [e["id"] for e in rest] == ["2-0"]
    assert run(other, second, "RedisStreamNode", {"stream": "events"}) == []


def test_errors_reach_the_caller():
    registry = _vantiro.NodeRegistry()
    runtime = _vantiro.Runtime(registry)
    with pytest.raises(RuntimeError, match="unsupported Redis command: FLUSHALL"):
        run(runtime, registry, "RedisCommandNode", {"command": "flushall"})
    with pytest.raises(RuntimeError, match="NOGROUP No such consumer group 'g' for stream 's'"):
        run(runtime, registry, "RedisCommandNode",
            {"command": "XREADGROUP", "args": ["GROUP", "g", "c", "COUNT", 1, "STREAMS", "s", ">"]})
    with pytest.raises(RuntimeError, match="entries must contain at least one field-value pair"):
        run(runtime, registry, "RedisStreamNode", {"operation": "add", "stream": "s"}, {"entries": {}})
