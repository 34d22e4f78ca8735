"""What the engine adds to a Python function run as a workflow node.

Runs, through Runtime.execute, a 200-node chain and a 200-node level (all
independent) of Python callable nodes and the same shapes of built-in nodes
(MathOperationsNode), and calls the same Python function directly in a loop.
Prints the median time per node of each, the engine's overhead per callable
node (engine time per node minus a direct call) and the ratio of the two.
"""
import statistics
import time

import vantiro

NODES = 200
ROUNDS = 30
WARMUP = 3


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


def per_node_us(fn):
    for _ in range(WARMUP):
        fn()
    samples = []
    for _ in range(ROUNDS):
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
    print(f"python_callable_overhead: {NODES} nodes, median of {ROUNDS} runs, microseconds per node")
    print(f"  direct call of the function        {direct:9.2f}")
    for name, shape in (("chain", chain), ("level", level)):
        python_wf = workflow(registry, shape, "PyAdd")
        builtin_wf = workflow(registry, shape, "MathOperationsNode")
        expected = NODES if shape is chain else None
        result = runtime.execute(python_wf)["results"]
        assert expected is None or result[f"n{NODES - 1}"]["result"] == expected
        python_us = per_node_us(lambda: runtime.execute(python_wf))
        builtin_us = per_node_us(lambda: runtime.execute(builtin_wf))
        print(f"  {name}: Python callable node           {python_us:9.2f}")
        print(f"  {name}: built-in node                  {builtin_us:9.2f}")
        print(f"  {name}: engine overhead per callable   {python_us - direct:9.2f}"
              f"  (ratio callable node / direct call: {python_us / direct:.1f}x)")


if __name__ == "__main__":
    main()
