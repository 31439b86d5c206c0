#include "zentrovel/interned.hpp"

namespace zn::detail {

PyObject* intern_constant(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    // A failure leaves the static unset: the next use tries again.
    if (!name) throw py::error_already_set();
    return name;
}

}  // namespace zn::detail
