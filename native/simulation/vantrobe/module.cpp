// Sharpe ratios, daily Sharpe, drawdown, turnover and weight statistics.
#include "vantrobe.hpp"
#include "zentrovel/module.hpp"

namespace vantrobe {

// Reads the attribute from the module when called, so MINUTES_PER_YEAR must already be set on `m`;
// define_series calls this while it registers stats_tuple_from_series.
py::object default_annualization_factor(py::module_& m) { return m.attr("MINUTES_PER_YEAR"); }

zn::ModuleNamespace current;

// Looks `name` up through `current` at each call and converts the object found to a C++ double.
double module_float(const char* name) { return zn::to_double(current(name)); }

}  // namespace vantrobe

namespace py = pybind11;

ZN_MODULE(vantrobe, m, vantrobe::current) {
    py::module_::import("numpy");
    // Must come before define_series below, which reads it back as the default annualization
    // factor: 365 * 24 * 60 = 525600.
    m.attr("MINUTES_PER_YEAR") = py::int_(365 * 24 * 60);
    m.attr("_SHARPE_ZERO_STD_EPS") = py::float_(1e-15);
    m.attr("_SHARPE_ZERO_VARIANCE_REL_EPS") = py::float_(1e-12);
    m.attr("_SHARPE_ZERO_VARIANCE_ABS_FLOOR") = py::float_(1e-30);

    py::list all;
    for (const char* name : {"MINUTES_PER_YEAR", "compute_sharpe", "compute_daily_sharpe",
                             "compute_sharpe_from_mean_std", "compute_sharpe_from_moments", "drawdown_from_series",
                             "finite_running_mean", "max_weight_from_rows", "stats_tuple_from_series",
                             "turnover_from_rows", "weight_metrics_from_rows", "weight_distribution_stats"})
        all.append(name);
    // Lists public names only; the underscored constants above stay out.
    m.attr("__all__") = all;

    vantrobe::define_sharpe(m);
    vantrobe::define_daily(m);
    vantrobe::define_series(m);
}
