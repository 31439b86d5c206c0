// Carrying one contained regular file from one root to another: a move by
// one rename, a streamed copy published by one atomic replacement, and a
// hard link under a temporary name replaced into place, which falls back to
// the streamed copy when no link can be made.
#include "parts.hpp"
#include "kestrane.hpp"
#include "manifest.hpp"

#include "zentrovel/handling.hpp"
#include "zentrovel/scope.hpp"

#include <cerrno>
#include <unistd.h>

namespace kestrane {
namespace {

constexpr Py_ssize_t kCopyChunkBytes = 1048576;

// The destination path, ".", a fresh token and ".tmp": beside the destination.
py::str temporary_path_for(py::handle destination_path) {
    return zn::concat_str({destination_path, text("."), py::str(random_hex16()), text(".tmp")});
}

// The two pinned roots of one transfer: the source (never created), then the
// destination (created when missing); the destination scope is left first.
py::object with_two_roots(py::module_ mod, py::handle source_root, py::handle destination_root,
                          const std::function<py::object(py::handle, py::handle)>& body) {
    py::object pinned_root = mod.attr("PinnedRoot");
    py::object source = pinned_root(source_root);
    return zn::with_scope(source, [&](py::handle src) -> py::object {
        py::object destination = mod.attr("PinnedRoot")(destination_root, py::arg("create") = true);
        return zn::with_scope(destination, [&](py::handle dst) -> py::object { return body(src, dst); });
    });
}

void reprove_both(py::handle src, py::handle dst) {
    src.attr("assert_root_unchanged")();
    dst.attr("assert_root_unchanged")();
}

void fsync_or_raise(int fd) {
    if (int err = sys::failure(sys::fsync(fd))) zn::raise_errno(err);
}

py::object move_file(py::module_ mod, Args& a) {
    return with_two_roots(mod, a[0], a[2], [&](py::handle src, py::handle dst) -> py::object {
        src.attr("move_regular_file_to")(a[1], dst, a[3]);
        reprove_both(src, dst);
        return py::none();
    });
}

// Creates the temporary leaf exclusively, so that bytes are never written
// into a file someone else placed at that name, and returns its descriptor.
zn::UniqueFd create_temporary_exclusively(py::handle dst, py::handle temporary_path) {
    py::object parent_and_leaf =
        dst.attr("_open_parent")(temporary_path, py::arg("label") = "contained update file", py::arg("create") = true);
    std::vector<py::object> parts = zn::unpack_exact(parent_and_leaf, 2);
    zn::UniqueFd parent = adopt_descriptor(parts[0]);
    std::string leaf = entry_name(parts[1]);
    int fd = sys::openat(parent.get(), leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    int err = errno;
    close_or_raise(parent);
    if (fd < 0) zn::raise_errno(err, temporary_path);
    return zn::UniqueFd(fd);
}

py::object copy_file(py::module_ mod, Args& a) {
    py::handle source_path = a[1];
    py::object destination_path = mod.attr("validate_manifest_relative_path")(a[3]);
    py::str temporary_path = temporary_path_for(destination_path);
    return with_two_roots(mod, a[0], a[2], [&](py::handle src, py::handle dst) -> py::object {
        return zn::try_finally(
            [&]() -> py::object {
                py::object reader =
                    src.attr("open_regular_file_for_read")(source_path, py::arg("label") = "contained copy source");
                zn::with_scope(reader, [&](py::handle) -> py::object {
                    const int source_fd = descriptor_of(reader);
                    py::object source_key = stat_key(mod, fstat_record(source_fd));
                    zn::UniqueFd exclusive = create_temporary_exclusively(dst, temporary_path);
                    py::object update =
                        dst.attr("open_regular_file_for_update")(temporary_path, py::arg("create") = true);
                    zn::with_scope(update, [&](py::handle) -> py::object {
                        struct stat mine = fstat_or_raise(exclusive.get());
                        struct stat opened = fstat_or_raise(descriptor_of(update));
                        close_or_raise(exclusive);
                        if (!same_inode(mine, opened))
                            zn::raise(PyExc_ValueError,
                                      zn::concat_str({text("contained copy temporary file changed before write: "),
                                                   temporary_path}));
                        update.attr("seek")(0);
                        update.attr("truncate")();
                        py::object read = reader.attr("read");
                        py::object write = update.attr("write");
                        py::int_ chunk_size(kCopyChunkBytes);
                        for (;;) {
                            py::object chunk = read(chunk_size);
                            if (!zn::truthy(chunk)) break;
                            write(chunk);
                        }
                        // A source changed while it was read would publish a
                        // torn copy: its identity must be the one it opened with.
                        py::object final_key = stat_key(mod, fstat_record(source_fd));
                        if (differs(source_key, final_key))
                            zn::raise(PyExc_ValueError,
                                      zn::concat_str({text("contained copy source changed while being copied: "),
                                                   source_path}));
                        update.attr("flush")();
                        fsync_or_raise(descriptor_of(update));
                        return py::none();
                    });
                    return py::none();
                });
                dst.attr("replace_regular_file")(temporary_path, destination_path);
                reprove_both(src, dst);
                return py::none();
            },
            [&]() { dst.attr("remove_regular_file")(temporary_path, py::arg("missing_ok") = true); });
    });
}

py::object link_or_copy_file(py::module_ mod, Args& a) {
    py::object validate_path = mod.attr("validate_manifest_relative_path");
    py::object source_path = validate_path(a[1]);
    py::object destination_path = validate_path(a[3]);
    py::str temporary_path = temporary_path_for(destination_path);
    py::handle source_root = a[0], destination_root = a[2];
    return with_two_roots(mod, source_root, destination_root, [&](py::handle src, py::handle dst) -> py::object {
        zn::UniqueFd source_parent, destination_parent;
        bool destination_parent_opened = false;
        return zn::try_finally(
            [&]() -> py::object {
                std::vector<py::object> source_parts = zn::unpack_exact(src.attr("_open_parent")(
                    source_path, py::arg("label") = "contained link source", py::arg("create") = false), 2);
                source_parent = adopt_descriptor(source_parts[0]);
                py::object source_name = source_parts[1];
                std::string source_leaf = entry_name(source_name);
                struct stat st;
                int err = fstatat_nofollow(source_parent.get(), source_leaf, st);
                if (err != 0) zn::raise_errno(err, source_name);
                if (!S_ISREG(st.st_mode))
                    zn::raise(PyExc_ValueError,
                              zn::concat_str({text("contained link source must be a regular file: "), source_path}));
                std::vector<py::object> destination_parts = zn::unpack_exact(dst.attr("_open_parent")(
                    temporary_path, py::arg("label") = "contained link destination", py::arg("create") = true), 2);
                destination_parent = adopt_descriptor(destination_parts[0]);
                destination_parent_opened = true;
                std::string temporary_leaf = entry_name(destination_parts[1]);
                if (sys::linkat(source_parent.get(), source_leaf.c_str(), destination_parent.get(),
                                temporary_leaf.c_str(), 0) != 0) {
                    err = errno;
                    // Any operating-system refusal of the link (another file
                    // system, no permission, too many links...) means a copy.
                    py::object link_error = zn::oserror_from_errno(err, source_name);
                    zn::Handling handling(link_error);
                    mod.attr("copy_contained_regular_file")(source_root, source_path, destination_root,
                                                            destination_path);
                    return py::str("copied");
                }
                dst.attr("replace_regular_file")(temporary_path, destination_path);
                reprove_both(src, dst);
                return py::str("linked");
            },
            [&]() {
                zn::try_finally(
                    [&]() -> py::object {
                        if (destination_parent_opened)
                            zn::try_finally(
                                [&]() -> py::object {
                                    dst.attr("remove_regular_file")(temporary_path, py::arg("missing_ok") = true);
                                    return py::none();
                                },
                                [&]() { close_or_raise(destination_parent); });
                        return py::none();
                    },
                    [&]() { close_or_raise(source_parent); });
            });
    });
}

}  // namespace

void define_transfer(py::module_& m) {
    py::module_ mod = m;
    const DeclaredTypes t(m);
    const auto four = [&](py::object result) {
        return Signature{arg("source_root").annotated(t.path), arg("source_relative_path").annotated(t.relative_path),
                         arg("destination_root").annotated(t.path),
                         arg("destination_relative_path").annotated(t.relative_path)}
            .returns(std::move(result));
    };
    def_entry_point(m, "move_contained_regular_file", four(t.none), [mod](Args& a) { return move_file(mod, a); });
    def_entry_point(m, "copy_contained_regular_file", four(t.none), [mod](Args& a) { return copy_file(mod, a); });
    def_entry_point(m, "link_or_copy_contained_regular_file", four(t.str),
                    [mod](Args& a) { return link_or_copy_file(mod, a); },
                    "A hard link is safe here: generation carry-over only carries content whose hash the\n"
                    "manifest already records, so the destination may share the source's file. Every later\n"
                    "write of this module stages a temporary name and renames it into place, which puts a new\n"
                    "file under the name and never alters a linked sibling. Where no link can be made (for\n"
                    "example across devices), the streamed contained copy runs instead.");
}

}  // namespace kestrane
