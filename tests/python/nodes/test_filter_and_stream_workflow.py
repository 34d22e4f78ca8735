"""Filtering and transforming arrays in a workflow, as a user writes one:
keep the orders that match, rank them, take the top ones and add them up."""
import pytest

from node_workflows import build
import vantiro

ORDERS = [
    {"id": 1, "customer": {"name": "ann", "country": "NO"}, "total": 120.5, "status": "paid"},
    {"id": 2, "customer": {"name": "bob", "country": "SE"}, "total": 80, "status": "paid"},
    {"id": 3, "customer": {"name": "cid", "country": "NO"}, "total": 310, "status": "refunded"},
    {"id": 4, "customer": {"name": "dag", "country": "NO"}, "total": 45, "status": "paid"},
    {"id": 5, "customer": {"name": "eve", "country": "DK"}, "total": 260, "status": "pending"},
    {"id": 6, "total": 999, "status": "paid"},
]


@pytest.fixture
def registry():
    return vantiro.NodeRegistry()


def run(registry, workflow, **inputs):
    return vantiro.Runtime(registry).execute(workflow, inputs)["results"]


NORDIC_OR_E = {"and": [
    {"field": "status", "op": "in_list", "value": ["paid", "pending"]},
    {"or": [{"field": "customer.country", "op": "equals", "value": "NO"},
            {"field": "customer.name", "op": "regex", "value": "^e"}]},
    {"not": {"field": "total", "op": "lt", "value": 50}},
]}


@pytest.fixture
def top_orders(registry):
    return build(
        registry,
        [("FilterNode", "keep", {"expression": NORDIC_OR_E}),
         ("StreamTransformNode", "newest_first", {"operation": "reverse"}),
         ("StreamConsumerNode", "latest", {"operation": "first"}),
         ("StreamConsumerNode", "n", {"operation": "count"}),
         ("StreamProducerNode", "pages", {"batch_size": 2})],
        [("keep", "filtered", "newest_first", "items"),
         ("newest_first", "items", "latest", "items"),
         ("keep", "filtered", "n", "items"),
         ("keep", "filtered", "pages", "data")])


def test_orders_filtered_and_handed_on(registry, top_orders):
    out = run(registry, top_orders, data=ORDERS)
    # Order 4 is too small; order 6 has no customer, so its path comparisons
    # are false.
    assert (out["keep"]["count"], out["keep"]["dropped_count"]) == (2, 4)
    assert [o["id"] for o in out["keep"]["filtered"]] == [1, 5]
    assert out["latest"]["result"]["id"] == 5
    assert out["n"]["result"] == 2
    assert [[o["id"] for o in page] for page in out["pages"]["items"]] == [[1, 5]]
    assert (out["pages"]["total_count"], out["pages"]["batch_count"]) == (2, 1)


def test_an_expression_given_per_run_overrides_the_configured_one(registry, top_orders):
    refunded = {"field": "status", "op": "equals", "value": "refunded"}
    out = run(registry, top_orders, data=ORDERS, expression=refunded)
    assert [o["id"] for o in out["keep"]["filtered"]] == [3]
    assert out["n"]["result"] == 1


def test_ranking_with_configured_transforms(registry):
    # Configured transforms as the entry nodes of small workflows, each run
    # on the previous one's output.
    keep = build(registry, [("FilterNode", "keep", {"expression": {"field": "status", "op": "equals", "value": "paid"}})])
    rank = build(registry, [("StreamTransformNode", "rank",
                             {"operation": "sort", "field": "total", "ascending": False})])
    top = build(registry, [("StreamTransformNode", "top", {"operation": "take", "count": 2})])
    totals = build(registry, [("StreamTransformNode", "totals", {"operation": "map_field", "field": "total"}),
                              ("StreamConsumerNode", "sum", {"operation": "sum"})],
                   [("totals", "items", "sum", "items")])
    paid = run(registry, keep, data=ORDERS)["keep"]["filtered"]
    ranked = run(registry, rank, items=paid)["rank"]["items"]
    assert [o["id"] for o in ranked] == [6, 1, 2, 4]
    best = run(registry, top, items=ranked)["top"]["items"]
    out = run(registry, totals, items=best)
    assert out["totals"]["items"] == [999, 120.5]
    assert out["sum"]["result"] == pytest.approx(1119.5)


@pytest.mark.parametrize("expression, message", [
    ({"field": "status", "op": "like", "value": "p"},
     "invalid input 'expression.op': expected one of: equals, not_equals, contains, gt, gte, lt, lte, regex, "
     "in_list, got like"),
    ({"field": "status", "op": "regex", "value": "(paid"}, "expected valid regex pattern, got invalid regex: "),
    ({"field": "status", "op": "regex", "value": 7}, "expected string regex pattern, got integer"),
])
def test_bad_expressions_name_the_node_and_the_fault(registry, top_orders, expression, message):
    with pytest.raises(RuntimeError) as info:
        run(registry, top_orders, data=ORDERS, expression=expression)
    assert "node 'keep' failed" in str(info.value)
    assert message in str(info.value)


def test_a_bad_static_expression_is_refused_when_the_workflow_is_built(registry):
    with pytest.raises(RuntimeError, match="failed to create node 'keep' \\(type: FilterNode\\)"):
        build(registry, [("FilterNode", "keep", {"expression": {"field": "a", "op": "equals"}})])


def test_unique_and_sort_on_mixed_values(registry):
    workflow = build(
        registry,
        [("StreamTransformNode", "uniq", {"operation": "unique"}),
         ("StreamTransformNode", "sort", {"operation": "sort"})],
        [("uniq", "items", "sort", "items")])
    out = run(registry, workflow, items=[3, "b", True, 1.5, None, "a", False, 3, 1, 1.0])
    assert out["uniq"]["items"] == [3, "b", True, 1.5, None, "a", False, 1, 1.0]
    assert out["sort"]["items"] == [None, False, True, 1, 1.0, 1.5, 3, "a", "b"]
