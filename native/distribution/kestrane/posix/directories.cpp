// Directory creation and the listing of the root's subdirectories by the
// POSIX pinned root. Creation works on a duplicate of the root's descriptor;
// the listing reads through a description of its own, reopened from such a
// duplicate.
#include "load_and_classes.hpp"
#include "posix/removal.hpp"

#include <cerrno>

namespace kestrane {
namespace {

void ensure_directory(py::handle self, py::handle relative_path) {
    py::object safe_path = current("validate_manifest_relative_path")(relative_path);
    UniqueFd current = held_descriptor(self);
    for (py::handle component : py::list(safe_path.attr("split")("/"))) {
        const std::string name = entry_name(component);
        // An existing entry of that name is judged by the open alone.
        make_directory_at(current.get(), name, component);
        int opened = open_directory_at(current.get(), name);
        if (opened < 0) {
            py::object cause = zn::oserror_from_errno(errno, component);
            zn::raise_from(PyExc_ValueError,
                           zn::concat_str({text("contained directory has a symlink or non-directory segment: "),
                                        safe_path}),
                           cause);
        }
        UniqueFd next(opened);
        close_or_raise(current);
        current = std::move(next);
    }
    close_or_raise(current);
}

py::object list_directory_names(py::handle self) {
    zn::posix::Directory listing;
    if (int err = listing.reopen(held_descriptor(self).release())) zn::raise_errno(err);
    py::list names;
    for (;;) {
        zn::posix::DirectoryEntry entry;
        bool at_end = false;
        if (int err = listing.next(entry, at_end)) zn::raise_errno(err);
        if (at_end) break;
        bool directory = false;
        if (int err = listing.is_directory(entry, directory)) zn::raise_errno(err, decode_name(entry.name));
        if (!directory) continue;
        // Only a name that opens now as a real directory is reported.
        int opened = zn::posix::openat(listing.fd(), entry.name.c_str(), kWalkFlags);
        if (opened < 0) continue;
        UniqueFd candidate(opened);
        close_or_raise(candidate);
        names.append(decode_name(entry.name));
    }
    if (int err = listing.close()) zn::raise_errno(err);
    if (PyList_Sort(names.ptr()) != 0) throw py::error_already_set();
    return py::tuple(names);
}

}  // namespace

namespace posix_root {

py::object list_directory_names(const SelfArgs& a) {
    return kestrane::list_directory_names(a.get<"self">());
}

py::object ensure_directory(const PathArgs& a) {
    kestrane::ensure_directory(a.get<"self">(), a.get<"relative_path">());
    return py::none();
}

}  // namespace posix_root

}  // namespace kestrane
