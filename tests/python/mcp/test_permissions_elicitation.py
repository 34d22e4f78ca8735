"""PermissionManager, ElicitationSystem and the four elicitation exceptions."""
import threading

import pytest

import vantiro
from vantiro import (ElicitationCancelledError, ElicitationSchemaValidationError, ElicitationSystem,
                     ElicitationTimeoutError, ElicitationTransportReboundError, PermissionManager)


def test_permission_manager():
    pm = PermissionManager()
    assert repr(pm) == "PermissionManager(scope_count=0)" and pm.scope_count() == 0
    assert pm.is_allowed(["docs:read"], "search_documents") is False
    pm.register_many("docs:read", ["search_documents", "list_documents"])
    pm.register("docs:write", "create_document")
    assert pm.is_allowed(["docs:read"], "search_documents") is True
    assert pm.is_allowed(["docs:read"], "create_document") is False
    assert pm.is_allowed([], "search_documents") is False
    assert pm.is_allowed(("nope", "docs:write"), "create_document") is True
    with pytest.raises(PermissionError, match=r"^permission denied for tool 'search_documents' \(scope_count=0\)$"):
        pm.check_or_deny([], "search_documents")
    with pytest.raises(PermissionError) as denied:
        pm.check_or_deny(["secret-a", "secret-b"], "create_document")
    assert str(denied.value) == "permission denied for tool 'create_document' (scope_count=2)"
    assert pm.check_or_deny(["docs:write"], "create_document") is None
    pm.register("s", "b"), pm.register("s", "a"), pm.register("s", "c")
    assert pm.tools_for_scope("s") == ["a", "b", "c"] and pm.tools_for_scope("unknown") == []
    assert repr(pm) == "PermissionManager(scope_count=3)"
    for bad in [lambda: pm.register_many("x", "abc"), lambda: pm.is_allowed("docs:read", "t"),
                lambda: pm.register(1, "t"), lambda: pm.register("x")]:
        with pytest.raises(TypeError):
            bad()
    assert pm.scope_count() == 3  # nothing registered by the refusals
    pm.clear()
    assert pm.scope_count() == 0 and not pm.is_allowed(["docs:read"], "search_documents")
    assert PermissionManager.__text_signature__ == "()" and "denies every tool" in PermissionManager.__doc__


def test_exception_types():
    assert issubclass(ElicitationTimeoutError, TimeoutError)
    assert issubclass(ElicitationSchemaValidationError, ValueError)
    assert issubclass(ElicitationCancelledError, RuntimeError)
    assert issubclass(ElicitationTransportReboundError, RuntimeError)
    assert ElicitationCancelledError.__module__ == "vantiro._vantiro"
    names = vantiro.__all__
    at = names.index("McpCanonicalServerInfo")
    assert names[at + 1:at + 7] == ["PermissionManager", "ElicitationSystem", "ElicitationCancelledError",
                                    "ElicitationSchemaValidationError", "ElicitationTimeoutError",
                                    "ElicitationTransportReboundError"]
    at = names.index("sse_transport")
    assert names[at + 1:at + 5] == ["McpToolPolicy", "McpGovernanceConfig", "McpGovernanceEnforcer",
                                    "McpGovernanceMiddleware"]


def test_elicitation_answered_from_the_send_callback():
    sent = []
    system = ElicitationSystem()
    assert system.is_transport_bound() is False and system.pending_count() == 0

    def answer(text):
        sent.append(vantiro.JsonRpcRequest.from_json(text))
        request_id = sent[-1].params["requestId"]
        assert system.pending_count() == 1
        assert system.provide_input(request_id, {"name": "Ada", "tags": ("a", "b")}) is True

    with pytest.raises(ValueError, match="^send callback must be callable$"):
        system.bind_transport(42)
    assert system.is_transport_bound() is False
    with pytest.raises(RuntimeError, match="no elicitation transport bound"):
        system.request_input("What's your name?")
    system.bind_transport(answer)
    got = system.request_input("What's your name?", schema={"type": "object", "required": ["name"]})
    assert got == {"name": "Ada", "tags": ["a", "b"]}  # through JSON: the tuple comes back a list
    assert sent[0].method == "elicitation/create" and sent[0].params["prompt"] == "What's your name?"
    assert sent[0].id.value() == sent[0].params["requestId"]
    assert system.pending_count() == 0
    assert system.provide_input(sent[0].params["requestId"], 1) is False


def test_elicitation_failures():
    ids = []

    def reply_with(content):
        def send(text):
            request_id = vantiro.JsonRpcRequest.from_json(text).params["requestId"]
            ids.append(request_id)
            if content is not None:
                system.provide_input(request_id, content)
        return send

    system = ElicitationSystem(send=reply_with({}))
    with pytest.raises(ElicitationSchemaValidationError,
                       match=r"^schema validation failed \(request_id=.{36}\): missing required field 'name'$"):
        system.request_input("p", {"required": ["name"]})
    system.bind_transport(reply_with(None))
    for timeout in (0, -1, float("nan")):
        with pytest.raises(ElicitationTimeoutError, match=r"^elicitation timed out \(request_id=.{36}\)$"):
            system.request_input("p", timeout_secs=timeout)
    with pytest.raises(ValueError):
        system.request_input("p", timeout_secs=float("inf"))
    # The answer already there when the wait starts counts, even at time-out 0.
    system.bind_transport(reply_with("yes"))
    assert system.request_input("p", timeout_secs=0) == "yes"

    def cancel(text):
        system.cancel_request(vantiro.JsonRpcRequest.from_json(text).params["requestId"])
    system.bind_transport(cancel)
    with pytest.raises(ElicitationCancelledError, match=r"^elicitation cancelled \(request_id=.{36}\): cancelled$"):
        system.request_input("p")

    def unbind(text):
        system.unbind_transport()
    system.bind_transport(unbind)
    with pytest.raises(ElicitationTransportReboundError,
                       match=r"^elicitation transport rebound; 1 pending request\(s\) failed$"):
        system.request_input("p")
    assert system.pending_count() == 0 and system.is_transport_bound() is False
    system.unbind_transport()

    def nested(text):
        system.request_input("again")
    system.bind_transport(nested)
    with pytest.raises(RuntimeError, match="^MCP transport error: python send callback: RuntimeError: request_input cannot"):
        system.request_input("p")

    def down(text):
        raise OSError("down")
    system.bind_transport(down)
    with pytest.raises(RuntimeError, match=r"^MCP transport error: python send callback: OSError: down$"):
        system.request_input("p")
    with pytest.raises(TypeError):
        system.request_input("p", {1, 2})
    assert system.cancel_request("unknown") is False and system.provide_input("unknown", None) is False


def test_elicitation_is_bound_to_its_thread():
    system = ElicitationSystem()
    errors = []

    def use():
        try:
            system.pending_count()
        except BaseException as e:  # noqa: BLE001 - the binding layer's exception
            errors.append(e)
    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert len(errors) == 1 and "ElicitationSystem is unsendable, but sent to another thread" in str(errors[0])
    with pytest.raises(ValueError, match="^send callback must be callable$"):
        ElicitationSystem(send=42)
    assert ElicitationSystem(send=None).is_transport_bound() is False
    assert ElicitationSystem(send=print).is_transport_bound() is True
