// The rules of the cleanup walks (cleanup_rules.hpp).
#include "cleanup_rules.hpp"

namespace kestrane::cleanup {

void require_suffix(py::handle suffix) {
    if (!PyUnicode_Check(suffix.ptr()) || PyUnicode_GET_LENGTH(suffix.ptr()) == 0 ||
        PyUnicode_FindChar(suffix.ptr(), '/', 0, PyUnicode_GET_LENGTH(suffix.ptr()), 1) != -1)
        zn::raise(PyExc_ValueError, "contained cleanup suffix must be a non-empty filename suffix");
}

bool starts_with(py::handle value, py::handle prefix) {
    Py_ssize_t r = PyUnicode_Tailmatch(value.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool ends_with(py::handle value, py::handle suffix) {
    Py_ssize_t r = PyUnicode_Tailmatch(value.ptr(), suffix.ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::str exact_text(py::handle value) { return zn::steal<py::str>(PyUnicode_FromObject(value.ptr())); }

py::set preserved_paths(const py::module_& m, py::handle preserve_relative_paths) {
    py::object validate = m.attr("validate_manifest_relative_path");
    py::set preserved;
    for (py::handle path : py::iter(preserve_relative_paths)) preserved.add(exact_text(validate(path)));
    return preserved;
}

bool is_preserved(const py::set& preserved, py::handle relative_path) {
    return zn::check(PySet_Contains(preserved.ptr(), relative_path.ptr())) == 1;
}

py::str directory_prefix(py::handle validated_prefix) {
    return zn::concat_str({exact_text(validated_prefix), text("/")});
}

bool relevant_directory(const std::vector<py::str>& prefixes, py::handle relative_path) {
    py::str own = zn::concat_str({relative_path, text("/")});
    for (const py::str& p : prefixes)
        if (starts_with(p, own) || starts_with(own, p)) return true;
    return false;
}

bool selected_in_prefixes(const std::vector<py::str>& prefixes, const py::set& preserved, py::handle relative_path) {
    if (is_preserved(preserved, relative_path)) return false;
    for (const py::str& p : prefixes)
        if (starts_with(relative_path, p)) return true;
    return false;
}

}  // namespace kestrane::cleanup
