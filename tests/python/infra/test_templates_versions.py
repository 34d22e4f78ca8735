"""WorkflowTemplate and the versioned workflow registry."""
import json

import pytest

from vantiro import _vantiro

WorkflowTemplate = _vantiro.WorkflowTemplate
VersionedWorkflowRegistry = _vantiro.VersionedWorkflowRegistry
VersionKey = _vantiro.VersionKey


def definition(*configs, cycles=False):
    nodes = [{"type_name": "T", "node_id": f"n{i}", "config": c} for i, c in enumerate(configs)]
    return json.dumps({"version": "1.0", "nodes": nodes, "connections": [], "enable_cycles": cycles})


def configs(instantiated):
    return [n["config"] for n in json.loads(instantiated)["nodes"]]


EMPTY = definition()


# --- templates ---------------------------------------------------------------------------


def test_empty_template():
    t = WorkflowTemplate(EMPTY)
    assert (t.name, t.description, t.parameters()) == ("", "", [])
    assert t.instantiate({}) == '{"version":"1.0","nodes":[],"connections":[],"enable_cycles":false}'
    assert repr(t) == 'WorkflowTemplate(name="", params=[])'
    assert WorkflowTemplate.__text_signature__ == "(definition_json)"
    assert WorkflowTemplate.__doc__.startswith(
        "A parameterized workflow definition with ``{{variable}}`` placeholders.")


def test_placeholders_and_instantiation():
    t = WorkflowTemplate(definition({"greeting": "Hello {{who}}, on {{ day }}", "count": "{{n}}"}))
    assert t.parameters() == ["day", "n", "who"]
    [config] = configs(t.instantiate({"who": "Ann", "day": "Monday", "n": 5}))
    assert config == {"greeting": "Hello Ann, on Monday", "count": 5}


@pytest.mark.parametrize(
    "value, params, expected",
    [
        (" {{n}} ", {"n": 3}, 3),  # a lone placeholder keeps the parameter's type
        ("{{ flag }}", {"flag": True}, True),
        ("{{obj}}", {"obj": {"a": [1]}}, {"a": [1]}),
        ("{{}} {{ }} {{a", {}, "{{}} {{ }} {{a"),  # not placeholders
        (["x{{a}}", {"k": "{{a}}"}], {"a": "v"}, ["xv", {"k": "v"}]),  # nested
        ({"{{a}}": 1}, {}, {"{{a}}": 1}),  # keys are never scanned
        ("{{a}}{{b}}", {"a": "1", "b": "2"}, "12"),
    ],
)
def test_substitution_forms(value, params, expected):
    [config] = configs(WorkflowTemplate(definition({"v": value})).instantiate(params))
    assert config["v"] == expected


@pytest.mark.parametrize(
    "value, params, message",
    [
        ("{{missing}}", {}, "missing parameter: missing"),
        ("x {{missing}}", {}, "missing parameter: missing"),
        ("x{{n}}", {"n": 5}, "parameter type mismatch for 'n': expected string for string interpolation"),
    ],
)
def test_instantiation_errors(value, params, message):
    with pytest.raises(ValueError) as info:
        WorkflowTemplate(definition({"v": value})).instantiate(params)
    assert str(info.value) == f"template instantiation failed: {message}"


def test_self_referential_parameter_hits_the_size_limit():
    # Each repeat of {{a}} rescans the text the previous one inserted.
    t = WorkflowTemplate(definition({"v": "{{a}}" * 64}))
    with pytest.raises(ValueError) as info:
        t.instantiate({"a": "{{a}}{{a}}"})
    assert str(info.value) == (
        "template instantiation failed: instantiated template exceeds the limit of 16777216 bytes "
        "while substituting 'a'")


def test_defaults_and_copies():
    t = WorkflowTemplate(definition({"v": "{{a}}-{{b}}"}))
    with_defaults = t.with_defaults({"a": "A", "b": "B"})
    assert configs(with_defaults.instantiate({}))[0]["v"] == "A-B"
    assert configs(with_defaults.instantiate({"b": "x"}))[0]["v"] == "A-x"
    replaced = with_defaults.with_defaults({"a": "2"})  # replaces, does not merge
    with pytest.raises(ValueError, match="missing parameter: b"):
        replaced.instantiate({})
    named = t.with_name("x").with_description("d")
    assert (named.name, named.description, t.name) == ("x", "d", "")
    assert repr(WorkflowTemplate(definition({"v": "{{b}} {{a}}"})).with_name("t")) == (
        'WorkflowTemplate(name="t", params=["a", "b"])')


def test_template_json_round_trip():
    t = WorkflowTemplate(definition({"v": "{{a}}"})).with_name("n").with_defaults({"a": 1})
    text = t.to_json()
    assert list(json.loads(text)) == ["definition", "defaults", "name", "description"]
    again = WorkflowTemplate.from_json(text)
    assert again.to_json() == text and again.name == "n"
    only = WorkflowTemplate.from_json(json.dumps({"definition": json.loads(EMPTY)}))
    assert (only.name, only.description, only.instantiate({})) == ("", "", WorkflowTemplate(EMPTY).instantiate({}))


@pytest.mark.parametrize(
    "text, fragment",
    [
        ('{"name": "x"}', "missing field `definition`"),
        ('{"definition": %s, "name": "a", "name": "b"}' % EMPTY, "duplicate field `name`"),
        ("not json", ""),
    ],
)
def test_template_from_json_errors(text, fragment):
    with pytest.raises(ValueError) as info:
        WorkflowTemplate.from_json(text)
    assert str(info.value).startswith("deserialization failed: ")
    assert fragment in str(info.value)


@pytest.mark.parametrize(
    "call, error, parameter",
    [
        (lambda t: t.instantiate([]), TypeError, "params"),
        (lambda t: t.with_defaults(None), TypeError, "defaults"),
        (lambda t: t.with_defaults({"x": (1, 2)}), TypeError, "defaults"),
        (lambda t: t.with_name(1), TypeError, "name"),
        (lambda t: WorkflowTemplate(b"{}"), TypeError, "definition_json"),
    ],
)
def test_template_argument_errors(call, error, parameter):
    with pytest.raises(error) as info:
        call(WorkflowTemplate(EMPTY))
    assert info.value.__notes__[-1] == f"while processing '{parameter}'"


def test_template_refuses_bad_definition():
    with pytest.raises(ValueError, match=r"^invalid workflow definition: missing field `enable_cycles`"):
        WorkflowTemplate('{"version":"1.0","nodes":[],"connections":[]}')


# --- versioned registry -------------------------------------------------------------------


def test_register_and_hash():
    registry = VersionedWorkflowRegistry()
    assert repr(registry) == "VersionedWorkflowRegistry(workflows=0)" and len(registry) == 0
    digest = registry.register("my-wf", "1.0.0", EMPTY)
    assert len(digest) == 16 and all(c in "0123456789abcdef" for c in digest)
    [info] = registry.list_versions("my-wf")
    assert (info.name, info.version, info.workflow_hash, info.registered_at) == ("my-wf", "1.0.0", digest, "")
    assert repr(info) == f'VersionInfo(name="my-wf", version="1.0.0", hash="{digest}")'
    # Whitespace and member order do not change the hash.
    reordered = '{ "enable_cycles": false, "connections": [], "nodes": [], "version": "1.0" }'
    assert registry.register("other", "1", reordered) == digest
    assert registry.lookup_hash(digest) == VersionKey("other", "1")  # the hash moved to the newer pair
    assert registry.workflow_count() == 2


@pytest.mark.parametrize(
    "versions, ordered",
    [
        (["1.10", "1.2", "1.9"], ["1.2", "1.9", "1.10"]),
        (["2.0.0-rc1", "2.0"], ["2.0", "2.0.0-rc1"]),
        (["1.0.0", "1.0"], ["1.0", "1.0.0"]),
        (["1", "beta"], ["beta", "1"]),
    ],
)
def test_version_ordering(versions, ordered):
    registry = VersionedWorkflowRegistry()
    for i, version in enumerate(versions):
        registry.register("w", version, definition({"i": i}))
    assert [info.version for info in registry.list_versions("w")] == ordered
    latest = configs(registry.latest_version("w"))[0]["i"]
    assert versions[latest] == ordered[-1]


def test_get_replace_and_unknowns():
    registry = VersionedWorkflowRegistry()
    first = registry.register("w", "1", definition({"a": 1}))
    registry.register("w", "1", definition({"a": 2}))
    assert registry.workflow_count() == 1
    assert configs(registry.get("w", "1")) == [{"a": 2}]
    assert registry.lookup_hash(first) == VersionKey("w", "1")  # the earlier hash still names the pair
    assert registry.get("w", "2") is None and registry.get("W", "1") is None
    assert registry.latest_version("x") is None and registry.list_versions("x") == []
    assert registry.lookup_hash("0000000000000000") is None


def test_register_errors_change_nothing():
    registry = VersionedWorkflowRegistry()
    with pytest.raises(ValueError, match=r"^invalid workflow definition: "):
        registry.register("w", "1", "not json")
    with pytest.raises(TypeError) as info:
        registry.register("w", 1, EMPTY)
    assert info.value.__notes__ == ["while processing 'version'"]
    assert registry.workflow_count() == 0


def test_version_key():
    key = VersionKey("my-workflow", "1.0.0")
    assert str(key) == "my-workflow@1.0.0"
    assert repr(key) == 'VersionKey("my-workflow", "1.0.0")'
    assert (key.name, key.version) == ("my-workflow", "1.0.0")
    assert (VersionKey("a", "1") == VersionKey("a", "1")) is True
    assert (VersionKey("a", "1") != VersionKey("a", "1")) is False
    assert (VersionKey("a", "1") == ("a", "1")) is False
    with pytest.raises(TypeError):
        VersionKey("a", "1") < VersionKey("a", "2")
    with pytest.raises(TypeError):
        hash(key)
    assert VersionKey.__text_signature__ == "(name, version)"


def test_version_info_has_no_constructor():
    with pytest.raises(TypeError):
        _vantiro.VersionInfo()
    assert _vantiro.VersionInfo.__doc__ == "Metadata about a registered workflow version."
