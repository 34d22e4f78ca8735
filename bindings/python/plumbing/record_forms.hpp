#pragma once
// Python forms that follow from an engine record's own: the representation
// built from its debug form, and value equality. For a class `Def` whose value
// has a debug form (base/debug/debug_text.hpp) and operator==:
//
//   const PyType_Slot slots[] = {
//       Def::unary_slot<Py_tp_repr, &debug_repr<Def>>(),        // "Name(<debug form>)"
//       Def::richcompare_slot<&value_richcompare<Def>>(),
//   };
//
// Both run under the shared borrow the slot entry takes. Copies into and out
// of instances are ClassDef::wrap and ClassDef::copy_out.
#include <Python.h>

#include <string>

#include "base/debug/debug_text.hpp"
#include "python/plumbing/instance.hpp"

namespace vantiro::py {

// "{class name}(" + the value's debug form + ")", on one line.
template <class Def>
PyObject* debug_repr(const typename Def::value_type& value) {
    std::string text = Def::spec.name;
    text += '(';
    debug::write(text, value);
    text += ')';
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// == and != between two instances of the class compare their values;
// orderings and other operands are NotImplemented. The other instance is
// borrowed shared for the comparison ("Already mutably borrowed" while it is
// being changed).
template <class Def>
PyObject* value_richcompare(const typename Def::value_type& value, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !Def::is_instance(other)) Py_RETURN_NOTIMPLEMENTED;
    BorrowGuard guard;
    const typename Def::value_type* other_value = Def::shared_argument(other, guard);
    if (other_value == nullptr) return nullptr;
    const bool equal = value == *other_value;
    return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

}  // namespace vantiro::py
