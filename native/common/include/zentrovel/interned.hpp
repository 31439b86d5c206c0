// Interned constant texts for lookups on hot paths.
//
// `interned<"name">()` is the interned str of a string literal, made once and
// never released (like the interpreter's own interned names), so that an
// attribute lookup with it hits the interpreter's caches instead of hashing
// and searching a fresh string every time. The text is a template argument,
// so only a constant can be interned this way: a runtime string does not
// compile.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

namespace zn {
namespace py = pybind11;

template <size_t N>
struct Literal {
    consteval Literal(const char (&s)[N]) {
        for (size_t i = 0; i < N; ++i) text[i] = s[i];
    }
    char text[N];
};

namespace detail {
PyObject* intern_constant(const char* text);
}

template <Literal L>
py::handle interned() {
    static PyObject* const name = detail::intern_constant(L.text);
    return name;
}

// getattr(obj, "name") through the interned name.
template <Literal L>
py::object attr(py::handle obj) {
    PyObject* found = PyObject_GetAttr(obj.ptr(), interned<L>().ptr());
    if (!found) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(found);
}

// getattr(obj, "name", default_value): only an AttributeError means absent.
template <Literal L>
py::object attr_or(py::handle obj, py::object default_value) {
    PyObject* found = PyObject_GetAttr(obj.ptr(), interned<L>().ptr());
    if (found) return py::reinterpret_steal<py::object>(found);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return default_value;
}

}  // namespace zn
