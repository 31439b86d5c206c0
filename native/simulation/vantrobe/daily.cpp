// Annualised Sharpe ratio of PnL summed per UTC calendar day.
#include <algorithm>
#include <climits>
#include <limits>
#include <optional>
#include <type_traits>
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

// floor(v / Per): the day of an instant in a unit with Per units a day.
template <int64_t Per>
inline int64_t floor_day(int64_t v) {
    int64_t q = v / Per;
    if (v % Per != 0 && v < 0) --q;
    return q;
}

// The instant units converted to days here; other units go through numpy's
// own conversion to day unit first.
enum class Unit { day, hour, minute, second, milli, micro, nano };

std::optional<Unit> native_unit(const std::string& unit) {
    if (unit == "D") return Unit::day;
    if (unit == "h") return Unit::hour;
    if (unit == "m") return Unit::minute;
    if (unit == "s") return Unit::second;
    if (unit == "ms") return Unit::milli;
    if (unit == "us") return Unit::micro;
    if (unit == "ns") return Unit::nano;
    return std::nullopt;
}

template <class Fn>
void with_unit(Unit unit, Fn&& fn) {
    switch (unit) {
        case Unit::day: return fn(std::integral_constant<int64_t, 1>{});
        case Unit::hour: return fn(std::integral_constant<int64_t, 24>{});
        case Unit::minute: return fn(std::integral_constant<int64_t, 24 * 60>{});
        case Unit::second: return fn(std::integral_constant<int64_t, 86400>{});
        case Unit::milli: return fn(std::integral_constant<int64_t, 86400LL * 1000>{});
        case Unit::micro: return fn(std::integral_constant<int64_t, 86400LL * 1000 * 1000>{});
        case Unit::nano: return fn(std::integral_constant<int64_t, 86400LL * 1000 * 1000 * 1000>{});
    }
}

// One pass over the observations: the NaT and finiteness tests, each
// instant's day, and each day's sum, its values added to 0.0 in observation
// order, in a dense table over the days seen so far. The table grows as new
// days appear; when the days spread wider than the dense table allows, the
// sums are left empty and `sparse` set, and the caller sums by sorted days.
struct DayPass {
    bool has_nat = false;
    bool has_nonfinite = false;
    bool sparse = false;
    std::vector<double> sums;  // one per distinct day, days ascending
};

template <int64_t Per>
DayPass dense_day_sums(const char* base, py::ssize_t stride, const double* pnl, std::size_t n) {
    using wide = __int128;
    DayPass out;
    const wide widest = static_cast<wide>(2 * static_cast<wide>(n) + 4096);
    // Days not seen yet hold NaN: a sum of finite values is never NaN (it
    // can overflow to an infinity, which finite values do not bring back),
    // and once a value is not finite the sums are not needed.
    const double unseen = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> table;
    int64_t lo = 0;  // the table's first day
    unsigned long long width = 0;
    // The day of the current run of observations and its sum so far: a run
    // of one day is summed in a register and written back when the day
    // changes, the same additions in the same order as adding each value
    // into the table.
    int64_t run_day = 0;
    unsigned long long run_k = 0;
    double run_sum = 0.0;
    bool nonfinite = false;
    for (std::size_t i = 0; i < n; ++i) {
        const int64_t v = *reinterpret_cast<const int64_t*>(base + static_cast<py::ssize_t>(i) * stride);
        if (v == kNaT) {
            out.has_nat = true;
            return out;
        }
        const double p = pnl[i];
        nonfinite |= !std::isfinite(p);
        if (out.sparse || nonfinite) continue;  // only the tests go on
        const int64_t day = floor_day<Per>(v);
        if (day == run_day && width != 0) {
            run_sum += p;
            continue;
        }
        if (width != 0) table[run_k] = run_sum;
        unsigned long long k = static_cast<unsigned long long>(day) - static_cast<unsigned long long>(lo);
        if (k >= width) [[unlikely]] {
            // Widen to twice the span of the days seen, `day` included,
            // within the int64 days, with room on the side they move to;
            // only the days seen so far are carried over.
            const bool first = width == 0;
            int64_t old_lo = day, old_hi = day;
            if (!first) {
                // The days seen so far: the first and last marked entries.
                unsigned long long j0 = 0, j1 = width - 1;
                while (std::isnan(table[j0])) ++j0;
                while (std::isnan(table[j1])) --j1;
                old_lo = static_cast<int64_t>(static_cast<unsigned long long>(lo) + j0);
                old_hi = static_cast<int64_t>(static_cast<unsigned long long>(lo) + j1);
            }
            const int64_t seen_lo = std::min(old_lo, day), seen_hi = std::max(old_hi, day);
            const wide span = static_cast<wide>(seen_hi) - seen_lo + 1;
            if (span > widest) {
                out.sparse = true;
                continue;
            }
            const wide new_width = std::min(widest, std::max<wide>(2 * span, 64));
            const bool leftward = !first && day < old_lo;
            wide start = leftward ? static_cast<wide>(seen_hi) - (new_width - 1) : static_cast<wide>(seen_lo);
            start = std::max<wide>(start, INT64_MIN);
            start = std::min<wide>(start, static_cast<wide>(INT64_MAX) - (new_width - 1));
            std::vector<double> grown(static_cast<std::size_t>(new_width), unseen);
            if (!first) {
                const auto from = static_cast<std::size_t>(static_cast<wide>(old_lo) - lo);
                const auto to = static_cast<std::size_t>(static_cast<wide>(old_lo) - start);
                const auto count = static_cast<std::size_t>(static_cast<wide>(old_hi) - old_lo + 1);
                std::copy_n(table.begin() + from, count, grown.begin() + to);
            }
            table.swap(grown);
            lo = static_cast<int64_t>(start);
            width = static_cast<unsigned long long>(new_width);
            k = static_cast<unsigned long long>(day) - static_cast<unsigned long long>(lo);
        }
        run_day = day;
        run_k = k;
        const double so_far = table[k];
        run_sum = (std::isnan(so_far) ? 0.0 : so_far) + p;
    }
    out.has_nonfinite = nonfinite;
    if (out.sparse || nonfinite) return out;
    if (width != 0) table[run_k] = run_sum;
    for (unsigned long long j = 0; j < width; ++j)
        if (!std::isnan(table[j])) out.sums.push_back(table[j]);
    return out;
}

// Each day's sum by the sorted distinct days, for days spread too wide for
// the dense table.
template <int64_t Per>
std::vector<double> sparse_day_sums(const char* base, py::ssize_t stride, const double* pnl, std::size_t n) {
    std::vector<int64_t> days(n);
    for (std::size_t i = 0; i < n; ++i)
        days[i] = floor_day<Per>(*reinterpret_cast<const int64_t*>(base + static_cast<py::ssize_t>(i) * stride));
    std::vector<int64_t> unique_days(days);
    std::sort(unique_days.begin(), unique_days.end());
    unique_days.erase(std::unique(unique_days.begin(), unique_days.end()), unique_days.end());
    std::vector<double> sums(unique_days.size(), 0.0);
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

    // Units converted here are read as they are; any other unit (or a
    // multiple of one) is converted to days by numpy first, after the
    // NaT and finiteness tests on the values as given.
    py::tuple unit_info = np.attr("datetime_data")(ts_dtype);
    std::optional<Unit> unit;
    if (py::cast<long long>(unit_info[1]) == 1) unit = native_unit(py::cast<std::string>(unit_info[0]));
    if (!unit) {
        bool has_nat = false, has_nonfinite = false;
        {
            MaybeNoGil release(n_pnl);
            const char* base = static_cast<const char*>(timestamp_values.data());
            const py::ssize_t stride = timestamp_values.strides(0);
            for (std::size_t i = 0; i < n && !has_nat; ++i)
                has_nat = *reinterpret_cast<const int64_t*>(base + static_cast<py::ssize_t>(i) * stride) == kNaT;
            for (std::size_t i = 0; i < n && !has_nonfinite; ++i) has_nonfinite = !std::isfinite(pnl[i]);
        }
        if (has_nat) value_error("timestamps must not contain NaT");
        if (has_nonfinite) value_error("pnl_series must contain only finite values");
        if (n == 0) return py::float_(0.0);
        timestamp_values = timestamp_values.attr("astype")("datetime64[D]");
        unit = Unit::day;
    }

    DayPass pass;
    Moments mm{};
    bool sums_finite = true;
    {
        MaybeNoGil release(n_pnl);
        const char* base = static_cast<const char*>(timestamp_values.data());
        const py::ssize_t stride = timestamp_values.strides(0);
        with_unit(*unit, [&](auto per) {
            pass = dense_day_sums<decltype(per)::value>(base, stride, pnl, n);
            if (pass.sparse && !pass.has_nat && !pass.has_nonfinite)
                pass.sums = sparse_day_sums<decltype(per)::value>(base, stride, pnl, n);
        });
        if (!pass.has_nat && !pass.has_nonfinite && n > 0) {
            for (double s : pass.sums) sums_finite = sums_finite && std::isfinite(s);
            if (sums_finite) mm = np_mean_std(pass.sums.data(), pass.sums.size());
        }
    }
    if (pass.has_nat) value_error("timestamps must not contain NaT");
    if (pass.has_nonfinite) value_error("pnl_series must contain only finite values");
    if (n == 0) return py::float_(0.0);
    if (!sums_finite) value_error("daily PnL sums must be finite");
    if (!std::isfinite(mm.mean) || !std::isfinite(mm.std))
        value_error("daily PnL mean and standard deviation must be finite");
    const double std_value = without_rounding_noise(mm.mean, mm.std);
    py::object sharpe = current("compute_sharpe_from_mean_std")(py::float_(mm.mean), py::float_(std_value),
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
