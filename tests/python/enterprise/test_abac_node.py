"""The attribute-policy node inside real workflow runs."""
import re

import pytest

from vantiro import _vantiro


def gate(inputs):
    # Feeds the protected step only when access was granted.
    return {"text": "payload"} if inputs.get("allowed") is True else {}


def gated_workflow():
    registry = _vantiro.NodeRegistry()
    registry.register_callback("Gate", gate, ["allowed"], ["text"])
    builder = _vantiro.WorkflowBuilder()
    builder.add_node("ABACPermissionEvaluatorNode", "abac", {"strategy": "deny_override"})
    builder.add_node("Gate", "gate")
    builder.add_node("TextTransformNode", "protected", {"operation": "uppercase"})
    builder.connect("abac", "allowed", "gate", "allowed")
    builder.connect("gate", "text", "protected", "text")
    return registry, builder.build(registry)


def request(policies, subject=None):
    return {"subject": subject or {"dept": "eng"}, "resource": {"owner": "u1"}, "action": "read", "policies": policies}


def test_registered_in_every_python_registry():
    assert _vantiro.NodeRegistry().has_type("ABACPermissionEvaluatorNode")


def test_allowed_request_runs_the_protected_step():
    registry, workflow = gated_workflow()
    policies = [{"id": "eng", "effect": "allow", "subject_conditions": [
        {"attribute": "dept", "operator": "equals", "value": "eng"}]}]
    results = _vantiro.Runtime(registry).execute(workflow, request(policies))["results"]
    assert results["abac"] == {"allowed": True, "effect": "Allow", "matched_policy": "eng",
                               "reason": "allowed: no deny policies matched"}
    assert results["protected"] == {"result": "PAYLOAD"}


def test_malformed_policy_denies_without_failing_and_skips_the_gated_step():
    registry, workflow = gated_workflow()
    policies = [{"id": "ok", "effect": "allow", "action": "*"}, {"id": "broken"}]
    results = _vantiro.Runtime(registry).execute(workflow, request(policies))["results"]
    abac = results["abac"]
    assert abac["allowed"] is False and abac["effect"] == "Deny" and "matched_policy" not in abac
    assert abac["reason"].startswith("policy parse error: invalid input 'policies[1]': expected at least one of")
    assert "protected" not in results


def test_missing_subject_fails_the_run():
    registry, workflow = gated_workflow()
    with pytest.raises(RuntimeError, match="missing required input: subject"):
        _vantiro.Runtime(registry).execute(workflow, {"subject": "x", "resource": {}, "action": "read",
                                                      "policies": []})


@pytest.mark.parametrize("pattern,text", [
    (r"^eng", "engineering"), (r"^eng", "reengineering"), (r"ing$", "engineering"), (r"a|b", "xbx"),
    (r"\d{3}-\d{4}", "call 555-1234 now"), (r"[A-Z][a-z]+", "lower only"), (r"colou?r", "color"),
    (r"^(ab)+$", "ababab"), (r"\bcat\b", "concat"), (r"x*", ""), (r".", "\n"),
])
def test_regex_match_agrees_with_python_re(pattern, text):
    registry = _vantiro.NodeRegistry()
    builder = _vantiro.WorkflowBuilder()
    builder.add_node("ABACPermissionEvaluatorNode", "abac")
    workflow = builder.build(registry)
    policies = [{"id": "p", "effect": "allow", "resource_conditions": [
        {"attribute": "owner", "operator": "regex_match", "value": pattern}]}]
    inputs = {"subject": {}, "resource": {"owner": text}, "action": "read", "policies": policies}
    allowed = _vantiro.Runtime(registry).execute(workflow, inputs)["results"]["abac"]["allowed"]
    assert allowed == (re.search(pattern, text) is not None)
