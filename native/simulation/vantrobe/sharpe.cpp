// Sharpe ratios from a mean and deviation, from running moments and from a
// return series, and the always-finite running mean.
#include <cmath>

#include "numeric.hpp"
#include "vantrobe.hpp"

namespace vantrobe {

// The variance below which a series counts as flat: the larger of the mean
// of squares, the squared mean and the absolute floor (taken left to right,
// replacing only on a strictly greater value, so a NaN mean of squares makes
// it NaN), times the relative factor.
double variance_floor(double mean_sq, double mean) {
    double floor_value = std::fabs(mean_sq);
    const double sq_mean = std::fabs(mean * mean);
    if (sq_mean > floor_value) floor_value = sq_mean;
    const double abs_floor = module_float("_SHARPE_ZERO_VARIANCE_ABS_FLOOR");
    if (abs_floor > floor_value) floor_value = abs_floor;
    return floor_value * module_float("_SHARPE_ZERO_VARIANCE_REL_EPS");
}

double without_rounding_noise(double mean, double std) {
    const double variance = std * std;
    // The population moments give the mean of squares as variance + mean².
    return variance < variance_floor(variance + mean * mean, mean) ? 0.0 : std;
}

namespace {

using zn::Args;
using zn::arg;
using zn::Signature;


// int(count) <= 0, with the count as a Python int of any size.
bool count_not_positive(const py::object& count) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0) return overflow < 0;
    return v <= 0;
}

// The count as a float divisor, as `float / int` converts it.
double count_divisor(const py::object& count) {
    double d = PyLong_AsDouble(count.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// math.sqrt of a float: a negative value is refused as the host refuses it.
double host_sqrt(double x) {
    if (x < 0.0) zn::raise(PyExc_ValueError, "math domain error");
    return std::sqrt(x);
}

py::object sharpe_from_mean_std(Args& a) {
    const double mean_value = zn::to_double(a[0]);
    const double std_value = zn::to_double(a[1]);
    if (std_value < module_float("_SHARPE_ZERO_STD_EPS")) return py::float_(0.0);
    if (std_value == 0.0) zn::raise(PyExc_ZeroDivisionError, "float division by zero");
    const double ratio = mean_value / std_value;
    const double factor = zn::to_double(a[2]);
    return py::float_(ratio * host_sqrt(factor));
}

py::object sharpe_from_moments(Args& a) {
    py::object count_value = zn::py_int(a[2]);
    if (count_not_positive(count_value)) return py::float_(0.0);
    const double total = zn::to_double(a[0]);
    const double divisor = count_divisor(count_value);
    const double mean_value = total / divisor;
    const double mean_sq_value = zn::to_double(a[1]) / divisor;
    double variance = mean_sq_value - mean_value * mean_value;
    if (variance < variance_floor(mean_sq_value, mean_value)) variance = 0.0;
    return current("compute_sharpe_from_mean_std")(py::float_(mean_value), py::float_(host_sqrt(variance)),
                                                   py::reinterpret_borrow<py::object>(a[3]));
}

// A type with an array-function protocol of its own (not ndarray's): numpy
// hands its reductions to that protocol.
bool overrides_array_function(const py::module_& np, const py::object& source) {
    py::object protocol = zn::getattr_or(py::type::of(source), "__array_function__", py::none());
    return !protocol.is_none() && !protocol.is(np.attr("ndarray").attr("__array_function__"));
}

// numpy's mean and population deviation of a return series. Contiguous
// finite float64 data is reduced here in numpy's own order; every other
// input (other dtypes, array subclasses and other objects with a mean or std
// of their own, which numpy.mean and numpy.std defer to, empty or non-finite
// series, which also carry numpy's warnings) goes to numpy itself.
Moments series_moments(const py::module_& np, py::handle returns) {
    py::object source = py::reinterpret_borrow<py::object>(returns);
    const bool own_methods = py::isinstance<py::array>(source)
                                 ? !py::type::of(source).is(np.attr("ndarray"))
                                 : zn::has_attr(source, "mean") || zn::has_attr(source, "std") ||
                                       overrides_array_function(np, source);
    if (!own_methods) {
        py::array arr = py::isinstance<py::array>(source) ? source : np.attr("asarray")(source);
        const bool native_f64 = arr.dtype().equal(py::dtype::of<double>());
        if (native_f64 && arr.size() > 0 && (arr.flags() & py::array::c_style)) {
            const auto* x = static_cast<const double*>(arr.data());
            const auto n = static_cast<std::size_t>(arr.size());
            Moments mm{};
            {
                MaybeNoGil release(arr.size());
                mm = np_mean_std(x, n);
            }
            if (std::isfinite(mm.mean) && std::isfinite(mm.std)) return mm;
        }
        source = arr;
    }
    const double mean = zn::to_double(np.attr("mean")(source));
    const double std = zn::to_double(np.attr("std")(source));
    return {mean, std};
}

}  // namespace

void define_sharpe(py::module_& m) {
    const zn::Annotations t(m, {"typing"});
    py::module_ np = py::module_::import("numpy");

    zn::def(m, "compute_sharpe_from_mean_std",
            Signature{arg("mean").annotated(t("float")), arg("std").annotated(t("float")),
                      arg("annualization_factor", default_annualization_factor(m)).annotated(t("float"))}
                .returns(t("float")),
            [](Args& a) { return sharpe_from_mean_std(a); },
            "Annualized Sharpe ratio from a mean and a population standard deviation.");

    zn::def(m, "compute_sharpe_from_moments",
            Signature{arg("total").annotated(t("float")), arg("total_sq").annotated(t("float")),
                      arg("count").annotated(t("int")),
                      arg("annualization_factor", default_annualization_factor(m)).annotated(t("float"))}
                .returns(t("float")),
            [](Args& a) { return sharpe_from_moments(a); },
            "Annualized Sharpe ratio from the running sum, sum of squares and count of a series.");

    zn::def(m, "compute_sharpe",
            Signature{arg("returns").annotated(t("typing.Any")),
                      arg("annualization_factor", default_annualization_factor(m)).annotated(t("float"))}
                .returns(t("float")),
            [np](Args& a) {
                const Moments mm = series_moments(np, a[0]);
                const double std_value = without_rounding_noise(mm.mean, mm.std);
                return current("compute_sharpe_from_mean_std")(py::float_(mm.mean), py::float_(std_value),
                                                               py::reinterpret_borrow<py::object>(a[1]));
            },
            "Annualized Sharpe ratio of a return series (population standard deviation).");

    zn::def(m, "finite_running_mean",
            Signature{arg("total").annotated(t("float")), arg("count").annotated(t("int"))}.returns(t("float")),
            [](Args& a) {
                py::object count_value = zn::py_int(a[1]);
                if (count_not_positive(count_value)) return py::float_(0.0);
                const double total = zn::to_double(a[0]);
                const double value = total / count_divisor(count_value);
                return py::float_(std::isfinite(value) ? value : 0.0);
            },
            "Mean of a running total over a count, or 0.0 when the count is not positive or the mean is not finite.");
}

}  // namespace vantrobe
