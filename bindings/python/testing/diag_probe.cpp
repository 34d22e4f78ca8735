// Internal probe for the tests, reachable only as `_vantiro._diag` (never in
// `__all__`): a process-wide capture of diagnostic events, so that Python
// tests can see what the engine logs on any thread.
//   _diag.capture()  installs the capturing consumer (once) and clears it;
//   _diag.events()   the captured events as (level, target, message, fields).
#include <Python.h>

#include <memory>

#include "base/diag/capture.hpp"
#include "base/diag/consumer.hpp"
#include "python/areas.hpp"
#include "python/plumbing/py_ref.hpp"

namespace vantiro::py {
namespace {

std::shared_ptr<diag::CapturingConsumer>& consumer() {
    static std::shared_ptr<diag::CapturingConsumer> c;
    return c;
}

PyObject* capture(PyObject*, PyObject*) {
    if (!consumer()) {
        consumer() = std::make_shared<diag::CapturingConsumer>();
        diag::set_global_consumer(consumer());
    }
    consumer()->clear();
    Py_RETURN_NONE;
}

PyObject* events(PyObject*, PyObject*) {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list || !consumer()) return list.release();
    for (const diag::CapturedEvent& e : consumer()->events()) {
        PyRef fields = PyRef::steal(PyDict_New());
        if (!fields) return nullptr;
        for (const diag::CapturedField& f : e.fields) {
            PyRef v = PyRef::steal(PyUnicode_DecodeUTF8(f.text.data(), static_cast<Py_ssize_t>(f.text.size()), "replace"));
            if (!v || PyDict_SetItemString(fields.get(), f.name.c_str(), v.get()) != 0) return nullptr;
        }
        const std::string_view level = diag::level_text(e.level);
        PyRef item = PyRef::steal(Py_BuildValue("(s#s#s#O)", level.data(), static_cast<Py_ssize_t>(level.size()),
                                                e.target.data(), static_cast<Py_ssize_t>(e.target.size()),
                                                e.message.data(), static_cast<Py_ssize_t>(e.message.size()),
                                                fields.get()));
        if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
    }
    return list.release();
}

PyMethodDef probe_functions[] = {
    {"capture", &capture, METH_NOARGS, nullptr},
    {"events", &events, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef probe_module_def = {PyModuleDef_HEAD_INIT, "_vantiro._diag", nullptr, -1, probe_functions,
                                nullptr, nullptr, nullptr, nullptr};

}  // namespace

bool add_diag_probe(PyObject* module) {
    PyRef probe = PyRef::steal(PyModule_Create(&probe_module_def));
    if (!probe) return false;
    return PyModule_AddObjectRef(module, "_diag", probe.get()) == 0;
}

}  // namespace vantiro::py
