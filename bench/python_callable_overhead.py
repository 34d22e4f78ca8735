"""Python functions run as workflow nodes, against Dask's schedulers.

Runs, in one process, a 1,000-node chain and a 1,000-node single level (all
nodes independent) of the same Python function:
  - as Python callable nodes through Runtime.execute,
  - as the same graphs of tasks under Dask's synchronous scheduler
    (dask.local.get_sync) and its threaded one (dask.threaded.get),
  - and called directly in a loop (what a node costs at the least),
plus the same shapes of built-in nodes (MathOperationsNode) for reference.
Prints the median time per node of each, the engine's overhead per callable
node over the direct call, and how far ahead of each Dask scheduler the
engine is.

The function takes and returns a dict, as a callable node does; a Dask task
gets the upstream result instead, so it goes through a small adapter that
builds the same inputs dict (what the engine does for the node natively).
"""
import operator
import statistics
import sys
import time

import vantiro

NODES = 1000
ROUNDS = 30
WARMUP = 3

try:
    import dask.local
    import dask.threaded
except ImportError:  # Debian's python3-dask (scripts/deps.sh --bench)
    dask = None


def inc(inputs):
    return {"result": inputs["a"] + inputs["b"]}


def chain(builder, type_name):
    for i in range(NODES):
        builder.add_node(type_name, f"n{i}", {"operation": "add", "b": 1} if i else {"operation": "add", "a": 0, "b": 1})
        if i:
            builder.connect(f"n{i - 1}", "result", f"n{i}", "a")


def level(builder, type_name):
    for i in range(NODES):
        builder.add_node(type_name, f"n{i}", {"operation": "add", "a": i, "b": 1})


def workflow(registry, shape, type_name):
    builder = vantiro.WorkflowBuilder()
    shape(builder, type_name)
    return builder.build(registry)


# The same graphs as Dask task graphs: the node's inputs dict is built from
# its configuration and the upstream output port, as the engine builds it.
def inc_after(upstream):
    return inc({"operation": "add", "a": upstream["result"], "b": 1})


def dask_graph(shape):
    if shape is chain:
        graph = {"n0": (inc, {"operation": "add", "a": 0, "b": 1})}
        for i in range(1, NODES):
            graph[f"n{i}"] = (inc_after, f"n{i - 1}")
        return graph, [f"n{NODES - 1}"]
    graph = {f"n{i}": (inc, {"operation": "add", "a": i, "b": 1}) for i in range(NODES)}
    return graph, list(graph)


def per_node_us(fn, rounds=ROUNDS):
    for _ in range(WARMUP):
        fn()
    samples = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples) / NODES * 1e6


def direct_loop():
    # The Python side of a node call: the inputs dict and the function.
    value = 0
    for _ in range(NODES):
        value = inc({"operation": "add", "a": value, "b": 1})["result"]
    return value


def main():
    registry = vantiro.NodeRegistry()
    # Python's own function, with the built-in node's ports (the operation
    # comes along in its inputs, as configuration does).
    registry.register_callback("PyAdd", inc, ["operation", "a", "b"], ["result"])
    runtime = vantiro.Runtime(registry)

    direct = per_node_us(direct_loop)
    print(f"python_callable_overhead: {NODES} nodes, median of {ROUNDS} runs, microseconds per node "
          f"(Python {sys.version_info[0]}.{sys.version_info[1]})")
    print(f"  direct call of the function          {direct:9.2f}")
    for name, shape in (("chain", chain), ("level", level)):
        python_wf = workflow(registry, shape, "PyAdd")
        builtin_wf = workflow(registry, shape, "MathOperationsNode")
        result = runtime.execute(python_wf)["results"]
        if shape is chain:
            assert result[f"n{NODES - 1}"]["result"] == NODES
        python_us = per_node_us(lambda: runtime.execute(python_wf))
        builtin_us = per_node_us(lambda: runtime.execute(builtin_wf))
        print(f"  {name}: Python callable node           {python_us:9.2f}"
              f"   overhead over the direct call {python_us - direct:6.2f}")
        print(f"  {name}: built-in node                  {builtin_us:9.2f}")
        if dask is None:
            print(f"  {name}: Dask not installed (apt install python3-dask)")
            continue
        graph, keys = dask_graph(shape)
        assert shape is not chain or dask.local.get_sync(graph, keys)[0]["result"] == NODES
        sync_us = per_node_us(lambda: dask.local.get_sync(graph, keys))
        threaded_us = per_node_us(lambda: dask.threaded.get(graph, keys), rounds=max(5, ROUNDS // 3))
        print(f"  {name}: Dask synchronous scheduler     {sync_us:9.2f}   engine {sync_us / python_us:5.1f}x ahead")
        print(f"  {name}: Dask threaded scheduler        {threaded_us:9.2f}   engine {threaded_us / python_us:5.1f}x ahead")


if __name__ == "__main__":
    main()
