// Python semantics from C++: the C API decides, never a C++ conversion.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace zn {
namespace py = pybind11;

// bool(obj), raising what __bool__/__len__ raise.
bool truthy(py::handle obj);
// int(obj), float(obj), str(obj), repr(obj) as Python computes them.
py::object py_int(py::handle obj);
py::object py_float(py::handle obj);
py::str py_str(py::handle obj);
py::str py_repr(py::handle obj);
// a == b and isinstance(obj, cls) through the rich-comparison and
// instance-check protocols.
bool py_equal(py::handle a, py::handle b);
bool py_isinstance(py::handle obj, py::handle cls);
// a <op> b through the rich-comparison protocol (op: Py_LT, Py_LE, Py_EQ,
// Py_NE, Py_GT or Py_GE), as bool() of the result.
inline bool py_compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
// isinstance(obj, collections.abc.Mapping); a dict answers at once, and the
// ABC is imported once and kept.
bool is_mapping(py::handle obj);
// item in container
inline bool py_contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
// callable(obj)
inline bool is_callable(py::handle obj) { return PyCallable_Check(obj.ptr()) != 0; }
// text.startswith(affix) and text.endswith(affix): a str is matched
// directly, anything else answers through its own method.
bool starts_with(py::handle text, py::handle affix);
bool ends_with(py::handle text, py::handle affix);
// mapping.get(key): None when absent; an exact dict is read directly.
py::object py_get(py::handle mapping, py::handle key);
py::object py_get(py::handle mapping, const char* key);
// format(value, ""), the text an f-string's replacement field gives.
py::str py_format(py::handle value);
// str(value) when the value is true, else the empty text.
py::str text_or_empty(py::handle value);
// Exact bool / exact int checks (a bool is not counted as an int).
inline bool is_bool(py::handle obj) { return PyBool_Check(obj.ptr()); }
inline bool is_int_not_bool(py::handle obj) { return PyLong_Check(obj.ptr()) && !PyBool_Check(obj.ptr()); }
inline bool is_str(py::handle obj) { return PyUnicode_Check(obj.ptr()); }

// getattr(obj, name, default) and hasattr(obj, name) with Python's rules:
// only an AttributeError means "absent"; any other error propagates.
// (py::getattr with a default and py::hasattr swallow every error.)
py::object getattr_or(py::handle obj, const char* name, py::object default_value);
// The same for a name given as a Python str (which may hold any text).
py::object getattr_or(py::handle obj, py::handle name, py::object default_value);
bool has_attr(py::handle obj, const char* name);

// Attribute of an importable module, looked up now (so a rebinding of the
// module attribute takes effect on the next call).
py::object import_attr(const char* module, const char* name);

// A Python str as the bytes a system call needs (os.fsencode: UTF-8 with
// surrogateescape on this platform).
std::string fs_bytes(py::handle text);
// Exact UTF-8 of a str; lone surrogates raise UnicodeEncodeError.
std::string utf8(py::handle text);

}  // namespace zn
