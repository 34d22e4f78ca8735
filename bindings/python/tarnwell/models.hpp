#pragma once
// ModelDefinition, the Python form of one model definition, which the engine
// and the masking functions take as their `model` argument.
#include "python/plumbing/class_def.hpp"
#include "tarnwell/model/model.hpp"

namespace vantiro::py::tarnwell_py {

struct ModelDefinitionClass : ClassDef<ModelDefinitionClass, tarnwell::ModelDefinition> {
    static const ClassSpec spec;
};

}  // namespace vantiro::py::tarnwell_py
