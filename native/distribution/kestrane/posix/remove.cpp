// Removal of one contained regular file by the POSIX pinned root.
#include "load_and_classes.hpp"
#include "posix/removal.hpp"

#include <cerrno>

namespace kestrane {
namespace {

// Resolves the parent once and does both the stat and the unlink relative to that descriptor, so a
// directory renamed along the path in between cannot redirect the removal.
py::object remove_regular_file(py::handle self, py::handle relative_path,
                               py::handle missing_ok) {
    py::object safe_path = current("validate_manifest_relative_path")(relative_path);
    RemovalParent parent;
    if (!open_removal_parent(self, safe_path, "contained removal file", missing_ok, parent)) return py::bool_(false);
    struct stat st;
    if (int err = fstatat_nofollow(parent.descriptor.get(), parent.name, st))
        return missing_leaf(parent, err, missing_ok);
    // The stat does not follow links, so a symlink is refused rather than removed, whatever it
    // points to.
    if (!S_ISREG(st.st_mode))
        zn::raise(PyExc_ValueError, zn::concat_str({text("contained removal file must be regular: "), safe_path}));
    // With flags 0, unlinkat does not remove directories, even if one took the name after the
    // stat.
    return remove_leaf(parent, 0);
}

}  // namespace

namespace posix_root {

py::object remove_regular_file(const PathMissingOkArgs& a) {
    return kestrane::remove_regular_file(a.get<"self">(), a.get<"relative_path">(), a.get<"missing_ok">());
}

}  // namespace posix_root

}  // namespace kestrane
