// Exception types made at load, and raising with Python's chaining.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace zn {
namespace py = pybind11;

// Creates exception class `name` in module `m` with the given base class
// (or tuple of bases), as a `class name(base): """doc"""` statement would.
py::object make_exception(py::module_& m, const std::string& name, py::object bases,
                          const std::string& doc = "");

// Raises `type(*args)` (a single str or other object is one argument).
[[noreturn]] void raise(py::handle type, py::object args);
[[noreturn]] void raise(py::handle type, const std::string& message);

// `raise type(args) from cause` inside `except ... as cause:` -- the new
// exception gets __cause__ and __context__ set to `cause`.
[[noreturn]] void raise_from(py::handle type, py::object args, py::handle cause);
[[noreturn]] void raise_from(py::handle type, const std::string& message, py::handle cause);

// Raises an already-built exception instance, optionally chained.
[[noreturn]] void raise_exception(py::object exc, py::handle cause = {}, py::handle context = {});

// OSError(errno, strerror(errno)[, filename]) -- becomes FileNotFoundError,
// FileExistsError, ... exactly as Python maps the errno.
[[noreturn]] void raise_errno(int err, py::handle filename = {});
py::object oserror_from_errno(int err, py::handle filename = {});

}  // namespace zn
