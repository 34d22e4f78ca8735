#pragma once
// DerivesFromEdge, the Python form of one derives-from edge, which the edge
// functions of vantiro.rag_provenance take and return.
#include "python/plumbing/class_def.hpp"
#include "tarnwell/provenance/rows.hpp"

namespace vantiro::py::tarnwell_py {

struct DerivesFromEdgeClass : ClassDef<DerivesFromEdgeClass, tarnwell::provenance::DerivesFromEdge> {
    static const ClassSpec spec;
};

}  // namespace vantiro::py::tarnwell_py
