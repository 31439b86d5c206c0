// The three walks of the Windows pinned root and its two safety checks. A
// walk opens one name at a time under the handle it holds, checks the child,
// then lets go of the parent: it never holds more than two handles, and every
// ordinary exception closes what it holds before it goes on.
#include "load_and_classes.hpp"
#include "posix/files.hpp"
#include "windows/root.hpp"


namespace kestrane {
namespace {

using windows::boundary_of;
using windows::close_handle;

// "here = child" after closing the parent: the child is the walk's place
// before the parent's close runs, so a failing close leaves the child in the
// hands of the walk's clean-up.
void step_into(py::handle self, py::object& here, py::object child) {
    py::object previous = std::move(here);
    here = std::move(child);
    close_handle(self, previous);
}

// self._require_safe_directory(child, path); when it raises, the child is
// closed before the exception goes on.
void require_safe_child(py::handle self, py::handle child, py::handle path) {
    zn::on_exception([&] { zn::attr<"_require_safe_directory">(self)(child, path); },
                     [&] { close_handle(self, child); });
}

}  // namespace

namespace windows_root {

// _open_absolute_directory: the path argument is not consulted; the walk goes
// from the volume root through _root_components.
py::object open_absolute_directory(const OpenAbsoluteDirectoryArgs& a) {
    py::handle self = a.get<"self">();
    py::handle create = a.get<"create">();
    py::object volume_path = zn::attr<"_volume_path">(self);
    py::object here = boundary_of(self).attr("open_volume")(volume_path);
    zn::on_exception(
        [&] {
            zn::attr<"_require_safe_directory">(self)(here, volume_path);
            py::object components = zn::attr<"_root_components">(self);
            for (py::handle name : components) {
                py::object child = boundary_of(self).attr("open_directory")(here, name, "create"_a = create);
                // Messages name the whole root path, not the prefix walked so far.
                require_safe_child(self, child, zn::py_str(zn::attr<"path">(self)));
                step_into(self, here, std::move(child));
            }
        },
        [&] { close_handle(self, here); });
    return here;
}

// _open_directory_components: from a duplicate of the anchor, never creating;
// messages name the whole chain, whichever segment failed.
py::object open_directory_components(const OpenDirectoryComponentsArgs& a) {
    py::handle self = a.get<"self">();
    py::handle anchor = a.get<"anchor_handle">();
    py::handle label = a.get<"label">();
    py::tuple components = zn::steal(PySequence_Tuple(a.get<"components">().ptr()));
    py::str chain = zn::join("/", components);
    py::object here = boundary_of(self).attr("duplicate")(anchor);
    zn::on_exception(
        [&] {
            for (py::handle name : components) {
                py::object child;
                try {
                    child = boundary_of(self).attr("open_directory")(here, name, "create"_a = false);
                    zn::attr<"_require_safe_directory">(self)(child, chain);
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    zn::run_while_handling(e, [&] {
                        if (child) close_handle(self, child);
                    });
                    if (e.matches(PyExc_FileNotFoundError))
                        zn::raise_from(PyExc_FileNotFoundError, zn::concat_str({label, text(" is missing: "), chain}),
                                       e.value());
                    if (e.matches(PyExc_OSError))
                        zn::raise_from(PyExc_ValueError,
                                       zn::concat_str({label, text(" has a reparse or non-directory segment: "), chain}),
                                       e.value());
                    throw;
                }
                step_into(self, here, std::move(child));
            }
        },
        [&] { close_handle(self, here); });
    return here;
}

// _open_parent returns (parent handle, leaf name). The path is split on "/" as
// given; the handle is always the caller's own, a duplicate of the root handle
// for a one-segment path.
py::object open_parent(const OpenParentArgs& a) {
    py::handle self = a.get<"self">();
    py::handle relative_path = a.get<"relative_path">();
    py::handle label = a.get<"label">();
    py::handle create = a.get<"create">();
    py::list segments = relative_path.attr("split")("/");
    py::object here = windows::duplicate_root_handle(self);
    const size_t count = segments.size();
    zn::on_exception(
        [&] {
            for (size_t i = 0; i + 1 < count; ++i) {
                py::object child;
                try {
                    child = boundary_of(self).attr("open_directory")(here, segments[i], "create"_a = create);
                } catch (py::error_already_set& e) {
                    if (e.matches(PyExc_FileNotFoundError))
                        zn::raise_from(PyExc_FileNotFoundError,
                                       zn::concat_str({label, text(" has a missing parent: "), relative_path}),
                                       e.value());
                    if (e.matches(PyExc_OSError))
                        zn::raise_from(PyExc_ValueError,
                                       zn::concat_str({label, text(" has a non-directory or reparse parent: "),
                                                       relative_path}),
                                       e.value());
                    throw;
                }
                require_safe_child(self, child, relative_path);
                step_into(self, here, std::move(child));
            }
        },
        [&] { close_handle(self, here); });
    return py::make_tuple(here, segments[count - 1]);
}

// _require_safe_directory: the reparse test first, so a junction reports the
// reparse message.
py::object require_safe_directory(const RequireSafeDirectoryArgs& a) {
    py::handle self = a.get<"self">();
    py::handle handle = a.get<"handle">();
    py::handle path = a.get<"path">();
    if (zn::truthy(boundary_of(self).attr("is_reparse")(handle)))
        zn::raise(PyExc_ValueError, zn::concat_str({text("contained directory is an unsafe reparse point: "), path}));
    if (differs(boundary_of(self).attr("kind")(handle), text("directory")))
        zn::raise(PyExc_ValueError, zn::concat_str({text("contained path must be a directory: "), path}));
    return py::none();
}

py::object require_safe_regular(const RequireSafeRegularArgs& a) {
    py::handle self = a.get<"self">();
    py::handle handle = a.get<"handle">();
    py::handle path = a.get<"path">();
    py::handle label = a.get<"label">();
    if (zn::truthy(boundary_of(self).attr("is_reparse")(handle)))
        zn::raise(PyExc_ValueError, zn::concat_str({label, text(" is an unsafe reparse point: "), path}));
    if (differs(boundary_of(self).attr("kind")(handle), text("regular")))
        zn::raise(PyExc_ValueError, zn::concat_str({label, text(" must be a regular file: "), path}));
    return py::none();
}

}  // namespace windows_root
}  // namespace kestrane
