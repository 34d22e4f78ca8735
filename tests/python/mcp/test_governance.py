"""The MCP governance classes: policies, configuration, enforcer, middleware."""
import math
import threading

import pytest

from vantiro import McpGovernanceConfig, McpGovernanceEnforcer, McpGovernanceMiddleware, McpToolPolicy


def test_tool_policy():
    p = McpToolPolicy("t", allowed_args=["b", "a", "b"])
    assert p.to_dict() == {"allowed_args": ["a", "b"], "tool_name": "t"}
    assert p.tool_name == "t" and p.requires_approval is False
    assert McpToolPolicy("search", rate_limit=10, requires_approval=True).to_dict() == {
        "rate_limit": 10, "requires_approval": True, "tool_name": "search"}
    for kwargs, message in [({"tool_name": ""}, "tool_name must not be empty"),
                            ({"tool_name": "t", "max_cost": -0.5}, "max_cost must be non-negative, got -0.5"),
                            ({"tool_name": "t", "max_cost": math.inf}, "max_cost must be finite, got inf"),
                            ({"tool_name": "t", "rate_limit": 0}, "rate_limit must be >= 1, got 0")]:
        with pytest.raises(ValueError, match="^" + message + "$"):
            McpToolPolicy(**kwargs)
    with pytest.raises(TypeError):
        McpToolPolicy("t", description=None)
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        McpToolPolicy("t", allowed_args="ab")
    with pytest.raises(OverflowError):
        McpToolPolicy("t", rate_limit=-1)
    assert McpToolPolicy.__text_signature__.startswith("(tool_name, allowed_args=None, denied_args=None")
    assert McpToolPolicy.__doc__ == "Per-tool governance policy (frozen)."
    assert McpToolPolicy.__module__ == "vantiro.mcp"


def test_tool_policy_from_dict():
    p = McpToolPolicy.from_dict({"tool_name": "t", "max_cost": 5, "clearance_required": None, "extra": 1})
    assert p.to_dict() == {"max_cost": 5.0, "tool_name": "t"}
    assert McpToolPolicy.from_dict(["t", ["a"], [], None, None, 3, "", False]).to_dict() == {
        "allowed_args": ["a"], "rate_limit": 3, "tool_name": "t"}
    for data, message in [({"tool_name": "t", "max_cost": -1}, "^max_cost must be non-negative, got -1.0$"),
                          ({"tool_name": ""}, "^tool_name must not be empty$"),
                          ({}, "missing field `tool_name`"),
                          ({"tool_name": "t", "allowed_args": None}, "invalid type: null"),
                          ({"tool_name": "t", "max_cost": math.inf}, "line 1")]:
        with pytest.raises(ValueError, match=message):
            McpToolPolicy.from_dict(data)
    with pytest.raises(TypeError):
        McpToolPolicy.from_dict({"tool_name": "t", "x": {1, 2}})


def test_governance_config():
    c = McpGovernanceConfig()
    assert c.to_dict() == {"audit_enabled": True, "caller_allow_list": {}, "default_policy": "DENY",
                           "max_audit_entries": 10000, "tool_policies": {}}
    with pytest.raises(ValueError, match="^default_policy must be 'DENY' or 'ALLOW', got 'deny'$"):
        McpGovernanceConfig(default_policy="deny")
    with pytest.raises(ValueError, match="^max_audit_entries must be >= 1$"):
        McpGovernanceConfig(max_audit_entries=0)
    with pytest.raises(OverflowError):
        McpGovernanceConfig(max_audit_entries=-1)
    c = McpGovernanceConfig(tool_policies=[McpToolPolicy("t", rate_limit=1), McpToolPolicy("t", rate_limit=2)],
                            tenant_grants={"t1": ["b", "a", "a"]}, caller_allow_list={"alice": ["t"]})
    assert c.to_dict()["tool_policies"] == {"t": {"rate_limit": 2, "tool_name": "t"}}
    assert c.to_dict()["tenant_grants"] == {"t1": ["a", "b"]}
    for bad in [dict(tool_policies="t"), dict(tool_policies=[1]), dict(tool_policies=5), dict(tenant_grants=[])]:
        with pytest.raises(TypeError):
            McpGovernanceConfig(**bad)


def test_enforcer_decisions_and_audit():
    config = McpGovernanceConfig(tool_policies=[McpToolPolicy("t", max_cost=10.0)], max_audit_entries=2)
    e = McpGovernanceEnforcer(config)
    d = e.check_tool_call({"tool_name": "t", "agent_id": "a", "cost_estimate": 9.0,
                           "timestamp": "2024-03-01T08:05:09.5Z"})
    assert d["level"] == "flagged" and d["allowed"] is True
    assert d["reason"] == "cost_estimate $9.00 is within 20% of max_cost $10.00"
    assert d["timestamp"] == "2024-03-01T08:05:09.500+00:00"
    assert list(d) == sorted(d) and d["policy_snapshot"]["max_cost"] == 10.0
    assert e.check_tool_call({"tool_name": "u"})["reason"] == "tool is not registered \u2014 default-deny policy (Layer 1.5)"
    e.check_tool_call({"tool_name": "t", "args": {"y": 1, "x": 2}, 1: "int key"})
    assert e.audit_len() == 2
    entries = e.audit_entries()
    assert [x["tool_name"] for x in entries] == ["u", "t"]
    assert entries[1]["metadata"] == {"args_keys": ["x", "y"]} and entries[1]["cost_estimate"] is None
    assert entries[1]["timestamp"].endswith("Z")
    with pytest.raises(ValueError, match="^invalid ctx_dict: missing field `tool_name`"):
        e.check_tool_call({})
    with pytest.raises(TypeError):
        e.check_tool_call([])
    with pytest.raises(ValueError) as nan:
        e.check_tool_call({"tool_name": "t", "cost_estimate": float("nan")})
    assert not str(nan.value).startswith("invalid ctx_dict")
    assert e.audit_len() == 2
    silent = McpGovernanceEnforcer(McpGovernanceConfig(audit_enabled=False, default_policy="ALLOW"))
    assert silent.check_tool_call({"tool_name": "x"})["metadata"] == {"policy_coverage": "not_configured"}
    assert silent.audit_len() == 0


def test_middleware_invoke():
    config = McpGovernanceConfig(tool_policies=[McpToolPolicy("t", max_cost=1.0), McpToolPolicy("held", requires_approval=True),
                                                McpToolPolicy("boom"), McpToolPolicy("set"), McpToolPolicy("nan")])
    enforcer = McpGovernanceEnforcer(config)
    calls = []

    def handler(name, args):
        calls.append((name, args))
        if name == "boom":
            raise KeyError("x")
        return {"set": {1, 2}, "nan": float("nan")}.get(name, {"ok": True})

    m = McpGovernanceMiddleware(enforcer, handler)
    r = m.invoke("t", {"k": (1, 2), 3: "three"}, agent_id="alice")
    assert r["executed"] is True and r["tool_error"] is None and r["tool_result"] == {"ok": True}
    assert calls[-1] == ("t", {"k": [1, 2], "3": "three"})
    assert m.invoke("t")["executed"] is True and calls[-1] == ("t", None)
    held = m.invoke("held")
    assert (held["executed"], held["tool_error"], held["decision"]["level"]) == (False, None, "held")
    boom = m.invoke("boom")
    assert (boom["executed"], boom["tool_error"], boom["tool_result"]) == (False, "handler_raised", None)
    with pytest.raises(TypeError):
        m.invoke("set")
    assert m.invoke("nan")["tool_result"] is None and m.invoke("nan")["executed"] is True
    blocked = m.invoke("t", cost_estimate=float("nan"))
    assert blocked["decision"]["reason"] == "cost_estimate is not finite \u2014 fail-closed (Layer 3)"
    assert blocked["executed"] is False
    count = len(calls)
    for bad in [dict(args=[1]), dict(agent_id=None), dict(metadata="x")]:
        with pytest.raises(TypeError):
            m.invoke("t", **bad)
    assert len(calls) == count
    assert enforcer.audit_len() == 8  # every decision, refusals before the enforcer excepted
    with pytest.raises(TypeError):
        McpGovernanceMiddleware(object(), handler)


def test_enforcer_is_bound_to_its_thread():
    enforcer = McpGovernanceEnforcer(McpGovernanceConfig())
    errors = []

    def use():
        try:
            enforcer.audit_len()
        except BaseException as e:  # noqa: BLE001 - the binding layer's exception
            errors.append(e)
        try:
            McpGovernanceMiddleware(enforcer, print)
        except BaseException as e:  # noqa: BLE001
            errors.append(e)
    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert len(errors) == 2 and all("is unsendable, but sent to another thread" in str(e) for e in errors)
