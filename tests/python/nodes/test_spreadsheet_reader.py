"""Reading a workbook in a workflow, as a user would: ExcelReaderNode picks a
sheet and a range, and the rows come back as dicts."""
import os
import pathlib
import subprocess

import pytest

import vantiro

FIXTURES = pathlib.Path(__file__).resolve().parents[2] / "fixtures"


@pytest.fixture(scope="module")
def books(tmp_path_factory):
    folder = tmp_path_factory.mktemp("workbooks")
    # The workbooks are written by openpyxl, xlwt and odfpy under Debian's
    # interpreter, whichever interpreter runs the tests.
    subprocess.run(["/usr/bin/python3", str(FIXTURES / "make_workbooks.py"), str(folder)], check=True)
    return folder


@pytest.fixture
def allowed(books, monkeypatch):
    monkeypatch.setenv("VANTIRO_FILE_ROOTS", str(books))
    return books


def run_reader(path, config=None):
    registry = vantiro.NodeRegistry()
    builder = vantiro.WorkflowBuilder()
    builder.add_node("ExcelReaderNode", "sheet", config or {})
    workflow = builder.build(registry)
    result = vantiro.Runtime(registry).execute(workflow, {"file_path": str(path)})
    return result["results"]["sheet"]


@pytest.mark.parametrize("name", ["book.xlsx", "book.xls", "book.ods"])
def test_rows_of_the_first_sheet(allowed, name):
    out = run_reader(allowed / name)
    assert out["sheet_names"] == ["Data", "Notes"]
    assert out["headers"][:2] == ["name", "age"]
    assert out["row_count"] == len(out["data"])
    assert out["data"][0]["name"] == "ann"
    assert out["data"][0]["age"] == 31


def test_sheet_and_range_from_the_configuration(allowed):
    out = run_reader(allowed / "shapes.xlsx", {"sheet_name": "Grid", "range": "B2:C3"})
    assert out == {
        "data": [{"r2c2": "r3c2", "r2c3": "r3c3"}],
        "headers": ["r2c2", "r2c3"],
        "row_count": 1,
        "sheet_names": ["Blank3", "Dup", "One", "Empty", "Grid", "Offset"],
    }


def test_refusals_name_the_cause(allowed, tmp_path):
    with pytest.raises(RuntimeError, match="valid row number"):
        run_reader(allowed / "book.xlsx", {"range": "A0:B2"})
    with pytest.raises(RuntimeError, match="Cannot detect file format"):
        run_reader(allowed / "notes.txt")
    # Outside the allowed folders, the file is never opened.
    outside = tmp_path / "elsewhere.xlsx"
    outside.write_bytes((allowed / "book.xlsx").read_bytes())
    with pytest.raises(RuntimeError, match="file_path"):
        run_reader(outside)
