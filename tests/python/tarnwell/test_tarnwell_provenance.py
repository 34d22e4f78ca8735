"""Retrieval provenance from Python: the DerivesFromEdge class, the fixed name
lists and fail-closed readers, the anchor check, registration of the seven
provenance tables on a TarnWell engine (a database of the test's own on
SQLite, PostgreSQL and MariaDB) and the artifact-activation drain over real
.jsonl sink files."""
import inspect
import uuid

import pytest

from tarnwell_fixtures import mysql_url, postgres_url  # noqa: F401 (fixtures)
from vantiro import TarnWell
from vantiro import rag_provenance as rp

TABLES = sorted(["rag_index_entries", "rag_chunks", "rag_embeddings", "rag_accountability_anchors",
                 "rag_index_activation_events", "rag_artifact_activation_events", "rag_derives_from_edges"])


def test_name_lists_are_fixed_and_new_each_call():
    names = rp.rag_provenance_model_names()
    assert names == ["IndexEntry", "Chunk", "Embedding", "AccountabilityAnchor", "RagIndexActivationEvent",
                     "ArtifactActivationEvent"]
    assert rp.rag_provenance_model_names() is not names
    assert rp.derives_from_edge_fields() == ["id", "artifact", "endpoint", "emitted_by", "tenant_id"]


@pytest.mark.parametrize("stored, resolved", [
    (None, "scoped"), ("", "scoped"), ("generic", "generic"), ("Generic", "scoped"), (" generic", "scoped"),
    ("scoped", "scoped"), ("anything", "scoped"),
])
def test_cascade_scope_only_generic_widens(stored, resolved):
    assert rp.cascade_scope_resolve(stored) == resolved


def test_cascade_scope_and_tier_signatures_and_refusals():
    assert rp.cascade_scope_resolve() == "scoped"
    assert str(inspect.signature(rp.cascade_scope_resolve)) == "(stored=None)"
    for tier in ("observed", "availability", "self-reported"):
        assert rp.observation_tier_parse(tier) == tier
    for tier in ("Observed", "", " observed", "self_reported"):
        assert rp.observation_tier_parse(tier) is None
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
        rp.observation_tier_parse(1)
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
        rp.cascade_scope_resolve(1)


BARE = ("derives_from anchor `{}` is a bare line number — endpoints MUST be a grep-stable §section OR <path> + "
        "named-symbol anchor (spec § 5.7)")
UNSTABLE = ("derives_from anchor `{}` is not grep-stable — it is neither a §section heading nor a <path> + "
            "named-symbol anchor (spec § 5.7)")


@pytest.mark.parametrize("anchor, message", [
    ("§ Data retention", None),
    ("lib/parser.rs::parse", None),
    ("docs/guide.md#installation", None),
    ("src/store open()", None),
    ("src/store::open:120", None),
    ("", "derives_from anchor is empty"),
    ("   ", "derives_from anchor is empty"),
    (" src/lib:42 ", BARE.format("src/lib:42")),
    ("docs/guide.md#L7-L9", BARE.format("docs/guide.md#L7-L9")),
    ("README", UNSTABLE.format("README")),
    ("f (x)", UNSTABLE.format("f (x)")),
])
def test_validate_provenance_anchor(anchor, message):
    if message is None:
        assert rp.validate_provenance_anchor(anchor) is None
    else:
        with pytest.raises(ValueError) as caught:
            rp.validate_provenance_anchor(anchor=anchor)
        assert str(caught.value) == message


def test_mesh_tuples_are_refused():
    for anchor in ("vq://team/index/42", "VQ://x"):
        with pytest.raises(ValueError, match="mesh tuple"):
            rp.validate_provenance_anchor(anchor)


def test_derives_from_edge_class():
    edge = rp.DerivesFromEdge("e1", "§ A", "src/x::f")
    assert (edge.id, edge.artifact, edge.endpoint, edge.emitted_by) == ("e1", "§ A", "src/x::f", None)
    assert repr(edge) == 'DerivesFromEdge(id="e1", artifact="§ A", endpoint="src/x::f")'
    full = rp.DerivesFromEdge(id="e\n2", artifact='a"b', endpoint="c\\d", emitted_by="session-7")
    assert full.emitted_by == "session-7"
    assert repr(full) == r'DerivesFromEdge(id="e\n2", artifact="a\"b", endpoint="c\\d")'
    assert rp.DerivesFromEdge.__module__ == "vantiro.rag_provenance"
    assert str(inspect.signature(rp.DerivesFromEdge)) == "(id, artifact, endpoint, emitted_by=None)"
    # Identity equality; nothing is validated at construction; attributes are read-only.
    assert rp.DerivesFromEdge("e1", "§ A", "src/x::f") != edge
    assert rp.DerivesFromEdge("x", "README", "src/lib:42").artifact == "README"
    with pytest.raises(AttributeError):
        edge.id = "other"
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'") as caught:
        rp.DerivesFromEdge("e1", 5, "x")
    assert caught.value.__notes__ == ["while processing 'artifact'"]
    with pytest.raises(TypeError):
        rp.DerivesFromEdge("e1", "a", "b", emitted_by=3)


@pytest.fixture(params=["sqlite", "postgres", "mysql"])
def database(request, tmp_path):
    """A URL of a database of the test's own: the tables have fixed names."""
    kind = request.param
    if kind == "sqlite":
        yield kind, f"sqlite:{tmp_path / 'provenance.db'}?mode=rwc"
        return
    if kind == "postgres":
        yield kind, request.getfixturevalue("postgres_url")
        return
    base = request.getfixturevalue("mysql_url")
    name = "vt_pv_" + uuid.uuid4().hex[:12]
    admin = TarnWell(base)
    admin.execute_raw(f"CREATE DATABASE {name}")
    head, _, query = base.partition("?")
    yield kind, head.rsplit("/", 1)[0] + "/" + name + ("?" + query if query else "")
    admin.execute_raw(f"DROP DATABASE IF EXISTS {name}")
    admin.close()


def provenance_tables(kind, tw):
    if kind == "sqlite":
        sql = "SELECT name AS t FROM sqlite_master WHERE type = 'table' AND name LIKE 'rag_%'"
    elif kind == "postgres":
        sql = "SELECT table_name AS t FROM information_schema.tables WHERE table_schema = 'public' AND table_name LIKE 'rag_%'"
    else:
        sql = "SELECT table_name AS t FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name LIKE 'rag_%'"
    return sorted(row["t"] for row in tw.execute_raw(sql))


def test_register_creates_the_seven_tables_once(database):
    kind, url = database
    plain = TarnWell(url)
    assert rp.register_rag_provenance_models(plain) is None
    assert provenance_tables(kind, plain) == []
    plain.close()

    tw = TarnWell(url, auto_migrate=True)
    assert rp.register_rag_provenance_models(df=tw) is None
    assert provenance_tables(kind, tw) == TABLES
    tw.close()

    again = TarnWell(url, auto_migrate=True)
    with pytest.raises(RuntimeError) as caught:
        rp.register_rag_provenance_models(again)
    assert str(caught.value) == ("rag_provenance migration generation failed: migration failed: no schema differences "
                                 "found — nothing to migrate")
    again.close()


def test_register_refuses_what_is_not_an_engine():
    with pytest.raises(TypeError, match="'str' object is not an instance of 'TarnWell'") as caught:
        rp.register_rag_provenance_models("sqlite::memory:")
    assert caught.value.__notes__ == ["while processing 'df'"]
    with pytest.raises(TypeError, match="'None' is not an instance of 'TarnWell'"):
        rp.drain_artifact_activation_events(None, "t", ".")
    with pytest.raises(TypeError):
        rp.register_rag_provenance_models()


def event(artifact_id, tier="observed", agent="ag1"):
    return ('{"artifact_type":"skill","artifact_id":"%s","agent_id":"%s","session_id":"s1",'
            '"timestamp":"2025-01-01T10:00:00+02:00","lifecycle_moment":"pre-tool-use","observation_tier":"%s"}'
            % (artifact_id, agent, tier))


def test_drain_counts_and_is_idempotent_per_tenant(database, tmp_path):
    kind, url = database
    tw = TarnWell(url, auto_migrate=True)
    rp.register_rag_provenance_models(tw)
    sink = tmp_path / "sink"
    sink.mkdir()
    (sink / "a.jsonl").write_text(event("k1") + "\n\n" + event("k2", tier="Observed") + "\nnot json\n")
    (sink / "b.jsonl").write_text(event("k3", agent="ag2") + "\n")
    (sink / "c.json").write_text(event("ignored") + "\n")

    first = rp.drain_artifact_activation_events(tw, "t1", str(sink))
    assert list(first) == ["inserted", "skipped_duplicates", "files_processed", "errored"]
    assert first == {"inserted": 2, "skipped_duplicates": 0, "files_processed": 2, "errored": 2}
    assert rp.drain_artifact_activation_events(df=tw, tenant_id="t1", directory=str(sink)) == {
        "inserted": 0, "skipped_duplicates": 2, "files_processed": 2, "errored": 2}
    with open(sink / "b.jsonl", "a") as f:
        f.write(event("k4") + "\n")
    assert rp.drain_artifact_activation_events(tw, "t1", str(sink))["inserted"] == 1
    assert rp.drain_artifact_activation_events(tw, "t2", str(sink))["inserted"] == 3

    rows = tw.execute_raw("SELECT tenant_id, artifact_id FROM rag_artifact_activation_events ORDER BY tenant_id, artifact_id")
    assert [(r["tenant_id"], r["artifact_id"]) for r in rows] == [
        ("t1", "k1"), ("t1", "k3"), ("t1", "k4"), ("t2", "k1"), ("t2", "k3"), ("t2", "k4")]

    with pytest.raises(RuntimeError) as caught:
        rp.drain_artifact_activation_events(tw, "  ", str(sink))
    assert str(caught.value) == ("artifact activation drain failed: tenant required: model ArtifactActivationEvent is "
                                 "multi-tenant but no tenant_id was provided")
    with pytest.raises(RuntimeError, match="^artifact activation drain failed: cannot read activation directory: "):
        rp.drain_artifact_activation_events(tw, "t1", str(tmp_path / "missing"))
    tw.close()
