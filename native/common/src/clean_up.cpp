#include "zentrovel/clean_up.hpp"

namespace zn::detail {
namespace {

// Whether `target` is `start` or stands in its context chain (bounded, so a
// cycle someone else made cannot hold the walk).
bool in_chain(PyObject* start, PyObject* target) {
    PyObject* current = start;
    Py_XINCREF(current);
    for (int steps = 0; current && steps < 1000; ++steps) {
        if (current == target) {
            Py_DECREF(current);
            return true;
        }
        PyObject* next = PyException_GetContext(current);  // new reference or null
        Py_DECREF(current);
        current = next;
    }
    Py_XDECREF(current);
    return false;
}

}  // namespace

void cleanup_keeping(const py::error_already_set& pending, const std::function<void()>& cleanup) {
    try {
        cleanup();
    } catch (py::error_already_set& failed) {
        PyObject* earlier = pending.value().ptr();
        PyObject* later = failed.value().ptr();
        if (!earlier || !later || in_chain(earlier, later) || in_chain(later, earlier)) return;
        // The last exception of the body's chain gets the clean-up's error.
        PyObject* tail = earlier;
        Py_INCREF(tail);
        for (int steps = 0; steps < 1000; ++steps) {
            PyObject* next = PyException_GetContext(tail);
            if (!next) break;
            Py_DECREF(tail);
            tail = next;
        }
        Py_INCREF(later);
        PyException_SetContext(tail, later);  // steals `later`
        Py_DECREF(tail);
    }
}

}  // namespace zn::detail
