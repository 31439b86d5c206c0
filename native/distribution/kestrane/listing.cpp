// Directory listings and raw descriptor calls for the walks.
#include "listing.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <utility>

namespace kestrane {

// Raw descriptor calls report failure through errno, and wrappers release the GIL around them for
// callers that hold it. A removal first fills a RemovalParent, whose descriptor and name then
// address the leaf; if the leaf turns out to be absent, missing_leaf ends the removal.
int openat_released(int dirfd, const std::string& name, int flags) {
    int fd;
    do {
        fd = ::openat(dirfd, name.c_str(), flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int unlink_at(int dirfd, const std::string& name, int flags) {
    return ::unlinkat(dirfd, name.c_str(), flags) == 0 ? 0 : errno;
}

int sync_descriptor(int fd) {
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

int stat_descriptor(int fd, struct stat& st) { return ::fstat(fd, &st) == 0 ? 0 : errno; }

bool open_removal_parent(py::handle self, py::handle safe_path, const char* label, py::handle missing_ok,
                         RemovalParent& out) {
    py::object resolved;
    try {
        py::dict options;
        options["label"] = text(label);
        options["create"] = py::bool_(false);
        resolved = self.attr("_open_parent")(safe_path, **options);
    } catch (py::error_already_set& e) {
        // On a false return `out` has not been touched.
        if (e.matches(PyExc_FileNotFoundError) && zn::truthy(missing_ok)) return false;
        throw;
    }
    py::tuple pair = py::tuple(resolved);
    // Ownership is taken before the name is converted, so the descriptor is still closed with
    // `out` if entry_name raises.
    out.descriptor = adopt_descriptor(pair[0]);
    out.leaf = pair[1];
    out.name = entry_name(out.leaf);
    return true;
}

py::object missing_leaf(RemovalParent& parent, int err, py::handle missing_ok) {
    // An error other than ENOENT is raised even when `missing_ok` is true.
    if (err != ENOENT || !zn::truthy(missing_ok)) zn::raise_errno(err, parent.leaf);
    // Closing explicitly lets a failed close raise.
    close_or_raise(parent.descriptor);
    return py::bool_(false);
}

py::str decode_name(const std::string& name) {
    return zn::steal<py::str>(PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
}

int next_entry(DirectoryListing& listing, ListedEntry& out, bool& at_end) {
    // The GIL stays released until the function returns, so nothing after this may touch a Python
    // object.
    zn::nogil release;
    return listing.next(out, at_end);
}

int entry_is_directory(const DirectoryListing& listing, const ListedEntry& entry, bool& out) {
    zn::nogil release;
    return listing.is_directory(entry, out);
}

int remove_directory_entry(int dirfd, const std::string& name) {
    zn::nogil release;
    return unlink_at(dirfd, name, AT_REMOVEDIR);
}

}  // namespace kestrane
