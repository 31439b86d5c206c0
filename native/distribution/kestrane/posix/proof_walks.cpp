// The two descriptor walks of the POSIX pinned root: from the file-system
// root along an absolute path, and from an anchor descriptor along a chain
// of names. Each step opens one name relative to the directory held before,
// never through a link, and holds at most two descriptors. And the re-proof
// of the root, which walks again and compares.
#include "load_and_classes.hpp"
#include "posix/ops.hpp"


#include <cerrno>

namespace kestrane {

UniqueFd absolute_walk(py::handle path, bool create) {
    // os.fspath(path)
    py::object fspath = zn::steal(PyOS_FSPath(path.ptr()));
    py::list names;
    for (py::handle piece : fspath.attr("split")(py::isinstance<py::bytes>(fspath) ? py::object(py::bytes("/"))
                                                                                  : py::object(py::str("/"))))
        if (zn::truthy(piece)) names.append(piece);

    int fd = zn::posix::openat(AT_FDCWD, "/", kWalkFlags);
    if (fd < 0) zn::raise_errno(errno, py::str("/"));
    UniqueFd current(fd);
    for (py::handle name : names) {
        const std::string bytes =
            py::isinstance<py::bytes>(name) ? std::string(py::reinterpret_borrow<py::bytes>(name)) : entry_name(name);
        if (create) make_directory_at(current.get(), bytes, name);
        int opened = open_directory_at(current.get(), bytes);
        if (opened < 0) {
            int err = errno;
            if (err == ENOENT) zn::raise_errno(err, name);
            zn::raise_from(PyExc_ValueError, text(kUnsafeAncestorMessage), zn::oserror_from_errno(err, name));
        }
        UniqueFd next(opened);
        struct stat st = fstat_or_raise(next.get());
        if (!S_ISDIR(st.st_mode)) {
            next.reset();
            zn::raise(PyExc_ValueError, kAncestorNotDirectoryMessage);
        }
        close_or_raise(current);
        current = std::move(next);
    }
    return current;
}

UniqueFd component_walk(py::handle anchor, py::handle components_arg, py::handle label) {
    py::tuple components = py::tuple(py::reinterpret_borrow<py::object>(components_arg));
    auto chain = [&]() -> py::object { return py::str("/").attr("join")(components); };
    UniqueFd current = zn::dup_fd(descriptor_of(anchor));
    for (py::handle component : components) {
        const std::string bytes = entry_name(component);
        int err = 0;
        int opened = open_directory_at(current.get(), bytes);
        if (opened < 0) err = errno;
        UniqueFd following(opened);
        struct stat st;
        if (!err && zn::posix::fstat(following.get(), st) != 0) err = errno;
        if (err) {
            following.reset();
            py::object cause = zn::oserror_from_errno(err, component);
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

// The re-proof: a fresh walk to the configured path (or along the anchor
// chain) must reach the pinned directory.
void root_unchanged(py::handle self) {
    // A contained root walks from its own duplicate of the anchor.
    UniqueFd anchor = held_anchor(self);
    UniqueFd current;
    py::object walked;  // what an override of the walk returned
    try {
        // The walk's arguments are read before the walk itself is looked up.
        if (!anchor) {
            py::object path = zn::attr<"path">(self);
            py::object walk = zn::attr<"_open_absolute_directory">(self);
            if (is_own_method(walk, self, Own::OpenAbsoluteDirectory)) {
                current = absolute_walk(path, false);
            } else {
                walked = walk(path, "create"_a = false);
            }
        } else {
            py::object label = zn::attr_or<"_contained_root_label">(self, py::none());
            py::object walk_label = zn::truthy(label) ? label : py::object(py::str(kDefaultContainedRootLabel));
            py::object components = self.attr("_anchor_components");
            py::object walk = self.attr("_open_directory_components");
            walked = walk(py::int_(anchor.get()), components, "label"_a = walk_label);
        }
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError) || e.matches(PyExc_ValueError))
            zn::raise_from(PyExc_ValueError, text(kChangedOrUnsafeMessage), e.value());
        throw;
    }
    if (walked) current = adopt_descriptor(walked);
    close_or_raise(anchor);
    struct stat pinned;
    {
        UniqueFd own = held_descriptor(self);
        pinned = fstat_or_raise(own.get());
        close_or_raise(own);
    }
    struct stat now = fstat_or_raise(current.get());
    const bool same = pinned.st_dev == now.st_dev && pinned.st_ino == now.st_ino;
    close_or_raise(current);
    if (!same) zn::raise(PyExc_ValueError, kChangedMessage);
}


void assert_root_unchanged_of(py::handle self) {
    py::object op = zn::attr<"assert_root_unchanged">(self);
    if (is_own_method(op, self, Own::AssertRootUnchanged))
        root_unchanged(self);
    else
        op();
}

namespace posix_root {

py::object open_absolute_directory(const OpenAbsoluteDirectoryArgs& a) {
    UniqueFd opened = absolute_walk(a.get<"path">(), zn::truthy(a.get<"create">()));
    return descriptor_to_python(opened);
}

py::object open_directory_components(const OpenDirectoryComponentsArgs& a) {
    UniqueFd opened = component_walk(a.get<"anchor_descriptor">(), a.get<"components">(), a.get<"label">());
    return descriptor_to_python(opened);
}

}  // namespace posix_root

}  // namespace kestrane
