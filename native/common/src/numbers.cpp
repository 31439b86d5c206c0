/*
 * Reads the C double out of the object that py_float returns.
 */
#include "zentrovel/numbers.hpp"

#include "zentrovel/pysem.hpp"

namespace zn {

double to_double(py::handle value) { return PyFloat_AS_DOUBLE(py_float(value).ptr()); }

}  // namespace zn
