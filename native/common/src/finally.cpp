#include "zentrovel/finally.hpp"

#include "zentrovel/handling.hpp"
#include "zentrovel/pysem.hpp"

namespace zn {

void chain_context(py::handle later, py::handle earlier) {
    if (!later || !earlier || later.is(earlier)) return;
    PyObject* existing = PyException_GetContext(later.ptr());
    if (existing) {
        Py_DECREF(existing);
        return;
    }
    PyException_SetContext(later.ptr(), Py_NewRef(earlier.ptr()));
}

namespace detail {
void cleanup_while_handling(const py::error_already_set& pending, const std::function<void()>& cleanup) {
    py::object earlier = pending.value();
    try {
        Handling handling(earlier);
        cleanup();
    } catch (py::error_already_set& later) {
        chain_context(later.value(), earlier);
        throw;
    }
}
}  // namespace detail

bool exit_scope(py::handle manager, py::handle exc) {
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(manager.ptr()));
    py::object exit = type.attr("__exit__");
    if (!exc || exc.is_none()) return truthy(exit(manager, py::none(), py::none(), py::none()));
    py::object exc_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())));
    py::object tb = py::reinterpret_steal<py::object>(PyException_GetTraceback(exc.ptr()));
    if (!tb) tb = py::none();
    Handling handling(exc);
    return truthy(exit(manager, exc_type, exc, tb));
}

}  // namespace zn
