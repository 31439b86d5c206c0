// Directory creation and the listing of the root's subdirectories by the
// POSIX pinned root. Both work on duplicates of the root's descriptor.
#include "listing.hpp"

#include <cerrno>

namespace kestrane {
namespace {

void ensure_directory(const py::module_& mod, py::handle self, py::handle relative_path) {
    py::object safe_path = mod.attr("validate_manifest_relative_path")(relative_path);
    UniqueFd current = duplicate_descriptor(lent_descriptor(self));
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
    DirectoryListing listing;
    if (int err = listing.open_duplicate(lent_descriptor(self))) zn::raise_errno(err);
    py::list names;
    for (;;) {
        ListedEntry entry;
        bool at_end = false;
        if (int err = next_entry(listing, entry, at_end)) zn::raise_errno(err);
        if (at_end) break;
        bool directory = false;
        if (int err = entry_is_directory(listing, entry, directory)) zn::raise_errno(err, decode_name(entry.name));
        if (!directory) continue;
        // Only a name that opens now as a real directory is reported.
        int opened = zn::sys_openat(listing.fd(), entry.name.c_str(), kWalkFlags);
        if (opened < 0) continue;
        UniqueFd candidate(opened);
        close_or_raise(candidate);
        names.append(decode_name(entry.name));
    }
    if (int err = listing.close()) zn::raise_errno(err);
    if (PyList_Sort(names.ptr()) != 0) throw py::error_already_set();
    return py::tuple(names);
}

void add_directory_operations(zn::ClassBuilder& cb, py::module_& m) {
    py::module_ mod = m;
    cb.def(
        "list_directory_names", Signature{arg("self")}, [](Args& a) { return list_directory_names(a[0]); },
        "Return the sorted names of the root's immediate real, non-link subdirectories.");
    cb.def(
        "ensure_directory", Signature{arg("self"), arg("relative_path")},
        [mod](Args& a) -> py::object {
            ensure_directory(mod, a[0], a[1]);
            return py::none();
        },
        "Create a contained directory path component by component without following links.");
}
// list_directory_names (23) and ensure_directory (24) are neighbours in the
// class body.
const PosixRootMethods directories(23, add_directory_operations);

}  // namespace
}  // namespace kestrane
