// One tick of the engine: resolve the era's parameters, target and
// liquidity row, hand the tick's arrays to the liquidity kernel and advance
// the state's tick counter.
#include <pybind11/numpy.h>

#include "ambrevik.hpp"
#include "zentrovel/unpack.hpp"

namespace ambrevik {
namespace {

bool exact_ndarray(const py::module_& np, py::handle obj) {
    return py::type::of(obj).is(np.attr("ndarray"));
}

// numpy.asarray(value, dtype=float64); an exact float64 array is its own result.
py::object as_float64(const py::module_& np, py::handle value) {
    if (exact_ndarray(np, value) && py::reinterpret_borrow<py::array>(value).dtype().equal(py::dtype::of<double>()))
        return py::reinterpret_borrow<py::object>(value);
    return np.attr("asarray")(value, py::arg("dtype") = np.attr("float64"));
}

// numpy.asarray(value): an exact array is its own result.
py::object as_array(const py::module_& np, py::handle value) {
    if (exact_ndarray(np, value)) return py::reinterpret_borrow<py::object>(value);
    return np.attr("asarray")(value);
}

// numpy.array([pnl], dtype=float64).
py::object result_row(const py::module_& np, const py::object& pnl) {
    if (PyFloat_CheckExact(pnl.ptr())) {
        py::array_t<double> row(1);
        row.mutable_at(0) = PyFloat_AS_DOUBLE(pnl.ptr());
        return row;
    }
    py::list items;
    items.append(pnl);
    return np.attr("array")(items, py::arg("dtype") = np.attr("float64"));
}

}  // namespace

py::object compute_tick(const TickArgs& a) {
    py::handle self = a.get<"self">();
    py::object state = py::reinterpret_borrow<py::object>(a.get<"state">());
    if (state.is_none()) state = self.attr("get_empty_state")();
    py::object name = self.attr("name");
    py::object params = current("_resolve_engine_params")(a.get<"era_config">(), name);
    py::object target = current("_resolve_target")(params);
    std::vector<py::object> resolved =
        zn::unpack_exact(current("_resolve_liquidity_row")(params, a.get<"liquidity_rows">(), name), 2);
    py::module_ np = current("np");
    py::object weights = as_float64(np, a.get<"filled_weights_row">());
    py::object returns = as_float64(np, a.get<"returns_row">());
    py::object universe = as_array(np, a.get<"universe_row">());
    py::object threshold = py::float_(0.5);
    py::object active = zn::steal(PyObject_RichCompare(universe.ptr(), threshold.ptr(), Py_GT));
    py::object pnl = current("compute_ambrevik_return")(weights, returns, resolved[0], target, active);

    py::object ticks = zn::py_int(state.attr("get")("t", 0));
    py::object next = zn::steal(PyNumber_Add(ticks.ptr(), py::int_(1).ptr()));
    if (PyObject_SetItem(state.ptr(), py::str("t").ptr(), next.ptr()) < 0) throw py::error_already_set();
    return py::make_tuple(result_row(np, pnl), state);
}

}  // namespace ambrevik
