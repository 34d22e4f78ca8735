"""Top 10 by cosine over 100,000 vectors of 384 dimensions: VectorQueryNode
(32-bit vector store) and VectorSearchNode (64-bit collection store)
executions, each a whole workflow run, beside NumPy brute force on the same
data in the same run (normalised matrix times the normalised query, then
argpartition; float32 beside the first, float64 beside the second). Aim: per
query no more than twice NumPy's time."""
import os
import statistics
import time

# Older OpenBLAS builds need these on some processors; a current NumPy runs
# slower with them, so this measuring process alone goes without.
for name in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
    os.environ.pop(name, None)

import numpy as np  # noqa: E402

from vantiro import _vantiro  # noqa: E402

COUNT = 100_000
DIM = 384
TOP = 10
QUERIES = 30
BATCH = 5_000


def main():
    rng = np.random.default_rng(7)
    data = rng.standard_normal((COUNT, DIM), dtype=np.float32)
    queries = rng.standard_normal((QUERIES, DIM), dtype=np.float32)

    registry = _vantiro.NodeRegistry()
    runtime = _vantiro.Runtime(registry)

    def workflow(node_type, config):
        builder = _vantiro.WorkflowBuilder()
        builder.add_node(node_type, "n", config)
        return builder.build(registry)

    upsert = workflow("VectorUpsertNode", {"collection": "bench"})
    for start in range(0, COUNT, BATCH):
        rows = data[start:start + BATCH].tolist()
        runtime.execute(upsert, {"vectors": [{"id": str(start + i), "embedding": row} for i, row in enumerate(rows)]})
    query = workflow("VectorQueryNode", {"collection": "bench", "metric": "cosine"})
    query_lists = [q.tolist() for q in queries]

    ours, found = timed(runtime, query, "query_vector", query_lists, {"top_k": TOP})

    peer, expected = numpy_peer(data, queries, np.float32)
    report("VectorQueryNode", ours, peer, found, expected, "float32")

    # The collection store's ids are the collection and the position within
    # one execution, so the whole collection goes in one execution.
    store = workflow("EmbeddingStoreNode", {"collection": "bench"})
    runtime.execute(store, {"chunks": [str(i) for i in range(COUNT)], "embeddings": data.astype(np.float64).tolist()})
    search = workflow("VectorSearchNode", {"collection": "bench", "top_k": TOP})
    ours, found = timed(runtime, search, "query_embedding", [q.astype(np.float64).tolist() for q in queries], {})
    peer, expected = numpy_peer(data, queries, np.float64)
    report("VectorSearchNode", ours, peer, found, expected, "float64")


def timed(runtime, workflow, key, query_lists, extra):
    runtime.execute(workflow, dict(extra, **{key: query_lists[0]}))
    times, found = [], []
    for q in query_lists:
        t = time.perf_counter()
        results = runtime.execute(workflow, dict(extra, **{key: q}))["results"]["n"]["results"]
        times.append(time.perf_counter() - t)
        found.append([int(r["id"].rsplit("_", 1)[-1]) for r in results])
    return times, found


def numpy_peer(data, queries, dtype):
    matrix = data.astype(dtype)
    normalised = matrix / np.linalg.norm(matrix, axis=1, keepdims=True)
    times, expected = [], []
    for q in queries.astype(dtype):
        t = time.perf_counter()
        scores = normalised @ (q / np.linalg.norm(q))
        best = np.argpartition(-scores, TOP)[:TOP]
        best = best[np.argsort(-scores[best])]
        times.append(time.perf_counter() - t)
        expected.append([int(i) for i in best])
    return times, expected


def report(name, ours, peer, found, expected, dtype):
    same = sum(a == b for a, b in zip(found, expected))
    ours_ms = statistics.median(ours) * 1000
    peer_ms = statistics.median(peer) * 1000
    print(f"{name}: top-{TOP} cosine, {COUNT} x {DIM}, median of {QUERIES} queries")
    print(f"  {name} (workflow run)  {ours_ms:8.2f} ms/query")
    print(f"  NumPy {np.__version__} {dtype} brute force  {peer_ms:8.2f} ms/query")
    print(f"  ratio ours/NumPy {ours_ms / peer_ms:.2f} (aim <= 2.00); same top-{TOP} in {same}/{QUERIES} queries")


if __name__ == "__main__":
    main()
