// Internal probe for the tests, reachable only as `_vantiro._tarnwell_probe`
// (never in `__all__`): a transaction of the synchronous express facade,
// handed to Python the way the facade's own class hands it out.
//   _tarnwell_probe.sync_transaction(url)  a TarnWellTransactionSync on `url`.
#include <Python.h>

#include <string>

#include "python/areas.hpp"
#include "python/bridge/gil_bridge.hpp"
#include "python/bridge/python_entry.hpp"
#include "python/plumbing/errors.hpp"
#include "python/plumbing/py_ref.hpp"
#include "python/tarnwell/transaction.hpp"
#include "tarnwell/express/express_sync.hpp"

namespace vantiro::py {
namespace {

PyObject* sync_transaction(PyObject*, PyObject* arg) {
    PythonEntry entry;
    if (!PyUnicode_Check(arg)) return raise_not_instance(arg, "str");
    const char* url = PyUnicode_AsUTF8(arg);
    if (url == nullptr) return nullptr;
    std::string text(url);
    auto begun = run_with_lock_released([&text]() -> tarnwell::TarnWellExpressSync::Result<tarnwell::TarnWellTransactionSync> {
        auto facade = tarnwell::TarnWellExpressSync::open(text, false);
        if (!facade) return base::unexpected(std::move(facade).error());
        // The transaction keeps the facade's runtime alive after the facade goes.
        return (*facade)->transaction();
    });
    if (!begun) return raise_error(PyExc_RuntimeError, begun.error().to_string());
    return tarnwell_py::wrap_transaction_sync(std::move(*begun));
}

PyMethodDef probe_functions[] = {
    {"sync_transaction", &sync_transaction, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef probe_module_def = {PyModuleDef_HEAD_INIT, "_vantiro._tarnwell_probe", nullptr, -1, probe_functions,
                                nullptr, nullptr, nullptr, nullptr};

}  // namespace

bool add_tarnwell_probe(PyObject* module) {
    PyRef probe = PyRef::steal(PyModule_Create(&probe_module_def));
    if (!probe) return false;
    return PyModule_AddObjectRef(module, "_tarnwell_probe", probe.get()) == 0;
}

}  // namespace vantiro::py
