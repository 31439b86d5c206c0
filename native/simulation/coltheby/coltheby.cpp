// Normalisation and the path-safety test of universe names.
#include "zentrovel/module.hpp"
#include "zentrovel/native.hpp"

namespace py = pybind11;
using namespace zn;

namespace {

// str.strip() without arguments: every character the host counts as
// white space, from both ends.
py::object strip_white_space(py::str text) {
    PyObject* s = text.ptr();
    const Py_ssize_t len = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    Py_ssize_t lo = 0, hi = len;
    while (lo < hi && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, lo))) ++lo;
    while (hi > lo && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, hi - 1))) --hi;
    if (lo == 0 && hi == len) return text;
    return zn::steal(PyUnicode_Substring(s, lo, hi));
}

// `needle in text`: a direct search for exact text, the containment
// protocol (a subclass's own `__contains__`, or the TypeError) for anything else.
bool contains(py::handle text, Py_UCS4 needle) {
    if (PyUnicode_CheckExact(text.ptr())) {
        const Py_ssize_t at = PyUnicode_FindChar(text.ptr(), needle, 0, PyUnicode_GET_LENGTH(text.ptr()), 1);
        if (at == -2) throw py::error_already_set();
        return at >= 0;
    }
    py::object probe = zn::steal(PyUnicode_FromOrdinal(static_cast<int>(needle)));
    return zn::py_contains(text, probe);
}

}  // namespace

ZN_MODULE(coltheby, m) {
    def(m, "_normalize_coltheby", Signature{arg("value")}, [](Args& a) -> py::object {
        if (a[0].is_none()) return py::str("");
        return strip_white_space(py_str(a[0]));
    });
    def(m, "_is_unsafe_coltheby", Signature{arg("text")}, [](Args& a) -> py::object {
        py::handle text = a[0];
        const bool unsafe = py_equal(text, py::str(".")) || py_equal(text, py::str("..")) || contains(text, '/') ||
                            contains(text, '\\') || contains(text, 0);
        return py::bool_(unsafe);
    });
}
