#include "zentrovel/finally.hpp"

#include "zentrovel/handling.hpp"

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

}  // namespace zn
