// Memory readings and the recommended worker count: shared declarations.
#pragma once

#include "zentrovel/native.hpp"

#include <initializer_list>
#include <string>

namespace tivlock {
namespace py = pybind11;

// The module's namespace, bound first at load: the readings look up their
// sources and constants in it when they run, so a source replaced on the
// module is the one the next reading tries.
extern zn::ModuleNamespace current;

// The whole file at `path` appended to `out`, or false when it cannot be
// opened or read.
bool read_whole_file(const std::string& path, std::string& out);

// The first line of text file `path` that starts with `prefix` and has at
// least two blank-separated fields gives its second field, an integer number
// of kibibytes, in bytes. None when the file cannot be opened, read or
// decoded as UTF-8, when no line matches, or when the field is no integer.
py::object kib_field_bytes(const std::string& path, py::handle prefix);

// Runs `body`; an exception of one of `types` gives None instead.
template <typename F>
py::object none_on(std::initializer_list<PyObject*> types, F&& body) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        for (PyObject* type : types)
            if (e.matches(type)) return py::none();
        throw;
    }
}

void define_sources(py::module_& m);
void define_cgroup(py::module_& m);
void define_readings(py::module_& m);

}  // namespace tivlock
