// The database framework's names in the module, one class family at a time.
#include "python/areas.hpp"
#include "python/tarnwell/tarnwell_areas.hpp"

namespace vantiro::py {

bool register_tarnwell_classes(PyObject* module) {
    using namespace tarnwell_py;
    return register_engine_classes(module) && register_model_classes(module) && register_record_classes(module) &&
           register_classification_classes(module) && register_clearance_functions(module);
}

}  // namespace vantiro::py
