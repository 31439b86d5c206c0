// The two file opens of the Windows pinned root: the leaf is opened under a
// fresh parent handle, checked, and handed to a file object, which then owns
// it; on every other path the leaf is closed, then the parent.
#include "load_and_classes.hpp"
#include "posix/files.hpp"
#include "windows/root.hpp"

namespace kestrane {
namespace {

using windows::boundary_of;
using windows::Held;

constexpr const char* kUpdateLabel = "contained update file";

struct ParentAndName {
    Held parent;
    py::object name;
};

// self._open_parent(path, label=label, create=create), unpacked as
// `parent, name = ...`.
ParentAndName open_parent_of(py::handle self, py::handle path, py::handle label, py::handle create) {
    py::object pair = zn::attr<"_open_parent">(self)(path, "label"_a = label, "create"_a = create);
    std::vector<py::object> parts = zn::unpack_exact(pair, 2);
    return ParentAndName{Held(self, parts[0]), parts[1]};
}

// Runs `body` with the leaf slot, then closes the leaf if it is still owned
// and then the parent, as two nested `finally` blocks. When the parent's
// close fails after `body` made its file object, nobody receives that
// object: it is closed before the close's error leaves.
template <typename Body>
py::object with_leaf(ParentAndName& found, Body&& body) {
    Held leaf;
    py::object file;
    zn::try_finally([&] { zn::try_finally([&] { file = body(leaf); }, [&] { leaf.close(); }); },
                    [&] {
                        zn::on_error([&] { found.parent.close(); },
                                     [&] {
                                         if (!file) return;
                                         py::object made = std::move(file);
                                         made.attr("close")();
                                     });
                    });
    return file;
}

}  // namespace

namespace windows_root {

// open_regular_file_for_update: every OS error of the open, the check, the
// recorded identity or the file object (a missing file included) becomes this
// operation's ValueError.
py::object open_regular_file_for_update(const PathCreateArgs& a) {
    py::handle self = a.get<"self">();
    py::handle create = a.get<"create">();
    py::object safe_path = validated_path(a.get<"relative_path">());
    py::str label = text(kUpdateLabel);
    ParentAndName found = open_parent_of(self, safe_path, label, create);
    return with_leaf(found, [&](Held& leaf) -> py::object {
        try {
            leaf.take(self, boundary_of(self).attr("open_regular")(found.parent.get(), found.name,
                                                                 "writable"_a = true, "create"_a = create));
            zn::attr<"_require_safe_regular">(self)(leaf.get(), safe_path, label);
            py::object identity = boundary_of(self).attr("identity")(leaf.get());
            zn::check(PyObject_SetItem(zn::attr<"_pending_update_identities">(self).ptr(), safe_path.ptr(),
                                       identity.ptr()));
            return windows::file_object_of(self, leaf.get(), "r+b", [&] { leaf.release(); });
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            zn::raise_from(PyExc_ValueError,
                           zn::concat_str({text("contained update file is a reparse point or is unsafe: "), safe_path}),
                           e.value());
        }
    });
}

// open_regular_file_for_read: a missing leaf is the boundary's
// FileNotFoundError; any other OS error becomes this operation's ValueError.
py::object open_regular_file_for_read(const PathLabelArgs& a) {
    py::handle self = a.get<"self">();
    py::handle label = a.get<"label">();
    py::object safe_path = validated_path(a.get<"relative_path">());
    ParentAndName found = open_parent_of(self, safe_path, label, py::bool_(false));
    return with_leaf(found, [&](Held& leaf) -> py::object {
        try {
            leaf.take(self, boundary_of(self).attr("open_regular")(found.parent.get(), found.name,
                                                                 "writable"_a = false, "create"_a = false));
            zn::attr<"_require_safe_regular">(self)(leaf.get(), safe_path, label);
            return windows::file_object_of(self, leaf.get(), "rb", [&] { leaf.release(); });
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_FileNotFoundError) || !e.matches(PyExc_OSError)) throw;
            zn::raise_from(PyExc_ValueError,
                           zn::concat_str({label, text(" is a reparse point or is not safely readable: "), safe_path}),
                           e.value());
        }
    });
}

}  // namespace windows_root
}  // namespace kestrane
