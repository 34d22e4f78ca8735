"""QueryEval: the per-query record of the retrieval diagnostics, read back
through its six read-only properties."""
import inspect

import pytest

from vantiro import QueryEval


def test_properties_read_back_copies():
    q = QueryEval("q1", ["d1", "d2"], ["d2"], relevance_scores=[1.0, 0], context_tokens_used=0,
                  context_tokens_retrieved=2 ** 64 - 1)
    assert q.query_id == "q1"
    assert q.retrieved == ["d1", "d2"]
    assert q.retrieved is not q.retrieved
    q.retrieved.append("changed")
    assert q.retrieved == ["d1", "d2"]
    assert q.relevant == ["d2"]
    scores = q.relevance_scores
    assert scores == [1.0, 0.0] and all(type(s) is float for s in scores)
    assert q.context_tokens_used == 0
    assert q.context_tokens_retrieved == 2 ** 64 - 1


def test_optional_fields_read_as_none_and_empty_stays_empty():
    q = QueryEval("q", [], [])
    assert (q.relevance_scores, q.context_tokens_used, q.context_tokens_retrieved) == (None, None, None)
    assert QueryEval("q", [], [], relevance_scores=[]).relevance_scores == []
    assert str(inspect.signature(QueryEval)) == ("(query_id, retrieved, relevant, relevance_scores=None, "
                                                 "context_tokens_used=None, context_tokens_retrieved=None)")


def test_read_only_and_checked_arguments():
    q = QueryEval("q", ["a"], ["a"])
    for name in ("query_id", "retrieved", "relevant", "relevance_scores", "context_tokens_used",
                 "context_tokens_retrieved"):
        with pytest.raises(AttributeError):
            setattr(q, name, None)
    with pytest.raises(TypeError) as caught:
        QueryEval("q", ["a", 1], [])
    assert caught.value.__notes__ == ["while processing 'retrieved'"]
    with pytest.raises(TypeError):
        QueryEval("q", "ab", [])
    with pytest.raises(OverflowError):
        QueryEval("q", [], [], context_tokens_used=-1)
