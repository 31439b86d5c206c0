// Drawdown and the statistics triple of a series; exposure, turnover and
// weight statistics of a weight table.
#include <cmath>
#include <vector>

#include "numeric.hpp"
#include "vantrobe.hpp"

namespace vantrobe {
namespace {

using zn::Args;
using zn::arg;
using zn::Signature;

py::tuple triple(double a, double b, double c) { return py::make_tuple(py::float_(a), py::float_(b), py::float_(c)); }
py::tuple zero_triple() { return triple(0.0, 0.0, 0.0); }
// NaN and both infinities become 0.0.
double finite_or_zero(double x) { return std::isfinite(x) ? x : 0.0; }

// The largest fall of the running total below its running peak; the first
// running total is the first peak. A NaN anywhere, or an infinite result,
// gives 0.0.
double max_drawdown(const double* x, std::size_t n) {
    if (n == 0) return 0.0;
    // For {1, 2, -4, 1} the totals run 1, 3, -1, 0 and the peak 1, 3, 3, 3, so the falls are 0, 0,
    // 4, 3 and the result is 4.
    double cumulative = x[0];
    double peak = cumulative;
    // 0.0 for a finite first value; an infinite one gives inf - inf, which is NaN, so the next
    // test ends the scan for it as well as for NaN.
    double largest = peak - cumulative;
    if (std::isnan(largest)) return 0.0;
    for (std::size_t i = 1; i < n; ++i) {
        cumulative += x[i];
        if (std::isnan(cumulative)) return 0.0;
        if (cumulative > peak) peak = cumulative;
        const double drawdown = peak - cumulative;
        // Catches a total that reached +inf: the peak is then +inf too and their difference is
        // NaN.
        if (std::isnan(drawdown)) return 0.0;
        if (drawdown > largest) largest = drawdown;
    }
    // A total that fell to -inf leaves an infinite drawdown, which ends as 0.0 here.
    return finite_or_zero(largest);
}

// Sum of |row - previous| over one row; `previous` null means an all-zero row.
double row_turnover(const double* row, const double* previous, std::size_t cols) {
    if (previous == nullptr) return np_sum([row](std::size_t j) { return std::fabs(row[j]); }, cols);
    return np_sum([row, previous](std::size_t j) { return std::fabs(row[j] - previous[j]); }, cols);
}

// Mean over the rows of each row's turnover, the first row counted from an all-zero position. For
// {1, -1}, {0.5, -0.5} the rows give 2 and 1, so the result is 1.5.
double turnover(const F64Array& rows) {
    const double* x = rows.data();
    // A one-dimensional input is a single first row: its sum of absolute values, with no division.
    if (rows.ndim() == 1) {
        MaybeNoGil release(rows.size());
        return row_turnover(x, nullptr, static_cast<std::size_t>(rows.size()));
    }
    // Also keeps the division by n_rows below away from zero.
    if (rows.ndim() != 2 || rows.shape(0) == 0) return 0.0;
    const auto n_rows = static_cast<std::size_t>(rows.shape(0));
    const auto cols = static_cast<std::size_t>(rows.shape(1));
    MaybeNoGil release(rows.size());
    // Row totals are stored rather than added up as they come, so that the sum over rows uses the
    // pairwise order too.
    std::vector<double> values(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r)
        values[r] = row_turnover(x + r * cols, r == 0 ? nullptr : x + (r - 1) * cols, cols);
    return np_sum_values(values.data(), n_rows) / static_cast<double>(n_rows);
}

// max |x| over the finite elements (non-finite ones count as 0.0).
double max_abs_finite(const double* x, std::size_t n) {
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = std::fabs(x[i]);
        // NaN fails the first comparison and infinity the second, so {0.5, -2, inf, NaN} gives 2.
        if (v > largest && v != HUGE_VAL) largest = v;
    }
    return largest;
}

// The largest |row sum| (NaN when any row sum is NaN).
double max_abs_row_sum(const double* x, std::size_t n_rows, std::size_t cols) {
    double largest = 0.0;
    for (std::size_t r = 0; r < n_rows; ++r) {
        // The absolute value is taken after summing, so long and short weights cancel: {0.6, -0.6}
        // counts as 0.
        const double v = std::fabs(np_sum_values(x + r * cols, cols));
        // Returned at once, since a NaN would lose the comparison below and vanish from the
        // result.
        if (std::isnan(v)) return v;
        if (r == 0 || v > largest) largest = v;
    }
    return largest;
}

// `abs_total` is a sum of absolute weights, while `positive` and `negative` are counts of elements
// by sign, kept as doubles for the averaging that follows.
struct Exposure {
    double abs_total = 0.0;
    double positive = 0.0;
    double negative = 0.0;
};

// Totals over all n elements without regard to rows. Non-finite elements add 0.0 but keep their
// place in the pairwise order.
Exposure exposure_2d(const double* x, std::size_t n) {
    Exposure e;
    e.abs_total = np_sum(
        [x](std::size_t i) {
            const double v = std::fabs(x[i]);
            // False for NaN as well as for infinity, so both become 0.0.
            return v < HUGE_VAL ? v : 0.0;
        },
        n);
    std::size_t pos = 0, neg = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(x[i])) continue;
        // The comparison adds 1 or 0; a zero weight is counted on neither side.
        pos += x[i] > 0.0;
        neg += x[i] < 0.0;
    }
    e.positive = static_cast<double>(pos);
    e.negative = static_cast<double>(neg);
    return e;
}

// Drops the non-finite elements before summing instead of zeroing them. Later elements move up,
// which changes the pairwise grouping and can change the last bits of the sum.
Exposure exposure_1d(const double* x, std::size_t n) {
    std::vector<double> finite;
    finite.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(x[i])) finite.push_back(x[i]);
    return exposure_2d(finite.data(), finite.size());
}

// Averages the exposure over rows through finite_running_mean; a one-dimensional input counts as
// one row. For {0.5, -0.5}, {1, 0} the totals passed on are 2.0, 2 and 1, with a row count of 2.
py::object weight_distribution(Args& a) {
    F64Array array = as_f64(a[0]);
    Exposure e;
    py::object row_count;
    if (array.ndim() == 1) {
        if (array.size() == 0) return zero_triple();
        MaybeNoGil release(array.size());
        e = exposure_1d(array.data(), static_cast<std::size_t>(array.size()));
        row_count = py::int_(1);
    } else {
        // Other ranks and empty tables give zeros, so the row count passed on below is at least 1.
        if (array.ndim() != 2 || array.shape(0) == 0 || array.shape(1) == 0) return zero_triple();
        {
            MaybeNoGil release(array.size());
            e = exposure_2d(array.data(), static_cast<std::size_t>(array.size()));
        }
        row_count = py::int_(array.shape(0));
    }
    py::object mean = current("finite_running_mean");
    py::object gross = mean(py::float_(e.abs_total), row_count);
    py::object positive = mean(py::float_(e.positive), row_count);
    py::object negative = mean(py::float_(e.negative), row_count);
    return triple(zn::to_double(gross), zn::to_double(positive), zn::to_double(negative));
}

// Returns Sharpe, mean times the annualization factor, and drawdown, for input of any rank read as
// one row-major series. Sharpe and drawdown come from the module's functions, looked up through
// `current`.
py::object stats_tuple(Args& a) {
    F64Array values = flat_view(as_f64(a[0]));
    const auto n = static_cast<std::size_t>(values.size());
    // Guards the division by n and returns before either module function is called.
    if (n == 0) return zero_triple();
    double mean_return;
    {
        MaybeNoGil release(values.size());
        mean_return = np_sum_values(values.data(), n) / static_cast<double>(n);
    }
    // The block above has ended, so the GIL is held again for the Python objects and calls from
    // here on.
    py::object factor = py::reinterpret_borrow<py::object>(a[1]);
    // Gets the factor as the caller passed it; its conversion to double comes only after this
    // call, so an error raised here comes first.
    py::object sharpe_obj = current("compute_sharpe")(values, factor);
    const double returns_value = mean_return * zn::to_double(factor);
    py::object drawdown_obj = current("drawdown_from_series")(values);
    const double sharpe = finite_or_zero(zn::to_double(sharpe_obj));
    return triple(sharpe, finite_or_zero(returns_value), zn::to_double(drawdown_obj));
}

// Returns turnover, largest absolute row sum and largest absolute weight. Unlike
// turnover_from_rows, it gives zeros for a one-dimensional input. For {0.6, -0.1}, {0.2, 0.2} the
// row sums are 0.5 and 0.4, so the middle value is 0.5.
py::object weight_metrics(Args& a) {
    F64Array rows = as_f64(a[0]);
    if (rows.ndim() != 2 || rows.shape(0) == 0 || rows.shape(1) == 0) return zero_triple();
    const double turnover_value = zn::to_double(current("turnover_from_rows")(rows));
    double delta_exposure;
    {
        MaybeNoGil release(rows.size());
        delta_exposure = max_abs_row_sum(rows.data(), static_cast<std::size_t>(rows.shape(0)),
                                         static_cast<std::size_t>(rows.shape(1)));
    }
    const double max_weight = zn::to_double(current("max_weight_from_rows")(rows));
    // A NaN row sum kept by max_abs_row_sum turns into 0.0 here.
    return triple(finite_or_zero(turnover_value), finite_or_zero(delta_exposure), finite_or_zero(max_weight));
}

// Converts the argument and reduces all of its elements (row-major) to one float.
py::object reduce_all(py::handle arg, double (*reduce)(const double*, std::size_t)) {
    // `reduce` may run without the GIL, so it must not touch Python objects; `values` keeps the
    // data alive meanwhile, and the Python float is made only after the block.
    F64Array values = as_f64(arg);
    double result;
    {
        MaybeNoGil release(values.size());
        result = reduce(values.data(), static_cast<std::size_t>(values.size()));
    }
    return py::float_(result);
}

}  // namespace

// Needs MINUTES_PER_YEAR on `m` already, because the default for stats_tuple_from_series is read
// during registration.
void define_series(py::module_& m) {
    const zn::Annotations t(m, {"typing"});

    zn::def(m, "drawdown_from_series", Signature{arg("series").annotated(t("typing.Any"))}.returns(t("float")),
            [](Args& a) { return reduce_all(a[0], max_drawdown); },
            "drawdown_from_series(series: Any) -> float");
    zn::def(m, "stats_tuple_from_series",
            Signature{arg("series").annotated(t("typing.Any")),
                      arg("annualization_factor", default_annualization_factor(m)).annotated(t("float"))}
                .returns(t("tuple[float, float, float]")),
            [](Args& a) { return stats_tuple(a); },
            "stats_tuple_from_series(series: Any, annualization_factor: float = MINUTES_PER_YEAR) -> "
            "tuple[float, float, float]");
    zn::def(m, "weight_distribution_stats", Signature{arg("weights").annotated(t("typing.Any"))}.returns(t("tuple[float, float, float]")),
            [](Args& a) { return weight_distribution(a); },
            "weight_distribution_stats(weights: Any) -> tuple[float, float, float]");
    // turnover handles the GIL itself and holds it again on return, before the Python float is
    // made.
    zn::def(m, "turnover_from_rows", Signature{arg("filled_weights").annotated(t("typing.Any"))}.returns(t("float")),
            [](Args& a) { return py::float_(turnover(as_f64(a[0]))); },
            "turnover_from_rows(filled_weights: Any) -> float");
    zn::def(m, "max_weight_from_rows", Signature{arg("filled_weights").annotated(t("typing.Any"))}.returns(t("float")),
            [](Args& a) { return reduce_all(a[0], max_abs_finite); },
            "max_weight_from_rows(filled_weights: Any) -> float");
    zn::def(m, "weight_metrics_from_rows", Signature{arg("weights").annotated(t("typing.Any"))}.returns(t("tuple[float, float, float]")),
            [](Args& a) { return weight_metrics(a); },
            "weight_metrics_from_rows(weights: Any) -> tuple[float, float, float]");
}

}  // namespace vantrobe
