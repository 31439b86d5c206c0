/*
 * Does what `from module import name` does for an absolute import, down to the sys.modules
 * fallback and the ImportError's text, name and path.
 */
#include "zentrovel/imports.hpp"

namespace zn {
// Keyword arguments are passed as "name"_a = value.
using namespace pybind11::literals;

py::object from_import(const char* module, const char* name) {
    py::str module_name(module);
    py::str attr_name(name);
    // A non-empty fromlist makes the import return the module "a.b" itself and not its top package
    // "a".
    py::tuple fromlist = py::make_tuple(attr_name);
    PyObject* raw = PyImport_ImportModuleLevelObject(module_name.ptr(), nullptr, nullptr, fromlist.ptr(), 0);
    if (!raw) throw py::error_already_set();
    py::object mod = py::reinterpret_steal<py::object>(raw);

    PyObject* value = PyObject_GetAttr(mod.ptr(), attr_name.ptr());
    if (value) return py::reinterpret_steal<py::object>(value);
    // Only a missing attribute leads to the fallback; other errors raised by the lookup pass
    // through unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();

    // A submodule that is imported but not (yet) bound on its package.
    py::object pkgname = py::getattr(mod, "__name__", py::none());
    if (PyUnicode_Check(pkgname.ptr())) {
        py::str full = py::str(pkgname) + py::str(".") + attr_name;
        py::object found = py::module_::import("sys").attr("modules").attr("get")(full);
        if (!found.is_none()) return found;
    } else {
        pkgname = py::str("<unknown module name>");
    }

    py::object pkgpath = py::none();
    PyObject* filename = PyModule_GetFilenameObject(mod.ptr());
    if (filename) {
        pkgpath = py::reinterpret_steal<py::object>(filename);
    } else {
        // A module without a file is no failure here: the message then says "unknown location" and
        // path is None.
        PyErr_Clear();
    }
    py::str message = pkgpath.is_none()
                          ? py::str("cannot import name {!r} from {!r} (unknown location)").format(attr_name, pkgname)
                          : py::str("cannot import name {!r} from {!r} ({!s})").format(attr_name, pkgname, pkgpath);
    py::object exc =
        py::reinterpret_borrow<py::object>(PyExc_ImportError)(message, "name"_a = pkgname, "path"_a = pkgpath);
    // Takes over the reference to the exception, which the throw below then fetches for C++
    // callers.
    PyErr_SetRaisedException(exc.release().ptr());
    throw py::error_already_set();
}

}  // namespace zn
