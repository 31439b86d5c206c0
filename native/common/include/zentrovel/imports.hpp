// `from module import name`, with the import statement's own errors.
#pragma once

#include <pybind11/pybind11.h>

namespace zn {
namespace py = pybind11;

// Runs `from <module> import <name>` now and returns the object: the module is
// imported through the import system (a failure raises what the import
// raises), the name is read as an attribute or, failing that, taken as an
// already imported submodule, and a missing name raises ImportError
// "cannot import name 'x' from 'module' (location)" with `name` and `path`
// set as the statement would.
py::object from_import(const char* module, const char* name);

}  // namespace zn
