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

// cum_weights[mid] < r for the float r, exactly as Python compares.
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

// bisect_left(cum_weights, r): the first index whose weight is not below r.
Py_ssize_t bisect_left_float(py::handle cum_weights, double r) {
    py::object r_obj;
    PyObject* s = cum_weights.ptr();
    Py_ssize_t lo = 0, hi = length(cum_weights);
    const bool list = PyList_CheckExact(s);
    const bool tuple = PyTuple_CheckExact(s);
    while (lo < hi) {
        Py_ssize_t mid = static_cast<Py_ssize_t>((static_cast<size_t>(lo) + static_cast<size_t>(hi)) / 2);
        bool below;
        // A float of a list or tuple is compared in place: no code of its
        // own can run meanwhile.
        PyObject* held = nullptr;
        PyObject** cells = nullptr;
        if (list && mid < PyList_GET_SIZE(s))
            cells = reinterpret_cast<PyListObject*>(s)->ob_item;
        else if (tuple)
            cells = reinterpret_cast<PyTupleObject*>(s)->ob_item;
        if (cells) {
            held = cells[mid];
            // Both possible next probes, fetched while this one is compared.
            Py_ssize_t size = list ? PyList_GET_SIZE(s) : PyTuple_GET_SIZE(s);
            Py_ssize_t upper = (mid + 1 + hi) / 2;
            __builtin_prefetch(cells[(lo + mid) / 2]);
            if (mid + 1 < hi && upper < size) __builtin_prefetch(cells[upper]);
        }
        if (held && PyFloat_CheckExact(held))
            below = PyFloat_AS_DOUBLE(held) < r;
        else if (held)
            below = less_than_float(py::reinterpret_borrow<py::object>(held), r, r_obj);
        else
            below = less_than_float(item_at(cum_weights, mid), r, r_obj);
        if (below)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

Py_ssize_t bisect_left_object(py::handle cum_weights, py::handle r) {
    Py_ssize_t lo = 0, hi = length(cum_weights);
    while (lo < hi) {
        Py_ssize_t mid = static_cast<Py_ssize_t>((static_cast<size_t>(lo) + static_cast<size_t>(hi)) / 2);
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
    PyObject* cum = cum_weights.ptr();
    py::object total = PyList_CheckExact(cum) && PyList_GET_SIZE(cum) > 0
                           ? py::reinterpret_borrow<py::object>(PyList_GET_ITEM(cum, PyList_GET_SIZE(cum) - 1))
                           : steal(PyObject_GetItem(cum, ctx.minus_one.ptr()));
    // The shared generator is looked up at every draw, so a reseeded or
    // replaced one is used.
    py::object source = rng.is_none() ? py::object(ctx.module.attr(ctx.name_random)) : py::reinterpret_borrow<py::object>(rng);
    if (uniform_total(ctx, total))
        return steal(PyObject_CallMethodOneArg(source.ptr(), ctx.name_choice.ptr(), items.ptr()));

    py::object draw = steal(PyObject_CallMethodNoArgs(source.ptr(), ctx.name_random.ptr()));
    Py_ssize_t index;
    if (PyFloat_CheckExact(draw.ptr()) && PyFloat_CheckExact(total.ptr())) {
        index = bisect_left_float(cum_weights, PyFloat_AS_DOUBLE(draw.ptr()) * PyFloat_AS_DOUBLE(total.ptr()));
    } else {
        py::object r = steal(PyNumber_Multiply(draw.ptr(), total.ptr()));
        index = PyFloat_CheckExact(r.ptr()) ? bisect_left_float(cum_weights, PyFloat_AS_DOUBLE(r.ptr()))
                                             : bisect_left_object(cum_weights, r);
    }

    Py_ssize_t count = PyList_CheckExact(items.ptr()) ? PyList_GET_SIZE(items.ptr()) : PyObject_Size(items.ptr());
    if (count < 0) throw py::error_already_set();
    if (index < count) {
        PyObject* s = items.ptr();
        if (PyList_CheckExact(s)) return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(s, index));
        if (PyTuple_CheckExact(s)) return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(s, index));
        return steal(PyObject_GetItem(s, py::int_(index).ptr()));
    }
    return steal(PyObject_GetItem(items.ptr(), ctx.minus_one.ptr()));
}

}  // namespace lushden
