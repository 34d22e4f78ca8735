"""Retrieval provenance: derives-from edges between grep-stable anchors, the
provenance models and their tables, the artifact-activation drain, the
accountability sweeps and source coverage.

The names live in the native module and are re-exported here."""
from ._vantiro import (  # noqa: F401
    DerivesFromEdge,
    aggregate_artifact_activation_overlap,
    aggregate_index_activation_overlap,
    cascade_scope_resolve,
    compute_corpus_coverage,
    compute_source_coverage,
    derived_from_endpoint,
    derives_from_edge_fields,
    drain_artifact_activation_events,
    observation_tier_parse,
    persist_derives_from_edge,
    provenance_of,
    rag_provenance_model_names,
    register_rag_provenance_models,
    register_rag_provenance_models_express,
    render_activation_report,
    render_corpus_coverage,
    sweep_orphaned_chunks,
    sweep_unbacked_anchors,
    validate_provenance_anchor,
)

__all__ = [
    "DerivesFromEdge",
    "register_rag_provenance_models",
    "register_rag_provenance_models_express",
    "rag_provenance_model_names",
    "derives_from_edge_fields",
    "cascade_scope_resolve",
    "observation_tier_parse",
    "validate_provenance_anchor",
    "persist_derives_from_edge",
    "provenance_of",
    "derived_from_endpoint",
    "drain_artifact_activation_events",
    "sweep_unbacked_anchors",
    "sweep_orphaned_chunks",
    "compute_source_coverage",
    "compute_corpus_coverage",
    "aggregate_index_activation_overlap",
    "aggregate_artifact_activation_overlap",
    "render_activation_report",
    "render_corpus_coverage",
]
