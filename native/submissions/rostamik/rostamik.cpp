// Open default bounds of the scalar threshold gate.
#include "zentrovel/native.hpp"

namespace py = pybind11;
using namespace zn;

ZN_MODULE(rostamik, m) {
    py::object neg_inf = py_float(py::str("-inf"));
    py::object pos_inf = py_float(py::str("inf"));
    py::dict defaults;
    // Minimums start at -inf and maximums at +inf, so any finite value lies within an untouched
    // bound: 0.3 is above -inf and below inf.
    defaults["sharpe_min"] = neg_inf;
    defaults["turnover_max"] = pos_inf;
    defaults["max_weight_max"] = pos_inf;
    defaults["delta_exposure_max"] = pos_inf;
    defaults["abs_weight_sum_mean_min"] = neg_inf;
    m.attr("SCALAR_THRESHOLD_DEFAULTS") = defaults;
}
