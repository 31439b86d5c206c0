// Drawing one item by cumulative weight.
#include "lushden.hpp"

#include <cmath>

namespace lushden {
using namespace zn;

namespace {

Py_ssize_t length(py::handle seq) {
    Py_ssize_t n = PySequence_Size(seq.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// seq[i] for 0 <= i, as the bisection reads it (a list's length is read
// again at every probe).
py::object item_at(py::handle seq, Py_ssize_t i) {
    PyObject* s = seq.ptr();
    if (PyList_CheckExact(s) && i < PyList_GET_SIZE(s)) return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(s, i));
    if (PyTuple_CheckExact(s) && i < PyTuple_GET_SIZE(s))
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(s, i));
    return steal(PySequence_GetItem(s, i));
}

constexpr double kExactIntLimit = 9007199254740992.0;  // 2**53

// cum_weights[mid] < r for the float r, exactly as Python compares: a float
// or an int of at most 53 bits converts to a double without rounding.
bool less_than_float(py::handle item, double r, py::object& r_obj) {
    PyObject* p = item.ptr();
    if (PyFloat_CheckExact(p)) return PyFloat_AS_DOUBLE(p) < r;
    if (PyLong_CheckExact(p)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
        if (!overflow && !(v == -1 && PyErr_Occurred())) {
            double d = static_cast<double>(v);
            if (std::fabs(d) <= kExactIntLimit) return d < r;
        }
        PyErr_Clear();
    }
    if (!r_obj) r_obj = py::float_(r);
    return rich_bool(item, r_obj, Py_LT);
}

inline Py_ssize_t midpoint(Py_ssize_t lo, Py_ssize_t hi) {
    return static_cast<Py_ssize_t>((static_cast<size_t>(lo) + static_cast<size_t>(hi)) / 2);
}

// bisect_left over [lo, hi) of any sequence, every probe read afresh (a
// comparison may run code that changes the sequence).
Py_ssize_t bisect_left_float_general(py::handle cum_weights, double r, Py_ssize_t lo, Py_ssize_t hi) {
    py::object r_obj;
    while (lo < hi) {
        Py_ssize_t mid = midpoint(lo, hi);
        if (less_than_float(item_at(cum_weights, mid), r, r_obj))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// bisect_left(cum_weights, r): the first index whose weight is not below r.
// Floats of a list or tuple are compared in place as doubles: reading them
// runs no code, so the sequence cannot change under the loop; the first
// probe of any other kind hands the remaining range to the general loop.
Py_ssize_t bisect_left_float(py::handle cum_weights, double r) {
    PyObject* s = cum_weights.ptr();
    PyObject** cells;
    if (PyList_CheckExact(s))
        cells = reinterpret_cast<PyListObject*>(s)->ob_item;
    else if (PyTuple_CheckExact(s))
        cells = reinterpret_cast<PyTupleObject*>(s)->ob_item;
    else
        return bisect_left_float_general(cum_weights, r, 0, length(cum_weights));
    Py_ssize_t lo = 0, hi = Py_SIZE(s);
    while (lo < hi) {
        Py_ssize_t mid = midpoint(lo, hi);
        PyObject* item = cells[mid];
        if (!PyFloat_CheckExact(item)) return bisect_left_float_general(cum_weights, r, lo, hi);
        // The same probes as `bisect_left`, chosen without a branch on the
        // comparison (its outcome is random by design).
        Py_ssize_t below = PyFloat_AS_DOUBLE(item) < r;
        Py_ssize_t mask = -below;
        lo = (lo & ~mask) | ((mid + 1) & mask);
        hi = (hi & mask) | (mid & ~mask);
    }
    return lo;
}

Py_ssize_t bisect_left_object(py::handle cum_weights, py::handle r) {
    Py_ssize_t lo = 0, hi = length(cum_weights);
    while (lo < hi) {
        Py_ssize_t mid = midpoint(lo, hi);
        if (rich_bool(item_at(cum_weights, mid), r, Py_LT))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Whether the total sends the draw to a uniform choice: total <= 0.0 or
// not _is_finite_number(total).
bool uniform_total(const Context& ctx, py::handle total) {
    PyObject* p = total.ptr();
    if (PyFloat_CheckExact(p)) {
        double d = PyFloat_AS_DOUBLE(p);
        return d <= 0.0 || !std::isfinite(d);
    }
    if (rich_bool(total, ctx.zero_float, Py_LE)) return true;
    return !truthy(is_finite_number(ctx, total));
}

// The last element of a non-empty exact list or tuple, else cum_weights[-1].
py::object last_weight(const Context& ctx, PyObject* cum) {
    if ((PyList_CheckExact(cum) || PyTuple_CheckExact(cum)) && Py_SIZE(cum) > 0) {
        PyObject** cells = PyList_CheckExact(cum) ? reinterpret_cast<PyListObject*>(cum)->ob_item
                                                  : reinterpret_cast<PyTupleObject*>(cum)->ob_item;
        return py::reinterpret_borrow<py::object>(cells[Py_SIZE(cum) - 1]);
    }
    return steal(PyObject_GetItem(cum, ctx.minus_one.ptr()));
}

}  // namespace

py::object is_finite_number(const Context& ctx, py::handle value) {
    if (PyFloat_CheckExact(value.ptr())) return py::bool_(std::isfinite(PyFloat_AS_DOUBLE(value.ptr())));
    py::object result = steal(PyObject_RichCompare(value.ptr(), value.ptr(), Py_EQ));
    if (!truthy(result)) return result;
    result = steal(PyObject_RichCompare(value.ptr(), ctx.plus_inf.ptr(), Py_NE));
    if (!truthy(result)) return result;
    return steal(PyObject_RichCompare(value.ptr(), ctx.minus_inf.ptr(), Py_NE));
}

py::object weighted_choice(const Context& ctx, py::handle items, py::handle cum_weights, py::handle rng) {
    py::object total = last_weight(ctx, cum_weights.ptr());
    // The shared generator is looked up at every draw, so a reseeded or
    // replaced one is used; so are the source's methods, as `source.random()`
    // looks them up.
    py::object source = rng.is_none() ? steal(PyObject_GetAttr(ctx.module.ptr(), ctx.name_random.ptr()))
                                      : py::reinterpret_borrow<py::object>(rng);
    if (uniform_total(ctx, total))
        return steal(PyObject_CallMethodOneArg(source.ptr(), ctx.name_choice.ptr(), items.ptr()));

    PyObject* draw = PyObject_CallMethodNoArgs(source.ptr(), ctx.name_random.ptr());
    if (!draw) throw py::error_already_set();
    Py_ssize_t index;
    if (PyFloat_CheckExact(draw) && PyFloat_CheckExact(total.ptr())) {
        // float * float is one IEEE double product, as Python computes it.
        double r = PyFloat_AS_DOUBLE(draw) * PyFloat_AS_DOUBLE(total.ptr());
        Py_DECREF(draw);
        index = bisect_left_float(cum_weights, r);
    } else {
        py::object held = py::reinterpret_steal<py::object>(draw);
        py::object r = steal(PyNumber_Multiply(draw, total.ptr()));
        index = PyFloat_CheckExact(r.ptr()) ? bisect_left_float(cum_weights, PyFloat_AS_DOUBLE(r.ptr()))
                                             : bisect_left_object(cum_weights, r);
    }

    PyObject* s = items.ptr();
    if (PyList_CheckExact(s)) {
        Py_ssize_t count = PyList_GET_SIZE(s);
        if (index < count) return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(s, index));
    } else {
        Py_ssize_t count = PyObject_Size(s);
        if (count < 0) throw py::error_already_set();
        if (index < count) {
            if (PyTuple_CheckExact(s)) return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(s, index));
            return steal(PyObject_GetItem(s, steal(PyLong_FromSsize_t(index)).ptr()));
        }
    }
    return steal(PyObject_GetItem(s, ctx.minus_one.ptr()));
}

}  // namespace lushden
