// Lifecycle of the POSIX pinned root: construction, scope use, close, the
// re-proof of the pinned directory and contained roots.
#include "load_and_classes.hpp"
#include "posix/ops.hpp"

#include "zentrovel/descriptor_lock.hpp"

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
    py::str absolute = os.attr("path").attr("abspath")(os.attr("fspath")(given));
    // A leading "//" survives lexical normalisation; it names the same root.
    if (zn::starts_with(absolute, py::str("//")))
        absolute = py::str("/") + absolute.attr("lstrip")("/");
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

}  // namespace

namespace posix_root {

py::object init(const InitArgs& a) {
    py::handle self = a.get<"self">();
    if (!platform_supported()) zn::raise(PyExc_NotImplementedError, kNoFollowMessage);
    self.attr("path") = normalised_root_path(a.get<"root">());
    self.attr("_anchor_descriptor") = py::none();
    self.attr("_anchor_components") = py::tuple();
    self.attr("_contained_root_label") = py::none();
    self.attr("_descriptor") = self.attr("_open_absolute_directory")(self.attr("path"), "create"_a = a.get<"create">());
    return py::none();
}

py::object enter(const SelfArgs& a) {
    return py::reinterpret_borrow<py::object>(a.get<"self">());
}

py::object exit(const ExitArgs& a) {
    py::handle self = a.get<"self">();
    zn::on_error(
        [&] {
            if (!zn::attr_or<"_descriptor">(self, py::none()).is_none()) self.attr("assert_root_unchanged")();
        },
        [&] { self.attr("close")(); });
    self.attr("close")();
    return py::none();
}

py::object close(const SelfArgs& a) {
    py::handle self = a.get<"self">();
    py::object descriptor = zn::attr_or<"_descriptor">(self, py::none());
    py::object anchor = zn::attr_or<"_anchor_descriptor">(self, py::none());
    if (descriptor.is_none() && anchor.is_none()) return py::none();
    // Closed before any close runs: a failing close is never retried. Then
    // the release is marked, so that an operation between reading a
    // descriptor and duplicating it reads the fields again.
    self.attr("_descriptor") = py::none();
    self.attr("_anchor_descriptor") = py::none();
    zn::release_lent();
    auto close_one = [](py::handle d) {
        if (d.is_none()) return;
        int fd = descriptor_of(d);
        if (zn::posix::close(fd) != 0) zn::raise_errno(errno);
    };
    zn::try_finally([&] { close_one(descriptor); }, [&] { close_one(anchor); });
    return py::none();
}

}  // namespace posix_root

namespace {

}  // namespace

namespace posix_root {

py::object assert_root_unchanged(const SelfArgs& a) {
    root_unchanged(a.get<"self">());
    return py::none();
}

py::object open_contained_root(const PathLabelArgs& a) {
    py::handle self = a.get<"self">();
    py::handle label = a.get<"label">();
    py::object safe_path = current("validate_manifest_relative_path")(a.get<"relative_path">());
    self.attr("assert_root_unchanged")();

    // The child's anchor: a duplicate of this root's anchor, or of its
    // directory when it has none (also when a close took the anchor in
    // between: the closed-root error then comes from the directory's).
    UniqueFd anchor = held_anchor(self);
    py::tuple anchor_components;
    if (anchor)
        anchor_components = py::tuple(self.attr("_anchor_components"));
    else
        anchor = held_descriptor(self);

    py::list segments = safe_path.attr("split")("/");
    py::list chain;
    for (py::handle c : anchor_components) chain.append(c);
    for (py::handle s : segments) chain.append(s);
    py::tuple components(chain);

    UniqueFd child_descriptor = adopt_descriptor(
        self.attr("_open_directory_components")(py::int_(anchor.get()), components, "label"_a = label));

    py::object cls = py::type::of(self);
    py::object child = cls.attr("__new__")(cls);
    child.attr("path") = self.attr("path").attr("joinpath")(*segments);
    child.attr("_anchor_descriptor") = py::int_(anchor.get());
    child.attr("_anchor_components") = components;
    child.attr("_contained_root_label") = label;
    child.attr("_descriptor") = py::int_(child_descriptor.get());
    // From here the child owns both descriptors.
    anchor.release();
    child_descriptor.release();

    zn::on_error([&] { child.attr("assert_root_unchanged")(); }, [&] { child.attr("close")(); });
    return child;
}

py::object require_descriptor(const SelfArgs& a) {
    return required_descriptor(a.get<"self">());
}

}  // namespace posix_root

py::object required_descriptor(py::handle self) {
    py::object descriptor = zn::attr_or<"_descriptor">(self, py::none());
    if (descriptor.is_none()) zn::raise(PyExc_RuntimeError, kClosedMessage);
    return descriptor;
}

}  // namespace kestrane
