// The path proofs of the Windows pinned root: each resolves the path afresh
// from the pinned root and compares what it finds with what the caller
// holds (file identity keys for files, identity pairs for directories), or,
// after a delete, proves the name empty. Each closes every handle it opened,
// the parent last; a detected change is reported, never repaired.
#include "load_and_classes.hpp"
#include "posix/files.hpp"
#include "windows/root.hpp"

namespace kestrane {
namespace {

using windows::boundary_of;
using windows::Held;

constexpr const char* kDestinationLabel = "contained file destination";

// self._open_parent(path, label=label, create=False) as (parent, name).
std::vector<py::object> parent_of(py::handle self, py::handle path, py::handle label) {
    return zn::unpack_exact(zn::attr<"_open_parent">(self)(path, "label"_a = label, "create"_a = false), 2);
}

// try: body() finally: first.close(); second.close() -- nested, so a failing
// first close still lets the second run.
template <typename Body>
void closing_both(Held& first, Held& second, Body&& body) {
    zn::try_finally([&] { zn::try_finally(body, [&] { first.close(); }); }, [&] { second.close(); });
}

}  // namespace

namespace windows_root {

// _assert_replaceable_leaf: an absent leaf is replaceable; an existing one must
// be a safe regular file, and replacing it must be allowed.
py::object assert_replaceable_leaf(const AssertReplaceableLeafArgs& a) {
    py::handle self = a.get<"self">();
    py::handle safe_path = a.get<"safe_path">();
    py::handle allow_replace = a.get<"allow_replace">();
    Held entry;
    try {
        entry.take(self, boundary_of(self).attr("open_entry")(a.get<"parent_descriptor">(), a.get<"name">(),
                                                              "delete"_a = false));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileNotFoundError)) return py::none();
        throw;
    }
    zn::try_finally(
        [&] {
            zn::attr<"_require_safe_regular">(self)(entry.get(), safe_path, text(kDestinationLabel));
            if (!zn::truthy(allow_replace))
                zn::raise(PyExc_FileExistsError, zn::concat_str({text("contained file already exists: "), safe_path}));
        },
        [&] { entry.close(); });
    return py::none();
}

// _assert_path_matches_regular_file: the file now at the path has the expected
// file identity key. A missing leaf is a change; any other error of the open (a
// directory at the name) comes out unchanged.
py::object assert_path_matches_regular_file(const PathMatchesArgs& a) {
    py::handle self = a.get<"self">();
    py::handle path = a.get<"relative_path">();
    py::handle label = a.get<"label">();
    py::handle expected_stat = a.get<"expected_stat">();
    std::vector<py::object> found = parent_of(self, path, label);
    Held parent(self, found[0]);
    Held opened;
    closing_both(opened, parent, [&] {
        try {
            opened.take(self, boundary_of(self).attr("open_regular")(parent.get(), found[1], "writable"_a = false,
                                                                   "create"_a = false));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileNotFoundError)) throw;
            zn::raise_from(PyExc_ValueError, zn::concat_str({label, text(" path changed while open: "), path}),
                           e.value());
        }
        zn::attr<"_require_safe_regular">(self)(opened.get(), path, label);
        py::object present = boundary_of(self).attr("stat")(opened.get());
        py::object present_key = stat_key(present);
        if (differs(present_key, stat_key(expected_stat)))
            zn::raise(PyExc_ValueError, zn::concat_str({label, text(" path identity changed while open: "), path}));
    });
    return py::none();
}

// _assert_parent_path_matches: the parent the path resolves to now is the
// caller's.
py::object assert_parent_path_matches(const AssertParentPathMatchesArgs& a) {
    py::handle self = a.get<"self">();
    py::handle path = a.get<"relative_path">();
    py::handle expected_parent = a.get<"expected_parent">();
    py::handle label = a.get<"label">();
    auto changed = [&] { return zn::concat_str({label, text(" parent or ancestor changed: "), path}); };
    Held current;
    try {
        current.take(self, parent_of(self, path, label)[0]);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError) || e.matches(PyExc_ValueError))
            zn::raise_from(PyExc_ValueError, changed(), e.value());
        throw;
    }
    zn::try_finally(
        [&] {
            py::object now = boundary_of(self).attr("identity")(current.get());
            if (differs(now, boundary_of(self).attr("identity")(expected_parent)))
                zn::raise(PyExc_ValueError, changed());
        },
        [&] { current.close(); });
    return py::none();
}

// _assert_directory_path_matches: the directory at the path (the root itself
// for "") is the caller's. OS errors become the change; value errors and the
// closed-root error pass.
py::object assert_directory_path_matches(const AssertDirectoryPathMatchesArgs& a) {
    py::handle self = a.get<"self">();
    py::handle path = a.get<"relative_path">();
    py::handle expected_directory = a.get<"expected_directory">();
    py::handle label = a.get<"label">();
    const bool is_root = zn::py_equal(path, text(""));
    py::object shown = is_root ? py::object(text(".")) : py::reinterpret_borrow<py::object>(path);
    auto changed = [&] { return zn::concat_str({label, text(" or ancestor changed: "), shown}); };
    Held current;
    Held parent;
    closing_both(current, parent, [&] {
        try {
            if (is_root) {
                current.take(self, windows::duplicate_root_handle(self));
            } else {
                std::vector<py::object> found = parent_of(self, path, label);
                parent.take(self, found[0]);
                current.take(self, boundary_of(self).attr("open_directory")(parent.get(), found[1], "create"_a = false));
                zn::attr<"_require_safe_directory">(self)(current.get(), path);
            }
            py::object now = boundary_of(self).attr("identity")(current.get());
            if (differs(now, boundary_of(self).attr("identity")(expected_directory)))
                zn::raise(PyExc_ValueError, changed());
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            zn::raise_from(PyExc_ValueError, changed(), e.value());
        }
    });
    return py::none();
}

// _assert_leaf_missing: after a delete the name opens as nothing; a not-found
// error of the leaf is the proof.
py::object assert_leaf_missing(const PathLabelArgs& a) {
    py::handle self = a.get<"self">();
    py::handle path = a.get<"relative_path">();
    py::handle label = a.get<"label">();
    auto ancestor_changed = [&] {
        return zn::concat_str({label, text(" parent or ancestor changed during delete: "), path});
    };
    Held entry;
    Held parent;
    closing_both(entry, parent, [&] {
        py::object name;
        try {
            std::vector<py::object> found = parent_of(self, path, label);
            parent.take(self, found[0]);
            name = found[1];
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            zn::raise_from(PyExc_ValueError, ancestor_changed(), e.value());
        }
        try {
            entry.take(self, boundary_of(self).attr("open_entry")(parent.get(), name, "delete"_a = false));
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_FileNotFoundError)) return;  // the proof
            if (!e.matches(PyExc_OSError)) throw;
            zn::raise_from(PyExc_ValueError, ancestor_changed(), e.value());
        }
        zn::raise(PyExc_ValueError, zn::concat_str({label, text(" leaf path changed during delete: "), path}));
    });
    return py::none();
}

}  // namespace windows_root
}  // namespace kestrane
