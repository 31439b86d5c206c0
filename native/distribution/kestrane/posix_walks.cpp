// The two descriptor walks of the POSIX pinned root: from the file-system
// root along an absolute path, and from an anchor descriptor along a chain
// of names. Each step opens one name relative to the directory held before,
// never through a link, and holds at most two descriptors.
#include "posix_ops.hpp"

#include <cerrno>

namespace kestrane {

// Walks down one name at a time, holding the directory reached so far. For "/" there are no names,
// and the descriptor of the root itself is returned.
UniqueFd absolute_walk(py::handle path, bool create) {
    // os.fspath(path)
    py::object fspath = zn::steal(PyOS_FSPath(path.ptr()));
    py::list names;
    // Empty pieces are dropped: "/a//b/" splits into "", "a", "", "b", "" and leaves a and b. The
    // separator must have the type of the path, since bytes cannot be split by str.
    for (py::handle piece : fspath.attr("split")(py::isinstance<py::bytes>(fspath) ? py::object(py::bytes("/"))
                                                                                  : py::object(py::str("/"))))
        if (zn::truthy(piece)) names.append(piece);

    int fd = zn::sys_openat(AT_FDCWD, "/", kWalkFlags);
    if (fd < 0) zn::raise_errno(errno, py::str("/"));
    UniqueFd current(fd);
    for (py::handle name : names) {
        const std::string bytes =
            py::isinstance<py::bytes>(name) ? std::string(py::reinterpret_borrow<py::bytes>(name)) : entry_name(name);
        // With `create`, a level is made just before it is opened, so missing ancestors appear
        // from the top down.
        if (create) make_directory_at(current.get(), bytes, name);
        int opened = open_directory_at(current.get(), bytes);
        if (opened < 0) {
            // errno is saved at once, because later calls may overwrite it. A missing name stays
            // an OSError for ENOENT; other failures, such as a link, become a ValueError.
            int err = errno;
            if (err == ENOENT) zn::raise_errno(err, name);
            zn::raise_from(PyExc_ValueError, text(kUnsafeAncestorMessage), zn::oserror_from_errno(err, name));
        }
        // Owned before the status call, which can throw.
        UniqueFd next(opened);
        struct stat st = fstat_or_raise(next.get());
        if (!S_ISDIR(st.st_mode)) {
            next.reset();
            zn::raise(PyExc_ValueError, kAncestorNotDirectoryMessage);
        }
        // The old directory is closed after the new one has been checked, as it was needed to open
        // it.
        close_or_raise(current);
        current = std::move(next);
    }
    return current;
}

UniqueFd component_walk(py::handle anchor, py::handle components_arg, py::handle label) {
    // The tuple fixes the names once: they are walked below and joined again for messages, and a
    // one-shot iterator would be used up by the first pass.
    py::tuple components = py::tuple(py::reinterpret_borrow<py::object>(components_arg));
    auto chain = [&]() -> py::object { return py::str("/").attr("join")(components); };
    // Works on a duplicate, so the caller's anchor stays open. With no components, this duplicate
    // is the result.
    UniqueFd current = duplicate_descriptor(descriptor_of(anchor));
    for (py::handle component : components) {
        const std::string bytes = entry_name(component);
        int err = 0;
        int opened = open_directory_at(current.get(), bytes);
        // Open and status failures share `err`, and so share the error handling below. The status
        // call is skipped when the open has failed.
        if (opened < 0) err = errno;
        UniqueFd following(opened);
        struct stat st;
        if (!err && ::fstat(following.get(), &st) != 0) err = errno;
        if (err) {
            // Closed before the exception is built; `err` already holds the reason, so a change of
            // errno does no harm.
            following.reset();
            py::object cause = zn::oserror_from_errno(err, component);
            // A missing component gives FileNotFoundError, unlike a link or a file in the way,
            // which gives ValueError. Both messages show the whole chain and not just the failing
            // name.
            if (err == ENOENT)
                zn::raise_from(PyExc_FileNotFoundError, zn::concat_str({label, text(" is missing: "), chain()}), cause);
            zn::raise_from(PyExc_ValueError,
                             zn::concat_str({label, text(" has a symlink or non-directory segment: "), chain()}), cause);
        }
        if (!S_ISDIR(st.st_mode)) {
            following.reset();
            zn::raise(PyExc_ValueError, zn::concat_str({label, text(" must be a directory: "), chain()}));
        }
        close_or_raise(current);
        current = std::move(following);
    }
    return current;
}

namespace {

void add_walks(zn::ClassBuilder& cb, py::module_&) {
    cb.def_classmethod(
        "_open_absolute_directory", Signature{arg("cls"), arg("path"), kwonly("create")},
        [](Args& a) {
            // a[0] is the class and is not needed; the walk starts from the file-system root.
            UniqueFd opened = absolute_walk(a[1], zn::truthy(a[2]));
            return descriptor_to_python(opened);
        },
        "Open an absolute directory from the file-system root without following links.");
}
const PosixRootMethods walks(29, add_walks);

void add_component_walk(zn::ClassBuilder& cb, py::module_&) {
    cb.def_static(
        "_open_directory_components", Signature{arg("anchor_descriptor"), arg("components"), kwonly("label")},
        [](Args& a) {
            // A static method has no leading class argument, so a[0] is already the anchor.
            UniqueFd opened = component_walk(a[0], a[1], a[2]);
            return descriptor_to_python(opened);
        },
        "Open the directory reached by walking components from an anchor descriptor.");
}
const PosixRootMethods component_walks(30, add_component_walk);

}  // namespace
}  // namespace kestrane
