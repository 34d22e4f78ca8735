import vantiro
from vantiro import _vantiro


def test_module_loads_from_build_tree():
    assert _vantiro.__name__ == "vantiro._vantiro"
    assert isinstance(_vantiro.__all__, list)
    assert vantiro.__all__ == list(_vantiro.__all__)
