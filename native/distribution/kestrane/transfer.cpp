// Carrying one contained regular file from one root to another: a move by
// one rename, a streamed copy published by one atomic replacement, and a
// hard link under a temporary name replaced into place, which falls back to
// the streamed copy when no link can be made.
#include "load_and_classes.hpp"
#include "kestrane.hpp"
#include "manifest.hpp"
#include "windows/temporary.hpp"

#include "zentrovel/finally.hpp"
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
py::object with_two_roots(py::handle source_root, py::handle destination_root,
                          const std::function<py::object(py::handle, py::handle)>& body) {
    py::object pinned_root = current("PinnedRoot");
    py::object source = pinned_root(source_root);
    return zn::with_scope(source, [&](py::handle src) -> py::object {
        py::object destination = current("PinnedRoot")(destination_root, py::arg("create") = true);
        return zn::with_scope(destination, [&](py::handle dst) -> py::object { return body(src, dst); });
    });
}

// The same file in the same state: (device, inode), and the size and
// modification time, so that an inode number freed and handed to a new file
// between two looks is not taken for the file first seen.
bool same_file(const struct stat& a, const struct stat& b) {
    return same_inode(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

void reprove_both(py::handle src, py::handle dst) {
    src.attr("assert_root_unchanged")();
    dst.attr("assert_root_unchanged")();
}

void fsync_or_raise(int fd) {
    if (int err = zn::posix::failure(zn::posix::fsync(fd))) zn::raise_errno(err);
}

// Streams the source into the temporary file from its start, then flushes
// it to disk. A source changed while it was read would publish a torn copy:
// its identity must still be the one it was opened with (`source_key`).
void stream_copy(py::handle reader, py::handle update, int source_fd, py::handle source_key,
                 py::handle source_path) {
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
    py::object final_key = stat_key(fstat_record(source_fd));
    if (differs(source_key, final_key))
        zn::raise(PyExc_ValueError,
                  zn::concat_str({text("contained copy source changed while being copied: "), source_path}));
    update.attr("flush")();
    fsync_or_raise(descriptor_of(update));
}

// The streamed copy, one skeleton for both kinds of destination root: the
// source opened for reading, a temporary leaf created exclusively beside the
// destination, opened for update through the root and proven to be the file
// just created, the bytes streamed in, the temporary published, both roots
// re-proven; the temporary goes again on any failure. `Form` gives the
// destination's own steps:
//   auto create_exclusively()       creates the leaf; what it returns lives
//                                   while the source is open
//   bool update_creates             the update open's `create`
//   void prove_update(update, made) the update open reached the created file
//   void copied(update)             after the bytes are streamed in
//   void publish()                  the temporary under the destination path
//   void remove()                   the clean-up of the temporary
template <class Form>
py::object copy_through(py::handle src, py::handle dst, py::handle source_path, Form& form) {
    return zn::try_finally_keeping_error(
        [&]() -> py::object {
            py::object reader =
                src.attr("open_regular_file_for_read")(source_path, py::arg("label") = "contained copy source");
            zn::with_scope(reader, [&](py::handle) -> py::object {
                const int source_fd = descriptor_of(reader);
                py::object source_key = stat_key(fstat_record(source_fd));
                auto made = form.create_exclusively();
                py::object update =
                    dst.attr("open_regular_file_for_update")(form.t.path, py::arg("create") = form.update_creates);
                zn::with_scope(update, [&](py::handle) -> py::object {
                    form.prove_update(update, made);
                    stream_copy(reader, update, source_fd, source_key, source_path);
                    form.copied(update);
                    return py::none();
                });
                return py::none();
            });
            form.publish();
            reprove_both(src, dst);
            return py::none();
        },
        [&]() { form.remove(); });
}

[[noreturn]] void raise_temporary_changed_before_write(py::handle path) {
    zn::raise(PyExc_ValueError, zn::concat_str({text("contained copy temporary file changed before write: "), path}));
}

// The parameters of the three transfers (define_transfer declares them).
using TransferArgs =
    zn::Named<"source_root", "source_relative_path", "destination_root", "destination_relative_path">;

py::object move_file(const TransferArgs& a) {
    py::handle source_root = a.get<"source_root">(), destination_root = a.get<"destination_root">();
    return with_two_roots(source_root, destination_root, [&](py::handle src, py::handle dst) -> py::object {
        src.attr("move_regular_file_to")(a.get<"source_relative_path">(), dst, a.get<"destination_relative_path">());
        reprove_both(src, dst);
        return py::none();
    });
}

// The temporary name of one copy or link beside its destination, and the
// destination directory's descriptor, held from the name's creation to its
// publication or removal: the name is never looked up from the root again,
// so a directory swapped on the way cannot lead the clean-up elsewhere.
struct Temporary {
    py::str path;         // contained path, for messages
    py::object leaf;      // leaf name as text
    std::string name;     // and as bytes
    zn::UniqueFd parent;  // the directory the name was made in
    struct stat identity {};
    bool ours = false;    // whether `identity` is the file this call put there
    bool returned = false;  // a directory swapped in for it was published and put back: not ours to remove
};

void open_temporary_parent(py::handle dst, Temporary& t, const char* label) {
    std::vector<py::object> parts = zn::unpack_exact(
        dst.attr("_open_parent")(t.path, py::arg("label") = label, py::arg("create") = true), 2);
    t.parent = adopt_descriptor(parts[0]);
    t.leaf = parts[1];
    t.name = entry_name(t.leaf);
}

// Creates the temporary leaf exclusively, so that bytes are never written
// into a file someone else placed at that name, and returns its descriptor.
zn::UniqueFd create_temporary_exclusively(py::handle dst, Temporary& t) {
    open_temporary_parent(dst, t, "contained update file");
    int fd = zn::posix::openat(t.parent.get(), t.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) zn::raise_errno(errno, t.path);
    zn::UniqueFd file(fd);
    t.identity = fstat_or_raise(file.get());
    t.ours = true;
    return file;
}

// Removes the temporary name through the descriptor held since its creation,
// then closes that descriptor. A name already gone is fine; a regular file
// that is not this call's is someone else's and stays; anything else at the
// name is refused, as the contained removal refuses it.
void remove_temporary(Temporary& t) {
    if (!t.parent) return;
    zn::try_finally(
        [&] {
            if (t.returned) return;
            struct stat st;
            int err = fstatat_nofollow(t.parent.get(), t.name, st);
            if (err == ENOENT) return;
            if (err) zn::raise_errno(err, t.leaf);
            if (!S_ISREG(st.st_mode))
                zn::raise(PyExc_ValueError, zn::concat_str({text("contained removal file must be regular: "), t.path}));
            if (!t.ours || !same_inode(st, t.identity)) return;
            if ((err = zn::posix::failure(zn::posix::unlinkat(t.parent.get(), t.name.c_str(), 0))) && err != ENOENT)
                zn::raise_errno(err, t.leaf);
            if ((err = zn::posix::failure(zn::posix::fsync(t.parent.get())))) zn::raise_errno(err);
        },
        [&] { close_or_raise(t.parent); });
}

// Publishes the temporary name under `destination_path`, beside it in the
// directory held since the name was made. Just before the rename the name
// must still hold the very file this call wrote or linked (`t.identity`):
// anyone who can write the directory could have renamed a file of their own
// over it, which is then refused with `changed`, nothing published and their
// file left where it is. Once renamed, the published name is proven the same
// way; what a writer of the directory put there meanwhile is refused and
// dealt with as take_out_unproven says (a regular file is never removed).
void publish_temporary(py::handle dst, Temporary& t, py::handle destination_path, const char* changed) {
    py::object leaf = destination_path.attr("rpartition")("/")[py::int_(2)];
    const std::string name = entry_name(leaf);
    dst.attr("_assert_replaceable_leaf")(py::int_(t.parent.get()), leaf, py::arg("safe_path") = destination_path,
                                         py::arg("allow_replace") = true);
    struct stat now;
    if (int err = fstatat_nofollow(t.parent.get(), t.name, now)) zn::raise_errno(err, t.leaf);
    if (!S_ISREG(now.st_mode) || !same_file(now, t.identity))
        zn::raise(PyExc_ValueError, zn::concat_str({text(changed), t.path}));
    if (zn::posix::renameat(t.parent.get(), t.name.c_str(), t.parent.get(), name.c_str()) != 0)
        raise_rename_error(errno, t.leaf, leaf);
    struct stat published;
    if (int err = fstatat_nofollow(t.parent.get(), name, published)) zn::raise_errno(err, leaf);
    if (!S_ISREG(published.st_mode) || !same_file(published, t.identity)) {
        t.returned = take_out_unproven(t.parent.get(), name, leaf, published, t.name, changed, destination_path) ==
                     TakenOut::ReturnedToOrigin;
        zn::raise(PyExc_ValueError, zn::concat_str({text(changed), t.path}));
    }
    fsync_or_raise(t.parent.get());
}

// ---------------------------------------------------------------- into and out of Windows roots
// A Windows root's parents are handles of its handle file system, not
// descriptors: its side of a copy or link-or-copy goes through its
// `_boundary`, never through descriptor calls.
bool is_windows_root(py::handle root) {
    return zn::py_isinstance(root, current("_WindowsPinnedRoot"));
}

// The streamed copy into a Windows root. The temporary leaf is created
// exclusively through the root, and the update open must open that very
// file, never make one: a directory swapped in since would otherwise get a
// temporary of its own. The root's replacement then proves that the file
// it publishes is the recorded one.
struct WindowsCopy {
    py::handle dst;
    py::handle destination_path;
    windows::Temporary t;
    static constexpr bool update_creates = false;

    bool create_exclusively() {
        windows::create_temporary_exclusively(dst, t);
        return true;
    }
    void prove_update(py::handle, bool) {
        py::object recorded = windows::pending(dst).attr("get")(t.path);
        if (!zn::py_equal(recorded, t.identity)) raise_temporary_changed_before_write(t.path);
    }
    void copied(py::handle) {}
    void publish() {
        t.publishing = true;
        dst.attr("replace_regular_file")(t.path, destination_path);
    }
    void remove() { windows::remove_temporary(dst, t); }
};

py::object copy_into_windows_root(py::handle src, py::handle dst, py::handle source_path,
                                  py::handle destination_path) {
    WindowsCopy form{dst, destination_path, {}};
    form.t.path = temporary_path_for(destination_path);
    return copy_through(src, dst, source_path, form);
}

// Link-or-copy between two Windows roots: the source's status through
// its root's handle file system, the temporary leaf's parent through the
// destination root; the handle file system makes no hard links, so the link
// step always falls back to the streamed copy.
py::object link_or_copy_with_windows_root(py::handle src, py::handle dst,
                                          py::handle source_root, py::handle source_path, py::handle destination_root,
                                          py::handle destination_path) {
    windows::Parent source_parent;
    windows::Temporary t;
    t.path = temporary_path_for(destination_path);
    return zn::try_finally_keeping_error(
        [&]() -> py::object {
            source_parent = windows::open_parent(src, source_path, "contained link source", false);
            windows::Held entry(src, windows::boundary_of(src).attr("open_entry")(source_parent.handle.get(),
                                                                             source_parent.leaf, "delete"_a = false));
            zn::try_finally(
                [&] {
                    if (zn::truthy(windows::boundary_of(src).attr("is_reparse")(entry.get())) ||
                        !zn::py_equal(windows::boundary_of(src).attr("kind")(entry.get()), text("regular")))
                        zn::raise(PyExc_ValueError,
                                  zn::concat_str({text("contained link source must be a regular file: "), source_path}));
                },
                [&] { entry.close(); });
            windows::open_temporary_parent(dst, t, "contained link destination");
            current("copy_contained_regular_file")(source_root, source_path, destination_root, destination_path);
            return py::str("copied");
        },
        [&]() { zn::try_finally([&] { windows::remove_temporary(dst, t); }, [&] { source_parent.handle.close(); }); });
}

// The streamed copy into a descriptor root: the update open names the
// temporary again and must reach the file created exclusively (it never
// creates one: a directory swapped in meanwhile gets nothing); the copy is
// published by publish_temporary's rename and proofs.
struct DescriptorCopy {
    py::handle dst;
    py::handle destination_path;
    Temporary t;
    static constexpr bool update_creates = false;

    zn::UniqueFd create_exclusively() { return create_temporary_exclusively(dst, t); }
    void prove_update(py::handle update, zn::UniqueFd& exclusive) {
        struct stat opened = fstat_or_raise(descriptor_of(update));
        close_or_raise(exclusive);
        if (!same_inode(t.identity, opened)) raise_temporary_changed_before_write(t.path);
    }
    void copied(py::handle update) { t.identity = fstat_or_raise(descriptor_of(update)); }
    void publish() {
        publish_temporary(dst, t, destination_path, "contained copy temporary file changed before publish: ");
    }
    void remove() { remove_temporary(t); }
};

py::object copy_file(const TransferArgs& a) {
    py::handle source_path = a.get<"source_relative_path">();
    py::object destination_path = current("validate_manifest_relative_path")(a.get<"destination_relative_path">());
    py::handle source_root = a.get<"source_root">(), destination_root = a.get<"destination_root">();
    return with_two_roots(source_root, destination_root, [&](py::handle src, py::handle dst) -> py::object {
        if (is_windows_root(dst)) return copy_into_windows_root(src, dst, source_path, destination_path);
        DescriptorCopy form{dst, destination_path, {}};
        form.t.path = temporary_path_for(destination_path);
        return copy_through(src, dst, source_path, form);
    });
}

py::object link_or_copy_file(const TransferArgs& a) {
    py::object validate_path = current("validate_manifest_relative_path");
    py::object source_path = validate_path(a.get<"source_relative_path">());
    py::object destination_path = validate_path(a.get<"destination_relative_path">());
    py::handle source_root = a.get<"source_root">(), destination_root = a.get<"destination_root">();
    return with_two_roots(source_root, destination_root, [&](py::handle src, py::handle dst) -> py::object {
        // A Windows root's parents are handles, another root's are
        // descriptors: neither side's closes could release the other's.
        const bool windows_source = is_windows_root(src);
        if (windows_source != is_windows_root(dst))
            zn::raise(PyExc_TypeError, "contained link-or-copy needs two Windows pinned roots or none");
        if (windows_source)
            return link_or_copy_with_windows_root(src, dst, source_root, source_path, destination_root,
                                                  destination_path);
        zn::UniqueFd source_parent;
        Temporary t;
        t.path = temporary_path_for(destination_path);
        return zn::try_finally_keeping_error(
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
                open_temporary_parent(dst, t, "contained link destination");
                if (zn::posix::linkat(source_parent.get(), source_leaf.c_str(), t.parent.get(), t.name.c_str(), 0) != 0) {
                    err = errno;
                    // Any operating-system refusal of the link (another file
                    // system, no permission, too many links...) means a copy.
                    py::object link_error = zn::oserror_from_errno(err, source_name);
                    zn::Handling handling(link_error);
                    current("copy_contained_regular_file")(source_root, source_path, destination_root,
                                                           destination_path);
                    return py::str("copied");
                }
                // A source leaf swapped between its test and the link (for a
                // symlink, which the link names itself) is linked in its place:
                // the new name must be the very file that was tested.
                struct stat linked;
                if ((err = fstatat_nofollow(t.parent.get(), t.name, linked))) zn::raise_errno(err, t.leaf);
                if (!S_ISREG(linked.st_mode) || !same_file(linked, st)) {
                    if ((err = zn::posix::failure(zn::posix::unlinkat(t.parent.get(), t.name.c_str(), 0))) && err != ENOENT)
                        zn::raise_errno(err, t.leaf);
                    fsync_or_raise(t.parent.get());
                    current("copy_contained_regular_file")(source_root, source_path, destination_root,
                                                           destination_path);
                    return py::str("copied");
                }
                t.identity = st;
                t.ours = true;
                publish_temporary(dst, t, destination_path, "contained link temporary file changed before publish: ");
                reprove_both(src, dst);
                return py::str("linked");
            },
            [&]() { zn::try_finally([&] { remove_temporary(t); }, [&] { close_or_raise(source_parent); }); });
    });
}

}  // namespace

void define_transfer(py::module_& m) {
    const DeclaredTypes t(m);
    const auto four = [&](py::object result) {
        return Signature{arg("source_root").annotated(t.path), arg("source_relative_path").annotated(t.relative_path),
                         arg("destination_root").annotated(t.path),
                         arg("destination_relative_path").annotated(t.relative_path)}
            .returns(std::move(result));
    };
    def_entry_point(m, "move_contained_regular_file", four(t.none), move_file);
    def_entry_point(m, "copy_contained_regular_file", four(t.none), copy_file);
    def_entry_point(m, "link_or_copy_contained_regular_file", four(t.str), link_or_copy_file,
                    "A hard link is safe here: generation carry-over only carries content whose hash the\n"
                    "manifest already records, so the destination may share the source's file. Every later\n"
                    "write of this module stages a temporary name and renames it into place, which puts a new\n"
                    "file under the name and never alters a linked sibling. Where no link can be made (for\n"
                    "example across devices), the streamed contained copy runs instead.");
}

}  // namespace kestrane
