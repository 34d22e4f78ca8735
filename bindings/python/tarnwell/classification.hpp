#pragma once
// The classification value classes other database-framework classes take as
// arguments: DataClassification and MaskingStrategy.
#include "python/plumbing/class_def.hpp"
#include "tarnwell/model/classification.hpp"

namespace vantiro::py::tarnwell_py {

struct DataClassificationClass : ClassDef<DataClassificationClass, tarnwell::DataClassification> {
    static const ClassSpec spec;
};
struct MaskingStrategyClass : ClassDef<MaskingStrategyClass, tarnwell::MaskingStrategy> {
    static const ClassSpec spec;
};

// The level of a DataClassification argument (subclasses accepted), else
// TypeError naming `parameter`; nullopt with the error set.
std::optional<tarnwell::DataClassification> classification_argument(PyObject* object, const char* parameter);
// The same for None or a DataClassification.
bool optional_classification_argument(PyObject* object, const char* parameter,
                                      std::optional<tarnwell::DataClassification>& out);
// None or a MaskingStrategy.
bool optional_masking_argument(PyObject* object, const char* parameter, std::optional<tarnwell::MaskingStrategy>& out);

}  // namespace vantiro::py::tarnwell_py
