"""The scraping node as a user drives it: a page given as text, selected
with CSS, its texts handed on to the next node."""
from vantiro import _vantiro

PAGE = """<html><body><table id="prices">
<tr><th>item</th><th>price</th></tr>
<tr class="row"><td>apple</td><td data-eur="1.2">1.20</td></tr>
<tr class="row"><td>pear</td><td data-eur="0.8">0.80</td></tr>
</table></body></html>"""


def test_scraped_texts_flow_into_the_next_node():
    registry = _vantiro.NodeRegistry()
    builder = _vantiro.WorkflowBuilder()
    builder.add_node("WebScrapingNode", "names", {"selector": "#prices tr.row > td:first-child"})
    builder.add_node("WebScrapingNode", "prices", {"selector": "tr.row td[data-eur]", "extract": "data-eur"})
    builder.add_node("ArrayOperationsNode", "count", {"operation": "length"})
    builder.connect("names", "results", "count", "array")
    workflow = builder.build(registry)
    results = _vantiro.Runtime(registry).execute(workflow, {"html": PAGE})["results"]
    assert results["names"] == {"results": ["apple", "pear"], "count": 2, "success": True}
    assert results["prices"]["results"] == ["1.2", "0.8"]
    assert results["count"]["result"] == 2


def test_bad_selector_is_reported_not_raised():
    registry = _vantiro.NodeRegistry()
    builder = _vantiro.WorkflowBuilder()
    builder.add_node("WebScrapingNode", "s", {"selector": "td["})
    out = _vantiro.Runtime(registry).execute(builder.build(registry), {"html": PAGE})["results"]["s"]
    assert out["success"] is False and out["error"].startswith("Invalid CSS selector: ")
