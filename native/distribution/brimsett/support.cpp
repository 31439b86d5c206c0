// Errors, labels and mapping access shared by the operations.
#include "brimsett.hpp"

namespace brimsett {

void fail(const py::object& message) { zn::raise(current("BrimsettError"), message); }
void fail(const char* message) { fail(py::str(message)); }
void fail_from(const py::object& message, py::handle cause) {
    zn::raise_from(current("BrimsettError"), message, cause);
}

py::str labelled(py::handle label, const char* suffix) { return zn::concat_str({label, zn::text(suffix)}); }

py::str prefixed(const char* prefix, py::handle value) { return zn::concat_str({zn::text(prefix), value}); }

// The list is sorted in place, so a caller's own list comes back reordered. Items "b" and "a" give
// "a, b", which keeps messages independent of the order in which the items were gathered.
py::str sorted_joined(py::list items) {
    zn::check(PyList_Sort(items.ptr()));
    return zn::join(", ", items);
}

bool error_matches(const py::error_already_set& e, py::handle type) {
    int r = PyErr_GivenExceptionMatches(e.type().ptr(), type.ptr());
    return r != 0;
}

bool os_type_or_value(const py::error_already_set& e) {
    return e.matches(PyExc_OSError) || e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError);
}

bool on_windows() { return zn::py_equal(zn::import_attr("sys", "platform"), zn::text("win32")); }

py::list keys_of(py::handle mapping) {
    // PyDict_Keys reads a dict directly, even a subclass with its own keys(). Both branches return
    // a new list, so a caller may change the mapping while walking the result.
    if (PyDict_Check(mapping.ptr())) return zn::steal<py::list>(PyDict_Keys(mapping.ptr()));
    return py::list(mapping.attr("keys")());
}

py::object manifest_files(py::handle manifest) {
    py::str key("files");
    // A manifest without the key yields a fresh dict that is not attached to it, so writing to the
    // result leaves the manifest as it was.
    if (!zn::py_contains(manifest, key)) return py::dict();
    py::object files = zn::py_get(manifest, key);
    if (!zn::is_mapping(files)) fail("manifest files must be an object");
    return files;
}

}  // namespace brimsett

namespace brimsett {

py::object pin_root(py::handle path) { return current("PinnedRoot")(path); }

zn::UniqueFd duplicate_root_descriptor(py::handle root) {
    py::object copy = zn::import_attr("zentrovel.distribution.kestrane", "_duplicate_root_descriptor")(root);
    // PyObject_AsFileDescriptor takes an int or an object with fileno(). The number goes straight
    // into a UniqueFd, which makes the caller the owner of the duplicate.
    return zn::UniqueFd(zn::check(PyObject_AsFileDescriptor(copy.ptr())));
}

py::object read_file(py::handle root, py::handle relative_path, const char* label) {
    return root.attr("read_regular_file")(relative_path, py::arg("label") = label);
}

void assert_unchanged(py::handle root) { zn::call_method(root, "assert_root_unchanged"); }

py::object join_root(py::handle absolute_base, py::handle relative_root) {
    // The text is split on every "/", so no piece holds one: "a/b" becomes "a" and "b", and the
    // join receives base, "a", "b". A leading "/" yields an empty first piece instead of an
    // absolute one that could displace the base.
    py::list pieces = zn::steal<py::list>(PyUnicode_Split(relative_root.ptr(), zn::text("/").ptr(), -1));
    pieces.insert(0, absolute_base);
    return facilities().path_join(*py::tuple(pieces));
}

}  // namespace brimsett
