"""Quickstart: a small workflow of built-in nodes around one Python function.

    shout (TextTransformNode) -> stats (Python) -> product (MathOperationsNode)
         \\                                                 /
          `------------------> report (MergeNode) <--------'
"""
import json

import vantiro


def word_stats(inputs):
    """A node written in Python: takes a dict of inputs, returns a dict of outputs."""
    text = inputs["text"]
    return {"words": len(text.split()), "chars": len(text)}


registry = vantiro.NodeRegistry()
registry.register_callback("WordStats", word_stats, inputs=["text"], outputs=["words", "chars"])

builder = vantiro.WorkflowBuilder()
builder.add_node("TextTransformNode", "shout", {"operation": "uppercase"})
builder.add_node("WordStats", "stats")
builder.add_node("MathOperationsNode", "product", {"operation": "multiply"})
builder.add_node("MergeNode", "report")
builder.connect("shout", "result", "stats", "text")
builder.connect("stats", "words", "product", "a")
builder.connect("stats", "chars", "product", "b")
builder.connect("shout", "result", "report", "headline")
builder.connect("product", "result", "report", "score")
workflow = builder.build(registry)

runtime = vantiro.Runtime(registry)
result = runtime.execute(workflow, {"text": "hello from vantiro"})

print("report:", json.dumps(result["results"]["report"]["merged"], sort_keys=True))
print("run id:", result["run_id"])
meta = result["metadata"]
print(f"{meta['nodes_executed']} nodes in {meta['levels_executed']} levels, {meta['total_duration_ms']:.3f} ms")
