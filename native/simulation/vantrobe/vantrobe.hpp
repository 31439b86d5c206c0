// The statistics module: each file registers the operations of one concern.
#pragma once

#include "zentrovel/native.hpp"

namespace vantrobe {
namespace py = pybind11;

// The module's namespace, bound first at load: the operations read the
// constants and the other operations they use from it when they run.
extern zn::ModuleNamespace current;

// The value a caller gets for `annualization_factor` when it passes none.
py::object default_annualization_factor(py::module_& m);

// Reads a module float constant when the call runs, so a rebinding counts.
double module_float(const char* name);

// The variance floor of a series with this mean of squares and mean (the
// module's relative and absolute floor constants, read when the call runs).
double variance_floor(double mean_sq, double mean);

// The deviation passed on to the ratio: 0.0 where the variance is only
// rounding noise beside the values (below the variance floor), else `std`.
double without_rounding_noise(double mean, double std);

void define_sharpe(py::module_& m);
void define_daily(py::module_& m);
void define_series(py::module_& m);

}  // namespace vantrobe
