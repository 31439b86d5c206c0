// The namespace of the extension module being loaded, for the names its
// operations read when they run, as Python code reads its globals: a
// rebinding of a module-level name by a host or a test (`module.Name = ...`)
// takes effect on the next call.
//
// Each module keeps one, which its entry binds before the load runs:
//
//     zn::ModuleNamespace current;            // in the module's own sources
//     ZN_MODULE(name, m, current) { ... }
//     ... current("PinnedRoot")(path) ...     // read at call time
//
// A read of a holder no load has bound raises SystemError.
#pragma once

#include <pybind11/pybind11.h>

namespace zn {
namespace py = pybind11;

class ModuleNamespace {
public:
    // Keeps the module for the life of the process, as sys.modules does.
    void bind(const py::module_& m) { module_ = Py_NewRef(m.ptr()); }
    py::handle module() const {
        if (!module_) unbound(py::handle());
        return module_;
    }

    // getattr(module, name), read now.
    py::object operator()(const char* name) const {
        if (!module_) unbound(name);
        PyObject* found = PyObject_GetAttrString(module_, name);
        if (!found) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(found);
    }
    py::object operator()(py::handle name) const {
        if (!module_) unbound(name);
        PyObject* found = PyObject_GetAttr(module_, name.ptr());
        if (!found) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(found);
    }

private:
    // The SystemError of a read before any load bound the holder: of a name,
    // or of the module itself (a null handle). Out of line, off the reads.
    [[noreturn]] static void unbound(const char* name);
    [[noreturn]] static void unbound(py::handle name);

    PyObject* module_ = nullptr;
};

}  // namespace zn
