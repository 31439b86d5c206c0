// New references from the C API.
#pragma once

#include <pybind11/pybind11.h>

namespace zn {
namespace py = pybind11;

// Takes over the new reference a C API call returned; a null result means
// the call failed and its pending error is raised.
template <typename T = py::object>
T steal(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<T>(result);
}

// Raises the pending error of a C API call that reports failure as -1
// (PyObject_IsTrue, PySequence_Contains, ...), and returns its result.
inline int check(int status) {
    if (status < 0) throw py::error_already_set();
    return status;
}

}  // namespace zn
