// Text helpers of the snapshot records: exact pattern tests and joining that
// keep every code point (also lone surrogates) as Python holds it.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace gorrimet {
namespace py = pybind11;

// Exactly 64 characters of 0-9 and a-f.
bool is_sha256_text(py::handle text);
// An ASCII letter or "_", then ASCII letters, digits, "_" and ".".
bool is_module_name_text(py::handle text);

}  // namespace gorrimet
