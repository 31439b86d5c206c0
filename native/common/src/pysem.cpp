/*
 * Wraps CPython object-protocol calls for C++ code that holds pybind11 handles. A failure result
 * from the C API, NULL or a negative int, becomes a thrown py::error_already_set that carries the
 * pending Python error, and new references go into owning objects. Arguments are borrowed, so the
 * caller must keep them alive and hold the GIL. The attribute helpers read AttributeError as
 * absence and let other errors through.
 */
#include "zentrovel/pysem.hpp"

#include "zentrovel/interned.hpp"

#include <utility>

namespace zn {

bool truthy(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object py_int(py::handle obj) {
    PyObject* r = PyNumber_Long(obj.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object py_float(py::handle obj) {
    PyObject* r = PyNumber_Float(obj.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::str py_str(py::handle obj) {
    PyObject* r = PyObject_Str(obj.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

py::str py_repr(py::handle obj) {
    PyObject* r = PyObject_Repr(obj.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

bool py_equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool py_isinstance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object getattr_or(py::handle obj, const char* name, py::object default_value) {
    return getattr_or(obj, py::str(name), std::move(default_value));
}

// Only AttributeError selects the default, so a different error raised inside a property still
// reaches the caller. It must be cleared before returning, or a later API check would take it for
// a fresh failure.
py::object getattr_or(py::handle obj, py::handle name, py::object default_value) {
    PyObject* r = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (r) return py::reinterpret_steal<py::object>(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return default_value;
}

// Runs the full lookup, properties and __getattr__ included, then drops the value it found.
bool has_attr(py::handle obj, const char* name) {
    PyObject* r = PyObject_GetAttrString(obj.ptr(), name);
    if (r) {
        Py_DECREF(r);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

py::object import_attr(const char* module, const char* name) {
    return py::module_::import(module).attr(name);
}

bool is_mapping(py::handle obj) {
    // Dicts and their subclasses are answered here, without the import or the slower abstract
    // class check.
    if (PyDict_Check(obj.ptr())) return true;
    // Kept for the life of the process. Set under the GIL without a C++
    // static guard: the import may let other threads run, and one of them
    // waiting on a guard while holding the GIL would never wake.
    static PyObject* mapping = nullptr;
    if (!mapping) {
        py::object abc = import_attr("collections.abc", "Mapping");
        // Test again, since another thread may have set the pointer during the import; abc then
        // drops the spare reference. release() leaves the stored reference with the static
        // pointer.
        if (!mapping) mapping = abc.release().ptr();
    }
    return py_isinstance(obj, mapping);
}

namespace {

// direction: -1 for startswith, +1 for endswith.
bool tail_match(py::handle text, py::handle affix, int direction) {
    if (PyUnicode_Check(text.ptr())) {
        // The end is clipped to the text's length, so the whole text is matched: "abc" with "ab"
        // gives 1 for direction -1 and 0 for +1. On this path affix must be a str; a tuple of
        // affixes raises TypeError.
        Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), affix.ptr(), 0, PY_SSIZE_T_MAX, direction);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    return truthy(text.attr(direction < 0 ? "startswith" : "endswith")(affix));
}

}  // namespace

bool starts_with(py::handle text, py::handle affix) { return tail_match(text, affix, -1); }
bool ends_with(py::handle text, py::handle affix) { return tail_match(text, affix, +1); }

py::object py_get(py::handle mapping, py::handle key) {
    // Exact dicts only, because a subclass may override get and must go through the method call
    // below.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        // The dict lends this reference, so a new one is taken; stealing it would release one the
        // dict still owns.
        if (found) return py::reinterpret_borrow<py::object>(found);
        // NULL without an error means the key is absent; an unhashable key or a failing comparison
        // leaves an error set.
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    PyObject* r = PyObject_CallMethodOneArg(mapping.ptr(), interned<"get">().ptr(), key.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object py_get(py::handle mapping, const char* key) { return py_get(mapping, py::str(key)); }

py::str py_format(py::handle value) {
    PyObject* r = PyObject_Format(value.ptr(), nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

// Every falsy value gives the empty string, so 0 becomes "" and not "0".
py::str text_or_empty(py::handle value) { return truthy(value) ? py_str(value) : py::str(""); }

std::string fs_bytes(py::handle text) {
    PyObject* b = PyUnicode_EncodeFSDefault(text.ptr());
    if (!b) throw py::error_already_set();
    // Pointer and size keep embedded NULs. The copy has to precede the DECREF, which may free the
    // bytes.
    std::string out(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return out;
}

std::string utf8(py::handle text) {
    Py_ssize_t n = 0;
    // The str object owns this buffer, so it is copied and not freed here.
    const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s) throw py::error_already_set();
    return std::string(s, static_cast<size_t>(n));
}

}  // namespace zn
