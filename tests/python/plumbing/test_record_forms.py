"""Representation and equality derived from an engine record's debug form and value."""
import pytest

from vantiro import _vantiro

probe = _vantiro._plumbing
PlumbingRecord = probe.record_type()


@pytest.mark.parametrize(
    "args, text",
    [
        (("a",), 'PlumbingRecord(ProbeRecord { name: "a", tags: [], score: None })'),
        (
            ("x", ["b", "a"], 0.25),
            'PlumbingRecord(ProbeRecord { name: "x", tags: ["b", "a"], score: Some(0.25) })',
        ),
        # Quotes, backslashes and line breaks are escaped, so the text stays on one line.
        (('say "hi"\\\n',), r'PlumbingRecord(ProbeRecord { name: "say \"hi\"\\\n", tags: [], score: None })'),
        # Apostrophes and printable non-ASCII letters stay; combining marks and
        # characters that do not print are escaped.
        (("it's café e\u0301\u200b",), "PlumbingRecord(ProbeRecord { name: \"it's café e\\u{301}\\u{200b}\", tags: [], score: None })"),
        (("n", [], 1.0), 'PlumbingRecord(ProbeRecord { name: "n", tags: [], score: Some(1.0) })'),
        (("n", [], 1e-5), 'PlumbingRecord(ProbeRecord { name: "n", tags: [], score: Some(1e-5) })'),
        (("n", [], float("nan")), 'PlumbingRecord(ProbeRecord { name: "n", tags: [], score: Some(NaN) })'),
    ],
)
def test_repr_is_the_class_name_around_the_debug_form(args, text):
    assert repr(PlumbingRecord(*args)) == text


def test_equality_compares_values():
    a = PlumbingRecord("a", ["t"], 1.5)
    assert a == PlumbingRecord("a", ["t"], 1.5)
    assert a == a
    assert a != PlumbingRecord("a", ["t"], None)
    assert a != PlumbingRecord("a", ["t", "u"], 1.5)
    assert (a == "a") is False and (a != 1) is True
    with pytest.raises(TypeError):
        a < PlumbingRecord("b")


def test_comparing_with_a_record_being_changed_is_refused():
    a, b = PlumbingRecord("a"), PlumbingRecord("a")

    def compare():
        return a == b

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        b.hold_exclusive(compare)
    assert a == b
