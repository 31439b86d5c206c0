// Unpacking an iterable into a fixed number of values, as `a, b = value` does.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace zn {
namespace py = pybind11;

// The `count` items of `value`, with the host's errors for anything else:
// TypeError "cannot unpack non-iterable X object", ValueError "not enough
// values to unpack (expected N, got M)" and "too many values to unpack
// (expected N)" (from Python 3.14 on with ", got M" for a list, tuple or
// dict, as the interpreter words it). Errors of the iteration itself propagate.
std::vector<py::object> unpack_exact(py::handle value, Py_ssize_t count);

}  // namespace zn
