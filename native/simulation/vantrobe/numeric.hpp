// Array access and the summation order shared by the statistics.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "zentrovel/nogil.hpp"

#include <cmath>
#include <cstddef>
#include <optional>

namespace vantrobe {
namespace py = pybind11;

// A C-contiguous float64 array converted the way numpy's
// asarray(x, dtype=float64) converts (unsafe casts allowed, conversion
// errors propagate); an array that already is one is used as it is.
using F64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

inline F64Array as_f64(py::handle obj) { return F64Array(py::reinterpret_borrow<py::object>(obj)); }

// A one-dimensional view of all elements of a contiguous array (row-major).
inline F64Array flat_view(const F64Array& arr) {
    if (arr.ndim() == 1) return arr;
    return F64Array({arr.size()}, {static_cast<py::ssize_t>(sizeof(double))}, arr.data(), arr);
}

// Below this many elements the GIL stays held: releasing costs more than the loop.
constexpr py::ssize_t kNoGilThreshold = 1 << 14;

class MaybeNoGil {
public:
    explicit MaybeNoGil(py::ssize_t work) {
        if (work >= kNoGilThreshold) release_.emplace();
    }

private:
    std::optional<zn::nogil> release_;
};

// numpy's pairwise summation of term(lo) ... term(lo + n - 1): leaves of at
// most 128 terms summed by eight interleaved accumulators, larger ranges
// split in two at a multiple of eight. Summing in exactly this order makes
// our sums, means and deviations the same to the last bit as numpy's on
// contiguous float64 data.
template <class Term>
double pairwise_range(const Term& term, std::size_t lo, std::size_t n) {
    if (n < 8) {
        double res = 0.0;
        for (std::size_t i = 0; i < n; ++i) res += term(lo + i);
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = term(lo + j);
        std::size_t i = 8;
        const std::size_t whole = n - (n % 8);
        for (; i < whole; i += 8)
            for (int j = 0; j < 8; ++j) r[j] += term(lo + i + j);
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += term(lo + i);
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_range(term, lo, n2) + pairwise_range(term, lo + n2, n - n2);
}

// numpy's add.reduce: the identity 0.0 plus the pairwise sum.
template <class Term>
double np_sum(const Term& term, std::size_t n) {
    return 0.0 + pairwise_range(term, 0, n);
}

inline double np_sum_values(const double* x, std::size_t n) {
    return np_sum([x](std::size_t i) { return x[i]; }, n);
}

struct Moments {
    double mean;
    double std;  // population deviation (ddof = 0)
};

// numpy's mean and std(ddof=0) of n > 0 contiguous values: the mean, the
// squared deviations from it, their mean, its square root.
inline Moments np_mean_std(const double* x, std::size_t n) {
    const double count = static_cast<double>(n);
    const double mean = np_sum_values(x, n) / count;
    const double var = np_sum(
                           [x, mean](std::size_t i) {
                               const double d = x[i] - mean;
                               return d * d;
                           },
                           n) /
                       count;
    return {mean, std::sqrt(var)};
}

}  // namespace vantrobe
