"""Text signatures are written from the argument declarations the parser binds by."""
import inspect

import pytest

from vantiro import _vantiro


def signed_callables():
    for name in _vantiro.__all__:
        obj = getattr(_vantiro, name)
        if getattr(obj, "__text_signature__", None):
            yield name, obj
        if isinstance(obj, type):
            for attr, member in vars(obj).items():
                if getattr(member, "__text_signature__", None):
                    yield f"{name}.{attr}", member


def test_every_public_text_signature_is_readable():
    names = []
    for name, obj in signed_callables():
        inspect.signature(obj)  # ValueError for a malformed signature
        names.append(name)
    assert "ExecuteOpts" in names and "Runtime.execute" in names


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: _vantiro.ExecuteOpts(limit=1), "ExecuteOpts() got an unexpected keyword argument 'limit'"),
        (lambda: _vantiro.CronExpression(), "CronExpression() missing 1 required argument: 'expr'"),
        (lambda: _vantiro._plumbing.bind(1), "bind() missing 1 required argument: 'b'"),
    ],
)
def test_messages_name_the_declared_function(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


def test_signature_and_parser_share_parameter_names():
    signature = inspect.signature(_vantiro._plumbing.bind)
    assert str(signature) == "(a, b, c=None)"
    assert _vantiro._plumbing.bind(a=1, b=2, c=3) == (1, 2, 3)
    assert _vantiro._plumbing.bind(1, 2) == (1, 2, None)
