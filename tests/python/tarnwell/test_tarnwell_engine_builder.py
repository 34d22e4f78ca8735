"""TarnWellEngine and its builder: the three settings, chaining, reprs
without credentials, and a refused connection."""
import pytest

from vantiro import DataClassification, TarnWellEngine, TarnWellEngineBuilder


def test_engine_and_builder(tmp_path):
    url = f"sqlite:{tmp_path / 'e.db'}?mode=rwc"
    plain = TarnWellEngine(url)
    assert (plain.has_validation, plain.has_classification) == (False, False)
    assert repr(plain) == "TarnWellEngine(validation=false, classification=false)"
    builder = TarnWellEngine.builder(url)
    assert isinstance(builder, TarnWellEngineBuilder)
    assert repr(builder) == f"TarnWellEngineBuilder(url='{url}', validation=false, classification=false, slow_ms=1000)"
    assert builder.build().has_validation is False
    same = builder.enable_validation().enable_classification().slow_query_threshold_ms(250)
    assert same is builder
    assert repr(builder).endswith("validation=true, classification=true, slow_ms=250)")
    built = builder.build()
    assert (built.has_validation, built.has_classification) == (True, True)
    assert repr(built) == "TarnWellEngine(validation=true, classification=true)"
    builder.enable_classification(DataClassification.pii(), audit_access=True)
    with pytest.raises(OverflowError):
        builder.slow_query_threshold_ms(-1)
    with pytest.raises(TypeError):
        builder.enable_classification("pii")
    with pytest.raises(TypeError):
        builder.enable_classification(audit_access=1)
    with pytest.raises(OverflowError):
        TarnWellEngine(url, -1)


def test_credentials_and_refused_connections():
    builder = TarnWellEngine.builder("postgres://app:secret@127.0.0.1:1/db")
    assert "secret" not in repr(builder)
    with pytest.raises(RuntimeError, match="^TarnWellEngine connection failed: "):
        builder.build()
    with pytest.raises(RuntimeError, match="^TarnWellEngine connection failed: "):
        TarnWellEngine("postgres://app:secret@127.0.0.1:1/db")
