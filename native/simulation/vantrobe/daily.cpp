// Annualised Sharpe ratio of PnL summed per UTC calendar day.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "numeric.hpp"
#include "vantrobe.hpp"

namespace vantrobe {
namespace {

using zn::Args;
using zn::arg;
using zn::Signature;

constexpr int64_t kNaT = INT64_MIN;

[[noreturn]] void value_error(const std::string& msg) { zn::raise(PyExc_ValueError, msg); }

// floor(v / Per) for the instant units whose day length is a fixed count.
template <int64_t Per>
void floor_days(const char* base, py::ssize_t stride, std::size_t n, int64_t* out) {
    for (std::size_t i = 0; i < n; ++i) {
        const int64_t v = *reinterpret_cast<const int64_t*>(base + static_cast<py::ssize_t>(i) * stride);
        int64_t q = v / Per;
        if (v % Per != 0 && v < 0) --q;
        out[i] = q;
    }
}

// Days of the instant units we convert here; other units go through
// numpy's own conversion to day unit first.
bool native_unit_days(const std::string& unit, const char* base, py::ssize_t stride, std::size_t n,
                      int64_t* out) {
    if (unit == "D") floor_days<1>(base, stride, n, out);
    else if (unit == "h") floor_days<24>(base, stride, n, out);
    else if (unit == "m") floor_days<24 * 60>(base, stride, n, out);
    else if (unit == "s") floor_days<86400>(base, stride, n, out);
    else if (unit == "ms") floor_days<86400LL * 1000>(base, stride, n, out);
    else if (unit == "us") floor_days<86400LL * 1000 * 1000>(base, stride, n, out);
    else if (unit == "ns") floor_days<86400LL * 1000 * 1000 * 1000>(base, stride, n, out);
    else return false;
    return true;
}

// Sums the PnL of each distinct day, days ascending, each day's values
// added to 0.0 in observation order.
std::vector<double> daily_sums(const int64_t* days, const double* pnl, std::size_t n) {
    int64_t lo = days[0], hi = days[0];
    for (std::size_t i = 1; i < n; ++i) {
        lo = std::min(lo, days[i]);
        hi = std::max(hi, days[i]);
    }
    std::vector<double> sums;
    const auto span = static_cast<unsigned long long>(hi) - static_cast<unsigned long long>(lo);
    if (span <= 2ULL * n + 4096) {
        // Dense table over the day range.
        const std::size_t width = static_cast<std::size_t>(span) + 1;
        std::vector<double> table(width, 0.0);
        std::vector<unsigned char> seen(width, 0);
        for (std::size_t i = 0; i < n; ++i) {
            const auto k = static_cast<std::size_t>(static_cast<unsigned long long>(days[i]) -
                                                    static_cast<unsigned long long>(lo));
            table[k] += pnl[i];
            seen[k] = 1;
        }
        for (std::size_t k = 0; k < width; ++k)
            if (seen[k]) sums.push_back(table[k]);
        return sums;
    }
    // Sparse days: the sorted distinct days, then each observation's day by search.
    std::vector<int64_t> unique_days(days, days + n);
    std::sort(unique_days.begin(), unique_days.end());
    unique_days.erase(std::unique(unique_days.begin(), unique_days.end()), unique_days.end());
    sums.assign(unique_days.size(), 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const auto it = std::lower_bound(unique_days.begin(), unique_days.end(), days[i]);
        sums[static_cast<std::size_t>(it - unique_days.begin())] += pnl[i];
    }
    return sums;
}

py::object daily_sharpe(const py::module_& np, Args& a) {
    F64Array pnl_values = as_f64(a[0]);
    if (pnl_values.ndim() != 1)
        value_error("pnl_series must be one-dimensional, got ndim=" + std::to_string(pnl_values.ndim()));
    py::array timestamp_values = np.attr("asarray")(a[1]);
    if (timestamp_values.ndim() != 1)
        value_error("timestamps must be one-dimensional, got ndim=" + std::to_string(timestamp_values.ndim()));
    py::dtype ts_dtype = timestamp_values.dtype();
    if (ts_dtype.kind() != 'M')
        zn::raise(PyExc_TypeError, "timestamps must have a datetime64 dtype, got " +
                                       py::cast<std::string>(zn::py_str(ts_dtype)));
    const py::ssize_t n_pnl = pnl_values.shape(0);
    const py::ssize_t n_ts = timestamp_values.shape(0);
    if (n_pnl != n_ts)
        value_error("pnl_series and timestamps must have matching lengths: " + std::to_string(n_pnl) +
                    " != " + std::to_string(n_ts));
    if (ts_dtype.byteorder() == '>') {
        timestamp_values = timestamp_values.attr("astype")(ts_dtype.attr("newbyteorder")("="));
        ts_dtype = timestamp_values.dtype();
    }
    const auto n = static_cast<std::size_t>(n_pnl);
    const double* pnl = pnl_values.data();

    bool has_nat = false, has_nonfinite = false;
    {
        MaybeNoGil release(n_pnl);
        const char* base = static_cast<const char*>(timestamp_values.data());
        const py::ssize_t stride = timestamp_values.strides(0);
        for (std::size_t i = 0; i < n && !has_nat; ++i)
            has_nat = *reinterpret_cast<const int64_t*>(base + static_cast<py::ssize_t>(i) * stride) == kNaT;
        if (!has_nat)
            for (std::size_t i = 0; i < n && !has_nonfinite; ++i) has_nonfinite = !std::isfinite(pnl[i]);
    }
    if (has_nat) value_error("timestamps must not contain NaT");
    if (has_nonfinite) value_error("pnl_series must contain only finite values");
    if (n == 0) return py::float_(0.0);

    py::tuple unit_info = np.attr("datetime_data")(ts_dtype);
    std::string unit = py::cast<std::string>(unit_info[0]);
    if (py::cast<long long>(unit_info[1]) != 1) unit.clear();
    py::array day_source = timestamp_values;
    if (unit.empty() || (unit != "D" && unit != "h" && unit != "m" && unit != "s" && unit != "ms" &&
                         unit != "us" && unit != "ns")) {
        day_source = timestamp_values.attr("astype")("datetime64[D]");
        unit = "D";
    }

    std::vector<double> sums;
    Moments mm{};
    bool sums_finite = true;
    {
        MaybeNoGil release(n_pnl);
        std::vector<int64_t> days(n);
        native_unit_days(unit, static_cast<const char*>(day_source.data()), day_source.strides(0), n, days.data());
        sums = daily_sums(days.data(), pnl, n);
        for (double s : sums) sums_finite = sums_finite && std::isfinite(s);
        if (sums_finite) mm = np_mean_std(sums.data(), sums.size());
    }
    if (!sums_finite) value_error("daily PnL sums must be finite");
    if (!std::isfinite(mm.mean) || !std::isfinite(mm.std))
        value_error("daily PnL mean and standard deviation must be finite");
    py::object sharpe = current("compute_sharpe_from_mean_std")(py::float_(mm.mean), py::float_(mm.std),
                                                                py::float_(252.0));
    py::object value = zn::py_float(sharpe);
    if (!std::isfinite(PyFloat_AS_DOUBLE(value.ptr()))) value_error("daily Sharpe must be finite");
    return value;
}

}  // namespace

void define_daily(py::module_& m) {
    py::module_ np = py::module_::import("numpy");
    const zn::Annotations t(m, {"typing"});
    zn::def(m, "compute_daily_sharpe",
            Signature{arg("pnl_series").annotated(t("typing.Any")), arg("timestamps").annotated(t("typing.Any"))}.returns(t("float")),
            [np](Args& a) { return daily_sharpe(np, a); },
            "Compute annualized Sharpe from PnL totals grouped by UTC day.");
}

}  // namespace vantrobe
