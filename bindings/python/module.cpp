// Entry point of the extension module `_vantiro`.
//
// The module uses multi-phase initialisation: PyInit__vantiro only returns the
// module definition, and the single execution step fills the module. Areas add
// their classes, exceptions and functions there, in a fixed order, each name
// appended to `__all__`.
#include <Python.h>

namespace {

int exec_module(PyObject* module) {
    PyObject* all = PyList_New(0);
    if (all == nullptr) return -1;
    if (PyModule_AddObject(module, "__all__", all) < 0) {
        Py_DECREF(all);
        return -1;
    }
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_vantiro",
    "Native engine of vantiro.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__vantiro() {
    return PyModuleDef_Init(&module_def);
}
