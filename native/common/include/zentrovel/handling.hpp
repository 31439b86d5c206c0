// Running code as an `except` block would: while a Handling guard lives, the
// given exception is the one being handled (sys.exc_info() reports it), so
// anything raised meanwhile gets it as __context__, exactly as a raise inside
// `except E as exc:` does. The previous handled exception comes back when the
// guard ends, also when it ends by an exception.
#pragma once

#include <pybind11/pybind11.h>

namespace zn {
namespace py = pybind11;

class Handling {
public:
    explicit Handling(py::handle exc) : previous_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(exc.ptr());
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;
    ~Handling() {
        PyErr_SetHandledException(previous_);
        Py_XDECREF(previous_);
    }

private:
    PyObject* previous_;
};

}  // namespace zn
