// The one place where native code reads the interpreter's private API: its
// underscored functions and the fields of its object structures that are
// not part of the documented C API.
//
// Everything here is written against CPython 3.12 and checked against its
// sources; none of it is promised to stay. A newer interpreter must not be
// built against it unchecked, so the build stops here. Before allowing
// another version, check each use below against that version's sources
// (Objects/object.c, Objects/dictobject.c, Objects/typeobject.c,
// Include/cpython/descrobject.h, Include/cpython/methodobject.h) and the
// benchmark that justifies it.
//
// Uses, and why each is here:
// - lushden's draw (`random` looked up on the generator at every draw):
//   with these, a draw whose lookup state is unchanged skips the lookup and
//   runs the generator's C method directly. bench/lushden_trees.py measures
//   it: the public path (PyObject_VectorcallMethod) leaves the tree
//   generator below its goal of three times the plain-Python generator.
#pragma once

#include <Python.h>

#include <cstdint>

#if PY_VERSION_HEX < 0x030C0000 || PY_VERSION_HEX >= 0x030D0000
#error "zentrovel/interpreter_internals.hpp is written against CPython 3.12's private API; check every use in it against this interpreter's sources before allowing the version"
#endif

namespace zn::internals {

// --- Methods implemented in C -----------------------------------------------

// The method descriptor `name` in `type`'s own dict when it is a C method
// taking no arguments (METH_NOARGS), else nullptr (no error set). Reads the
// descriptor's PyMethodDef, which the public API does not expose.
inline PyMethodDescrObject* noargs_c_method(PyTypeObject* type, PyObject* name) {
    PyObject* descr = PyDict_GetItemWithError(type->tp_dict, name);
    if (!descr || !Py_IS_TYPE(descr, &PyMethodDescr_Type)) return nullptr;
    auto* method = reinterpret_cast<PyMethodDescrObject*>(descr);
    if ((method->d_method->ml_flags & ~METH_COEXIST) != METH_NOARGS) return nullptr;
    return method;
}

// Runs the C function of a METH_NOARGS method on `self` directly, skipping
// the descriptor's call machinery. The caller has checked that `self` is an
// instance of the descriptor's type (the check the descriptor would make).
inline PyObject* call_noargs(const PyMethodDescrObject* method, PyObject* self) {
    return method->d_method->ml_meth(self, nullptr);
}

// Whether `callable` is `method` bound to an instance of its type (a builtin
// method object made from the same PyMethodDef); `*self` is then that
// instance (borrowed).
inline bool is_bound(PyObject* callable, const PyMethodDescrObject* method, PyObject** self) {
    if (!PyCFunction_CheckExact(callable) ||
        reinterpret_cast<PyCFunctionObject*>(callable)->m_ml != method->d_method)
        return false;
    PyObject* bound = PyCFunction_GET_SELF(callable);
    if (!bound || !PyObject_TypeCheck(bound, PyDescr_TYPE(method))) return false;
    *self = bound;
    return true;
}

// --- Attribute lookup ---------------------------------------------------------

// obj.name looked up as the interpreter looks up a method for a call: with
// 1 returned, *method is the unbound function found on the type (to be
// called with obj first), with 0 it is the attribute itself; nullptr with
// an error set when the lookup fails. Unlike getattr it makes no bound
// method object, and it shows whether the type's function was found.
inline int get_method(PyObject* obj, PyObject* name, PyObject** method) {
    return _PyObject_GetMethod(obj, name, method);
}

// The type's version tag: nonzero while the type (and its bases) stay
// unchanged, a new value after any change to their dicts or bases; 0 when
// the type has no valid tag.
inline unsigned int type_version(PyTypeObject* type) { return type->tp_version_tag; }

// The slot that holds obj's instance dict (made on demand for a managed
// dict), or nullptr when the object has none.
inline PyObject** instance_dict_slot(PyObject* obj) { return _PyObject_GetDictPtr(obj); }

// A plain dict's version: a new value on every change to its contents, and
// unique to the dict for the life of the process.
inline uint64_t dict_version(PyObject* dict) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
}

}  // namespace zn::internals
