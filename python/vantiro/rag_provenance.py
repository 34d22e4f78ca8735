"""Retrieval provenance: derives-from edges between grep-stable anchors, the
provenance models and their tables, and the artifact-activation drain.

The names live in the native module and are re-exported here."""
from ._vantiro import (  # noqa: F401
    DerivesFromEdge,
    cascade_scope_resolve,
    derives_from_edge_fields,
    drain_artifact_activation_events,
    observation_tier_parse,
    rag_provenance_model_names,
    register_rag_provenance_models,
    validate_provenance_anchor,
)

__all__ = [
    "DerivesFromEdge",
    "register_rag_provenance_models",
    "rag_provenance_model_names",
    "derives_from_edge_fields",
    "cascade_scope_resolve",
    "observation_tier_parse",
    "validate_provenance_anchor",
    "drain_artifact_activation_events",
]
