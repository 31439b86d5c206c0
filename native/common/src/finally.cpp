#include "zentrovel/finally.hpp"

#include "zentrovel/pysem.hpp"

namespace zn {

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
