// Numbers from Python values, with Python's conversions.
#pragma once

#include <pybind11/pybind11.h>

namespace zn {
namespace py = pybind11;

// float(value) as a C double: __float__ (or __index__) decides, and what
// float() raises is raised.
double to_double(py::handle value);

}  // namespace zn
