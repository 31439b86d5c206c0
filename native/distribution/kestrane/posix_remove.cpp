// Removal of one contained regular file by the POSIX pinned root.
#include "listing.hpp"

#include <cerrno>

namespace kestrane {
namespace {

py::object remove_regular_file(const py::module_& mod, py::handle self, py::handle relative_path,
                               py::handle missing_ok) {
    // Called through the module attribute, so a rebound validator takes effect here as well.
    py::object safe_path = mod.attr("validate_manifest_relative_path")(relative_path);
    RemovalParent parent;
    // A false result means there is nothing to remove, and the answer is False. `parent` is filled
    // in for the steps below.
    if (!open_removal_parent(self, safe_path, "contained removal file", missing_ok, parent)) return py::bool_(false);
    struct stat st;
    int err;
    {
        // The lock is released around the system call, so nothing in this block may touch a Python
        // object; the outcome leaves as a plain errno value.
        zn::nogil release;
        err = fstatat_nofollow(parent.descriptor.get(), parent.name, st);
    }
    if (err) return missing_leaf(parent, err, missing_ok);
    // The status does not follow links, so a symlink is refused here and its target stays
    // untouched.
    if (!S_ISREG(st.st_mode))
        zn::raise(PyExc_ValueError, zn::concat_str({text("contained removal file must be regular: "), safe_path}));
    if (int e = unlink_entry(parent.descriptor.get(), parent.name)) zn::raise_errno(e, parent.leaf);
    // Syncing the directory makes the removal itself durable. If this fails, an error is raised
    // although the entry is already gone.
    if (int e = fsync_descriptor(parent.descriptor.get())) zn::raise_errno(e);
    close_or_raise(parent.descriptor);
    return py::bool_(true);
}

void add_remove_regular_file(zn::ClassBuilder& cb, py::module_& m) {
    py::module_ mod = m;
    cb.def(
        "remove_regular_file", Signature{arg("self"), arg("relative_path"), kwonly("missing_ok")},
        [mod](Args& a) { return remove_regular_file(mod, a[0], a[1], a[2]); },
        "Remove one contained regular file without following a link at the leaf.");
}
const PosixRootMethods removal(18, add_remove_regular_file);

}  // namespace
}  // namespace kestrane
