"""The graph, Kafka and cache nodes as a user drives them: workflows over the
registry's graph and message log, and the process-wide cache."""
import pytest

from vantiro import _vantiro


def run(runtime, registry, node_type, inputs, config=None):
    builder = _vantiro.WorkflowBuilder()
    builder.add_node(node_type, "n", config or {})
    return runtime.execute(builder.build(registry), inputs)["results"]["n"]


def test_kafka_nodes_share_one_log_per_registry():
    first, second = _vantiro.NodeRegistry(), _vantiro.NodeRegistry()
    runtime, other = _vantiro.Runtime(first), _vantiro.Runtime(second)
    sent = [run(runtime, first, "KafkaProducerNode", {"topic": "orders", "value": v, "key": "k", "headers": {"n": 1}})
            for v in ("a", "ß")]
    assert [s["offset"] for s in sent] == [0, 1] and sent[0]["sent"] is True and sent[0]["partition"] == 0
    streamed = run(runtime, first, "KafkaStreamNode", {"source_topic": "orders", "target_topic": "upper",
                                                        "group_id": "etl", "transform_expression": "uppercase"})
    assert streamed == {"processed_count": 2, "source_topic": "orders", "target_topic": "upper"}
    read = run(runtime, first, "KafkaConsumerNode", {"topic": "upper", "group_id": "g", "max_messages": 5})
    assert read["count"] == 2 and [m["value"] for m in read["messages"]] == ["A", "SS"]
    assert read["messages"][0]["key"] == "k" and read["messages"][0]["headers"] == {"n": 1}
    assert run(runtime, first, "KafkaConsumerNode", {"topic": "upper", "group_id": "g"})["count"] == 0
    assert run(other, second, "KafkaConsumerNode", {"topic": "orders", "group_id": "g"})["messages"] == []
    with pytest.raises(RuntimeError, match="missing required input: group_id"):
        run(runtime, first, "KafkaConsumerNode", {"topic": "orders"})


def test_graph_of_one_registry_is_seen_by_its_other_workflows_only():
    first, second = _vantiro.NodeRegistry(), _vantiro.NodeRegistry()
    runtime, other = _vantiro.Runtime(first), _vantiro.Runtime(second)
    ann = run(runtime, first, "GraphDatabaseNode", {"operation": "create_node", "labels": ["Person"],
                                                     "properties": {"name": "Ann", "age": 30}})
    oslo = run(runtime, first, "GraphDatabaseNode", {"operation": "create_node", "labels": ["City"]})
    assert (ann["node_id"], oslo["node_id"]) == ("node_1", "node_2")
    related = run(runtime, first, "GraphDatabaseNode", {"operation": "create_relationship", "from_id": "node_1",
                                                         "to_id": "node_2", "relationship_type": "LIVES_IN"})
    assert related == {"result": True, "success": True, "count": 1}
    found = run(runtime, first, "GraphDatabaseNode", {"operation": "query",
                                                       "query": "MATCH (p:Person {name: 'Ann'}) RETURN p"})
    assert found["count"] == 1 and found["result"][0]["properties"] == {"name": "Ann", "age": 30}
    assert run(other, second, "GraphDatabaseNode", {"operation": "match", "labels": ["Person"]})["count"] == 0
    with pytest.raises(RuntimeError, match="node not found: node_9"):
        run(runtime, first, "GraphDatabaseNode", {"operation": "delete_node", "node_id": "node_9"})


def test_cache_is_shared_by_every_registry_of_the_process():
    first, second = _vantiro.NodeRegistry(), _vantiro.NodeRegistry()
    runtime, other = _vantiro.Runtime(first), _vantiro.Runtime(second)
    assert run(runtime, first, "CacheSetNode", {"key": "py:user:1", "value": {"name": "Ann"}},
               {"default_ttl_secs": 3600}) == {"key": "py:user:1", "success": True}
    run(runtime, first, "CacheSetNode", {"key": "py:user:2", "value": None, "ttl_secs": 0})
    assert run(other, second, "CacheGetNode", {"key": "py:user:1"}) == {"value": {"name": "Ann"}, "hit": True}
    assert run(other, second, "CacheGetNode", {"key": "py:user:2"}) == {"value": None, "hit": False}
    assert run(other, second, "CacheInvalidateNode", {"pattern": "py:user:*"}) == {"removed_count": 1}
    assert run(runtime, first, "CacheGetNode", {"key": "py:user:1"})["hit"] is False
