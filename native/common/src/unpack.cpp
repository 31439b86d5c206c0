/*
 * Unpacks an iterable into exactly count objects, as Python's tuple assignment does, raising
 * ValueError for too few or too many values. After count items it asks for one more to prove the
 * iterator finished, so an endless iterator is also refused.
 */
#include "zentrovel/unpack.hpp"



namespace zn {

std::vector<py::object> unpack_exact(py::handle value, Py_ssize_t count) {
    PyObject* v = value.ptr();
    PyObject* it = PyObject_GetIter(v);
    if (!it) {
        // Only a type with no iteration support gets the new message; a TypeError raised inside
        // its own __iter__ is kept.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(v)->tp_iter == nullptr && !PySequence_Check(v)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v)->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> items;
    items.reserve(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyIter_Next(it);
        if (!item) {
            // NULL means either exhaustion or failure, and only the error indicator tells them
            // apart.
            if (PyErr_Occurred()) throw py::error_already_set();
            // With count 3 and two values, i is 2 here, the number received.
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", count, i);
            throw py::error_already_set();
        }
        items.push_back(py::reinterpret_steal<py::object>(item));
    }
    PyObject* extra = PyIter_Next(it);
    if (!extra) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return items;
    }
    Py_DECREF(extra);
#if PY_VERSION_HEX >= 0x030E0000
    // From 3.14 on the interpreter also names the size of a list, tuple or dict.
    if (PyList_CheckExact(v) || PyTuple_CheckExact(v) || PyDict_CheckExact(v)) {
        // A dict is not a variable-size object, so Py_SIZE does not apply to it.
        const Py_ssize_t size = PyDict_CheckExact(v) ? PyDict_Size(v) : Py_SIZE(v);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd, got %zd)", count, size);
        throw py::error_already_set();
    }
#endif
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", count);
    throw py::error_already_set();
}

}  // namespace zn
