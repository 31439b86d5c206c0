// Joining text pieces as Python text: the pieces stay Python str objects, so
// lone surrogates survive.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string_view>
#include <vector>

namespace zn {
namespace py = pybind11;

// A Python str of UTF-8 text.
py::str text(std::string_view utf8_text);
// separator.join(pieces) for a str separator and any iterable of str.
py::str join(py::handle separator, py::handle pieces);
py::str join(std::string_view separator, py::handle pieces);
py::str join(std::string_view separator, const std::vector<py::object>& pieces);
// "".join(pieces): each piece must be a str.
py::str concat(std::initializer_list<py::handle> pieces);
// "".join(str(piece) for piece in pieces).
py::str concat_str(std::initializer_list<py::handle> pieces);

}  // namespace zn
