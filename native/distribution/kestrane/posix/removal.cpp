// The removal parent and listed names of the removal walks.
#include "posix/removal.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <utility>

namespace kestrane {

bool open_removal_parent(py::handle self, py::handle safe_path, const char* label, py::handle missing_ok,
                         RemovalParent& out) {
    py::object resolved;
    try {
        resolved = self.attr("_open_parent")(safe_path, "label"_a = text(label), "create"_a = false);
    } catch (py::error_already_set& e) {
        // The error type is tested first, so missing_ok cannot hide another failure. On false,
        // `out` is left untouched.
        if (e.matches(PyExc_FileNotFoundError) && zn::truthy(missing_ok)) return false;
        throw;
    }
    py::tuple pair = py::tuple(resolved);
    // Ownership is taken before the leaf is read and encoded, so a throw there still releases the
    // descriptor.
    out.descriptor = adopt_descriptor(pair[0]);
    out.leaf = pair[1];
    out.name = entry_name(out.leaf);
    return true;
}

py::object missing_leaf(RemovalParent& parent, int err, py::handle missing_ok) {
    // Permission to be missing covers ENOENT only; an EACCES, for example, is raised even with
    // missing_ok true.
    if (err != ENOENT || !zn::truthy(missing_ok)) zn::raise_errno(err, parent.leaf);
    close_or_raise(parent.descriptor);
    return py::bool_(false);
}

py::object remove_leaf(RemovalParent& parent, int flags) {
    if (zn::posix::unlinkat(parent.descriptor.get(), parent.name.c_str(), flags) != 0) zn::raise_errno(errno, parent.leaf);
    // Flushing the directory makes the removal durable. If this fails the call raises although the
    // name is already gone.
    if (zn::posix::fsync(parent.descriptor.get()) != 0) zn::raise_errno(errno);
    close_or_raise(parent.descriptor);
    return py::bool_(true);
}

py::str decode_name(const std::string& name) {
    // The explicit length and the file-system codec let names that are not valid text be decoded
    // too.
    return zn::steal<py::str>(PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
}

}  // namespace kestrane
