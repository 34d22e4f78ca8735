"""The file, XML, directory and document-store nodes as a user drives them:
workflows built from one registry share its document store, and every path
lies inside a folder allowed through VANTIRO_FILE_ROOTS."""
import json

import pytest

from node_workflows import build
from vantiro import _vantiro


@pytest.fixture
def allowed(tmp_path, monkeypatch):
    monkeypatch.setenv("VANTIRO_FILE_ROOTS", str(tmp_path))
    return tmp_path


def test_csv_filtered_through_the_document_store_into_json(allowed):
    (allowed / "people.csv").write_text('name,age,city\nann,34,Oslo\nbob,27,"Bergen, West"\ncid,41,Oslo\n')
    registry = _vantiro.NodeRegistry()
    runtime = _vantiro.Runtime(registry)

    read = build(registry, [("CSVProcessorNode", "csv", {"action": "read"})])
    rows = runtime.execute(read, {"source_path": str(allowed / "people.csv")})["results"]["csv"]["rows"]
    assert [r["city"] for r in rows] == ["Oslo", "Bergen, West", "Oslo"]

    insert = build(registry, [("DocumentStoreNode", "store", {"operation": "insert", "collection": "people"})])
    ids = [runtime.execute(insert, {"document": row})["results"]["store"]["document_id"] for row in rows]
    assert len(set(ids)) == 3

    # The cells are texts, so "$gte" compares them bytewise.
    query = build(
        registry,
        [("DocumentStoreNode", "find", {"operation": "find", "collection": "people"}),
         ("FileWriterNode", "save", {"path": str(allowed / "out" / "older.json"), "format": "json"})],
        [("find", "result", "save", "content")])
    result = runtime.execute(query, {"filter": {"age": {"$gte": "30"}, "city": {"$regex": "^Os"}}})
    assert result["results"]["find"]["count"] == 2
    saved = json.loads((allowed / "out" / "older.json").read_text())
    assert [(d["name"], d["age"]) for d in saved] == [("ann", "34"), ("cid", "41")]
    assert [d["_id"] for d in saved] == [ids[0], ids[2]]
    assert not [p for p in (allowed / "out").iterdir() if ".tmp." in p.name]

    group = build(registry, [("DocumentStoreNode", "agg", {"operation": "aggregate", "collection": "people"})])
    out = runtime.execute(group, {"pipeline": [{"$group": {"_id": "$city"}}, {"$sort": {"count": -1}}]})
    assert out["results"]["agg"]["result"] == [{"_id": "Oslo", "count": 2}, {"_id": "Bergen, West", "count": 1}]

    # Another registry has a store of its own.
    other = _vantiro.NodeRegistry()
    count = build(other, [("DocumentStoreNode", "n", {"operation": "count", "collection": "people"})])
    assert _vantiro.Runtime(other).execute(count, {})["results"]["n"]["count"] == 0


def test_xml_round_trip_and_directory_listing(allowed):
    registry = _vantiro.NodeRegistry()
    runtime = _vantiro.Runtime(registry)
    xml = build(registry, [("XMLParserNode", "x", {})])
    generated = runtime.execute(xml, {"operation": "generate",
                                      "data": {"order": {"@id": "7", "item": ["tea & milk", "bread"]}}})
    text = generated["results"]["x"]["result"]
    assert text.startswith('<?xml version="1.0" encoding="UTF-8"?>\n<order id="7">\n')
    (allowed / "data").mkdir()
    (allowed / "data" / "order.xml").write_text(text)
    (allowed / "data" / "notes.txt").write_text("n")

    listing = build(registry, [("DirectoryReaderNode", "dir", {"extensions": ["xml"]})])
    entries = runtime.execute(listing, {"path": str(allowed / "data")})["results"]["dir"]["entries"]
    assert [e["name"] for e in entries] == ["order.xml"]

    parsed = runtime.execute(xml, {"operation": "xpath", "content": text, "xpath": "order/item"})
    assert parsed["results"]["x"] == {"result": ["tea & milk", "bread"], "success": True}
    bad = runtime.execute(xml, {"operation": "parse", "content": "<a><b></a>"})["results"]["x"]
    assert bad["success"] is False and bad["error"].startswith("XML parse error: ")

    with pytest.raises(RuntimeError, match="allowed file roots"):
        runtime.execute(listing, {"path": "/etc"})
