// Lifecycle of the POSIX pinned root: construction, scope use, close, the
// re-proof of the pinned directory and contained roots.
#include "posix_ops.hpp"

#include <cerrno>
#include <unistd.h>

namespace kestrane {
namespace {

// `root` made absolute against the working directory and normalised
// lexically, never consulting the file system.
py::object normalised_root_path(py::handle root) {
    py::module_ os = py::module_::import("os");
    py::object path_type = py::module_::import("pathlib").attr("Path");
    py::object given = path_type(root);  // refuses what is not text or a text path-like
    // abspath folds ".." textually: "/a/link/../b" becomes "/a/b" even when `link` is a symlink to
    // somewhere else.
    py::str absolute = os.attr("path").attr("abspath")(os.attr("fspath")(given));
    // A leading "//" survives lexical normalisation; it names the same root.
    if (py::cast<bool>(absolute.attr("startswith")("//")))
        absolute = py::str("/") + absolute.attr("lstrip")("/");
    // "//srv/data" arrives here as "/srv/data": lstrip drops each leading slash and one is put
    // back.
    return path_type(absolute);
}

bool platform_supported() {
#ifndef O_NOFOLLOW
    return false;
#else
    py::module_ os = py::module_::import("os");
    return zn::py_equal(os.attr("name"), py::str("posix")) && zn::has_attr(os, "O_NOFOLLOW");
#endif
}

void add_construction(zn::ClassBuilder& cb, py::module_&) {
    cb.def(
        "__init__", Signature{arg("self"), arg("root"), kwonly("create", py::bool_(false))},
        [](Args& a) -> py::object {
            py::handle self = a[0];
            if (!platform_supported()) zn::raise(PyExc_NotImplementedError, kNoFollowMessage);
            self.attr("path") = normalised_root_path(a[1]);
            // Set before the open, which may raise. A None anchor marks a root opened by its
            // absolute path, and root_unchanged picks its walk by it.
            self.attr("_anchor_descriptor") = py::none();
            self.attr("_anchor_components") = py::tuple();
            self.attr("_contained_root_label") = py::none();
            py::dict options;
            options["create"] = a[2];
            // If this raises during a first construction, `_descriptor` stays unset; close and
            // __exit__ read it with a None default, so both still work on the half-built object.
            self.attr("_descriptor") = self.attr("_open_absolute_directory")(self.attr("path"), **options);
            return py::none();
        });
}
const PosixRootMethods construction(1, add_construction);

void add_scope(zn::ClassBuilder& cb, py::module_&) {
    cb.def("__enter__", Signature{arg("self")},
           [](Args& a) { return py::reinterpret_borrow<py::object>(a[0]); });
    cb.def("__exit__", Signature{arg("self"), arg("_exc_type"), arg("_exc"), arg("_traceback")},
           [](Args& a) -> py::object {
               py::handle self = a[0];
               // The proof needs the descriptor, so it runs before the close, and it is skipped if
               // the root was already closed inside the scope. A failed proof still closes the
               // root before its error leaves.
               zn::on_error(
                   [&] {
                       if (!zn::attr_or<"_descriptor">(self, py::none()).is_none()) self.attr("assert_root_unchanged")();
                   },
                   [&] { self.attr("close")(); });
               self.attr("close")();
               return py::none();
           });
}
// The number is the group's place in the class body: this group fills 2 and 3, so close follows at
// 4.
const PosixRootMethods scope(2, add_scope);

void add_close(zn::ClassBuilder& cb, py::module_&) {
    cb.def("close", Signature{arg("self")}, [](Args& a) -> py::object {
        py::handle self = a[0];
        py::object descriptor = zn::attr_or<"_descriptor">(self, py::none());
        py::object anchor = zn::attr_or<"_anchor_descriptor">(self, py::none());
        if (descriptor.is_none() && anchor.is_none()) return py::none();
        // Closed before any close runs: a failing close is never retried.
        self.attr("_descriptor") = py::none();
        self.attr("_anchor_descriptor") = py::none();
        // Closes by number, so it must run at most once per descriptor: after a close the number
        // may already belong to another file.
        auto close_one = [](py::handle d) {
            if (d.is_none()) return;
            int fd = descriptor_of(d);
            if (::close(fd) != 0) zn::raise_errno(errno);
        };
        zn::try_finally([&] { close_one(descriptor); }, [&] { close_one(anchor); });
        return py::none();
    });
}
const PosixRootMethods closing(4, add_close);

// The re-proof: a fresh walk to the configured path (or along the anchor
// chain) must reach the pinned directory.
void root_unchanged(py::handle self) {
    // With no anchor the walk starts from the absolute path; a contained root walks its components
    // down from the anchor instead.
    py::object anchor = zn::attr_or<"_anchor_descriptor">(self, py::none());
    UniqueFd current;
    py::object walked;  // what an override of the walk returned
    try {
        py::dict options;
        // The walk's arguments are read before the walk itself is looked up.
        if (anchor.is_none()) {
            py::object path = zn::attr<"path">(self);
            py::object walk = zn::attr<"_open_absolute_directory">(self);
            // The built-in walk is called directly and yields an owned descriptor; an override is
            // honoured through Python and its result is adopted after the try block.
            if (is_own_method(walk, self, Own::OpenAbsoluteDirectory)) {
                current = absolute_walk(path, false);
            } else {
                options["create"] = py::bool_(false);
                walked = walk(path, **options);
            }
        } else {
            py::object label = zn::attr_or<"_contained_root_label">(self, py::none());
            py::object walk_label = zn::truthy(label) ? label : py::object(py::str(kDefaultContainedRootLabel));
            py::object components = self.attr("_anchor_components");
            py::object walk = self.attr("_open_directory_components");
            if (is_own_method(walk, self, Own::OpenDirectoryComponents)) {
                current = component_walk(anchor, components, walk_label);
            } else {
                options["label"] = walk_label;
                walked = walk(anchor, components, **options);
            }
        }
    } catch (py::error_already_set& e) {
        // Failing to reach the directory counts as a failed proof and becomes ValueError with the
        // cause attached. Other exceptions, such as KeyboardInterrupt, pass unchanged.
        if (e.matches(PyExc_OSError) || e.matches(PyExc_ValueError))
            zn::raise_from(PyExc_ValueError, text(kChangedOrUnsafeMessage), e.value());
        throw;
    }
    if (walked) current = adopt_descriptor(walked);
    struct stat pinned = fstat_or_raise(lent_descriptor(self));
    struct stat now = fstat_or_raise(current.get());
    // Inode numbers are unique only within one file system, so (device 1, inode 50) and (device 2,
    // inode 50) are different directories. Both descriptors were open when they were examined, so
    // neither inode can have been freed and reused in between.
    const bool same = pinned.st_dev == now.st_dev && pinned.st_ino == now.st_ino;
    close_or_raise(current);
    if (!same) zn::raise(PyExc_ValueError, kChangedMessage);
}

void add_reproof(zn::ClassBuilder& cb, py::module_&) {
    cb.def("assert_root_unchanged", Signature{arg("self")}, [](Args& a) -> py::object {
        root_unchanged(a[0]);
        return py::none();
    });
}
const PosixRootMethods reproof(5, add_reproof);

void add_contained_root(zn::ClassBuilder& cb, py::module_& m) {
    py::module_ mod = m;
    cb.def("open_contained_root", Signature{arg("self"), arg("relative_path"), kwonly("label")},
           [mod](Args& a) -> py::object {
               py::handle self = a[0];
               py::handle label = a[2];
               py::object safe_path = mod.attr("validate_manifest_relative_path")(a[1]);
               self.attr("assert_root_unchanged")();

               py::object parent_anchor = zn::attr_or<"_anchor_descriptor">(self, py::none());
               int anchor_source;
               py::tuple anchor_components;
               // Nested roots keep the outermost anchor and lengthen the chain. Opening "a/b" on a
               // plain root stores ("a", "b") over that root's own directory; opening "c" on the
               // result stores ("a", "b", "c") over the same starting directory, so the child's
               // proof walks each segment again from there.
               if (parent_anchor.is_none()) {
                   anchor_source = lent_descriptor(self);
               } else {
                   anchor_source = descriptor_of(parent_anchor);
                   anchor_components = py::tuple(self.attr("_anchor_components"));
               }
               // A duplicate lets the parent and the child close in either order.
               UniqueFd anchor = duplicate_descriptor(anchor_source);

               py::list segments = safe_path.attr("split")("/");
               py::list chain;
               for (py::handle c : anchor_components) chain.append(c);
               for (py::handle s : segments) chain.append(s);
               py::tuple components(chain);

               py::dict options;
               options["label"] = label;
               UniqueFd child_descriptor = adopt_descriptor(
                   self.attr("_open_directory_components")(py::int_(anchor.get()), components, **options));

               py::object cls = py::type::of(self);
               // __new__ without __init__ keeps a subclass's type while skipping the absolute-path
               // open; the fields __init__ would set are filled in by hand below.
               py::object child = cls.attr("__new__")(cls);
               child.attr("path") = self.attr("path").attr("joinpath")(*segments);
               // The two UniqueFd guards keep ownership until the last attribute is set, so an
               // assignment that raises does not leak either descriptor.
               child.attr("_anchor_descriptor") = py::int_(anchor.get());
               child.attr("_anchor_components") = components;
               child.attr("_contained_root_label") = label;
               child.attr("_descriptor") = py::int_(child_descriptor.get());
               // From here the child owns both descriptors.
               anchor.release();
               child_descriptor.release();

               // The child is proved before it is handed out; on failure it is closed here, as no
               // caller holds it yet to do so.
               zn::on_error([&] { child.attr("assert_root_unchanged")(); }, [&] { child.attr("close")(); });
               return child;
           });
}
const PosixRootMethods contained_root(6, add_contained_root);

void add_require_descriptor(zn::ClassBuilder& cb, py::module_&) {
    cb.def("_require_descriptor", Signature{arg("self")},
           [](Args& a) -> py::object { return required_descriptor(a[0]); });
}
const PosixRootMethods require_descriptor(31, add_require_descriptor);

}  // namespace

// Returns the stored object itself, not a duplicate, so the receiver must not close it: the root
// still owns the descriptor.
py::object required_descriptor(py::handle self) {
    py::object descriptor = zn::attr_or<"_descriptor">(self, py::none());
    if (descriptor.is_none()) zn::raise(PyExc_RuntimeError, kClosedMessage);
    return descriptor;
}

// Shortcut for C++ callers: the built-in proof runs without a Python call, while an override found
// on `self` is still called.
void assert_root_unchanged_of(py::handle self) {
    py::object op = zn::attr<"assert_root_unchanged">(self);
    if (is_own_method(op, self, Own::AssertRootUnchanged))
        root_unchanged(self);
    else
        op();
}
}  // namespace kestrane
