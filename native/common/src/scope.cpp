/*
 * Runs a C++ callable under a Python context manager, following the with statement. Both special
 * methods are looked up first, __enter__ supplies the value for the body, and __exit__ runs once
 * the body returns or throws py::error_already_set.
 */
#include "zentrovel/scope.hpp"

#include "zentrovel/handling.hpp"
#include "zentrovel/pysem.hpp"

namespace zn {

namespace {
py::object special_method(py::handle manager, const char* name) {
    // Looked up on the type, so an instance attribute is ignored and a plain method comes back
    // unbound; callers therefore pass the manager explicitly.
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(manager.ptr()));
    PyObject* found = PyObject_GetAttrString(type.ptr(), name);
    if (!found) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                         Py_TYPE(manager.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(found);
}
}  // namespace

py::object with_scope(py::handle manager, const std::function<py::object(py::handle)>& body) {
    py::object enter = special_method(manager, "__enter__");
    // Fetched before __enter__ runs, so a manager lacking it fails without having been entered.
    py::object exit = special_method(manager, "__exit__");
    py::object value = enter(manager);
    py::object result;
    try {
        result = body(value);
    } catch (py::error_already_set& e) {
        py::object exc = e.value();
        py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())));
        py::object tb = py::reinterpret_steal<py::object>(PyException_GetTraceback(exc.ptr()));
        if (!tb) tb = py::none();
        bool suppress;
        {
            Handling handling(exc);
            suppress = truthy(exit(manager, type, exc, tb));
        }
        if (suppress) return py::none();
        throw;
    }
    // Outside the try, so an error raised by __exit__ cannot trigger a second __exit__ call.
    exit(manager, py::none(), py::none(), py::none());
    return result;
}

}  // namespace zn
