// `with manager as value: body(value)` from C++, with the statement's own
// semantics: __enter__ and __exit__ are looked up on the type, an exception
// leaving the body is handed to __exit__ while it is the exception being
// handled (so anything __exit__ raises gets it as __context__), a true
// result of __exit__ suppresses it, and a normal exit calls
// __exit__(None, None, None).
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zn {
namespace py = pybind11;

// Returns the body's result, or None when __exit__ suppressed an exception.
py::object with_scope(py::handle manager, const std::function<py::object(py::handle)>& body);

}  // namespace zn
