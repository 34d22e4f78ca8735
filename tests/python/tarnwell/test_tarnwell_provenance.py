"""Retrieval provenance from Python: the DerivesFromEdge class, the fixed name
lists and fail-closed readers, the anchor check, registration of the seven
provenance tables on a TarnWell engine (a database of the test's own on
SQLite, PostgreSQL and MariaDB) and the artifact-activation drain over real
.jsonl sink files."""
import datetime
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
        "named-symbol anchor")
UNSTABLE = ("derives_from anchor `{}` is not grep-stable — it is neither a §section heading nor a <path> + "
            "named-symbol anchor")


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


# --- functions on an express connection ------------------------------------------------------


@pytest.fixture
def express(database):
    from vantiro import TarnWellExpress
    _, url = database
    ex = TarnWellExpress(url)
    assert rp.register_rag_provenance_models_express(ex) is None
    # Tables that exist are skipped, so a second registration succeeds.
    assert rp.register_rag_provenance_models_express(ex) is None
    yield ex
    ex.close()


def test_register_on_express_refuses_other_objects():
    with pytest.raises(TypeError, match="'str' object is not an instance of 'TarnWellExpress'") as caught:
        rp.register_rag_provenance_models_express("sqlite::memory:")
    assert caught.value.__notes__ == ["while processing 'express'"]
    with pytest.raises(TypeError, match="is not an instance of 'TarnWellExpress'"):
        rp.provenance_of(TarnWell("sqlite::memory:"), "§ A", "t1")
    assert rp.persist_derives_from_edge.__doc__ is None
    assert rp.persist_derives_from_edge.__text_signature__ == "(express, edge, tenant_id)"


def test_edges_are_stored_and_queried_per_tenant(express):
    for i, (artifact, endpoint, tenant) in enumerate([
        ("§ Retention", "src/store.rs::open", "t1"),
        ("§ Retention", "src/cache.rs::evict", "t1"),
        ("§ Backups", "src/store.rs::open", "t1"),
        ("§ Retention", "src/store.rs::open", "t2"),
    ]):
        edge = rp.DerivesFromEdge(f"e{i}", artifact, endpoint, emitted_by="agent" if i == 0 else None)
        assert rp.persist_derives_from_edge(express, edge, tenant) is None
    forward = rp.provenance_of(express, "§ Retention", "t1")
    assert sorted(e.id for e in forward) == ["e0", "e1"]
    assert {e.emitted_by for e in forward} == {"agent", None}
    assert all(isinstance(e, rp.DerivesFromEdge) for e in forward)
    reverse = rp.derived_from_endpoint(express, endpoint="src/store.rs::open", tenant_id="t1")
    assert sorted(e.id for e in reverse) == ["e0", "e2"]
    assert [e.id for e in rp.provenance_of(express, "§ Retention", "t2")] == ["e3"]
    assert rp.derived_from_endpoint(express, "src/store.rs::open", "t3") == []


def test_edge_errors_name_their_context(express):
    bad = rp.DerivesFromEdge("e9", "src/lib:42", "src/store.rs::open")
    with pytest.raises(ValueError) as caught:
        rp.persist_derives_from_edge(express, bad, "t1")
    assert str(caught.value).startswith("persist derives_from edge failed: derives_from `artifact`: ")
    with pytest.raises(RuntimeError) as caught:
        rp.derived_from_endpoint(express, "src/a.rs::f", "")
    assert str(caught.value).startswith("derived_from_endpoint query failed: derives_from store error: ")
    good = rp.DerivesFromEdge("e8", "§ A", "src/a.rs::f")
    with pytest.raises(RuntimeError) as caught:
        rp.persist_derives_from_edge(express, good, "")
    assert str(caught.value).startswith("persist derives_from edge failed: derives_from store error: ")
    with pytest.raises(TypeError) as caught:
        rp.persist_derives_from_edge(express, "not an edge", "t1")
    assert caught.value.__notes__ == ["while processing 'edge'"]


def test_store_failure_is_a_runtime_error(tmp_path):
    from vantiro import TarnWellExpress
    ex = TarnWellExpress(f"sqlite:{tmp_path / 'empty.db'}?mode=rwc", auto_migrate=False)
    with pytest.raises(RuntimeError) as caught:
        rp.provenance_of(ex, "§ A", "t1")
    assert str(caught.value).startswith("provenance_of query failed: derives_from store error: ")
    ex.close()


def anchor_row(ex, ident, anchor, refs, origin, tenant):
    ex.create_with_tenant("AccountabilityAnchor", {"id": ident, "anchor": anchor, "chunk_refs": refs,
                                                   "origin": origin}, tenant)


def test_sweep_unbacked_anchors(express):
    anchor_row(express, "a1", "§ Retention", [], "distilled", "t1")
    anchor_row(express, "a2", "§ Backups", ["c1"], "distilled", "t1")
    anchor_row(express, "a3", "§ Hand", [], "hand-authored", "t1")
    anchor_row(express, "a4", "§ Other", [], "distilled", "t2")
    assert rp.sweep_unbacked_anchors(express, "t1") == [
        {"id": "a1", "anchor": "§ Retention", "chunk_refs": [], "origin": "distilled"}]
    assert [a["id"] for a in rp.sweep_unbacked_anchors(express, tenant_id="t2")] == ["a4"]
    with pytest.raises(RuntimeError) as caught:
        rp.sweep_unbacked_anchors(express, "  ")
    assert str(caught.value).startswith("unbacked-anchor sweep failed: ")
    assert "AccountabilityAnchor" in str(caught.value)


def chunk_row(ex, ident, source, locator, span, key, tenant):
    ex.create_with_tenant("Chunk", {"id": ident, "content": "x", "index_key": key, "accountability_anchors": [],
                                    "sensitivity": "public",
                                    "source_ref": {"source_id": source, "locator": locator, "span": span}}, tenant)


def entry_row(ex, ident, status, tenant):
    ex.create_with_tenant("IndexEntry", {"id": ident, "description": "d", "chunk_refs": [],
                                         "accountability_anchors": [], "coverage_status": status,
                                         "classification": "public", "owning_level": "team",
                                         "cascade_scope": "scoped", "distill_session": "s1"}, tenant)


def test_compute_source_coverage(express):
    entry_row(express, "k1", "distilled", "t1")
    entry_row(express, "k2", "boilerplate-dropped", "t1")
    for i in range(3):
        chunk_row(express, f"c{i}", "src1", f"p{i}", [i, i + 1], "k1", "t1")
    chunk_row(express, "c3", "src1", "p9", {"from": 9}, "missing", "t1")
    chunk_row(express, "c4", "src1", "p5", 5, "k2", "t1")
    chunk_row(express, "c5", "src1", "q1", 1, "k1", "t2")
    got = rp.compute_source_coverage(express, "t1", "src1", "approved")
    assert got == {"source_id": "src1", "scope_label": "approved", "coverage": 0.75, "covered_span_count": 3,
                   "boilerplate_span_count": 1, "has_data": True, "has_gaps": True,
                   "uncovered_spans": [{"source_id": "src1", "locator": "p9", "span": {"from": 9}}]}
    assert list(got) == ["source_id", "scope_label", "coverage", "covered_span_count", "boilerplate_span_count",
                         "has_data", "has_gaps", "uncovered_spans"]
    none = rp.compute_source_coverage(express, "t3", "src1", "approved")
    assert (none["coverage"], none["has_data"], none["has_gaps"], none["uncovered_spans"]) == (None, False, False, [])
    with pytest.raises(RuntimeError, match="^source-coverage query failed: "):
        rp.compute_source_coverage(express, "", "src1", "approved")
    with pytest.raises(TypeError):
        rp.compute_source_coverage(express, "t1", 3, "approved")


def test_sweep_orphaned_chunks_and_its_resolver(express):
    for i in range(5):
        anchor_row(express, f"a{i}", f"§ S{i}", [f"c{i}"], "hand-authored" if i == 4 else "distilled", "t1")
    anchor_row(express, "a5", "§ Bare", [], "distilled", "t1")
    anchor_row(express, "a6", "§ S0", ["c9"], "distilled", "t2")
    seen = []

    def resolver(anchor):
        seen.append(anchor)
        return anchor in ("§ S1", "§ S3")

    got = rp.sweep_orphaned_chunks(express, "t1", resolver)
    assert sorted(seen) == ["§ S0", "§ S1", "§ S2", "§ S3", "§ S4"]
    assert sorted(a["id"] for a in got) == ["a0", "a2", "a4"]
    assert {a["origin"] for a in got} == {"distilled", "hand-authored"}
    assert [a["id"] for a in rp.sweep_orphaned_chunks(express, "t2", lambda anchor: False)] == ["a6"]

    class Boom(Exception):
        pass

    calls = []

    def raising(anchor):
        calls.append(anchor)
        if len(calls) == 2:
            raise Boom("second")
        if len(calls) == 4:
            raise KeyError("fourth")
        return False

    with pytest.raises(Boom, match="second"):
        rp.sweep_orphaned_chunks(express, "t1", raising)
    assert len(calls) == 5
    for answer in (1, None, "yes"):
        with pytest.raises(TypeError, match="is not an instance of 'bool'"):
            rp.sweep_orphaned_chunks(express, "t1", lambda anchor, answer=answer: answer)
    for tenant in ("t1", ""):
        with pytest.raises(ValueError) as caught:
            rp.sweep_orphaned_chunks(express, tenant, None)
        assert str(caught.value) == "resolver must be callable(anchor: str) -> bool"
    with pytest.raises(RuntimeError, match="^orphaned-chunk sweep failed: "):
        rp.sweep_orphaned_chunks(express, " ", resolver)


def test_compute_corpus_coverage(express):
    entry_row(express, "k1", "distilled", "t1")
    chunk_row(express, "c1", "src1", "p1", 1, "k1", "t1")
    chunk_row(express, "c2", "src2", "p2", 2, "gone", "t1")
    chunk_row(express, "c3", "src3", "p3", 3, "k1", "t2")
    anchor_row(express, "a1", "§ Lost", ["c1"], "distilled", "t1")
    anchor_row(express, "a2", "§ Empty", [], "distilled", "t1")
    got = rp.compute_corpus_coverage(express, "t1", "approved", lambda anchor: False)
    assert list(got) == ["scope_label", "sources", "accountability"]
    assert got["scope_label"] == "approved"
    assert [(s["source_id"], s["coverage"]) for s in got["sources"]] == [("src1", 1.0), ("src2", 0.0)]
    assert list(got["accountability"]) == ["orphaned", "unbacked", "is_clean"]
    assert [a["id"] for a in got["accountability"]["orphaned"]] == ["a1"]
    assert [a["id"] for a in got["accountability"]["unbacked"]] == ["a2"]
    assert got["accountability"]["is_clean"] is False
    clean = rp.compute_corpus_coverage(express, "t2", "approved", lambda anchor: True)
    assert [s["source_id"] for s in clean["sources"]] == ["src3"]
    assert clean["accountability"] == {"orphaned": [], "unbacked": [], "is_clean": True}
    with pytest.raises(LookupError, match="nope"):
        rp.compute_corpus_coverage(express, "t1", "approved", lambda anchor: (_ for _ in ()).throw(LookupError("nope")))
    with pytest.raises(ValueError, match="^resolver must be callable"):
        rp.compute_corpus_coverage(express, "t1", "approved", "not callable")
    with pytest.raises(RuntimeError, match="^corpus-coverage query failed: "):
        rp.compute_corpus_coverage(express, "", "approved", lambda anchor: True)


STAMP = datetime.datetime(2025, 1, 1, 10)


def index_event(ex, key, agent, tenant):
    ex.create_with_tenant("RagIndexActivationEvent", {"id": str(uuid.uuid4()), "index_key": key, "agent_id": agent,
                                                      "session_id": "s1", "timestamp": STAMP}, tenant)


def artifact_event(ex, artifact, agent, tenant, line, tier="observed"):
    ex.create_with_tenant("ArtifactActivationEvent", {
        "id": str(uuid.uuid4()), "artifact_type": "skill", "artifact_id": artifact, "agent_id": agent,
        "session_id": "s1", "timestamp": STAMP, "activation_schema_version": 1,
        "event_type": "activation", "lifecycle_moment": "pre-tool-use", "observation_tier": tier,
        "producer": "hook", "source_file": "s1.jsonl", "source_line": line}, tenant)


def test_activation_overlap(express):
    for key, agent in [("k1", "a"), ("k1", "b"), ("k1", "a"), ("k2", "a"), ("k3", "a"), ("k3", "b"), ("k3", "c")]:
        index_event(express, key, agent, "t1")
    index_event(express, "k9", "z", "t2")
    rows = rp.aggregate_index_activation_overlap(express, "t1", 2)
    assert rows == [{"key": "k1", "distinct_agent_count": 2, "bucket": "some"},
                    {"key": "k2", "distinct_agent_count": 1, "bucket": "1-agent"},
                    {"key": "k3", "distinct_agent_count": 3, "bucket": "many"}]
    assert list(rows[0]) == ["key", "distinct_agent_count", "bucket"]
    assert [r["bucket"] for r in rp.aggregate_index_activation_overlap(express, "t1", threshold=True)] == [
        "many", "1-agent", "many"]
    assert [r["key"] for r in rp.aggregate_index_activation_overlap(express, "t2", 5)] == ["k9"]
    for i, (artifact, agent) in enumerate([("s1", None), ("s2", "a"), ("s2", "b")]):
        artifact_event(express, artifact, agent, "t1", i)
    assert rp.aggregate_artifact_activation_overlap(express, "t1", 5) == [
        {"key": "s1", "distinct_agent_count": 0, "bucket": "activated-unattributed"},
        {"key": "s2", "distinct_agent_count": 2, "bucket": "some"}]
    assert rp.aggregate_artifact_activation_overlap(express, "t2", 5) == []
    with pytest.raises(RuntimeError) as caught:
        rp.aggregate_index_activation_overlap(express, " ", 2)
    assert str(caught.value) == ("index-activation aggregate failed: tenant required: model RagIndexActivationEvent is "
                                 "multi-tenant but no tenant_id was provided")
    with pytest.raises(RuntimeError, match="^artifact-activation aggregate failed: tenant required: model "
                                           "ArtifactActivationEvent "):
        rp.aggregate_artifact_activation_overlap(express, "", 2)
    for bad, error in [(-1, OverflowError), (2 ** 64, OverflowError), (1.5, TypeError), ("2", TypeError)]:
        with pytest.raises(error) as caught:
            rp.aggregate_index_activation_overlap(express, "t1", bad)
        assert caught.value.__notes__ == ["while processing 'threshold'"]
    assert rp.aggregate_index_activation_overlap(express, "t1", 2 ** 64 - 1)[2]["bucket"] == "some"


def test_render_activation_report(express):
    entry_row(express, "k1", "distilled", "t1")
    entry_row(express, "k2", "distilled", "t1")
    entry_row(express, "k7", "distilled", "t2")
    index_event(express, "k1", "a", "t1")
    index_event(express, "kx", "a", "t1")
    artifact_event(express, "s1", "a", "t1", 0)
    report = rp.render_activation_report(express, "t1", "approved", 3)
    assert list(report) == ["scope_label", "threshold", "indexes", "artifacts", "indexes_not_activated",
                            "indexes_activated_unattributed", "undeclared_index_activations"]
    assert (report["scope_label"], report["threshold"], report["indexes_not_activated"]) == ("approved", 3, 1)
    buckets = {row["index_key"]: row["bucket"] for row in report["indexes"]}
    assert buckets == {"k1": "1-agent", "k2": "not-activated"}
    assert [row["index_key"] for row in report["undeclared_index_activations"]] == ["kx"]
    assert [(a["artifact_id"], a["bucket"]) for a in report["artifacts"]] == [("s1", "1-agent")]
    assert all(row["annotation"] for row in report["indexes"] + report["artifacts"])
    other = rp.render_activation_report(express, "t2", "approved", 3)
    assert [row["index_key"] for row in other["indexes"]] == ["k7"]
    assert other["artifacts"] == [] and other["undeclared_index_activations"] == []
    with pytest.raises(RuntimeError) as caught:
        rp.render_activation_report(express, "", "approved", 3)
    assert str(caught.value) == ("activation render failed: tenant required: model IndexEntry is multi-tenant but no "
                                 "tenant_id was provided")
    with pytest.raises(OverflowError):
        rp.render_activation_report(express, "t1", "approved", -3)


def test_render_corpus_coverage(express):
    entry_row(express, "k1", "distilled", "t1")
    chunk_row(express, "c1", "src1", "p1", 1, "k1", "t1")
    chunk_row(express, "c2", "src1", "p2", 2, "gone", "t1")
    chunk_row(express, "c3", "src3", "p3", 3, "k1", "t2")
    anchor_row(express, "a1", "§ Lost", ["c1"], "distilled", "t1")
    report = rp.render_corpus_coverage(express, "t1", "approved", lambda anchor: False)
    assert list(report)[:2] == ["scope_label", "corpus_coverage"]
    assert (report["scope_label"], report["corpus_coverage"]) == ("approved", 0.5)
    assert (report["total_covered_spans"], report["total_uncovered_spans"]) == (1, 1)
    assert [s["source_id"] for s in report["sources"]] == ["src1"]
    assert report["sources"][0]["annotation"] and report["corpus_annotation"]
    assert [d["index_key"] for d in report["index_descriptions"]] == ["k1"]
    assert "a1" in str(report["completeness"])
    empty = rp.render_corpus_coverage(express, "t9", "approved", lambda anchor: True)
    assert (empty["corpus_coverage"], empty["sources"], empty["index_descriptions"]) == (None, [], [])

    def raising(anchor):
        raise ArithmeticError("resolver broke")

    with pytest.raises(ArithmeticError, match="resolver broke"):
        rp.render_corpus_coverage(express, "t1", "approved", raising)
    with pytest.raises(ValueError, match="^resolver must be callable"):
        rp.render_corpus_coverage(express, "t1", "approved", 42)
    with pytest.raises(RuntimeError, match="^coverage render failed: tenant required: "):
        rp.render_corpus_coverage(express, " ", "approved", raising)
