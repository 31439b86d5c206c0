// The rules of the cleanup walks, one set for both pinned-root classes:
// which names a suffix cleanup removes, which directories a prefix cleanup
// enters and which files it removes, and the preserved paths both spare.
#pragma once

#include "kestrane.hpp"

#include <vector>

namespace kestrane::cleanup {

// A suffix that is text, not empty and without "/", or the ValueError
// "contained cleanup suffix must be a non-empty filename suffix".
void require_suffix(py::handle suffix);

// value.startswith(prefix) and value.endswith(suffix), for str values.
bool starts_with(py::handle value, py::handle prefix);
bool ends_with(py::handle value, py::handle suffix);

// An exact str with the same text (a str subclass compares as text only).
py::str exact_text(py::handle value);

// Every element of `preserve_relative_paths`, validated (the module's
// validate_manifest_relative_path, looked up now) in iteration order.
py::set preserved_paths(const py::module_& m, py::handle preserve_relative_paths);
bool is_preserved(const py::set& preserved, py::handle relative_path);

// A validated prefix as the walks compare it: followed by one "/", so that
// a prefix names a directory and what lies below it, component by component.
py::str directory_prefix(py::handle validated_prefix);

// Whether the directory at `relative_path` lies on the way to a prefix
// directory, or at or below one.
bool relevant_directory(const std::vector<py::str>& prefixes, py::handle relative_path);
// Whether the file at `relative_path` lies below a prefix directory and is
// not preserved (tested first).
bool selected_in_prefixes(const std::vector<py::str>& prefixes, const py::set& preserved, py::handle relative_path);

}  // namespace kestrane::cleanup
