// Owning a new reference from the C API: a null result means the call raised.
#pragma once

#include <pybind11/pybind11.h>

namespace zn {
namespace py = pybind11;

// Takes ownership of `p`, or throws the pending Python error when it is null.
inline py::object new_ref(PyObject* p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}

}  // namespace zn
