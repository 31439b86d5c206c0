#include "zentrovel/float_text.hpp"

#include <pybind11/pybind11.h>

namespace zn {

void append_float_repr(std::string& out, double value) {
    // The very call float.__repr__ makes.
    char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!text) throw pybind11::error_already_set();  // MemoryError
    out.append(text);
    PyMem_Free(text);
}

}  // namespace zn
