// Drawing one item by cumulative weight.
#include "lushden.hpp"

#include <cmath>

#if !ZENTROVEL_LUSHDEN_PUBLIC_DRAW
#include "zentrovel/interpreter_internals.hpp"
#endif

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

constexpr long long kExactIntLimit = 1LL << 53;

// cum_weights[mid] < r for the float r, exactly as Python compares: a float
// or an int of at most 53 bits converts to a double without rounding. The
// int's own magnitude is tested, not its double's: -(2**53 + 1) rounds to
// -2**53, which would compare equal to it.
bool less_than_float(py::handle item, double r, py::object& r_obj) {
    PyObject* p = item.ptr();
    if (PyFloat_CheckExact(p)) return PyFloat_AS_DOUBLE(p) < r;
    if (PyLong_CheckExact(p)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
        if (!overflow && !(v == -1 && PyErr_Occurred()) && v >= -kExactIntLimit && v <= kExactIntLimit)
            return static_cast<double>(v) < r;
        PyErr_Clear();
    }
    if (!r_obj) r_obj = py::float_(r);
    return zn::py_compare(item, r_obj, Py_LT);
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
    if (!PyList_CheckExact(s) && !PyTuple_CheckExact(s))
        return bisect_left_float_general(cum_weights, r, 0, length(cum_weights));
    PyObject** cells = PySequence_Fast_ITEMS(s);
    Py_ssize_t lo = 0, hi = Py_SIZE(s);
    // Two halvings per round: the probe and both probes that can follow it
    // are read together, so the reads do not wait on each comparison. The
    // probes taken are those of `bisect_left`; the one not taken is only
    // read, which runs no code.
    while (hi - lo >= 3) {
        Py_ssize_t mid = midpoint(lo, hi);
        Py_ssize_t left = midpoint(lo, mid), right = midpoint(mid + 1, hi);
        PyObject *at = cells[mid], *at_left = cells[left], *at_right = cells[right];
        if (!PyFloat_CheckExact(at) || !PyFloat_CheckExact(at_left) || !PyFloat_CheckExact(at_right)) break;
        if (PyFloat_AS_DOUBLE(at) < r) {
            bool below = PyFloat_AS_DOUBLE(at_right) < r;
            lo = below ? right + 1 : mid + 1;
            hi = below ? hi : right;
        } else {
            bool below = PyFloat_AS_DOUBLE(at_left) < r;
            lo = below ? left + 1 : lo;
            hi = below ? mid : left;
        }
    }
    while (lo < hi) {
        Py_ssize_t mid = midpoint(lo, hi);
        PyObject* item = cells[mid];
        if (!PyFloat_CheckExact(item)) return bisect_left_float_general(cum_weights, r, lo, hi);
        if (PyFloat_AS_DOUBLE(item) < r)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

Py_ssize_t bisect_left_object(py::handle cum_weights, py::handle r) {
    Py_ssize_t lo = 0, hi = length(cum_weights);
    while (lo < hi) {
        Py_ssize_t mid = midpoint(lo, hi);
        if (zn::py_compare(item_at(cum_weights, mid), r, Py_LT))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

#if ZENTROVEL_LUSHDEN_PUBLIC_DRAW
// source.random(), looked up and called as a method call does.
PyObject* draw_random(const Context& ctx, PyObject* source, DrawCache*) {
    PyObject* args[] = {source};
    return PyObject_VectorcallMethod(ctx.name_random.ptr(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}
#else
// Reads the state; false when it cannot be told (no version tag on the type,
// an instance dict that is not a plain dict).
bool lookup_state(PyObject* source, DrawCache& out) {
    out.type = Py_TYPE(source);
    out.type_version = internals::type_version(out.type);
    if (out.type_version == 0 || out.type->tp_getattro != PyObject_GenericGetAttr) return false;
    PyObject** slot = internals::instance_dict_slot(source);
    // A managed dict that could not be made leaves the attributes where no
    // version tells of their changes.
    if (!slot && (out.type->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return false;
    out.has_dict = slot != nullptr;
    out.dict = slot ? *slot : nullptr;
    if (out.dict && !PyDict_CheckExact(out.dict)) return false;
    out.dict_version = out.dict ? internals::dict_version(out.dict) : 0;
    return true;
}

// Whether every key of `dict` is plain text: looking a plain text name up in
// such a dict runs no code, so its outcome follows from the dict's contents.
bool keyed_by_plain_text(PyObject* dict) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

// source.random(): the attribute is looked up as the interpreter looks up a
// method, on every draw. When the lookup finds the random module's own C
// method, bound to a generator or as the function of a generator's type,
// its C function runs directly; anything else is called as usual. A lookup
// that found the C method on the type is not repeated while the state it
// read is unchanged and ran no code, since it would find the same.
PyObject* draw_random(const Context& ctx, PyObject* source, DrawCache* cache) {
    const PyMethodDescrObject* c_random = ctx.c_random;
    DrawCache before;
    bool known = c_random && cache && lookup_state(source, before);
    if (known && before == *cache) return internals::call_noargs(c_random, source);

    PyObject* method = nullptr;
    int unbound = internals::get_method(source, ctx.name_random.ptr(), &method);
    if (!method) return nullptr;
    PyObject* result;
    PyObject* bound_to = nullptr;
    if (c_random && unbound && method == reinterpret_cast<const PyObject*>(c_random) &&
        PyObject_TypeCheck(source, PyDescr_TYPE(c_random))) {
        DrawCache after;
        if (known && lookup_state(source, after) && after == before && (!after.dict || keyed_by_plain_text(after.dict)))
            *cache = before;
        result = internals::call_noargs(c_random, source);
    } else if (c_random && !unbound && internals::is_bound(method, c_random, &bound_to)) {
        result = internals::call_noargs(c_random, bound_to);
    } else {
        result = unbound ? PyObject_CallOneArg(method, source) : PyObject_CallNoArgs(method);
    }
    Py_DECREF(method);
    return result;
}
#endif

// Whether the total sends the draw to a uniform choice: total <= 0.0 or
// not _is_finite_number(total).
bool uniform_total(const Context& ctx, py::handle total) {
    PyObject* p = total.ptr();
    if (PyFloat_CheckExact(p)) {
        double d = PyFloat_AS_DOUBLE(p);
        return d <= 0.0 || !std::isfinite(d);
    }
    if (zn::py_compare(total, ctx.zero_float, Py_LE)) return true;
    return !truthy(is_finite_number(ctx, total));
}

// The last element of a non-empty exact list or tuple, else cum_weights[-1].
py::object last_weight(const Context& ctx, PyObject* cum) {
    if ((PyList_CheckExact(cum) || PyTuple_CheckExact(cum)) && Py_SIZE(cum) > 0) {
        return py::reinterpret_borrow<py::object>(PySequence_Fast_ITEMS(cum)[Py_SIZE(cum) - 1]);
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

py::object weighted_choice(const Context& ctx, py::handle items, py::handle cum_weights, py::handle rng,
                           DrawCache* cache) {
    py::object total = last_weight(ctx, cum_weights.ptr());
    // The shared generator is looked up at every draw, so a reseeded or
    // replaced one is used; so are the source's methods, as `source.random()`
    // looks them up.
    py::object source = rng.is_none() ? current(ctx.name_random) : py::reinterpret_borrow<py::object>(rng);
    if (uniform_total(ctx, total))
        return steal(PyObject_CallMethodOneArg(source.ptr(), ctx.name_choice.ptr(), items.ptr()));

    PyObject* draw = draw_random(ctx, source.ptr(), rng.is_none() ? nullptr : cache);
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
