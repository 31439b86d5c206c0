// Atomic publication, replacement and moves of the Windows pinned root.
//
// A file is published by one native rename of a handle held on it (with
// delete access), between proofs that the parents named by the paths are
// still the directories whose handles are held, and the name is proven
// afterwards to hold that very file (its identity pair).
#include "windows/publish.hpp"

#include "zentrovel/finally.hpp"
#include "zentrovel/scope.hpp"

namespace kestrane {
namespace {

using windows::assert_parent;
using windows::boundary_of;
using windows::close_in_order;
using windows::Held;
using windows::Parent;

constexpr const char* kDestinationLabel = "contained file destination";
constexpr const char* kStagingLabel = "contained staging file";
constexpr const char* kPublishedLabel = "contained file";
constexpr const char* kReplaceSourceLabel = "contained replacement source";
constexpr const char* kReplaceDestinationLabel = "contained replacement destination";
constexpr const char* kReplacedLabel = "contained replacement";
constexpr const char* kMoveSourceLabel = "contained move source";
constexpr const char* kMoveDestinationLabel = "contained move destination";

py::object validated(py::handle path) { return current("validate_manifest_relative_path")(path); }

void require_safe_regular(py::handle root, py::handle handle, py::handle path, const char* label) {
    root.attr("_require_safe_regular")(handle, path, text(label));
}

void assert_replaceable(py::handle root, py::handle parent, py::handle name, py::handle safe_path,
                        py::handle allow_replace) {
    root.attr("_assert_replaceable_leaf")(parent, name, "safe_path"_a = safe_path, "allow_replace"_a = allow_replace);
}

bool same_identity(py::handle a, py::handle b) { return zn::py_equal(a, b); }

// The file found at `name` in `parent` after a rename must be the one that
// was renamed (`expected`); otherwise `changed` + `shown` is raised. Nothing
// is deleted: the file found there is another writer's, and the renamed
// file, wherever it went, may be published again by whoever moved it, so
// no handle on it deletes anything once it was renamed. `final` is closed
// on every exit.
void prove_published(py::handle destination_root, py::handle parent, py::handle name, py::handle safe_path,
                     const char* safe_label, py::handle expected, const char* changed, py::handle shown) {
    Held final(destination_root,
               boundary_of(destination_root).attr("open_regular")(parent, name, "writable"_a = false, "create"_a = false));
    zn::try_finally(
        [&] {
            require_safe_regular(destination_root, final.get(), safe_path, safe_label);
            if (!same_identity(boundary_of(destination_root).attr("identity")(final.get()), expected))
                zn::raise(PyExc_ValueError, zn::concat_str({text(changed), shown}));
        },
        [&] { final.close(); });
}

// Requests the deletion of the file held by `held` (which has delete
// access), on the way out of a failed publication: an OS error of that
// request is dropped, so the failure that is leaving stays the one seen.
void discard(py::handle root, const Held& held) {
    try {
        boundary_of(root).attr("delete")(held.get());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

// Whether the staging name `temporary` in `parent` still holds the staging
// file (`identity`) after its rename was refused: only then is that file
// certainly not the published one. A name that cannot be examined is taken
// not to hold it.
bool staging_name_holds(py::handle self, const Parent& parent, py::handle temporary, py::handle identity) {
    try {
        return zn::py_equal(windows::identity_at(self, parent.handle.get(), temporary), identity);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
}

py::object write_atomic(py::handle self, py::handle relative_path, py::handle payload,
                        py::handle allow_replace) {
    py::object safe_path = validated(relative_path);
    if (!PyBytes_Check(payload.ptr())) zn::raise(PyExc_TypeError, "contained file payload must be bytes");
    Parent parent = windows::open_parent(self, safe_path, kDestinationLabel, true);
    py::handle name = parent.leaf;
    Held opened, staged;
    py::object temporary, staged_identity = py::none();
    // How far the staging file got: from its rename on it may be the
    // published file, which nothing here deletes.
    enum class Stage { Staged, RenameRefused, Renamed } stage = Stage::Staged;
    return zn::try_finally(
        [&]() -> py::object {
            temporary = staging_name(name);
            assert_replaceable(self, parent.handle.get(), name, safe_path, allow_replace);
            opened.take(self, boundary_of(self).attr("open_regular")(parent.handle.get(), temporary, "writable"_a = true,
                                                                  "create"_a = true, "exclusive"_a = true,
                                                                  "delete"_a = true));
            require_safe_regular(self, opened.get(), safe_path, kStagingLabel);
            staged.take(self, boundary_of(self).attr("duplicate")(opened.get()));
            // Once taken over, the file object owns the handle; closing it
            // closes the handle.
            py::object file = windows::file_object_of(self, opened.get(), "r+b", [&] { opened.release(); });
            zn::with_scope(file, [&](py::handle f) -> py::object {
                f.attr("seek")(0);
                f.attr("truncate")();
                f.attr("write")(payload);
                f.attr("flush")();
                zn::import_attr("os", "fsync")(f.attr("fileno")());
                return py::none();
            });
            staged_identity = boundary_of(self).attr("identity")(staged.get());
            assert_replaceable(self, parent.handle.get(), name, safe_path, allow_replace);
            assert_parent(self, safe_path, parent.handle.get(), kDestinationLabel);
            stage = Stage::RenameRefused;
            boundary_of(self).attr("rename")(staged.get(), parent.handle.get(), name,
                                          "replace"_a = py::bool_(zn::truthy(allow_replace)));
            stage = Stage::Renamed;
            assert_parent(self, safe_path, parent.handle.get(), kDestinationLabel);
            prove_published(self, parent.handle.get(), name, safe_path, kPublishedLabel, staged_identity,
                            "contained file staging leaf changed during publish: ", safe_path);
            self.attr("assert_root_unchanged")();
            return py::none();
        },
        [&] {
            // The staging file is discarded while it cannot be published:
            // from its exclusive create until the duplicate exists, through
            // the handle that created it, and afterwards through the
            // duplicate; after a refused rename only while the staging name
            // still holds it. Once renamed it stays, wherever it is.
            zn::run_in_order({
                [&] {
                    if (!opened.held()) return;
                    zn::try_finally([&] { if (!staged.held()) discard(self, opened); }, [&] { opened.close(); });
                },
                [&] {
                    if (!staged.held()) return;
                    zn::try_finally(
                        [&] {
                            const bool unpublished =
                                stage == Stage::Staged ||
                                (stage == Stage::RenameRefused &&
                                 staging_name_holds(self, parent, temporary, staged_identity));
                            if (unpublished) discard(self, staged);
                        },
                        [&] { staged.close(); });
                },
                [&] { parent.handle.close(); },
            });
        });
}

// What a rename-based publication names in its proofs and messages.
struct RenameLabels {
    const char* source;
    const char* destination;
    const char* published;
    const char* changed;  // the message prefix when the source changed before publication
};

// Publishes the file at `source` of `self` as `destination` of `dst` (the
// same root for a replacement) by renaming its handle into the proven
// destination parent, then proves the published file is the renamed one.
// The rename and the deletion of a mismatch go through the source root.
// `pending_source_check`: the source must still be the file the root
// recorded for it, when it recorded one. `reprove_destination`: `dst` is
// re-proved after `self`.
py::object publish_by_rename(py::handle self, py::object source, py::handle dst, py::object destination,
                             const RenameLabels& labels, bool pending_source_check, bool reprove_destination) {
    Parent source_parent = windows::open_parent(self, source, labels.source, false);
    Held source_handle;
    Parent destination_parent;
    return zn::try_finally(
        [&]() -> py::object {
            source_handle.take(self, boundary_of(self).attr("open_regular")(source_parent.handle.get(), source_parent.leaf,
                                                                         "writable"_a = false, "create"_a = false,
                                                                         "delete"_a = true));
            require_safe_regular(self, source_handle.get(), source, labels.source);
            py::object source_identity = boundary_of(self).attr("identity")(source_handle.get());
            if (pending_source_check) {
                py::object expected = windows::pending(self).attr("get")(source);
                if (!expected.is_none() && !same_identity(expected, source_identity))
                    zn::raise(PyExc_ValueError,
                              zn::concat_str({text("contained replacement source identity changed: "), source}));
            }
            destination_parent = windows::open_parent(dst, destination, labels.destination, true);
            py::handle destination_name = destination_parent.leaf;
            assert_replaceable(dst, destination_parent.handle.get(), destination_name, destination, py::bool_(true));
            assert_parent(self, source, source_parent.handle.get(), labels.source);
            assert_parent(dst, destination, destination_parent.handle.get(), labels.destination);
            boundary_of(self).attr("rename")(source_handle.get(), destination_parent.handle.get(), destination_name,
                                          "replace"_a = true);
            assert_parent(self, source, source_parent.handle.get(), labels.source);
            assert_parent(dst, destination, destination_parent.handle.get(), labels.destination);
            prove_published(dst, destination_parent.handle.get(), destination_name, destination, labels.published,
                            source_identity, labels.changed, source);
            windows::discard_pending(self, source);
            self.attr("assert_root_unchanged")();
            if (reprove_destination) dst.attr("assert_root_unchanged")();
            return py::none();
        },
        [&] { close_in_order({&source_handle, &destination_parent.handle, &source_parent.handle}); });
}

py::object replace_regular_file(py::handle self, py::handle source_relative_path,
                                py::handle destination_relative_path) {
    py::object source = validated(source_relative_path);
    py::object destination = validated(destination_relative_path);
    return publish_by_rename(self, source, self, destination,
                             {kReplaceSourceLabel, kReplaceDestinationLabel, kReplacedLabel,
                              "contained replacement source changed before publish: "},
                             true, false);
}

py::object move_regular_file_to(py::handle self, py::handle source_relative_path,
                                py::handle destination_root, py::handle destination_relative_path) {
    if (!zn::py_isinstance(destination_root, current("_WindowsPinnedRoot")))
        zn::raise(PyExc_TypeError, "Windows contained moves require a Windows pinned root");
    py::object source = validated(source_relative_path);
    py::object destination = validated(destination_relative_path);
    return publish_by_rename(self, source, destination_root, destination,
                             {kMoveSourceLabel, kMoveDestinationLabel, kMoveDestinationLabel,
                              "contained move source changed before publish: "},
                             false, true);
}

}  // namespace

namespace windows_root {

py::object write_atomic(const WriteArgs& a) {
    return kestrane::write_atomic(a.get<"self">(), a.get<"relative_path">(), a.get<"payload">(),
                                  a.get<"allow_replace">());
}

py::object replace_regular_file(const ReplaceArgs& a) {
    return kestrane::replace_regular_file(a.get<"self">(), a.get<"source_relative_path">(),
                                          a.get<"destination_relative_path">());
}

py::object move_regular_file_to(const MoveArgs& a) {
    return kestrane::move_regular_file_to(a.get<"self">(), a.get<"source_relative_path">(),
                                          a.get<"destination_root">(), a.get<"destination_relative_path">());
}

}  // namespace windows_root
}  // namespace kestrane
