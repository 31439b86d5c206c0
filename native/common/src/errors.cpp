#include "zentrovel/errors.hpp"

#include <cstring>

namespace zn {

py::object make_exception(py::module_& m, const std::string& name, py::object bases, const std::string& doc) {
    if (!py::isinstance<py::tuple>(bases)) bases = py::make_tuple(bases);
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = py::str(name);
    if (!doc.empty()) ns["__doc__"] = py::str(doc);
    py::object metatype = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object cls = metatype(py::str(name), bases, ns);
    m.attr(name.c_str()) = cls;
    return cls;
}

namespace {
py::object build(py::handle type, py::object args) {
    if (py::isinstance<py::tuple>(args)) return py::reinterpret_borrow<py::object>(type)(*args);
    return py::reinterpret_borrow<py::object>(type)(args);
}
}  // namespace

// Python's implicit chaining: an exception raised while another is being
// handled (native code called from an except or finally block, or from
// __exit__ during an exceptional exit) gets it as __context__, with the
// same cycle guard as the interpreter's.
namespace {
void chain_handled(PyObject* exc) {
    PyObject* handled = PyErr_GetHandledException();
    if (!handled) return;
    if (handled == Py_None || handled == exc) {
        Py_DECREF(handled);
        return;
    }
    PyObject* o = handled;
    // Bounded, so a chain that already loops cannot hang the raise.
    for (int steps = 0; steps < 100000; ++steps) {
        PyObject* ctx = PyException_GetContext(o);
        if (!ctx) break;
        Py_DECREF(ctx);
        if (ctx == exc) {
            PyException_SetContext(o, nullptr);
            break;
        }
        o = ctx;
    }
    PyException_SetContext(exc, handled);  // steals the reference
}
}  // namespace

void raise_exception(py::object exc, py::handle cause, py::handle context) {
    if (cause) PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
    if (context)
        PyException_SetContext(exc.ptr(), Py_NewRef(context.ptr()));
    else
        chain_handled(exc.ptr());
    PyErr_SetRaisedException(exc.release().ptr());
    throw py::error_already_set();
}

void raise(py::handle type, py::object args) { raise_exception(build(type, std::move(args))); }
void raise(py::handle type, const std::string& message) { raise(type, py::str(message)); }

void raise_from(py::handle type, py::object args, py::handle cause) {
    raise_exception(build(type, std::move(args)), cause, cause);
}
void raise_from(py::handle type, const std::string& message, py::handle cause) {
    raise_from(type, py::str(message), cause);
}

py::object oserror_from_errno(int err, py::handle filename) {
    py::object oserror = py::reinterpret_borrow<py::object>(PyExc_OSError);
    if (filename) return oserror(err, py::str(std::strerror(err)), filename);
    return oserror(err, py::str(std::strerror(err)));
}

void raise_errno(int err, py::handle filename) { raise_exception(oserror_from_errno(err, filename)); }

}  // namespace zn
