"""The vector and retrieval nodes as a user drives them: workflows over the
registry's vector store and the process-wide collection store."""
import math

import pytest

from vantiro import _vantiro


def run(runtime, registry, node_type, config, inputs):
    builder = _vantiro.WorkflowBuilder()
    builder.add_node(node_type, "n", config)
    return runtime.execute(builder.build(registry), inputs)["results"]["n"]


def test_the_three_vector_node_types_share_one_store_per_registry():
    first = _vantiro.NodeRegistry()
    second = _vantiro.NodeRegistry()
    runtime = _vantiro.Runtime(first)
    other_runtime = _vantiro.Runtime(second)
    config = {"collection": "docs"}
    upserted = run(runtime, first, "VectorUpsertNode", dict(config, dimension=2), {"vectors": [
        {"id": "a", "embedding": [1, 0], "metadata": {"kind": "doc"}},
        {"id": "b", "embedding": [0.0, 1.0], "metadata": {"kind": "note"}},
        {"id": "a", "embedding": [1.0, 0.1], "metadata": {"kind": "doc", "v": 2}}]})
    assert upserted == {"upserted_count": 3, "ids": ["a", "b", "a"]}

    results = run(runtime, first, "VectorQueryNode", config, {"query_vector": [1.0, 0.0]})["results"]
    assert [r["id"] for r in results] == ["a", "b"]
    assert results[0]["metadata"] == {"kind": "doc", "v": 2}
    assert results[0]["score"] == pytest.approx(1 / math.sqrt(1.01), rel=1e-6)
    filtered = run(runtime, first, "VectorQueryNode", config, {"query_vector": [1, 0], "filter": {"kind": "note"}})
    assert [r["id"] for r in filtered["results"]] == ["b"]
    # Another registry has a store of its own.
    assert run(other_runtime, second, "VectorQueryNode", config, {"query_vector": [1.0, 0.0]})["results"] == []
    assert run(other_runtime, second, "VectorDeleteNode", config, {"ids": ["a"]})["deleted_count"] == 0

    assert run(runtime, first, "VectorDeleteNode", config, {"filter": {"kind": "doc"}})["deleted_count"] == 1
    left = run(runtime, first, "VectorQueryNode", dict(config, metric="Dot_Product"), {"query_vector": [0, 1],
                                                                                      "top_k": -1})
    assert [(r["id"], r["score"]) for r in left["results"]] == [("b", 1.0)]

    with pytest.raises(RuntimeError, match=r"vectors\[\]\.embedding"):
        run(runtime, first, "VectorUpsertNode", dict(config, dimension=2),
            {"vectors": [{"id": "c", "embedding": [1, 2]}, {"id": "d", "embedding": [1, 2, 3]}]})
    # The failed upsert wrote nothing, not even its first element.
    assert run(runtime, first, "VectorDeleteNode", config, {"ids": ["c"]})["deleted_count"] == 0


def test_split_store_search_and_assemble():
    registry = _vantiro.NodeRegistry()
    runtime = _vantiro.Runtime(registry)
    chunks = run(runtime, registry, "TextSplitterNode", {"strategy": "paragraph", "chunk_size": 12, "overlap": 0},
                 {"text": "red apples\n\ngreen pears\n\nblue plums"})["chunks"]
    assert chunks == ["red apples", "green pears", "blue plums"]
    vectors = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.6, 0.0, 0.8]]
    stored = run(runtime, registry, "EmbeddingStoreNode", {"collection": "fruit-py"},
                 {"chunks": chunks, "embeddings": vectors, "metadata": {"source": "test"}})
    assert stored == {"stored_count": 3, "collection": "fruit-py"}
    hits = run(runtime, registry, "VectorSearchNode", {"collection": "fruit-py", "top_k": 2},
               {"query_embedding": [1.0, 0.0, 0.0]})["results"]
    assert [(h["id"], h["content"], h["metadata"]) for h in hits] == [
        ("fruit-py_0", "red apples", {"source": "test"}), ("fruit-py_2", "blue plums", {"source": "test"})]
    assert [h["score"] for h in hits] == pytest.approx([1.0, 0.6])

    reranked = run(runtime, registry, "RerankNode", {}, {"results": hits, "query": "blue plums"})["reranked"]
    assert [r["content"] for r in reranked] == ["blue plums", "red apples"]
    assert reranked[0]["keyword_score"] == 1.0 and reranked[0]["original_score"] == pytest.approx(0.6)

    assembled = run(runtime, registry, "ContextAssemblerNode", {"max_tokens": 6},
                    {"chunks": reranked, "query": "q"})
    assert assembled["context"] == "Query: q\n\n---\n\n\n\n---\n\nblue plums"
    assert assembled["chunk_count"] == 1

    rag = run(runtime, registry, "RAGPipelineNode", {"collection": "fruit-py", "max_context_tokens": 8},
              {"query": "q", "query_embedding": [0.0, 1.0, 0.0]})
    assert rag["context"] == "Query: q\n\n---\n\ngreen pears" and rag["source_count"] == 1
    document = run(runtime, registry, "DocumentLoaderNode", {}, {"content": "h\u00e9llo w\u00f6rld"})["document"]
    assert (document["char_count"], document["word_count"]) == (13, 2)
