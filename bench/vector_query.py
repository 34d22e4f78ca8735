"""Top 10 by cosine over 100,000 vectors of 384 dimensions: VectorQueryNode
executions (each a whole workflow run) beside NumPy brute force on the same
data in the same run (normalised float32 matrix times the normalised query,
then argpartition). Aim: per query no more than twice NumPy's time."""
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

    ours = []
    found = []
    runtime.execute(query, {"query_vector": query_lists[0], "top_k": TOP})
    for q in query_lists:
        t = time.perf_counter()
        results = runtime.execute(query, {"query_vector": q, "top_k": TOP})["results"]["n"]["results"]
        ours.append(time.perf_counter() - t)
        found.append([int(r["id"]) for r in results])

    normalised = data / np.linalg.norm(data, axis=1, keepdims=True)
    peer = []
    expected = []
    for q in queries:
        t = time.perf_counter()
        scores = normalised @ (q / np.linalg.norm(q))
        best = np.argpartition(-scores, TOP)[:TOP]
        best = best[np.argsort(-scores[best])]
        peer.append(time.perf_counter() - t)
        expected.append([int(i) for i in best])

    same = sum(a == b for a, b in zip(found, expected))
    ours_ms = statistics.median(ours) * 1000
    peer_ms = statistics.median(peer) * 1000
    print(f"vector top-{TOP} cosine, {COUNT} x {DIM}, median of {QUERIES} queries")
    print(f"  VectorQueryNode (workflow run)  {ours_ms:8.2f} ms/query")
    print(f"  NumPy {np.__version__} brute force     {peer_ms:8.2f} ms/query")
    print(f"  ratio ours/NumPy {ours_ms / peer_ms:.2f} (aim <= 2.00); same top-{TOP} in {same}/{QUERIES} queries")


if __name__ == "__main__":
    main()
