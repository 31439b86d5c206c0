// Lifecycle of the Windows pinned root: construction, close, the re-proof of
// the pinned directory by its identity pair, contained roots and the root
// handle accessor.
#include "load_and_classes.hpp"
#include "posix/files.hpp"
#include "posix/ops.hpp"
#include "windows/root.hpp"

#include "zentrovel/descriptor_lock.hpp"

namespace kestrane {

namespace windows {

// Handles are duplicated through the boundary while the root still holds
// the handle lent (zn::while_lent); the root's own accessor, which a
// subclass may override, runs before the lock.
py::object duplicate_root_handle(py::handle self) {
    py::object lent = zn::attr<"_require_descriptor">(self)();
    py::object copy;
    if (!zn::while_lent([&] { return still_holds<"_descriptor">(self, lent); },
                        [&] { copy = boundary_of(self).attr("duplicate")(lent); }))
        zn::raise(PyExc_RuntimeError, kClosedMessage);
    return copy;
}

py::object duplicate_anchor_handle(py::handle self) {
    py::object anchor = zn::attr<"_anchor_handle">(self);
    if (anchor.is_none()) return anchor;
    py::object copy = py::none();
    zn::while_lent([&] { return still_holds<"_anchor_handle">(self, anchor); },
                   [&] { copy = boundary_of(self).attr("duplicate")(anchor); });
    return copy;
}

py::object walk_afresh(py::handle self, bool require_open) {
    Held anchor;
    // The closed-root test and the anchor's duplication in one hold.
    py::object lent = require_open ? zn::attr<"_require_descriptor">(self)() : py::object();
    py::object anchor_handle = zn::attr<"_anchor_handle">(self);
    if (!anchor_handle.is_none()) {
        py::object copy;
        if (zn::while_lent(
                [&] {
                    return (!lent || still_holds<"_descriptor">(self, lent)) &&
                           still_holds<"_anchor_handle">(self, anchor_handle);
                },
                [&] { copy = boundary_of(self).attr("duplicate")(anchor_handle); }))
            anchor.take(self, copy);
        else if (lent)
            zn::raise(PyExc_RuntimeError, kClosedMessage);
    }
    if (!anchor.held())
        return zn::attr<"_open_absolute_directory">(self)(zn::attr<"path">(self), "create"_a = false);
    py::object walked = zn::on_error(
        [&] {
            py::object label = zn::attr<"_contained_root_label">(self);
            py::object walk_label = zn::truthy(label) ? label : py::object(text(kDefaultContainedRootLabel));
            return zn::attr<"_open_directory_components">(self)(anchor.get(), zn::attr<"_anchor_components">(self),
                                                                "label"_a = walk_label);
        },
        [&] { anchor.close(); });
    // The walk's handle is closed too when the anchor's close is refused:
    // the refused one is the only handle left behind.
    zn::on_error([&] { anchor.close(); }, [&] { close_handle(self, walked); });
    return walked;
}

}  // namespace windows

namespace {

using windows::boundary_of;
using windows::close_handle;

}  // namespace

namespace windows_root {

// __init__: the POSIX constructor never runs; the ten attributes are set in
// this order.
py::object init(const InitArgs& a) {
    py::handle self = a.get<"self">();
    py::handle create = a.get<"create">();
    py::handle given_boundary = a.get<"_boundary">();
    py::module_ os = py::module_::import("os");
    py::object root_text = os.attr("fspath")(a.get<"root">());
    if (zn::py_equal(os.attr("name"), text("nt")))
        root_text = py::module_::import("ntpath").attr("abspath")(root_text);
    self.attr("path") = py::module_::import("pathlib").attr("Path")(root_text);
    self.attr("_boundary") = zn::truthy(given_boundary) ? py::reinterpret_borrow<py::object>(given_boundary)
                                                        : current(zn::interned<"_WindowsHandleFileSystem">())();
    std::vector<py::object> split = zn::unpack_exact(boundary_of(self).attr("split_root_path")(root_text), 2);
    self.attr("_volume_path") = split[0];
    self.attr("_root_components") = split[1];
    self.attr("_anchor_handle") = py::none();
    self.attr("_anchor_components") = py::tuple();
    self.attr("_contained_root_label") = py::none();
    self.attr("_pending_update_identities") = py::dict();
    self.attr("_descriptor") =
        zn::attr<"_open_absolute_directory">(self)(zn::attr<"path">(self), "create"_a = create);
    zn::on_exception(
        [&] { self.attr("_root_identity") = boundary_of(self).attr("identity")(zn::attr<"_descriptor">(self)); },
        [&] {
            close_handle(self, zn::attr<"_descriptor">(self));
            self.attr("_descriptor") = py::none();
        });
    return py::none();
}

// close: both handles are let go before either close runs, so a failing close
// is never retried; the anchor is closed also when closing the root handle
// failed.
py::object close(const SelfArgs& a) {
    py::handle self = a.get<"self">();
    py::object descriptor = zn::attr<"_descriptor">(self);
    py::object anchor = zn::attr<"_anchor_handle">(self);
    if (descriptor.is_none() && anchor.is_none()) return py::none();
    self.attr("_descriptor") = py::none();
    self.attr("_anchor_handle") = py::none();
    // An operation between reading a handle and duplicating it reads the
    // fields again.
    zn::release_lent();
    zn::try_finally(
        [&] {
            if (!descriptor.is_none()) close_handle(self, descriptor);
        },
        [&] {
            if (!anchor.is_none()) close_handle(self, anchor);
        });
    return py::none();
}

// assert_root_unchanged: walks afresh (from the volume for a top-level root or
// a closed contained one, from the anchor otherwise) and compares identity
// pairs. It never reads _descriptor.
py::object assert_root_unchanged(const SelfArgs& a) {
    py::handle self = a.get<"self">();
    py::object reopened;
    try {
        reopened = windows::walk_afresh(self, false);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError) || e.matches(PyExc_ValueError))
            zn::raise_from(PyExc_ValueError, text(kChangedOrUnsafeMessage), e.value());
        throw;
    }
    zn::try_finally(
        [&] {
            py::object now = boundary_of(self).attr("identity")(reopened);
            if (differs(now, zn::attr<"_root_identity">(self))) zn::raise(PyExc_ValueError, kChangedMessage);
        },
        [&] { close_handle(self, reopened); });
    return py::none();
}

// open_contained_root: a new root of this root's class, made without its
// constructor, anchored at the top-level root's directory with the whole chain
// of names below it.
py::object open_contained_root(const PathLabelArgs& a) {
    py::handle self = a.get<"self">();
    py::handle label = a.get<"label">();
    py::object safe_path = validated_path(a.get<"relative_path">());
    zn::attr<"assert_root_unchanged">(self)();

    py::list segments = safe_path.attr("split")("/");
    py::tuple chain;
    windows::Held anchor;
    {
        // A duplicate of the parent's anchor, or of its handle when it has
        // none (also when a close took the anchor in between: the
        // closed-root error then comes from the handle's).
        py::object base = py::tuple();
        py::object copy = windows::duplicate_anchor_handle(self);
        if (copy.is_none())
            copy = windows::duplicate_root_handle(self);
        else
            base = zn::attr<"_anchor_components">(self);
        anchor.take(self, copy);
        py::list names;
        for (py::handle name : base) names.append(name);
        for (py::handle name : segments) names.append(name);
        chain = py::tuple(names);
    }
    windows::Held walked;
    py::object child;
    // The guard: whatever has not been handed to the new root is closed, the
    // walked handle first.
    zn::try_finally(
        [&] {
            walked.take(self, zn::attr<"_open_directory_components">(self)(anchor.get(), chain, "label"_a = label));
            py::object cls = py::type::of(self);
            child = cls.attr("__new__")(cls);
            child.attr("path") = zn::attr<"path">(self).attr("joinpath")(*segments);
            child.attr("_boundary") = zn::attr<"_boundary">(self);
            child.attr("_volume_path") = zn::attr<"_volume_path">(self);
            child.attr("_root_components") = zn::attr<"_root_components">(self);
            child.attr("_anchor_handle") = anchor.get();
            anchor.release();
            child.attr("_anchor_components") = chain;
            child.attr("_contained_root_label") = label;
            child.attr("_pending_update_identities") = py::dict();
            child.attr("_descriptor") = walked.get();
            walked.release();
        },
        [&] {
            zn::try_finally([&] { walked.close(); }, [&] { anchor.close(); });
        });

    zn::on_exception(
        [&] {
            child.attr("_root_identity") = boundary_of(self).attr("identity")(zn::attr<"_descriptor">(child));
            zn::attr<"assert_root_unchanged">(child)();
        },
        [&] { zn::attr<"close">(child)(); });
    return child;
}

// _require_descriptor: the root handle, or the closed-root error.
py::object require_descriptor(const SelfArgs& a) { return required_descriptor(a.get<"self">()); }

}  // namespace windows_root
}  // namespace kestrane
