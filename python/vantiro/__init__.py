"""vantiro: workflows of typed nodes and the services around them, on one native engine.

Everything public lives in the native module ``_vantiro`` and is re-exported here.
"""
from . import _vantiro
from ._vantiro import *  # noqa: F401,F403

__all__ = list(_vantiro.__all__)
