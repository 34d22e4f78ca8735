"""The audit logger's signatures recomputed with Python's own hmac over the
netstring-framed entry, and a saga run through workflows end to end."""
import hashlib
import hmac
import json

import pytest

from node_workflows import run_node  # noqa: F401 (fixture)

KEY = "  s3cret-audit-key  "


def netstring(text):
    data = text.encode()
    return str(len(data)).encode() + b":" + data + b","


def expected_signature(key, audit_id, timestamp, event_type, actor_id, action, actor_role="user", resource=None,
                       outcome="unknown", tenant_id="default", metadata=None, scope=()):
    compact = lambda v: json.dumps({} if v is None else v, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    fields = ["vantiro.audit-entry.v2", audit_id, event_type, actor_id, actor_role, compact(resource), action,
              outcome, tenant_id, compact(metadata), str(len(scope)), *scope, timestamp]
    message = b"".join(netstring(f) for f in fields)
    return hmac.new(key.strip().encode(), message, hashlib.sha256).hexdigest()


def test_audit_signatures_match_an_independent_hmac(run_node):
    cases = [
        ({"event_type": "login", "actor_id": "u:1", "action": "read"}, {}),
        ({"event_type": "export", "actor_id": "ü", "action": "download", "actor_role": "", "outcome": "  ok ",
          "tenant_id": "t1", "resource": {"b": [1, "x"], "a": "ß\n"}, "metadata": {"n": -3},
          "regulatory_scope": [" gdpr ", "sox"]},
         {"actor_role": "", "outcome": "ok", "tenant_id": "t1", "resource": {"b": [1, "x"], "a": "ß\n"},
          "metadata": {"n": -3}, "scope": [" gdpr ", "sox"]}),
    ]
    for inputs, recorded in cases:
        out = run_node("EnterpriseAuditLoggerNode", inputs, {"signing_key": KEY})
        assert out["stored"] is True
        assert out["timestamp"].endswith("+00:00")
        want = expected_signature(KEY, out["audit_id"], out["timestamp"], inputs["event_type"], inputs["actor_id"],
                                  inputs["action"], **recorded)
        assert out["signature"] == want
        # A verifier holding another key cannot reproduce it.
        assert expected_signature("other", out["audit_id"], out["timestamp"], inputs["event_type"],
                                  inputs["actor_id"], inputs["action"], **recorded) != want


def test_audit_logger_needs_a_signing_key(run_node):
    with pytest.raises(RuntimeError, match=r"failed to create node 'n' \(type: EnterpriseAuditLoggerNode\)"):
        run_node("EnterpriseAuditLoggerNode", {"event_type": "e", "actor_id": "u", "action": "a"})


def test_saga_failure_compensates_newest_first(run_node):
    steps = [{"step_id": s, "compensate_action": {"type": "undo_" + s}} for s in ("one", "two", "three")]
    saga = run_node("SagaCoordinatorNode", {"operation": "start", "steps": steps})
    assert saga["status"] == "executing"
    for step in ("one", "two"):
        run_node("SagaCoordinatorNode", {"operation": "step_complete", "saga_id": saga["saga_id"], "step_id": step})
    failed = run_node("SagaCoordinatorNode",
                      {"operation": "step_failed", "saga_id": saga["saga_id"], "step_id": "three"})
    assert failed["status"] == "failed"
    assert [r["step_id"] for r in failed["compensation_results"]] == ["two", "one"]
    assert [r["compensation_type"] for r in failed["compensation_results"]] == ["undo_two", "undo_one"]
